/*
 * Trades a resource key for a short-lived access token over HTTP with libcurl and caches the
 * result. token() answers from the cache while the token is young enough and otherwise runs
 * fetch(), all under one lock. fetch() sets up a fresh curl handle for each request, gathers the
 * reply through collect() and returns the trimmed body only for status 200. Every other outcome
 * gives nullopt and leaves the cached values alone.
 */
#include "server/cloud_tokens.h"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace tolvira::server {
namespace {

constexpr std::size_t kMaxTokenBytes = 16 * 1024;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto& body = *static_cast<std::string*>(target);
  const std::size_t bytes = size * count;
  // Taking fewer bytes than offered makes curl stop with a write error, so fetch() fails instead
  // of returning a cut token. A body of exactly 16384 bytes still passes; one byte more does not.
  if (body.size() + bytes > kMaxTokenBytes) return 0;  // ends the transfer
  body.append(data, bytes);
  return bytes;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string cloud_token_url(const std::string& url_template, const std::string& region) {
  std::string url = url_template;
  if (region.empty()) {
    // Only a placeholder followed by a dot is removed here, together with that dot; the loop below
    // would otherwise leave the dot behind in the host name.
    if (const auto at = url.find("{region}."); at != std::string::npos) url.erase(at, 9);
  }
  for (auto at = url.find("{region}"); at != std::string::npos; at = url.find("{region}")) {
    url.replace(at, 8, region);
  }
  return url;
}

std::string read_key(const std::string& file, const char* environment_variable) {
  if (!file.empty()) {
    // A file that cannot be opened leaves `key` empty, so the caller gets "" and no exception.
    std::ifstream in(file);
    std::string key;
    std::getline(in, key);
    return trimmed(key);
  }
  const char* value = environment_variable ? std::getenv(environment_variable) : nullptr;
  return value ? trimmed(value) : std::string();
}

CloudTokenSource::CloudTokenSource(const Clock& clock, CloudTokenOptions options,
                                   std::function<void(const std::string&)> log)
    : clock_(clock), options_(std::move(options)), log_(std::move(log)) {}

std::optional<std::string> CloudTokenSource::token() {
  std::lock_guard lock(mutex_);
  // The empty check comes first because fetched_at_ starts at 0 and means nothing before the first
  // successful fetch.
  if (!cached_.empty() && clock_.now() - fetched_at_ < options_.reuse_seconds) return cached_;
  auto fresh = fetch();
  if (!fresh) return std::nullopt;
  cached_ = *fresh;
  fetched_at_ = clock_.now();
  return fresh;
}

std::optional<std::string> CloudTokenSource::fetch() const {
  const std::string url = cloud_token_url(options_.token_url, options_.region);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    // curl_slist_append returns the head of the list, which after the first call is the pointer
    // already owned. It is released before reset() so that the list is not freed while still in
    // use. On failure it returns null and leaves the old list intact, so ownership stays as it is.
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list != nullptr) {
      (void)headers.release();
      headers.reset(list);
    }
  };
  add_header("Ocp-Apim-Subscription-Key: " + options_.key);
  if (!options_.region.empty()) add_header("Ocp-Apim-Subscription-Region: " + options_.region);
  add_header("Content-Type: application/x-www-form-urlencoded");
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  // The empty string with size 0 sends a POST without a body; with no POSTFIELDS set, curl would
  // ask its read callback for data.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, 0L);
  // curl keeps only the pointers to the header list and `body`, so both must live until
  // curl_easy_perform returns.
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, options_.timeout_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, options_.timeout_seconds);
  // Keeps curl from using signals for its timeouts, which is needed when several threads make
  // requests.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https,http");
  const CURLcode result = curl_easy_perform(curl.get());
  // Stays 0 when no reply came.
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // The address holds no key: it goes to the log; the key never does.
  if (result != CURLE_OK) {
    if (log_) log_("cloud token: " + url + " failed: " + curl_easy_strerror(result));
    return std::nullopt;
  }
  const std::string token = trimmed(body);
  if (status != 200 || token.empty()) {
    if (log_) log_("cloud token: " + url + " answered " + std::to_string(status));
    return std::nullopt;
  }
  return token;
}

}  // namespace tolvira::server
