// What the stack received and handed out, for tests that look at it: every
// request in order (the password of a log-in masked), and every token its
// replies carried, so a test can check that none reaches a log. A filter the
// tests add to the server.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/server.h"

namespace tolvira::server {

// The body of a log-in as it is recorded: the "password" member replaced by
// "***" (the body unchanged when it is not a JSON object).
std::string masked_login_body(std::string_view body);

class RequestRecorder : public RequestFilter {
 public:
  // Every request received so far (WebSocket upgrades included), in order.
  std::vector<HttpRequest> requests() const;
  // The requests received on `path`.
  std::vector<HttpRequest> requests_to(std::string_view path) const;
  void clear();
  // Every token a reply handed out so far: the "access", "refresh" and
  // "token" members of the account service's JSON replies.
  std::vector<std::string> issued_tokens() const;

  bool arrived(const HttpRequest& request, const ConnectionHandover& handover) override;
  HttpResponse answer(const HttpRequest& request, const HttpHandler& next) override;

 private:
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::vector<std::string> tokens_;
};

}  // namespace tolvira::server
