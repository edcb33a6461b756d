/*
 * Answers translate requests with marked-up text instead of a translation. The constructor
 * registers one POST route, and translate() checks a request in a fixed order: token, query,
 * content type, then body. The first check that fails decides the error reply. A request that
 * passes gets one reply entry for each body element, in the order sent.
 */
#include "devserver/translator_service.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "common/bounded_json.h"

namespace tolvira::devserver {
namespace {

using Json = nlohmann::ordered_json;

HttpResponse error_reply(int status, int code, const std::string& message) {
  return HttpResponse::json(status, {{"error", {{"code", code}, {"message", message}}}});
}

// The text member of one element; the service accepts "Text" and "text".
const Json* text_of(const Json& element) {
  if (!element.is_object()) return nullptr;
  for (const char* name : {"Text", "text"}) {
    const auto it = element.find(name);
    // A "Text" member that is not a string does not end the search: the lower-case name is still
    // tried.
    if (it != element.end() && it->is_string()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string test_translate(std::string_view text, std::string_view to) {
  return "[" + std::string(to) + "] " + std::string(text);
}

std::string path_of_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (start == std::string_view::npos) return "/";
  // Without a '?' the count is npos - start, which substr cuts down to the rest of the address.
  return std::string(url.substr(start, url.find('?', start) - start));
}

TranslatorService::TranslatorService(DevServer& server, AccountService& accounts, std::string path)
    : accounts_(accounts), path_(std::move(path)) {
  server.add_route("POST", path_,
                   [this](const HttpRequest& request) { return translate(request); });
}

HttpResponse TranslatorService::translate(const HttpRequest& request) {
  if (!accounts_.is_valid_translation_token(request.bearer_token())) {
    return error_reply(401, 401000,
                       "The request is not authorized because credentials are missing or invalid.");
  }
  std::string version;
  std::vector<std::string> targets;
  // A repeated "to" adds a target each time, in query order, while a repeated "api-version" keeps
  // the last value.
  for (const auto& [key, value] : request.query_items()) {
    if (key == "api-version") version = value;
    if (key == "to") targets.push_back(value);
  }
  if (version != "3.0")
    return error_reply(400, 400021, "The API version parameter is missing or invalid.");
  if (targets.empty()) return error_reply(400, 400036, "The target language is not valid.");
  const auto content_type = request.header("Content-Type");
  // Tests the prefix only, so "application/json; charset=UTF-8" passes too.
  if (!content_type || content_type->rfind("application/json", 0) != 0) {
    return error_reply(415, 415000, "The Content-Type header is missing or invalid.");
  }
  const Json body = parse_bounded_json_or_discarded(request.body);
  if (body.is_discarded() || !body.is_array() || body.empty()) {
    return error_reply(400, 400074, "The body of the request is not valid JSON.");
  }
  Json reply = Json::array();
  for (const auto& element : body) {
    const Json* text = text_of(element);
    // One bad element refuses the whole request; the entries built so far are dropped.
    if (text == nullptr)
      return error_reply(400, 400074, "The body of the request is not valid JSON.");
    Json translations = Json::array();
    for (const auto& to : targets) {
      // Two elements with to=de&to=fr give two entries of two translations each, de before fr.
      translations.push_back({{"text", test_translate(text->get<std::string>(), to)}, {"to", to}});
    }
    reply.push_back({{"translations", translations}});
  }
  return HttpResponse::json(200, reply);
}

}  // namespace tolvira::devserver
