#include "service/http_transport.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <string_view>

#include "common/peer_json.h"
#include "common/translator_logger.h"
#include "service/curl_handle.h"

namespace tolvira {
namespace {

bool same_header_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return same_header_name(header.first, name); });
}

// Where the body goes and how much of it is accepted.
struct ReplySink {
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

// Returning fewer bytes than given makes curl stop with CURLE_WRITE_ERROR.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user_data) {
  auto& sink = *static_cast<ReplySink*>(user_data);
  const std::size_t bytes = size * count;
  if (bytes > sink.max_bytes - sink.body.size()) {
    sink.too_large = true;
    return 0;
  }
  sink.body.append(data, bytes);
  return bytes;
}

std::string with_query(const curl::Easy& easy, std::string url, const QueryParams& params) {
  if (params.empty()) return url;
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  auto append = [&](const std::string& key, const std::string& value) {
    url += separator;
    url += easy.escape(key);
    url += '=';
    url += easy.escape(value);
    separator = '&';
  };
  for (const auto& [key, value] : params) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      append(key, *text);
    } else {
      for (const auto& element : std::get<std::vector<std::string>>(value)) append(key, element);
    }
  }
  return url;
}

// The address without its query, for log lines.
std::string_view without_query(std::string_view url) {
  return url.substr(0, url.find('?'));
}

// Protocols, certificate checks, the time limits and the reply size limit.
void set_transfer_limits(const curl::Easy& easy, const HttpTimeouts& timeouts) {
  easy.set(CURLOPT_PROTOCOLS_STR, "http,https");
  easy.set(CURLOPT_NOSIGNAL, 1L);
  easy.set(CURLOPT_SSL_VERIFYPEER, 1L);
  easy.set(CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  // Windows' own trust store: Schannel (the build's TLS backend) always uses
  // it; this asks the same of a curl built with OpenSSL instead.
  easy.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  easy.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  // "No byte for `read` seconds": less than one byte per second over that span.
  easy.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  easy.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.read.count()));
  easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  easy.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(timeouts.max_reply_bytes));
  easy.set(CURLOPT_WRITEFUNCTION, &append_body);
}

// The method and the body: `body` (the JSON payload, null when there is none)
// stays alive until the transfer ends, as curl does not copy it.
void set_request_body(const curl::Easy& easy, const char* method, const std::string* body,
                      const Headers& headers, curl::HeaderList& header_list) {
  const bool post = std::string_view(method) == "POST";
  if (body != nullptr) {
    easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    easy.set(CURLOPT_POSTFIELDS, body->data());
    if (!post) easy.set(CURLOPT_CUSTOMREQUEST, method);
    if (!has_header(headers, "Content-Type")) header_list.append("Content-Type: application/json");
  } else if (post) {
    // A POST without a payload: empty body, and no content type either.
    easy.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    easy.set(CURLOPT_POSTFIELDS, "");
    if (!has_header(headers, "Content-Type")) header_list.append("Content-Type:");
  } else {
    easy.set(CURLOPT_HTTPGET, 1L);
  }
}

}  // namespace

void set_header(Headers& headers, const std::string& name, const std::string& value) {
  for (auto& header : headers) {
    if (same_header_name(header.first, name)) {
      header.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

HttpTransport::HttpTransport(HttpTimeouts timeouts) : timeouts_(timeouts) {}

std::string HttpTransport::request_get(const std::string& url, const std::optional<Json>& payload,
                                       const Headers& headers) const {
  return perform("GET", url, payload, headers, {});
}

std::string HttpTransport::request_post(const std::string& url, const std::optional<Json>& payload,
                                        const Headers& headers, const QueryParams& params) const {
  return perform("POST", url, payload, headers, params);
}

HttpTransport::~HttpTransport() = default;

const curl::Api& HttpTransport::curl_api() const {
  std::call_once(curl_once_, [this] { curl_ = std::make_unique<const curl::Library>(); });
  return curl_->api();
}

std::string HttpTransport::perform(const char* method, const std::string& url,
                                   const std::optional<Json>& payload, const Headers& headers,
                                   const QueryParams& params) const {
  std::array<char, CURL_ERROR_SIZE> error_text{};
  try {
    const curl::Api& api = curl_api();
    curl::Easy easy(api);
    const std::string full_url = with_query(easy, url, params);
    std::string body;
    if (payload.has_value()) body = to_peer_json(*payload);

    easy.set(CURLOPT_ERRORBUFFER, error_text.data());
    easy.set(CURLOPT_URL, full_url.c_str());
    set_transfer_limits(easy, timeouts_);

    curl::HeaderList header_list(api);
    set_request_body(easy, method, payload.has_value() ? &body : nullptr, headers, header_list);
    // The whole body goes at once; no "Expect: 100-continue" round trip.
    header_list.append("Expect:");
    for (const auto& [name, value] : headers) header_list.append(name + ": " + value);
    easy.set(CURLOPT_HTTPHEADER, header_list.get());

    ReplySink reply;
    reply.max_bytes = timeouts_.max_reply_bytes;
    easy.set(CURLOPT_WRITEDATA, &reply);
    const CURLcode result = api.easy_perform(easy.get());
    if (result != CURLE_OK) {
      std::string description = api.easy_strerror(result);
      if (reply.too_large || result == CURLE_FILESIZE_EXCEEDED) {
        description = "the reply is larger than " + std::to_string(reply.max_bytes) + " bytes";
      } else if (error_text[0] != '\0') {
        description += std::string(": ") + error_text.data();
      }
      get_logger()->error("{} {} failed: {}", method, without_query(url), description);
      return "";
    }
    return std::move(reply.body);
  } catch (const std::exception& failure) {
    get_logger()->error("{} {} failed: {}", method, without_query(url), failure.what());
    return "";
  }
}

}  // namespace tolvira
