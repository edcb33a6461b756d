/*
 * Gets a token from a cloud token endpoint with a resource key and hands the same one out until it
 * is reuse_seconds old. token() looks at the cached token under the lock and calls fetch() only
 * when there is none or it is too old. fetch() builds the address with cloud_token_url, posts the
 * key as a header and accepts only a 200 reply whose body is not blank. A failed fetch leaves the
 * cache untouched, so the next call tries again.
 */
#include "server/accounts/cloud_tokens.h"

#include <cstdlib>
#include <fstream>
#include <memory>

#include "server/outbound/outbound_post.h"

namespace tolvira::server {
namespace {

constexpr std::size_t kMaxTokenBytes = 16 * 1024;
// A key file's first line is read up to this many bytes: keys and connection
// strings are far shorter, and a file of one huge line is not read into memory.
constexpr std::streamsize kMaxKeyLineBytes = 16 * 1024;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string cloud_token_url(const std::string& url_template, const std::string& region) {
  std::string url = url_template;
  if (region.empty()) {
    // The dot goes with the placeholder, 9 characters in all: "{region}.api" becomes "api", not
    // ".api".
    if (const auto at = url.find("{region}."); at != std::string::npos) url.erase(at, 9);
  }
  for (auto at = url.find("{region}"); at != std::string::npos; at = url.find("{region}")) {
    url.replace(at, 8, region);
  }
  return url;
}

std::string read_key(const std::string& file, const char* environment_variable) {
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::string head(static_cast<std::size_t>(kMaxKeyLineBytes), '\0');
    in.read(head.data(), kMaxKeyLineBytes);
    // gcount() is 0 when the file could not be opened, so the result is then "". A last line
    // without a newline is taken whole, and trimmed() drops the "\r" of a CRLF ending.
    head.resize(static_cast<std::size_t>(in.gcount()));
    return trimmed(head.substr(0, head.find('\n')));
  }
  const char* value = environment_variable ? std::getenv(environment_variable) : nullptr;
  return value ? trimmed(value) : std::string();
}

CloudTokenSource::CloudTokenSource(const Clock& clock, CloudTokenOptions options,
                                   std::function<void(const std::string&)> log)
    : clock_(clock), options_(std::move(options)), log_(std::move(log)) {}

std::optional<std::string> CloudTokenSource::token() {
  std::lock_guard lock(mutex_);
  // With reuse_seconds at 480, a token fetched at 1000 is still returned at 1479 and replaced at
  // 1480. The lock is held during the fetch as well, so callers arriving meanwhile wait and then
  // find the new token here instead of fetching their own.
  if (!cached_.empty() && clock_.now() - fetched_at_ < options_.reuse_seconds) return cached_;
  auto fresh = fetch();
  if (!fresh) return std::nullopt;
  cached_ = *fresh;
  fetched_at_ = clock_.now();
  return fresh;
}

std::optional<std::string> CloudTokenSource::fetch() const {
  const std::string url = cloud_token_url(options_.token_url, options_.region);
  std::vector<std::string> headers{"Ocp-Apim-Subscription-Key: " + options_.key,
                                   "Content-Type: application/x-www-form-urlencoded"};
  if (!options_.region.empty())
    headers.push_back("Ocp-Apim-Subscription-Region: " + options_.region);
  const OutboundReply reply =
      post_outbound(url, headers, "", kMaxTokenBytes, options_.timeout_seconds);
  // The address holds no key: it goes to the log; the key never does.
  if (reply.result != CURLE_OK) {
    if (log_) log_("cloud token: " + url + " failed: " + curl_easy_strerror(reply.result));
    return std::nullopt;
  }
  const std::string token = trimmed(reply.body);
  if (reply.status != 200 || token.empty()) {
    if (log_) log_("cloud token: " + url + " answered " + std::to_string(reply.status));
    return std::nullopt;
  }
  return token;
}

}  // namespace tolvira::server
