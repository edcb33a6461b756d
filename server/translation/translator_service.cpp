/*
 * Serves one POST route that turns a JSON array of texts into a JSON array of translations, with
 * one result per text and target language. A request passes the token check, then the query
 * checks, then the body checks, and the engine is called once all of these have passed. The checks
 * fill one Asked value on the stack, which the translation loop then reads. Each refusal is a JSON
 * error object, and the first one found ends the request.
 */
#include "server/translation/translator_service.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/bounded_json.h"

namespace tolvira::server {
namespace {

using Json = nlohmann::ordered_json;

HttpResponse error_reply(int status, int code, const std::string& message) {
  return HttpResponse::json(status, {{"error", {{"code", code}, {"message", message}}}});
}

// The text member of one element; the service accepts "Text" and "text".
const Json* text_of(const Json& element) {
  // A non-object element has no members to look up and counts as having no text.
  if (!element.is_object()) return nullptr;
  // "Text" wins when both are strings; a "Text" of another type is passed over and "text" is
  // tried.
  for (const char* name : {"Text", "text"}) {
    const auto it = element.find(name);
    if (it != element.end() && it->is_string()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string path_of_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (start == std::string_view::npos) return "/";
  // Without a '?' the length is npos - start, which substr cuts to the end of the address.
  return std::string(url.substr(start, url.find('?', start) - start));
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Continuation bytes have the form 10xxxxxx: "é" is C3 A9, and only C3 is counted, giving 1.
    // The text is not checked for being valid UTF-8.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

TranslatorService::TranslatorService(StackServer& server, TokenCheck token_valid, std::string path,
                                     TextTranslator& engine, TranslatorLimits limits)
    : server_(server),
      token_valid_(std::move(token_valid)),
      path_(std::move(path)),
      engine_(engine),
      limits_(limits) {
  // The handler keeps `this`, so the service must stay in place for as long as the server may call
  // the route.
  server.add_route("POST", path_,
                   [this](const HttpRequest& request) { return translate(request); });
}

// What a translate request asks for, from its query and body.
struct TranslatorService::Asked {
  std::string from;
  // The source was not given: the reply says which language was detected.
  bool detect = false;
  // In query order, repeats included; a repeated target is translated and answered again.
  std::vector<std::string> targets;
  Json texts;
};

HttpResponse TranslatorService::translate(const HttpRequest& request) {
  if (!token_valid_(request.bearer_token())) {
    return error_reply(401, 401000,
                       "The request is not authorized because credentials are missing or invalid.");
  }
  Asked asked;
  // The query goes first because read_texts multiplies the text size by the number of targets.
  if (auto refusal = read_query(request, asked)) return *refusal;
  if (auto refusal = read_texts(request, asked)) return *refusal;
  Json reply = Json::array();
  for (const auto& element : asked.texts) {
    // The unchecked dereference relies on read_texts having refused any element for which text_of
    // gives null.
    const std::string& text = text_of(element)->get_ref<const std::string&>();
    Json translations = Json::array();
    for (const auto& to : asked.targets) {
      std::string translated;
      try {
        // One failure drops the whole reply, finished translations included. The client gets a
        // general message and the log gets the cause.
        translated = engine_.translate(text, asked.from, to);
      } catch (const std::exception& failure) {
        server_.log(std::string("translator: ") + failure.what());
        return error_reply(500, 500000, "An unexpected error occurred.");
      }
      translations.push_back({{"text", translated}, {"to", to}});
    }
    Json item = Json::object();
    if (asked.detect) {
      // The score is a constant, not a measured confidence.
      item["detectedLanguage"] = {{"language", asked.from}, {"score", 1.0}};
    }
    item["translations"] = translations;
    reply.push_back(item);
  }
  return HttpResponse::json(200, reply);
}

// The version, source and targets of the query; the refusal when they cannot be served.
std::optional<HttpResponse> TranslatorService::read_query(const HttpRequest& request,
                                                          Asked& asked) const {
  std::string version;
  for (const auto& [key, value] : request.query_items()) {
    // For a repeated "api-version" or "from" the last value wins, while each "to" adds a target.
    // The checks wait until after the loop, so the order of parameters does not matter.
    if (key == "api-version") version = value;
    if (key == "to") asked.targets.push_back(value);
    if (key == "from") asked.from = value;
  }
  // The local recogniser hears English, so an undetected source is English.
  asked.detect = asked.from.empty();
  if (asked.detect) asked.from = "en";
  if (version != "3.0") {
    return error_reply(400, 400021, "The API version parameter is missing or invalid.");
  }
  if (asked.targets.empty()) return error_reply(400, 400036, "The target language is not valid.");
  // One unsupported target refuses the whole request, so no reply is partly filled.
  for (const auto& to : asked.targets) {
    if (!engine_.supports(asked.from, to)) {
      return error_reply(400, 400036, "The target language is not valid.");
    }
  }
  return std::nullopt;
}

// The texts of the body, within the limits; the refusal when they are not.
std::optional<HttpResponse> TranslatorService::read_texts(const HttpRequest& request,
                                                          Asked& asked) const {
  const auto content_type = request.header("Content-Type");
  // A prefix match, so "application/json; charset=utf-8" is accepted too.
  if (!content_type || content_type->rfind("application/json", 0) != 0) {
    return error_reply(415, 415000, "The Content-Type header is missing or invalid.");
  }
  asked.texts = parse_bounded_json_or_discarded(request.body);
  const Json& body = asked.texts;
  if (body.is_discarded() || !body.is_array() || body.empty()) {
    return error_reply(400, 400074, "The body of the request is not valid JSON.");
  }
  if (body.size() > limits_.max_texts) {
    return error_reply(400, 400072, "The array of input text has too many elements.");
  }
  std::size_t total_chars = 0;
  for (const auto& element : body) {
    const Json* text = text_of(element);
    if (text == nullptr) {
      return error_reply(400, 400074, "The body of the request is not valid JSON.");
    }
    const std::size_t chars = character_count(text->get_ref<const std::string&>());
    if (chars > limits_.max_text_chars) {
      return error_reply(400, 400050, "The input text is too long.");
    }
    // With "" and "abc" the total is 1 + 3 = 4; two targets make it 8 to hold against
    // max_total_chars.
    total_chars += std::max<std::size_t>(chars, 1);
  }
  // `targets` is at most as long as the request's query, so this cannot overflow.
  if (total_chars * asked.targets.size() > limits_.max_total_chars) {
    return error_reply(400, 400077, "The maximum request size has been exceeded.");
  }
  return std::nullopt;
}

}  // namespace tolvira::server
