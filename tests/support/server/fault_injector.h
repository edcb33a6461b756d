// Faults a test scripts into the stack's HTTP replies: error pages, delays,
// dropped connections, replies of its own, a member missing from the JSON,
// and bodies that drip or never end. A filter the tests add to the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/server.h"

namespace tolvira::server {

// A fault the server applies to the next request(s) on a path.
struct Fault {
  enum class Kind {
    html_page,        // a 500 reply whose body is an HTML error page
    delay,            // wait `delay` before answering normally
    drop_connection,  // close the connection without any reply
    reply,            // answer `status` with `body` instead of the service
    without_member,   // the service's JSON reply without its member `member`
    drip,             // 200 announcing `bytes` bytes of `body`, sent one byte per `delay`
    huge_body,        // 200 announcing `bytes` bytes, sent as fast as the client reads
  };

  Kind kind = Kind::reply;
  // The request path it applies to; "" for any path.
  std::string path;
  std::chrono::milliseconds delay{0};
  int status = 200;
  std::string body;
  std::string member;
  // The announced body length of drip and huge_body.
  std::size_t bytes = 0;
  // How many requests it applies to.
  int times = 1;

  static Fault html_page(std::string path);
  static Fault delay_reply(std::string path, std::chrono::milliseconds delay);
  static Fault drop_connection(std::string path);
  static Fault reply(std::string path, int status, std::string body);
  // 401 with "code": "token_not_valid", as for a rejected token.
  static Fault token_not_valid(std::string path);
  // {"result": "Err", "reason": "over due."}.
  static Fault over_due(std::string path);
  static Fault without_member(std::string path, std::string member);
  // Sends `body` (repeated to `bytes` bytes) one byte per `interval`, until the
  // client gives up or the server stops.
  static Fault drip(std::string path, std::chrono::milliseconds interval, std::string body,
                    std::size_t bytes);
  // A reply of `bytes` bytes of '[' (a document nested that deep, never closed).
  static Fault huge_body(std::string path, std::size_t bytes);

  // Whether it is applied to the connection itself rather than to the reply.
  bool takes_the_connection() const;
};

// Faults waiting to be applied, first added first used. Safe from any thread.
class FaultScript {
 public:
  void add(Fault fault);
  void clear();
  // Takes the first fault that applies to `path` (consuming one of its times),
  // when that fault is one `wanted` accepts.
  template <typename Wanted>
  std::optional<Fault> take_if(std::string_view path, Wanted wanted) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->path.empty() && it->path != path) continue;
      if (!wanted(*it)) return std::nullopt;
      Fault fault = *it;
      if (--it->times <= 0) faults_.erase(it);
      return fault;
    }
    return std::nullopt;
  }
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Fault> faults_;
};

// Applies the script's faults around the routes: the ones on the connection
// as soon as a request arrives, the others in place of (or around) the route.
class FaultInjector : public RequestFilter {
 public:
  FaultScript& script() { return script_; }
  // Ends the delays under way at once (before the server is stopped, so that
  // stopping does not wait for them).
  void cancel();
  // Lets delays wait again (the server is started again).
  void resume();

  bool arrived(const HttpRequest& request, const ConnectionHandover& handover) override;
  HttpResponse answer(const HttpRequest& request, const HttpHandler& next) override;

 private:
  FaultScript script_;
  std::mutex mutex_;
  std::condition_variable cancelled_;
  bool cancelling_ = false;
};

}  // namespace tolvira::server
