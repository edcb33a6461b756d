// The service client: every request to the account service and to the
// translation service. `main` makes one ServiceClient and hands it by reference
// to the speech session, the settings window and the channel manager; tests
// point one at the local service stack through the constructor.
//
// Failures that leave the client:
// - FeeError ("over due."): the account's listening time is used up.
// - TokenError ("refresh token expire."): the refresh token was refused; the
//   stored token pair is already deleted when it arrives.
// - ReplyFormatError: a non-empty reply that is not JSON, or not an object
//   where one is read; nlohmann::json lookup and type errors: a reply that
//   lacks a member a call needs or holds a number where a text is expected.
// A network failure never leaves: it is the empty reply "" (or the call's
// failure value) and one ERROR line.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_config.h"
#include "common/clock.h"
#include "protocol/join_signature.h"
#include "service/http_transport.h"

namespace tolvira {

class LocalStorage;

// The failures of the service client that callers tell apart.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A non-empty reply that is not JSON, or not an object where one is read. Its
// description never quotes the reply, which may carry tokens.
class ReplyFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FeeError : public ServiceError {
 public:
  FeeError() : ServiceError("over due.") {}
};

class TokenError : public ServiceError {
 public:
  TokenError() : ServiceError("refresh token expire.") {}
};

// Where the client sends its requests and the code it signs join requests with.
// The defaults are the build-time settings.
struct ServiceEndpoints {
  // Base address of the account service; the endpoint paths are appended to it.
  std::string url_host = build_config::kUrlHost;
  // The translation service's translate endpoint.
  std::string translator_url = build_config::kTranslatorUrl;
  // 32 upper-case hexadecimal characters shared with the account service.
  std::string win_sig_code = build_config::kWinSigCode;
};

// Which primitive `make_authenticated_request` sends with.
enum class RequestMethod { get, post };

struct TranscribeTokenResult {
  bool success = false;
  // Absent when the reply lacked the member; "" on failure.
  std::optional<std::string> token;
  std::optional<std::string> region;
};

struct TranslationTokenResult {
  bool success = false;
  std::optional<std::string> token;
};

struct BillingResult {
  bool success = false;
  // The "billing" object with its members in the order received.
  std::optional<Json> billing;
};

class ServiceClient {
 public:
  // `storage` keeps the token pair and the billing record; `clock` drives the translation token's
  // cache. Both must outlive the client.
  ServiceClient(LocalStorage& storage, const Clock& clock, ServiceEndpoints endpoints = {},
                HttpTimeouts timeouts = {});
  // The same, sending every request through `transport` instead of HTTP.
  ServiceClient(LocalStorage& storage, const Clock& clock,
                std::unique_ptr<RequestTransport> transport, ServiceEndpoints endpoints = {});

  // The two primitives (see HttpTransport).
  std::string request_get(const std::string& url, const std::optional<Json>& payload = std::nullopt,
                          const Headers& headers = {}) const;
  std::string request_post(const std::string& url,
                           const std::optional<Json>& payload = std::nullopt,
                           const Headers& headers = {}, const QueryParams& params = {}) const;

  // Sends with the stored access token as a bearer token; renews it once when
  // the reply's "code" is "token_not_valid" and sends the same request again.
  // "" without a stored pair (nothing sent) or without an answer. Throws
  // TokenError and parse failures.
  std::string make_authenticated_request(RequestMethod request, const std::string& url,
                                         const std::optional<Json>& payload = std::nullopt,
                                         Headers headers = {});

  // Returns a new access token or "". Throws TokenError (pair deleted first) and
  // parse failures.
  std::string refresh_token(const std::string& refresh);

  // Account-service endpoints.
  // The reply text unchanged ("" without an answer); the caller reads "access"
  // and "refresh".
  std::string login(const std::string& email, const std::string& password);
  // On "OK" stores the "billing" object through save_bill_info and returns it.
  BillingResult request_billing();
  // `session_start`: the session's start time for its first fetch, 0 for the
  // periodic refreshes (then the body is {}). Throws FeeError on "over due.".
  TranscribeTokenResult request_transcribe_token(double session_start);
  // Throws FeeError on "over due.".
  TranslationTokenResult request_translation_token();
  // `session`: {"start": start time, "current": time of the report}. Throws
  // FeeError on "over due.".
  bool report_session(const Json& session);
  // Channel calls: the reply object, or an empty object without an answer.
  Json request_start_group();
  Json request_stop_group(const std::string& message_group_name);
  // Signed, and sent without a bearer token.
  Json request_join_group(const std::string& user_id, const std::string& group_name,
                          const std::string& code);
  // The join signature with this client's signing code.
  std::string sign(const Json& params) const;

  // Translation.
  // The cached translation token while younger than TOKEN_UPDATE_DURATION,
  // otherwise a new one from the account service; "" when none could be had.
  // FeeError and TokenError pass through.
  std::string retrieve_translation_token();
  // Translates `text` into every one of `display_languages` but "original" at
  // once: {"result": "OK", "translation": <the reply>} or {"result": "Err"[,
  // "reason": ...]}. The caller reads the display languages.
  Json translate_v2(const std::string& text, std::vector<std::string> display_languages);

  const ServiceEndpoints& endpoints() const { return endpoints_; }

 private:
  std::string url(std::string_view path) const { return endpoints_.url_host + std::string(path); }

  LocalStorage& storage_;
  const Clock& clock_;
  ServiceEndpoints endpoints_;
  std::unique_ptr<RequestTransport> transport_;

  // The translation token cache. Only the translation worker uses it; the
  // mutex keeps it sound should that ever change.
  std::mutex translation_token_mutex_;
  std::optional<std::string> cached_token_;
  double request_token_time_ = 0.0;
};

}  // namespace tolvira
