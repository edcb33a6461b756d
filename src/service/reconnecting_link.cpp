/*
 * Keeps one WebSocket connection at a time on an I/O thread of its own, with address lookup, a
 * byte-limited send queue, named timer slots and a growing retry delay. `connect` resolves the
 * host, opens a socket and starts a chain of reads; results reach the owner through the handlers,
 * and the owner decides whether to call `retry`. Callbacks of an abandoned lookup, connection or
 * timer may still arrive, so each compares a serial number or the current connection before
 * acting. Handlers must be set before the first `connect`, and `end_work` must run before the
 * thread can finish.
 */
#include "service/reconnecting_link.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <deque>
#include <stdexcept>
#include <string_view>

namespace tolvira {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

WebSocketUrl parse_websocket_url(const std::string& text, const std::string& what) {
  WebSocketUrl url;
  std::string rest;
  bool known = false;
  for (const auto& [scheme, tls] : {std::pair{"wss://", true}, std::pair{"https://", true},
                                    std::pair{"ws://", false}, std::pair{"http://", false}}) {
    if (text.rfind(scheme, 0) == 0) {
      url.tls = tls;
      rest = text.substr(std::string_view(scheme).size());
      known = true;
      break;
    }
  }
  if (!known) throw std::invalid_argument(what + " must start with ws:// or wss://");
  const auto slash = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, slash);
  url.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (url.target.front() == '?') url.target.insert(0, "/");
  const auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    url.host = authority.substr(0, colon);
    url.port = authority.substr(colon + 1);
  } else {
    url.host = authority;
    url.port = url.tls ? "443" : "80";
  }
  if (url.host.empty()) throw std::invalid_argument(what + " has no host");
  if (url.port.empty()) throw std::invalid_argument(what + " has an empty port");
  return url;
}

// Raising a negative first delay to 0 and the cap to at least the first delay keeps the range
// drawn in `next_delay` valid.
Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
    : first_(std::max(first, std::chrono::milliseconds(0))),
      cap_(std::max(cap, first_)),
      random_(std::random_device{}()) {}

// Doubles the first delay once per earlier failure, stops at the cap, then draws from the upper
// half of the result. With 1000 ms and a cap of 5000 ms the fourth call reaches 8000, is cut to
// 5000 and returns 2500 to 5000. The spread keeps many clients from reconnecting in step.
std::chrono::milliseconds Backoff::next_delay() {
  auto delay = first_;
  for (int i = 0; i < failures_ && delay < cap_; ++i) delay *= 2;
  delay = std::min(delay, cap_);
  ++failures_;
  std::uniform_int_distribution<long long> jitter(delay.count() / 2, delay.count());
  return std::chrono::milliseconds(jitter(random_));
}

// One connection and what is queued for it. Handlers of its operations hold it,
// so a connection that is closing finishes its writes and its close frame after
// the link has moved on to the next one.
struct ReconnectingLink::Connection {
  std::shared_ptr<WebSocketLink> socket;
  std::deque<std::pair<std::string, bool>> outbox;
  // Sum of the sizes in `outbox`, including the message now being written.
  std::size_t queued_bytes = 0;
  bool writing = false;
  bool upgraded = false;
  std::function<void()> after_writes;  // the close, once the outbox is empty
};

namespace {
// The extra slot behind the caller's timers, so its index is the caller's timer count.
constexpr std::size_t kRetryTimers = 1;
}  // namespace

ReconnectingLink::ReconnectingLink(WebSocketUrl url, ReconnectingLinkOptions options,
                                   std::size_t timer_count)
    : url_(std::move(url)),
      options_(options),
      work_(net::make_work_guard(io_)),
      resolver_(io_),
      backoff_(options.reconnect_delay, options.reconnect_delay_cap) {
  if (url_.tls) tls_ = make_tls_client_context();
  for (std::size_t i = 0; i < timer_count + kRetryTimers; ++i) {
    timers_.push_back(std::make_unique<Timer>(io_));
  }
}

ReconnectingLink::~ReconnectingLink() {
  std::lock_guard lock(thread_.join_mutex);
  if (thread_.thread.joinable()) {
    // Only the I/O thread itself can drop the last owner while it runs.
    if (thread_.thread.get_id() == std::this_thread::get_id()) {
      thread_.thread.detach();
    } else {
      thread_.thread.join();
    }
  }
}

void ReconnectingLink::set_handlers(Handlers handlers) {
  handlers_ = std::move(handlers);
}

// The thread holds `owner` until its function has returned, so an owner that keeps this link alive
// also protects the members used in the loop. `on_failure` must not throw: an exception leaving
// the thread ends the process.
void ReconnectingLink::run_thread(std::shared_ptr<void> owner,
                                  std::function<void(const std::string&)> on_failure) {
  std::lock_guard lock(thread_.join_mutex);
  thread_.ended.store(false);
  thread_.thread =
      std::thread([this, owner = std::move(owner), on_failure = std::move(on_failure)] {
        thread_.id.store(std::this_thread::get_id());
        // A handler's exception leaves `run`, is reported, and the loop resumes with the remaining
        // handlers. A normal return means the work guard is gone and nothing is pending.
        while (true) {
          try {
            io_.run();
            break;
          } catch (const std::exception& error) {
            on_failure(error.what());
          } catch (...) {
            on_failure("unknown failure");
          }
          io_.restart();
        }
        thread_.ended.store(true);
      });
}

void ReconnectingLink::post(std::function<void()> work) {
  net::post(io_, std::move(work));
}

bool ReconnectingLink::on_io_thread() const {
  return thread_.id.load() == std::this_thread::get_id();
}

// Waits for the loop to end, so without `end_work` it blocks. A later call finds nothing joinable
// and returns.
void ReconnectingLink::join() {
  std::lock_guard lock(thread_.join_mutex);
  if (!thread_.thread.joinable()) return;
  if (on_io_thread()) {
    thread_.thread.detach();
    return;
  }
  thread_.thread.join();
}

void ReconnectingLink::connect(std::string host_header, std::string target,
                               std::vector<Header> headers) {
  drop();
  const std::uint64_t lookup = ++lookup_;
  resolver_.async_resolve(
      url_.host, url_.port,
      [this, lookup, host_header = std::move(host_header), target = std::move(target),
       headers = std::move(headers)](ErrorCode error,
                                     const tcp::resolver::results_type& addresses) mutable {
        // Cancelling cannot recall a result that is already queued; the number taken at the start
        // exposes it.
        if (lookup != lookup_) return;
        if (error) return handlers_.open_failed(error, 0);
        auto connection = std::make_shared<Connection>();
        connection->socket = make_websocket_link(io_, tls_, url_.host, options_.max_message_bytes);
        connection_ = connection;
        WebSocketOpening opening;
        opening.host_header = std::move(host_header);
        opening.target = std::move(target);
        opening.headers = std::move(headers);
        opening.connect_timeout = options_.connect_timeout;
        opening.upgrade_timeout = options_.upgrade_timeout;
        connection->socket->open(addresses, std::move(opening),
                                 [this, connection](ErrorCode open_error, unsigned status,
                                                    const std::string& subprotocol) {
                                   opened(connection, open_error, status, subprotocol);
                                 });
      });
}

void ReconnectingLink::opened(const std::shared_ptr<Connection>& connection, ErrorCode error,
                              unsigned status, const std::string& subprotocol) {
  if (!current(connection)) return;
  if (error) {
    // Dropped before the report, so the handler may start a new attempt from a clean state.
    drop();
    return handlers_.open_failed(error, status);
  }
  connection->upgraded = true;
  read_next(connection);
  handlers_.opened(subprotocol);
}

void ReconnectingLink::read_next(const std::shared_ptr<Connection>& connection) {
  connection->socket->read([this, connection](ErrorCode error, bool text, std::string data) {
    if (!current(connection)) return;
    if (error) {
      // Read before `drop` aborts the socket and lets go of the connection.
      const WebSocketClose reason = connection->socket->close_reason();
      drop();
      return handlers_.dropped(error, reason);
    }
    handlers_.received(text, std::move(data));
    // The handler may have dropped or replaced the connection, which must end this chain of reads.
    if (current(connection)) read_next(connection);
  });
}

bool ReconnectingLink::connected() const {
  return connection_ && connection_->upgraded;
}

// True means queued, not sent. With a limit of 100 bytes and 60 queued, 40 more are accepted and
// 41 refused.
bool ReconnectingLink::write(std::string data, bool binary) {
  if (!connected()) return false;
  if (connection_->queued_bytes + data.size() > options_.max_queued_bytes) return false;
  connection_->queued_bytes += data.size();
  connection_->outbox.emplace_back(std::move(data), binary);
  if (!connection_->writing) write_next(connection_);
  return true;
}

std::size_t ReconnectingLink::queued_bytes() const {
  return connection_ ? connection_->queued_bytes : 0;
}

void ReconnectingLink::write_next(const std::shared_ptr<Connection>& connection) {
  if (connection->outbox.empty()) {
    connection->writing = false;
    // Emptied before the call, so it runs once and the connection no longer holds a reference to
    // itself through it.
    if (auto then = std::exchange(connection->after_writes, nullptr)) then();
    return;
  }
  connection->writing = true;
  const auto& [data, binary] = connection->outbox.front();
  connection->socket->write(data, binary, [this, connection](ErrorCode error) {
    // A dropped connection has emptied its outbox already.
    if (!connection->outbox.empty()) {
      connection->queued_bytes -= connection->outbox.front().first.size();
      connection->outbox.pop_front();
    }
    if (error) {
      // The read then ends with an error and reports the drop.
      connection->writing = false;
      connection->outbox.clear();
      connection->queued_bytes = 0;
      connection->socket->abort();
      // A waiting `close` must still complete when the messages ahead of it could not be sent.
      if (auto then = std::exchange(connection->after_writes, nullptr)) then();
      return;
    }
    write_next(connection);
  });
}

// Abandons lookup and connection without telling the handlers: later callbacks no longer match the
// current state.
void ReconnectingLink::drop() {
  ++lookup_;
  resolver_.cancel();
  if (!connection_) return;
  connection_->socket->abort();
  connection_->outbox.clear();
  connection_->queued_bytes = 0;
  connection_.reset();
}

// Unlike `drop`, leaves the connection current, so the resulting error still reaches the handlers.
void ReconnectingLink::break_off() {
  if (connection_) connection_->socket->abort();
}

// Detaches the connection first, so its handlers fall silent and a new `connect` can start
// meanwhile. Queued messages go out, then the close frame; `timeout` bounds both. Before the
// upgrade there is nothing to flush, and `done` runs at once.
void ReconnectingLink::close(std::chrono::milliseconds timeout, std::function<void()> done) {
  ++lookup_;
  resolver_.cancel();
  auto connection = std::exchange(connection_, nullptr);
  if (!connection || !connection->upgraded) {
    if (connection) connection->socket->abort();
    if (done) done();
    return;
  }
  auto deadline = std::make_shared<net::steady_timer>(io_, timeout);
  // Reached from the deadline or the finished close, whichever is first; taking `done` out keeps
  // the second arrival from calling it again.
  auto finish = std::make_shared<std::function<void()>>(
      [connection, deadline, done = std::move(done)]() mutable {
        deadline->cancel();
        connection->socket->abort();
        if (auto call = std::exchange(done, nullptr)) call();
      });
  deadline->async_wait([finish](ErrorCode error) {
    if (!error) (*finish)();
  });
  connection->after_writes = [connection, finish] {
    connection->socket->close([finish](ErrorCode) { (*finish)(); });
  };
  if (!connection->writing) std::exchange(connection->after_writes, nullptr)();
}

// Each call counts as one more failure and replaces a retry still pending.
void ReconnectingLink::retry(std::function<void()> attempt) {
  schedule(timers_.size() - kRetryTimers, backoff_.next_delay(), std::move(attempt));
}

void ReconnectingLink::schedule(std::size_t timer, std::chrono::milliseconds delay,
                                std::function<void()> fire) {
  Timer& slot = *timers_.at(timer);
  const std::uint64_t serial = ++slot.serial;
  slot.timer.expires_after(delay);
  slot.timer.async_wait([&slot, serial, fire = std::move(fire)](ErrorCode error) {
    // A wait that had already expired when it was replaced arrives without an error, so the serial
    // has to catch it.
    if (error || serial != slot.serial) return;
    fire();
  });
}

void ReconnectingLink::cancel(std::size_t timer) {
  Timer& slot = *timers_.at(timer);
  ++slot.serial;
  slot.timer.cancel();
}

void ReconnectingLink::cancel_all() {
  for (std::size_t i = 0; i < timers_.size(); ++i) cancel(i);
  drop();
}

// Connections already handed to `close` are untouched, and their pending operations keep the loop
// running until they finish.
void ReconnectingLink::end_work() {
  cancel_all();
  work_.reset();
}

}  // namespace tolvira
