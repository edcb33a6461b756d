// The local service stack's HTTP routes over any request a local process can
// send, without sockets. The first line is "<METHOD> <target>" and optionally
// " access" or " translation" to send a valid bearer token of that kind; the
// rest is the body. Every request must be answered with a status the routes
// use and a body that is JSON (or empty), and the stack must go on serving.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bounded_json.h"
#include "common/clock.h"
#include "fuzz/support/fuzz_input.h"
#include "server/stack/service_stack.h"
#include "support/server/marking_translator.h"
#include "support/temp_dir.h"

namespace {

using tolvira::fuzzing::check;
using tolvira::server::HttpRequest;
using tolvira::server::HttpResponse;

constexpr const char* kEmail = "user@example.com";
constexpr const char* kPassword = "secret";

HttpRequest make_request(std::string method, std::string target, std::string body = "") {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  const std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.body = std::move(body);
  return request;
}

std::string member_of(const HttpResponse& response, const char* name) {
  const auto body = tolvira::parse_bounded_json_or_discarded(response.body);
  check(body.is_object() && body.contains(name) && body[name].is_string(),
        "the stack did not hand out a token");
  return body[name].get<std::string>();
}

tolvira::server::StackOptions options(const tolvira::testing::TempDir& dir) {
  tolvira::server::StackOptions options;
  options.data_dir = dir.path() / "stack";
  // Logins are part of the inputs: one round keeps them cheap.
  options.accounts.pbkdf2_iterations = 1;
  // The translate route is served only with an engine.
  options.translation.engine = std::make_shared<tolvira::server::MarkingTranslator>();
  return options;
}

// One stack for the whole run, its account database in a temporary folder.
struct Stack {
  Stack() {
    stack.accounts().add_user(kEmail, kPassword, 60.0);
    access = member_of(
        stack.server().handle(make_request(
            "POST", "/api/token/",
            std::string(R"({"email": ")") + kEmail + R"(", "password": ")" + kPassword + R"("})")),
        "access");
    HttpRequest token_request = make_request("GET", "/billing/get_translation_token/", "{}");
    token_request.headers.emplace_back("Authorization", "Bearer " + access);
    translation = member_of(stack.server().handle(token_request), "token");
  }

  tolvira::testing::TempDir dir;
  tolvira::ManualClock clock;
  tolvira::server::ServiceStack stack{clock, options(dir)};
  std::string access;
  std::string translation;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Stack stack;
  const auto [line, body] =
      tolvira::fuzzing::split_first_line(tolvira::fuzzing::as_text(data, size));
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view target = line.substr(space + 1);
  std::string bearer;
  if (const std::size_t last = target.rfind(' '); last != std::string_view::npos) {
    const std::string_view kind = target.substr(last + 1);
    if (kind == "access") bearer = stack.access;
    if (kind == "translation") bearer = stack.translation;
    target = target.substr(0, last);
  }
  HttpRequest request =
      make_request(std::string(line.substr(0, space)), std::string(target), std::string(body));
  if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);

  const HttpResponse response = stack.stack.server().handle(request);
  check(response.status >= 200 && response.status < 600, "a reply without an HTTP status");
  if (!response.body.empty() && response.content_type == "application/json") {
    check(!tolvira::parse_bounded_json_or_discarded(response.body).is_discarded(),
          "a JSON reply that is not JSON");
  }
  return 0;
}
