// Cloud mode of the account service: tokens of the real speech and translation
// services, fetched from their token endpoint (POST .../sts/v1.0/issueToken
// with the resource key in Ocp-Apim-Subscription-Key, empty body, the token as
// plain text in the reply) and handed to the program as they came. A token is
// reused for 8 of its 10 minutes. The key is never logged or echoed.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"

namespace tolvira::server {

inline constexpr const char* kCloudTokenUrl =
    "https://{region}.api.cognitive.microsoft.com/sts/v1.0/issueToken";

struct CloudTokenOptions {
  std::string key;
  // The resource's region; "" for a global (Translator) resource.
  std::string region;
  // The token endpoint; "{region}" is replaced by the region. Without a region
  // "{region}." is dropped, which gives the global endpoint.
  std::string token_url = kCloudTokenUrl;
  double reuse_seconds = 480.0;
  long timeout_seconds = 30;
};

// The token endpoint's address for `region`.
std::string cloud_token_url(const std::string& url_template, const std::string& region);

// The key in the first line of a file, or in an environment variable (files
// first); "" when neither holds one. Keys never come from the command line.
// Only a file's first 16 KiB are read: a longer first line comes back cut
// there, so a reader with a smaller limit refuses it.
std::string read_key(const std::string& file, const char* environment_variable);

class CloudTokenSource {
 public:
  // `clock` must outlive the source; `log` gets one line per failure.
  CloudTokenSource(const Clock& clock, CloudTokenOptions options,
                   std::function<void(const std::string&)> log);

  // A valid token, fetched when the cached one is too old; nullopt when the
  // endpoint gave none. Safe from any thread.
  std::optional<std::string> token();

 private:
  std::optional<std::string> fetch() const;

  const Clock& clock_;
  const CloudTokenOptions options_;
  const std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  std::string cached_;
  double fetched_at_ = 0.0;
};

}  // namespace tolvira::server
