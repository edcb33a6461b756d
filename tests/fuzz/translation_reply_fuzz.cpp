// The translation service's reply as the translation worker reads it: the
// service client's translate call hands the whole input back as the reply
// (after a fixed translation token), then the Translator turns it into one
// text per language. A reply that is not a list of translations may only be
// refused with a JSON or runtime error, which the worker logs.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_store.h"
#include "fuzz/support/scripted_transport.h"
#include "service/http_request.h"
#include "speech/translation_rest_api.h"
#include "storage/local_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply = tolvira::fuzzing::as_text(data, size);
  auto& store = tolvira::fuzzing::empty_store();
  store.storage().save_token("access-token", "refresh-token");
  static const tolvira::ManualClock clock;
  const std::vector<std::string_view> replies = {R"({"result": "OK", "token": "t"})", reply};
  tolvira::ServiceClient client(
      store.storage(), clock, std::make_unique<tolvira::fuzzing::ScriptedTransport>(replies),
      tolvira::ServiceEndpoints{"http://127.0.0.1:1", "http://127.0.0.1:1/t",
                                "5F0C7E2A9B41D86C3E07A1F29D4B6C85"});
  try {
    const tolvira::Json result = client.translate_v2("hello", {"original", "English", "Chinese"});
    if (!result.contains("translation")) return 0;
    tolvira::Translator::format_http_result(result.at("translation"));
  } catch (const tolvira::ReplyFormatError&) {
  } catch (const nlohmann::json::exception&) {
  } catch (const std::runtime_error&) {
  }
  return 0;
}
