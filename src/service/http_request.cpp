/*
 * Sends the program's HTTP requests to the account service and the translator, and turns reply
 * text into JSON or typed results. Most account calls share one authenticated path, which adds the
 * stored access token, renews it once when refused and repeats the request; login, the renewal,
 * joining a group and translating post directly. Within these calls an empty string means no
 * usable answer, while malformed replies throw. Tokens and the billing record live in the storage;
 * the translation token and its fetch time are cached in the object behind a mutex.
 */
#include "service/http_request.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "common/bounded_json.h"
#include "common/peer_json.h"
#include "common/translator_logger.h"
#include "storage/local_config.h"
#include "storage/local_storage.h"

namespace tolvira {
namespace {

// Parses a reply, refusing one nested or sized past the outside-input limits.
// The failure names only the position, never the reply text.
Json parse_reply(const std::string& reply) {
  try {
    return parse_bounded_json(reply);
  } catch (const Json::parse_error& failure) {
    throw ReplyFormatError("reply is not valid JSON (at byte " + std::to_string(failure.byte) +
                           ")");
  } catch (const JsonLimitError&) {
    throw ReplyFormatError("reply is nested too deeply or too large");
  }
}

Json parse_object(const std::string& reply) {
  Json parsed = parse_reply(reply);
  if (!parsed.is_object()) throw ReplyFormatError("reply is not a JSON object");
  return parsed;
}

// Whether a member of that name carries a credential.
bool is_credential_name(const std::string& name) {
  return name == "access" || name == "refresh" || name == "token" || name == "password";
}

// Replaces the value of every credential member, at any depth, by "***";
// returns whether there was one. The depth is the parse limit's.
bool mask_credentials(Json& value) {
  bool masked = false;
  if (value.is_object()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (is_credential_name(member.key())) {
        member.value() = "***";
        masked = true;
      } else {
        // The recursive call stands before the "or" on purpose: with masked first,
        // short-circuiting would skip the remaining siblings once one credential was found and
        // leave theirs readable in the log.
        masked = mask_credentials(member.value()) || masked;
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) masked = mask_credentials(element) || masked;
  }
  return masked;
}

// A missing member or one of another type counts as a mismatch, so a reply of unexpected shape can
// be tested without a throw.
bool member_is(const Json& object, const char* name, std::string_view expected) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A text member; absent when missing or of another type.
std::optional<std::string> optional_text(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

enum class Verdict { ok, over_due, refused };

// "result" "OK" is success; "Err" with "over due." means the time is used up;
// anything else is a refusal.
Verdict verdict_of(const Json& reply) {
  if (member_is(reply, "result", "OK")) return Verdict::ok;
  if (member_is(reply, "result", "Err") && member_is(reply, "reason", "over due.")) {
    return Verdict::over_due;
  }
  return Verdict::refused;
}

// A random version-4 UUID in its 36-character lower-case form.
std::string make_uuid4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes available for a trace id");
  }
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 become
  // binary 10, the variant. So 0xAB in byte 6 turns into 0x4B, and 0xFF in byte 8 into 0xBF; the
  // other bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 split the 32 digits into groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace

ServiceClient::ServiceClient(LocalStorage& storage, const Clock& clock, ServiceEndpoints endpoints,
                             HttpTimeouts timeouts)
    : ServiceClient(storage, clock, std::make_unique<HttpTransport>(timeouts),
                    std::move(endpoints)) {}

ServiceClient::ServiceClient(LocalStorage& storage, const Clock& clock,
                             std::unique_ptr<RequestTransport> transport,
                             ServiceEndpoints endpoints)
    : storage_(storage),
      clock_(clock),
      endpoints_(std::move(endpoints)),
      transport_(std::move(transport)) {}

std::string ServiceClient::request_get(const std::string& url, const std::optional<Json>& payload,
                                       const Headers& headers) const {
  return transport_->request_get(url, payload, headers);
}

std::string ServiceClient::request_post(const std::string& url, const std::optional<Json>& payload,
                                        const Headers& headers, const QueryParams& params) const {
  return transport_->request_post(url, payload, headers, params);
}

// Returns the reply text, or "" when no pair is stored, no reply came, the renewal gave no token
// or the account changed meanwhile. At most it sends the request twice with one renewal between.
// TokenError from the renewal passes through to the caller.
std::string ServiceClient::make_authenticated_request(RequestMethod request, const std::string& url,
                                                      const std::optional<Json>& payload,
                                                      Headers headers) {
  const auto [access, refresh] = storage_.get_token();
  if (access.empty() || refresh.empty()) return "";

  // Captures headers by reference, so the second send picks up the Authorization value set after
  // the renewal.
  auto send = [&] {
    return request == RequestMethod::get ? request_get(url, payload, headers)
                                         : request_post(url, payload, headers);
  };
  set_header(headers, "Authorization", "Bearer " + access);
  const std::string reply = send();
  if (reply.empty()) return "";
  // parse_object throws on anything but a JSON object, so a first reply handed back is known to be
  // one. The reply to the repeated request is returned unread, which is why callers parse for
  // themselves.
  if (!member_is(parse_object(reply), "code", "token_not_valid")) return reply;

  // The access token was refused: renew it once and send the same request again.
  const std::string renewed = refresh_token(refresh);
  if (renewed.empty()) return "";
  // A logout or another login while the renewal was on its way wins: the new
  // access token is neither stored nor used.
  if (!storage_.replace_access_token_if_current(refresh, renewed)) {
    get_logger()->warn("the account changed while its token was renewed; request dropped");
    return "";
  }
  set_header(headers, "Authorization", "Bearer " + renewed);
  return send();
}

// Ends in one of three ways: a new access token, TokenError once the refused pair has been
// cleared, or "" for everything else. It posts directly, since going through
// make_authenticated_request would make a renewal depend on another renewal.
std::string ServiceClient::refresh_token(const std::string& refresh) {
  const std::string reply = request_post(url(PATH_LOGIN_TOKEN_REFRESH), Json{{"refresh", refresh}});
  if (reply.empty()) return "";
  const Json parsed = parse_object(reply);
  // An empty access token does not count as success; the reply then goes on to the refusal check
  // and the log below.
  if (const auto access = optional_text(parsed, "access"); access && !access->empty()) {
    return *access;
  }
  if (member_is(parsed, "code", "token_not_valid")) {
    get_logger()->critical("refresh token expire, failed to refresh.");
    // Only the pair this refresh token belongs to is deleted; one stored by a
    // login in the meantime stays.
    if (!storage_.clear_token_if_current(refresh)) {
      get_logger()->warn("the account changed while its token was renewed; pair kept");
      return "";
    }
    throw TokenError();
  }
  // The reply as it came, unless it holds a credential (a new refresh token
  // next to an empty access token, say): then with those values masked.
  Json masked = parsed;
  get_logger()->critical("unknown error.{}", mask_credentials(masked) ? masked.dump() : reply);
  return "";
}

// Hands back the reply unparsed and stores nothing; AccountSession::log_in checks the tokens and
// saves them.
std::string ServiceClient::login(const std::string& email, const std::string& password) {
  return request_post(url(PATH_LOGIN_TOKEN), Json{{"email", email}, {"password", password}});
}

BillingResult ServiceClient::request_billing() {
  const std::string reply = make_authenticated_request(RequestMethod::get, url(PATH_BILLING));
  if (reply.empty()) return {};
  const Json parsed = parse_object(reply);
  if (!member_is(parsed, "result", "OK")) return {};
  const Json& billing = parsed.at("billing");
  // Checked before saving, so a malformed record cannot replace the stored bill. A missing
  // "billing" member already throws in at() above.
  if (!billing.is_object()) throw ReplyFormatError("billing record is not a JSON object");
  storage_.save_bill_info(to_peer_json(billing));
  return {true, billing};
}

TranscribeTokenResult ServiceClient::request_transcribe_token(double session_start) {
  // Zero means no session start: the payload is then an empty object, while 12.5 gives
  // {"session_start": 12.5}.
  const Json payload =
      session_start != 0.0 ? Json{{"session_start", session_start}} : Json::object();
  const std::string reply =
      make_authenticated_request(RequestMethod::get, url(PATH_GET_TRANSCRIBE_TOKEN), payload);
  const TranscribeTokenResult failure{false, "", ""};
  if (reply.empty()) return failure;
  const Json parsed = parse_object(reply);
  switch (verdict_of(parsed)) {
    case Verdict::ok:
      // Success rests on the verdict alone. A token or region that is missing or not a text comes
      // back absent, so callers have to check the values as well as the flag.
      return {true, optional_text(parsed, "token"), optional_text(parsed, "region")};
    case Verdict::over_due:
      throw FeeError();
    case Verdict::refused:
      break;
  }
  return failure;
}

TranslationTokenResult ServiceClient::request_translation_token() {
  const std::string reply =
      make_authenticated_request(RequestMethod::get, url(PATH_GET_TRANSLATION_TOKEN));
  const TranslationTokenResult failure{false, ""};
  if (reply.empty()) return failure;
  const Json parsed = parse_object(reply);
  switch (verdict_of(parsed)) {
    case Verdict::ok:
      return {true, optional_text(parsed, "token")};
    // Used-up time is thrown rather than returned, so callers can tell it from a refusal or a
    // missing answer, which both give the plain failure result.
    case Verdict::over_due:
      throw FeeError();
    case Verdict::refused:
      break;
  }
  return failure;
}

bool ServiceClient::report_session(const Json& session) {
  const std::string reply = make_authenticated_request(
      RequestMethod::post, url(PATH_REPORT_SESSION), Json{{"session", session}});
  if (reply.empty()) return false;
  // The reply is parsed only after the empty check, because empty text is not valid JSON and would
  // throw instead of giving false.
  switch (verdict_of(parse_object(reply))) {
    case Verdict::ok:
      return true;
    case Verdict::over_due:
      throw FeeError();
    case Verdict::refused:
      break;
  }
  return false;
}

Json ServiceClient::request_start_group() {
  const std::string reply =
      make_authenticated_request(RequestMethod::post, url(PATH_WEBSOCKET_URL + "start/"));
  // The reply is passed on whole without judging its "result"; no answer becomes an empty object,
  // so callers can look up members either way.
  return reply.empty() ? Json::object() : parse_object(reply);
}

Json ServiceClient::request_stop_group(const std::string& message_group_name) {
  const std::string reply = make_authenticated_request(
      RequestMethod::post, url(PATH_WEBSOCKET_URL + "stop/"), Json{{"group", message_group_name}});
  return reply.empty() ? Json::object() : parse_object(reply);
}

Json ServiceClient::request_join_group(const std::string& user_id, const std::string& group_name,
                                       const std::string& code) {
  Json body = {
      {"group", group_name}, {"code", code}, {"user_id", user_id}, {"platform", "windows"}};
  // The right side of an assignment is evaluated first since C++17, so the signature covers the
  // four members above and not "sig" itself. Members added after this line would go unsigned.
  body["sig"] = sign(body);
  // Posted without the account's token pair, so joining works when nobody is signed in; the
  // signature goes in its place.
  const std::string reply = request_post(url(PATH_WEBSOCKET_URL + "join/"), body);
  return reply.empty() ? Json::object() : parse_object(reply);
}

std::string ServiceClient::sign(const Json& params) const {
  return sign_join_request(params, endpoints_.win_sig_code);
}

std::string ServiceClient::retrieve_translation_token() {
  {
    // The lock covers only the cache check and is released before the request, so a slow network
    // does not block other threads. Two threads that both find the token stale may each fetch one,
    // and the later store wins.
    std::lock_guard lock(translation_token_mutex_);
    if (cached_token_ && !cached_token_->empty() &&
        clock_.now() - request_token_time_ < TOKEN_UPDATE_DURATION) {
      return *cached_token_;
    }
  }
  const TranslationTokenResult result = request_translation_token();
  // A failed fetch leaves the cache as it was, and the next call tries again. FeeError and
  // TokenError pass through to the caller.
  if (!result.success) return "";
  get_logger()->info("updating translation token.");
  std::lock_guard lock(translation_token_mutex_);
  // A success without a token text stores an absent value, which the check above rejects, so the
  // next call asks again whatever the age.
  cached_token_ = result.token;
  request_token_time_ = clock_.now();
  return result.token.value_or("");
}

Json ServiceClient::translate_v2(const std::string& text,
                                 std::vector<std::string> display_languages) {
  const double start = clock_.now();
  // Fetched before the language list is examined, so a call with neither a token nor a target
  // language reports "no token.".
  const std::string token = retrieve_translation_token();
  if (token.empty()) return Json{{"result", "Err"}, {"reason", "no token."}};

  // Gives a one-element array such as [{"text": "hello"}].
  const Json body = Json::array({Json{{"text", text}}});
  std::vector<std::string> languages = std::move(display_languages);
  // Removes the first LANG_ORIGINAL entry so that it is not sent as a target; a list holding
  // nothing else ends in the error below, without a translation request.
  if (const auto original = std::find(languages.begin(), languages.end(), LANG_ORIGINAL);
      original != languages.end()) {
    languages.erase(original);
  }
  if (languages.empty()) return Json{{"result", "Err"}, {"reason", "empty translation list."}};

  const QueryParams params = {{"api-version", std::string("3.0")},
                              {"to", get_lang_simple_code(languages)}};
  // This bearer token is the translation token, not the account's access token, so the request
  // skips the path that renews account tokens.
  const Headers headers = {{"Authorization", "Bearer " + token},
                           {"Content-type", "application/json"},
                           {"X-ClientTraceId", make_uuid4()}};
  const std::string reply = request_post(endpoints_.translator_url, body, headers, params);
  get_logger()->warn("translation duration {}", format_peer_double(clock_.now() - start));
  if (reply.empty()) return Json{{"result", "Err"}};
  // parse_reply is used instead of parse_object because the top level here need not be an object;
  // text that is not valid JSON still throws.
  return Json{{"result", "OK"}, {"translation", parse_reply(reply)}};
}

}  // namespace tolvira
