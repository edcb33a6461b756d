/*
 * Applies scripted faults at two points of a request's life: arrived() acts on the connection
 * before any route runs, answer() replaces or wraps the route's reply. Both take their fault from
 * the shared FaultScript, whose mutex lets tests add faults while requests are served. arrived()
 * calls the handover only once it holds a fault, then closes the connection, writes a canned
 * refusal, or leaves it to a StreamedFault, which keeps itself alive through its pending
 * operations. Delays wait on the injector's own mutex and condition variable, so cancel() can end
 * them early.
 */
#include "support/server/fault_injector.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <memory>

#include "common/bounded_json.h"
#include "common/peer_json.h"
#include "common/url_text.h"
#include "server/http/websocket_upgrade.h"

namespace tolvira::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr const char* kHtmlErrorPage =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
    "<body><h1>Bad Gateway</h1><p>The service is not available.</p></body></html>\n";

// A connection taken over for a drip or a huge body: announces `fault.bytes`
// bytes and sends `fault.body` over and over up to that length, one byte per
// `fault.delay` for a drip, 64 KiB at a time for a huge body. Ends when the
// client stops reading or the server stops.
class StreamedFault : public std::enable_shared_from_this<StreamedFault> {
 public:
  StreamedFault(StreamUpgrade&& upgrade, Fault fault)
      : upgrade_(std::move(upgrade)),
        timer_(upgrade_.stream.get_executor()),
        fault_(std::move(fault)) {}

  // Must be called on an object already owned by a shared_ptr, since it uses weak_from_this() and
  // shared_from_this(); that is why the constructor does not start the writing itself.
  void start() {
    // The hooks are a member, so a shared_ptr captured here would make the object own itself. With
    // a weak one, a hook that fires late finds nothing and does nothing.
    std::weak_ptr<StreamedFault> weak = weak_from_this();
    auto end = [weak] {
      if (auto self = weak.lock()) {
        // finish() is posted to the stream's executor instead of being called from wherever the
        // hook fires, and the captured `self` keeps the object alive until it has run.
        asio::post(self->upgrade_.stream.get_executor(), [self] { self->finish(); });
      }
    };
    hooks_.arm(upgrade_.stop, upgrade_.abort, end, end);
    // The head is a member because async_write only refers to the bytes; they must stay in place
    // until the completion handler runs.
    head_ =
        "HTTP/1.1 200 OK\r\nServer: tolvira-server\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(fault_.bytes) + "\r\nConnection: close\r\n\r\n";
    asio::async_write(upgrade_.stream, asio::buffer(head_),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        if (error) return self->finish();
                        self->send_block();
                      });
  }

 private:
  void send_block() {
    // Also the way out after finish() cancelled the timer: its handler ignores the error code and
    // comes here, where finished_ stops it.
    if (finished_ || sent_ >= fault_.bytes) return finish();
    const bool drip = fault_.kind == Fault::Kind::drip;
    // The last block is cut to what is left: a huge body of 100000 bytes goes out as 65536 and
    // then 34464.
    const std::size_t length = std::min<std::size_t>(drip ? 1 : 64 * 1024, fault_.bytes - sent_);
    block_.clear();
    // The index runs on from sent_, so the pattern continues across blocks: with body "ab" and 3
    // bytes sent, the next byte is at 3 % 2 = 1, 'b'. The body must not be empty, or the modulo
    // would divide by zero.
    for (std::size_t i = 0; i < length; ++i)
      block_ += fault_.body[(sent_ + i) % fault_.body.size()];
    asio::async_write(
        upgrade_.stream, asio::buffer(block_),
        [self = shared_from_this(), drip](beast::error_code error, std::size_t written) {
          if (error) return self->finish();
          self->sent_ += written;
          // Without a drip the next block starts as soon as this one is written, so the client's
          // reading sets the pace.
          if (!drip) return self->send_block();
          self->timer_.expires_after(self->fault_.delay);
          self->timer_.async_wait([self](beast::error_code) { self->send_block(); });
        });
  }

  // Reached from a failed write, from the hooks and after the last byte; the flag makes later
  // calls do nothing.
  void finish() {
    if (finished_) return;
    finished_ = true;
    hooks_.disarm();
    timer_.cancel();
    upgrade_.slot.reset();
    beast::error_code ignored;
    upgrade_.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    upgrade_.stream.close();
  }

  // Declared before timer_, which is built from this stream's executor; members are initialised in
  // this order.
  StreamUpgrade upgrade_;
  asio::steady_timer timer_;
  Fault fault_;
  StopHooks hooks_;
  std::string head_;
  std::string block_;
  std::size_t sent_ = 0;
  bool finished_ = false;
};

// Errors of the shutdown are ignored, because the client may already be gone and the stream is
// closed in either case.
void drop(StreamUpgrade&& upgrade) {
  upgrade.slot.reset();
  beast::error_code ignored;
  upgrade.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  upgrade.stream.close();
}

// Answers a WebSocket upgrade with `response` instead of upgrading, then closes.
void answer_instead(StreamUpgrade&& upgrade, const Fault& fault) {
  const bool html = fault.kind == Fault::Kind::html_page;
  // The stream and the text share one heap object that the completion handler holds, so both
  // outlive this function until the write ends. The connection is then dropped whether or not the
  // write succeeded.
  auto refusal = std::make_shared<std::pair<StreamUpgrade, std::string>>(
      std::move(upgrade), "HTTP/1.1 " + std::to_string(fault.status) +
                              " Scripted\r\nServer: tolvira-server\r\nContent-Type: " +
                              (html ? "text/html; charset=utf-8" : "application/json") +
                              "\r\nContent-Length: " + std::to_string(fault.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + fault.body);
  asio::async_write(refusal->first.stream, asio::buffer(refusal->second),
                    [refusal](beast::error_code, std::size_t) { drop(std::move(refusal->first)); });
}

// The header's value is compared without regard to case, so "WebSocket" counts too; a request
// without the header is not an upgrade.
bool is_upgrade(const HttpRequest& request) {
  const auto upgrade = request.header("Upgrade");
  return upgrade && ascii_lower(*upgrade) == "websocket";
}

// Status and content type stay as the route set them. A JSON body that is not an object loses
// nothing, but is still written out anew.
HttpResponse without(HttpResponse response, const std::string& member) {
  auto body = parse_bounded_json(response.body);
  if (body.is_object()) body.erase(member);
  response.body = to_peer_json(body);
  return response;
}

}  // namespace

Fault Fault::html_page(std::string path) {
  Fault fault;
  fault.kind = Kind::html_page;
  fault.path = std::move(path);
  fault.status = 502;
  fault.body = kHtmlErrorPage;
  return fault;
}

Fault Fault::delay_reply(std::string path, std::chrono::milliseconds delay) {
  Fault fault;
  fault.kind = Kind::delay;
  fault.path = std::move(path);
  fault.delay = delay;
  return fault;
}

Fault Fault::drip(std::string path, std::chrono::milliseconds interval, std::string body,
                  std::size_t bytes) {
  Fault fault;
  fault.kind = Kind::drip;
  fault.path = std::move(path);
  fault.delay = interval;
  // An empty body becomes one space, since the sender picks bytes by index modulo the body's size.
  fault.body = body.empty() ? std::string(" ") : std::move(body);
  fault.bytes = bytes;
  return fault;
}

Fault Fault::huge_body(std::string path, std::size_t bytes) {
  Fault fault;
  fault.kind = Kind::huge_body;
  fault.path = std::move(path);
  // One character is enough: the sender repeats it up to `bytes`.
  fault.body = "[";
  fault.bytes = bytes;
  return fault;
}

Fault Fault::drop_connection(std::string path) {
  Fault fault;
  fault.kind = Kind::drop_connection;
  fault.path = std::move(path);
  return fault;
}

Fault Fault::reply(std::string path, int status, std::string body) {
  Fault fault;
  fault.kind = Kind::reply;
  fault.path = std::move(path);
  fault.status = status;
  fault.body = std::move(body);
  return fault;
}

Fault Fault::token_not_valid(std::string path) {
  return reply(std::move(path), 401,
               to_peer_json({{"detail", "Given token not valid for any token type"},
                             {"code", "token_not_valid"}}));
}

Fault Fault::over_due(std::string path) {
  return reply(std::move(path), 200, to_peer_json({{"result", "Err"}, {"reason", "over due."}}));
}

Fault Fault::without_member(std::string path, std::string member) {
  Fault fault;
  fault.kind = Kind::without_member;
  fault.path = std::move(path);
  fault.member = std::move(member);
  return fault;
}

// Splits the kinds between the two hooks: those true here are taken in arrived(), the others in
// answer(), except that arrived() also takes reply and html_page for an upgrade.
bool Fault::takes_the_connection() const {
  return kind == Kind::drop_connection || kind == Kind::drip || kind == Kind::huge_body;
}

void FaultScript::add(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FaultScript::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Counts entries, not uses: a fault with `times` 3 counts as one until its third use removes it.
std::size_t FaultScript::pending() const {
  std::lock_guard lock(mutex_);
  return faults_.size();
}

// The flag is set under the mutex, so a delay cannot miss it between testing it and going to
// sleep. It stays set, so later delays end at once until resume().
void FaultInjector::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelling_ = true;
  }
  cancelled_.notify_all();
}

void FaultInjector::resume() {
  std::lock_guard lock(mutex_);
  cancelling_ = false;
}

// A WebSocket upgrade never reaches answer(), so a reply of the script is
// written here for it.
bool FaultInjector::arrived(const HttpRequest& request, const ConnectionHandover& handover) {
  const bool upgrade = is_upgrade(request);
  // take_if looks no further than the first fault for this path. A delay queued ahead of a drop
  // therefore makes this return false, and the drop waits until answer() has used up the delay.
  auto fault = script_.take_if(request.path, [upgrade](const Fault& f) {
    return f.takes_the_connection() ||
           (upgrade && (f.kind == Fault::Kind::reply || f.kind == Fault::Kind::html_page));
  });
  if (!fault) return false;
  if (fault->kind == Fault::Kind::drop_connection) {
    drop(handover());
  } else if (!fault->takes_the_connection()) {
    answer_instead(handover(), *fault);
  } else {
    std::make_shared<StreamedFault>(handover(), std::move(*fault))->start();
  }
  return true;
}

HttpResponse FaultInjector::answer(const HttpRequest& request, const HttpHandler& next) {
  auto fault =
      script_.take_if(request.path, [](const Fault& f) { return !f.takes_the_connection(); });
  if (!fault) return next(request);
  switch (fault->kind) {
    case Fault::Kind::delay: {
      std::unique_lock lock(mutex_);
      // The predicate keeps a spurious wakeup from shortening the delay. Cancelled or run out, the
      // request still goes on to the route.
      cancelled_.wait_for(lock, fault->delay, [this] { return cancelling_; });
      return next(request);
    }
    case Fault::Kind::without_member:
      return without(next(request), fault->member);
    case Fault::Kind::html_page:
      return HttpResponse{fault->status, "text/html; charset=utf-8", fault->body};
    // Only `reply` gets here: the other reply kinds have their own cases, and take_if was told to
    // refuse the connection kinds.
    default:
      return HttpResponse{fault->status, "application/json", fault->body};
  }
}

}  // namespace tolvira::server
