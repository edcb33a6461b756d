// The service client over any replies the account service can send. The first
// line of the input names the call (an unknown name picks one by its bytes);
// every further record is the reply to the next request, "" once they run out.
// A hostile reply may only end a call with the client's documented failures:
// ReplyFormatError, FeeError, TokenError or a JSON lookup or type error.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/peer_json.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_store.h"
#include "fuzz/support/scripted_transport.h"
#include "service/http_request.h"
#include "storage/local_storage.h"

namespace {

using tolvira::Json;
using tolvira::ServiceClient;
using tolvira::fuzzing::check;

using Call = std::function<void(ServiceClient&, tolvira::LocalStorage&)>;

// The table is built once, on the first input, and handed out by reference. An unknown name
// selects by position, so adding, removing or reordering entries changes which call such an input
// reaches; inputs that spell out a name are unaffected.
const std::vector<std::pair<std::string_view, Call>>& calls() {
  static const std::vector<std::pair<std::string_view, Call>> table = {
      {"refresh", [](ServiceClient& client,
                     tolvira::LocalStorage&) { client.refresh_token("refresh-token"); }},
      {"authenticated_get",
       [](ServiceClient& client, tolvira::LocalStorage&) {
         client.make_authenticated_request(tolvira::RequestMethod::get, "http://127.0.0.1/x");
       }},
      {"authenticated_post",
       [](ServiceClient& client, tolvira::LocalStorage&) {
         // The nested braces make a JSON object with one member, {"a": 1}, not an array.
         client.make_authenticated_request(tolvira::RequestMethod::post, "http://127.0.0.1/x",
                                           Json{{"a", 1}});
       }},
      {"billing",
       [](ServiceClient& client, tolvira::LocalStorage& storage) {
         // A result without success ends the entry quietly, since a refused bill is a valid
         // outcome. Only a success promises a record, and the optional is tested before it is
         // dereferenced.
         const tolvira::BillingResult result = client.request_billing();
         if (!result.success) return;
         check(result.billing && result.billing->is_object(), "billing success without a record");
         // Read back after the call, so this compares what the client left in the store with what
         // it returned to its caller.
         const auto stored = storage.get_bill_info();
         check(stored && *stored == *result.billing, "stored billing record differs");
       }},
      {"transcribe",
       [](ServiceClient& client, tolvira::LocalStorage&) {
         client.request_transcribe_token(1'700'000'000.25);
       }},
      {"transcribe_refresh",
       [](ServiceClient& client, tolvira::LocalStorage&) { client.request_transcribe_token(0.0); }},
      {"translation_token",
       [](ServiceClient& client, tolvira::LocalStorage&) { client.request_translation_token(); }},
      {"report",
       [](ServiceClient& client, tolvira::LocalStorage&) {
         client.report_session(Json{{"start", 1'700'000'000.0}, {"current", 1'700'000'300.5}});
       }},
      {"start_group",
       [](ServiceClient& client, tolvira::LocalStorage&) {
         // A reply of another shape has to end in one of the exceptions caught below; returning it
         // to the caller trips this check.
         check(client.request_start_group().is_object(), "start group reply is not an object");
       }},
      {"stop_group",
       [](ServiceClient& client, tolvira::LocalStorage&) {
         check(client.request_stop_group("group-1").is_object(),
               "stop group reply is not an object");
       }},
      {"join_group",
       [](ServiceClient& client, tolvira::LocalStorage&) {
         check(client.request_join_group("user-1", "group-1", "1234").is_object(),
               "join group reply is not an object");
       }},
      {"translate",
       [](ServiceClient& client, tolvira::LocalStorage&) {
         const Json result = client.translate_v2("hello", {"original", "English", "Chinese"});
         check(result.is_object() && result.contains("result"), "translate result has no verdict");
       }},
      {"login", [](ServiceClient& client,
                   tolvira::LocalStorage&) { client.login("user@example.com", "secret"); }},
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [name, rest] =
      tolvira::fuzzing::split_first_line(tolvira::fuzzing::as_text(data, size));
  const auto& table = calls();
  // The fallback is picked first and an exact match then overrides it: "billing" ends at index 3
  // whatever its bytes picked. The index is used unchecked below, so it must stay under the
  // table's size.
  std::size_t chosen = tolvira::fuzzing::pick(name, table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].first == name) chosen = i;
  }

  // The store is shared between inputs, so the token pair is saved again before each call;
  // otherwise tokens replaced by one input could change how the next one runs.
  auto& store = tolvira::fuzzing::empty_store();
  store.storage().save_token("access-token", "refresh-token");
  // Nothing here moves this clock, so an input meets the same time on every run.
  static const tolvira::ManualClock clock;
  // An input with nothing after its first line gets an empty list of replies, so even the first
  // request is answered with "".
  ServiceClient client(
      store.storage(), clock,
      std::make_unique<tolvira::fuzzing::ScriptedTransport>(
          rest.empty() ? std::vector<std::string_view>{} : tolvira::fuzzing::split_records(rest)),
      tolvira::ServiceEndpoints{"http://127.0.0.1:1", "http://127.0.0.1:1/t",
                                "5F0C7E2A9B41D86C3E07A1F29D4B6C85"});
  // The handlers are empty because these failures are allowed outcomes. An exception of another
  // type escapes the entry function and counts as a finding, while a failed check aborts and so
  // cannot be swallowed here.
  try {
    table[chosen].second(client, store.storage());
  } catch (const tolvira::ServiceError&) {
  } catch (const tolvira::ReplyFormatError&) {
  } catch (const nlohmann::json::exception&) {
  }
  // Allowed failures end here too, and the replay test expects 0 for every input.
  return 0;
}
