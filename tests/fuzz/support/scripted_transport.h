// A transport for the service client that answers each request with the next
// reply of a list (the records of a fuzz input), then with "" (no answer).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/http_transport.h"

namespace tolvira::fuzzing {

class ScriptedTransport final : public RequestTransport {
 public:
  explicit ScriptedTransport(std::vector<std::string_view> replies);

  std::string request_get(const std::string& url, const std::optional<Json>& payload,
                          const Headers& headers) const override;
  std::string request_post(const std::string& url, const std::optional<Json>& payload,
                           const Headers& headers, const QueryParams& params) const override;

 private:
  std::string next() const;

  std::vector<std::string> replies_;
  // The transport's primitives are const, as HTTP's are; the script moves on.
  mutable std::size_t next_ = 0;
};

}  // namespace tolvira::fuzzing
