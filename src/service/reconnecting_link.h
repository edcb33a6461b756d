// What every client of a WebSocket service needs around its protocol, once:
// the parts of the service's URL, a jittered exponential backoff between
// attempts, a connection that is opened again and again to that URL with a
// write queue bounded in bytes, the I/O thread that runs it all and the
// clients' timers. The speech recogniser and the messaging client keep only
// their protocol: what to send, what the replies mean, when to connect again.
//
// Threads: run_thread, post, on_io_thread, ended, shut_down and join may be
// called from any thread; every other member runs on the link's I/O thread,
// and every handler and timer callback is called there.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/websocket_link.h"

namespace tolvira {

// A ws:// or wss:// URL (http:// and https:// are taken as their WebSocket
// counterparts).
struct WebSocketUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, at least "/"

  bool default_port() const { return port == (tls ? "443" : "80"); }
};

// Throws std::invalid_argument naming `what` (say "the speech endpoint") when
// the text is no such URL or names no host.
WebSocketUrl parse_websocket_url(const std::string& text, const std::string& what);

// The waits between failed attempts in a row: `first`, doubled after each
// further failure up to `cap`, each jittered down to between half and all of
// it so that many clients dropped together do not come back in step.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap);
  // Counts a failure and returns the wait before the next attempt.
  std::chrono::milliseconds next_delay();
  int failures() const { return failures_; }
  void reset() { failures_ = 0; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  int failures_ = 0;
  std::minstd_rand random_;
};

struct ReconnectingLinkOptions {
  // Time for the TCP connection (and again for the TLS handshake), then for
  // the upgrade request to be answered.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds upgrade_timeout{10'000};
  // A message read larger than this ends the connection; 0 keeps Beast's limit.
  std::size_t max_message_bytes = 0;
  // Bytes queued for writing on the open connection; a write past it is refused.
  std::size_t max_queued_bytes = std::size_t{4} << 20U;
  std::chrono::milliseconds reconnect_delay{1'000};
  std::chrono::milliseconds reconnect_delay_cap{8'000};
};

class ReconnectingLink {
 public:
  using ErrorCode = boost::system::error_code;
  using Header = std::pair<std::string, std::string>;

  // Called for the connection of the latest connect() only, until it is
  // dropped or closed.
  struct Handlers {
    // Upgraded: the subprotocol the service chose ("" when none).
    std::function<void(const std::string& subprotocol)> opened;
    // The attempt failed; the upgrade reply's HTTP status, 0 when none came.
    std::function<void(ErrorCode, unsigned http_status)> open_failed;
    // One whole message.
    std::function<void(bool text, std::string data)> received;
    // The open connection ended (a read or write failed, the peer closed it),
    // with the close code and reason the peer sent, if any.
    std::function<void(ErrorCode, const WebSocketClose&)> dropped;
  };

  // `timer_count` timers numbered from 0 for the client's own use.
  ReconnectingLink(WebSocketUrl url, ReconnectingLinkOptions options, std::size_t timer_count);
  ~ReconnectingLink();
  ReconnectingLink(const ReconnectingLink&) = delete;
  ReconnectingLink& operator=(const ReconnectingLink&) = delete;

  // Before run_thread.
  void set_handlers(Handlers handlers);
  // Starts the I/O thread, which keeps `owner` alive until it ends. A failure
  // that escapes a handler goes to `on_failure` and the thread carries on.
  void run_thread(std::shared_ptr<void> owner,
                  std::function<void(const std::string& what)> on_failure);
  void post(std::function<void()> work);
  bool on_io_thread() const;
  // The I/O thread has run out of work (or never started).
  bool ended() const { return thread_.ended.load(); }
  // Waits for the I/O thread to end; on the I/O thread itself lets it end
  // after the current handler instead.
  void join();

  const WebSocketUrl& url() const { return url_; }

  // Looks the host up, connects and upgrades, asking for `target` with
  // `headers` added to the upgrade request. Drops the connection there was.
  void connect(std::string host_header, std::string target, std::vector<Header> headers);
  // An upgraded connection is up.
  bool connected() const;
  // Queues a message on the open connection. False (nothing queued) without
  // one, or when it would take the queue past max_queued_bytes.
  bool write(std::string data, bool binary);
  std::size_t queued_bytes() const;
  // Ends the connection at once; no handler hears of it any more.
  void drop();
  // Breaks the connection off as a failure would: the dropped handler follows.
  void break_off();
  // Sends what is queued, then a normal close frame, and waits for the
  // peer's; after `timeout` the connection is dropped. No handler hears of
  // the connection any more; `done` is called once it has ended (at once
  // when there is none).
  void close(std::chrono::milliseconds timeout, std::function<void()> done);

  Backoff& backoff() { return backoff_; }
  // Runs `attempt` after the backoff's next delay (counting a failure).
  void retry(std::function<void()> attempt);
  // Runs `fire` after `delay` on timer `timer`, replacing what it had.
  void schedule(std::size_t timer, std::chrono::milliseconds delay, std::function<void()> fire);
  // A cancelled timer's callback does not run, even when its time had come.
  void cancel(std::size_t timer);
  // Every timer, the retry, a lookup and the connection.
  void cancel_all();
  // cancel_all, and the I/O thread ends once the handlers under way are done.
  void end_work();

 private:
  struct Connection;
  struct Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    std::uint64_t serial = 0;
  };
  struct IoThread {
    std::thread thread;
    std::mutex join_mutex;
    std::atomic<std::thread::id> id{};
    std::atomic<bool> ended{true};
  };

  void opened(const std::shared_ptr<Connection>& connection, ErrorCode error, unsigned status,
              const std::string& subprotocol);
  void read_next(const std::shared_ptr<Connection>& connection);
  void write_next(const std::shared_ptr<Connection>& connection);
  bool current(const std::shared_ptr<Connection>& connection) const {
    return connection == connection_;
  }

  WebSocketUrl url_;
  ReconnectingLinkOptions options_;
  Handlers handlers_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::resolver resolver_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // null for a plain URL
  std::shared_ptr<Connection> connection_;
  std::uint64_t lookup_ = 0;  // the latest connect()'s lookup
  Backoff backoff_;
  std::vector<std::unique_ptr<Timer>> timers_;  // the client's, then the retry
  IoThread thread_;
};

}  // namespace tolvira
