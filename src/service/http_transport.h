// The two primitives every request of the program goes through. A network
// failure never leaves them: it becomes the empty reply "" and one ERROR line
// with the failure's description. So does a reply past the size cap or an
// exchange past the overall deadline (HttpTimeouts). The HTTP status is never examined; the reply
// body is returned as it came.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolvira {

namespace curl {
struct Api;
class Library;
}  // namespace curl

using Json = nlohmann::ordered_json;

// Header names and values in the order they are sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A query value: one text, or a sequence that repeats its key once per element.
using QueryValue = std::variant<std::string, std::vector<std::string>>;
// Query parameters in the order they are appended to the URL.
using QueryParams = std::vector<std::pair<std::string, QueryValue>>;

struct HttpTimeouts {
  // Time allowed to connect (including TLS).
  std::chrono::milliseconds connect{30'000};
  // The reply times out when no byte arrives for this long.
  std::chrono::seconds read{30};
  // The whole exchange ends after this long, however steadily bytes arrive, so
  // a peer that sends one byte now and then cannot hold a request open.
  std::chrono::milliseconds total{60'000};
  // A reply body longer than this is abandoned: the replies are kilobytes.
  std::size_t max_reply_bytes = 8 * 1024 * 1024;
};

// The two primitives as an interface, so that the service client can be handed
// another transport than HTTP (the fuzz targets hand it replies of their own).
class RequestTransport {
 public:
  virtual ~RequestTransport() = default;

  // GET `url`. A payload is sent as a JSON body (also with GET); without one
  // there is no body and no content type.
  virtual std::string request_get(const std::string& url, const std::optional<Json>& payload,
                                  const Headers& headers) const = 0;
  // POST `url` with `params` appended to its query in order.
  virtual std::string request_post(const std::string& url, const std::optional<Json>& payload,
                                   const Headers& headers, const QueryParams& params) const = 0;
};

class HttpTransport : public RequestTransport {
 public:
  explicit HttpTransport(HttpTimeouts timeouts = {});
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  std::string request_get(const std::string& url, const std::optional<Json>& payload = std::nullopt,
                          const Headers& headers = {}) const override;
  std::string request_post(const std::string& url,
                           const std::optional<Json>& payload = std::nullopt,
                           const Headers& headers = {},
                           const QueryParams& params = {}) const override;

 private:
  std::string perform(const char* method, const std::string& url,
                      const std::optional<Json>& payload, const Headers& headers,
                      const QueryParams& params) const;

  // Loads libcurl and takes its process-wide state on the first request rather
  // than at start-up: loading it with its dependencies and setting it up
  // (OpenSSL's set-up included) costs tens of milliseconds that the program's
  // window would otherwise wait for. A failure throws and is tried again by the
  // next request.
  const curl::Api& curl_api() const;

  mutable std::once_flag curl_once_;
  mutable std::unique_ptr<const curl::Library> curl_;
  HttpTimeouts timeouts_;
};

// Sets `name` to `value`, replacing an entry of the same name (compared without
// case) in place, or appending one.
void set_header(Headers& headers, const std::string& name, const std::string& value);

}  // namespace tolvira
