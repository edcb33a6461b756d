/*
 * Watches traffic without changing it: arrived() stores a copy of each request and lets it go on,
 * answer() runs the route and collects tokens from its JSON reply. One mutex guards both lists,
 * and readers get copies.
 */
#include "support/server/request_recorder.h"

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/peer_json.h"

namespace tolvira::server {

std::string masked_login_body(std::string_view body) {
  nlohmann::ordered_json value = parse_bounded_json_or_discarded(body);
  // An object without a password is also returned byte for byte; only a masked body is written out
  // anew.
  if (!value.is_object() || !value.contains("password")) return std::string(body);
  value["password"] = "***";
  return to_peer_json(value);
}

std::vector<HttpRequest> RequestRecorder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<HttpRequest> RequestRecorder::requests_to(std::string_view path) const {
  std::vector<HttpRequest> matching;
  // requests() returns a copy, so the loop needs no lock and may move elements out.
  for (auto& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

void RequestRecorder::clear() {
  // The issued tokens are kept.
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<std::string> RequestRecorder::issued_tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

bool RequestRecorder::arrived(const HttpRequest& request, const ConnectionHandover&) {
  HttpRequest recorded = request;
  // Masked before it is stored, so the log-in password never enters the list.
  if (recorded.path == "/api/token/") recorded.body = masked_login_body(recorded.body);
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(recorded));
  return false;
}

HttpResponse RequestRecorder::answer(const HttpRequest& request, const HttpHandler& next) {
  HttpResponse response = next(request);
  const auto body = parse_bounded_json_or_discarded(response.body);
  if (!body.is_object()) return response;
  // Locked only after the route has answered, so a slow route does not hold up other requests.
  std::lock_guard lock(mutex_);
  for (const char* member : {"access", "refresh", "token"}) {
    const auto found = body.find(member);
    if (found != body.end() && found->is_string()) tokens_.push_back(found->get<std::string>());
  }
  return response;
}

}  // namespace tolvira::server
