// The core of the local service stack: an HTTP server on 127.0.0.1 that routes
// requests by method and path, hands WebSocket upgrades to the service that
// owns their path, records the requests it receives when asked to, and applies
// the faults a test scripts.
//
// Every connection is an asynchronous session on one I/O context run by a
// small, fixed pool of threads, each session on a strand of its own; each
// read and write carries its own deadline on the stream, so no client can hold
// a slot by going quiet. Route handlers may block (password hashing, SQLite),
// so they run on a bounded worker pool, never on the I/O threads; when that
// pool is full the request is answered 503 at once.
//
// This header does not include Beast, so services and tests that only speak
// HTTP compile quickly. WebSocket handlers include server/http/websocket_upgrade.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvira::server {

// One request as it arrived.
struct HttpRequest {
  std::string method;
  // Path and query as sent.
  std::string target;
  // `target` before '?'.
  std::string path;
  // `target` after '?', "" when there is none.
  std::string query;
  // Header names and values in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The exact body bytes.
  std::string body;

  // The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
  // The query split at '&' and '=' and percent-decoded ('+' is a space), in order.
  std::vector<std::pair<std::string, std::string>> query_items() const;
  // The token of an "Authorization: Bearer <token>" header, "" when there is none.
  std::string bearer_token() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;

  // A JSON reply written in the peers' layout.
  static HttpResponse json(int status, const nlohmann::ordered_json& value);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Everything a WebSocket handler gets; defined in server/http/websocket_upgrade.h.
struct WebSocketUpgrade;
struct StreamUpgrade;
class WorkerPool;
// A handler that serves the connection with blocking calls until it returns.
// It runs on a thread of a bounded pool kept for such handlers (test peers);
// when none is free the upgrade is answered 503.
using WebSocketHandler = std::function<void(WebSocketUpgrade&)>;
// A handler that takes the connection over asynchronously: it is called on
// the session's strand, must not block, and owns the stream from then on.
using StreamHandler = std::function<void(StreamUpgrade&&)>;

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
};

// Faults waiting to be applied, first added first used. Safe from any thread.
class FaultScript {
 public:
  void add(Fault fault);
  void clear();
  // Takes the first fault that applies to `path` (consuming one of its times).
  std::optional<Fault> take(std::string_view path);
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Fault> faults_;
};

// What the server gives each client, so that no local process can hold every
// connection slot.
struct ConnectionLimits {
  // Connections served at once. One accepted past it is closed at once, and
  // the others go on being served.
  std::size_t max_connections = 512;
  // A request's header must be complete within this time of the server
  // waiting for it (so it is also how long an idle keep-alive connection
  // stays open), its body within `body_timeout` after that, and a reply must
  // be taken by the client within `body_timeout`.
  std::chrono::milliseconds header_timeout{30'000};
  std::chrono::milliseconds body_timeout{30'000};
  // A WebSocket connection whose peer sends nothing for this long is closed.
  // The clients keep theirs busy: the messaging clients ping every 20 s, the
  // speech client streams audio.
  std::chrono::milliseconds websocket_idle_timeout{120'000};
};

// The threads the server runs on and how much blocking work may wait.
struct ThreadLimits {
  // Threads that run the sockets; 0 means one per core.
  std::size_t io_threads = 0;
  // Threads that run route handlers, and requests that may wait for one
  // (past that a request is answered 503).
  std::size_t handler_threads = 8;
  std::size_t queued_requests = 256;
  // Blocking WebSocket handlers served at once.
  std::size_t blocking_sessions = 64;
  // How long stop() waits for open connections to end after it has asked them
  // to close (WebSocket close frames sent, replies under way finished).
  std::chrono::milliseconds drain_timeout{3'000};
};

struct ServerOptions {
  // The address to listen on: 127.0.0.1 unless the stack is to be reached
  // from elsewhere (0.0.0.0 or :: for every interface, as in a container).
  std::string address = "127.0.0.1";
  // 0 picks a free port.
  std::uint16_t port = 0;
  // Receives one line per request and per problem; nothing when empty.
  std::function<void(const std::string&)> log;
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  ConnectionLimits limits;
  ThreadLimits threads;
  // Keep every request received for requests(), for the tests that start a
  // server in-process; the program turns it off, so nothing received piles up
  // in its memory. The password of a log-in is masked in the recording.
  bool record_requests = true;
  // The name (and optional port) the stack is reached by behind a reverse
  // proxy. Requests naming any other host than this, 127.0.0.1 or localhost
  // (with the stack's own port, if any) are refused, so a web page cannot
  // reach the stack through a name that resolves to this machine.
  std::string public_name;
};

// What a connection does when the server stops: `close` once it stops
// accepting (a close frame sent, a reply under way finished), `abort` once the
// drain time is over (the socket closed). Each is called on the thread that
// stops the server, so it only posts the work to the connection's strand.
// Disarmed (or destroyed) when the connection ends.
class StopHooks {
 public:
  void arm(const std::stop_token& stop, const std::stop_token& abort,
           std::function<void()> on_close, std::function<void()> on_abort);
  void disarm();

 private:
  std::optional<std::stop_callback<std::function<void()>>> close_;
  std::optional<std::stop_callback<std::function<void()>>> abort_;
};

// Whether a request's Host header names this server: 127.0.0.1 or localhost,
// with no port or `port`, or `public_name` (any port when it gives none).
bool host_is_allowed(std::string_view host, std::uint16_t port, std::string_view public_name);

// The body of a log-in as it is recorded: the "password" member replaced by
// "***" (the body unchanged when it is not a JSON object).
std::string masked_login_body(std::string_view body);

class StackServer {
 public:
  explicit StackServer(ServerOptions options = {});
  ~StackServer();
  StackServer(const StackServer&) = delete;
  StackServer& operator=(const StackServer&) = delete;

  // Routes must be added before start().
  void add_route(std::string method, std::string path, HttpHandler handler);
  // Upgrade requests whose path starts with `path_prefix` go to `handler`.
  void add_websocket_route(std::string path_prefix, WebSocketHandler handler);
  void add_stream_route(std::string path_prefix, StreamHandler handler);

  // A pool for a service's blocking work, stopped by stop() (after the I/O
  // threads, before what they served is destroyed) and reopened by start().
  WorkerPool& add_pool(std::string name, std::size_t threads, std::size_t queued);
  // Runs `task` on the route handlers' pool; false when that pool is full or
  // the server has stopped (the task is then dropped).
  bool post_blocking(std::function<void()> task);
  // Serves `upgrade` with a blocking `handler` on the pool kept for blocking
  // WebSocket handlers; when none is free the upgrade is answered 503.
  void serve_blocking(StreamUpgrade&& upgrade, WebSocketHandler handler);

  // Answers `request` the way a connection would once the request is read
  // (route, method, the route's reply or 500), without sockets, recording or
  // faults. The fuzz targets drive the routes through it.
  HttpResponse handle(const HttpRequest& request);

  // Binds the address and port and starts accepting. Throws when they cannot
  // be bound.
  void start();
  // Stops accepting, asks every connection to end (WebSocket peers get a
  // close frame, a reply under way is finished), waits up to the drain timeout
  // for them, then closes what is left and joins every thread.
  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or the address listened on, when it is one).
  std::string base_url() const;

  FaultScript& faults();
  // Every request received so far (WebSocket upgrade requests included), in
  // order; nothing unless `record_requests` is set.
  std::vector<HttpRequest> requests() const;
  // The requests received on `path`.
  std::vector<HttpRequest> requests_to(std::string_view path) const;
  void clear_requests();

  void log(const std::string& line) const;
  const ConnectionLimits& limits() const;

  // Connections currently open (being served, or finishing).
  std::size_t open_connections() const;

  // Defined in server.cpp, where the connection sessions use it.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvira::server
