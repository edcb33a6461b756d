// The stack's own requests to cloud services (token endpoints, a messaging
// hub's REST API): one HTTP POST with TLS verified, a time limit, and a cap on
// the reply it keeps.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvira::server {

struct OutboundReply {
  CURLcode result = CURLE_OK;  // anything but CURLE_OK: no usable answer
  long status = 0;             // the HTTP status when there was an answer
  std::string body;
};

// POSTs `body` to `url` with the header lines `headers`. A reply longer than
// `max_reply_bytes` ends the transfer (a write error); the whole exchange,
// connection included, ends after `timeout_seconds`.
OutboundReply post_outbound(const std::string& url, const std::vector<std::string>& headers,
                            std::string_view body, std::size_t max_reply_bytes,
                            long timeout_seconds);

}  // namespace tolvira::server
