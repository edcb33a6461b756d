// The core of the local service stack: an HTTP server on 127.0.0.1 that routes
// requests by method and path and hands WebSocket upgrades to the service that
// owns their path. Filters added by the program that embeds it may look at
// every request first, wrap the routes' answers or take a connection over.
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
#include <functional>
#include <memory>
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
struct StreamUpgrade;
class WorkerPool;
// A handler that takes the connection over asynchronously: it is called on
// the session's strand, must not block, and owns the stream from then on.
using StreamHandler = std::function<void(StreamUpgrade&&)>;
// Hands a request's connection over to whoever calls it (at most once), as a
// WebSocket route gets it: the stream, the request not yet answered, the
// stop tokens and the connection's slot.
using ConnectionHandover = std::function<StreamUpgrade()>;

// Sees the requests before the routes do. The server calls its filters in the
// order they were added.
class RequestFilter {
 public:
  virtual ~RequestFilter() = default;
  // Called on the connection's strand for every request (WebSocket upgrades
  // included) as soon as it is read, before the Host check; must not block.
  // Returns true when it has taken the connection over through `handover`:
  // the server then does nothing more with it.
  virtual bool arrived(const HttpRequest& request, const ConnectionHandover& handover) {
    (void)request;
    (void)handover;
    return false;
  }
  // Called on the handlers' pool (so it may block) in place of the route:
  // answers with `next(request)`, possibly changed, or with a reply of its own.
  virtual HttpResponse answer(const HttpRequest& request, const HttpHandler& next) {
    return next(request);
  }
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

class StackServer {
 public:
  explicit StackServer(ServerOptions options = {});
  ~StackServer();
  StackServer(const StackServer&) = delete;
  StackServer& operator=(const StackServer&) = delete;

  // Routes must be added before start().
  void add_route(std::string method, std::string path, HttpHandler handler);
  // Upgrade requests whose path starts with `path_prefix` go to `handler`.
  void add_stream_route(std::string path_prefix, StreamHandler handler);
  // Adds a filter after those added before; it must outlive the server's
  // connections. Filters must be added before start().
  void add_filter(std::shared_ptr<RequestFilter> filter);

  // A pool for a service's blocking work, stopped by stop() (after the I/O
  // threads, before what they served is destroyed) and reopened by start().
  WorkerPool& add_pool(std::string name, std::size_t threads, std::size_t queued);
  // Runs `task` on the route handlers' pool; false when that pool is full or
  // the server has stopped (the task is then dropped).
  bool post_blocking(std::function<void()> task);

  // Answers `request` the way a connection would once the request is read
  // (route, method, the route's reply or 500), without sockets or filters.
  // The fuzz targets drive the routes through it.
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
