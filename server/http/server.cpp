/*
 * Accepts TCP connections and runs each as a session that reads a request, gets its answer and
 * loops, until the connection ends or its stream passes to another owner. Each request meets the
 * filters, then the Host check, then route(), which sends it to a WebSocket handler or to the
 * handlers' pool; the reply comes back through the session's strand. Session state has no lock
 * because the strand alone touches it, and routes and filters have none because they are fixed
 * before start(). The slot taken at accept moves with the connection, so stop() can wait for the
 * count to reach zero before it ends the I/O threads, the pools and the leftover sessions, in that
 * order.
 */
#include "server/http/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "common/bounded_json.h"
#include "common/peer_json.h"
#include "common/url_text.h"
#include "server/http/websocket_upgrade.h"
#include "server/http/worker_pool.h"

namespace tolvira::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Header and host names compare without case.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string to_string(beast::string_view view) {
  return std::string(view.data(), view.size());
}

// Splits "name[:port]" into the name and its port; the port is nullopt when
// there is none or it is not a number from 0 to 65535.
std::pair<std::string_view, std::optional<std::uint32_t>> split_host(std::string_view host,
                                                                     bool& valid) {
  valid = true;
  // The last colon starts a port only when no ']' follows it: "[::1]" comes back whole with no
  // port, while "[::1]:80" gives "[::1]" and 80.
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) {
    return {host, std::nullopt};
  }
  const std::string_view digits = host.substr(colon + 1);
  std::uint32_t port = 0;
  // Five digits keep the sum at 99999 or less, so 65536 to 99999 reach the range test instead of
  // wrapping. A longer text may wrap, but is already marked invalid, as is "localhost:" with
  // nothing after the colon.
  if (digits.empty() || digits.size() > 5) valid = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) valid = false;
  // A bad port is still returned, as whatever was summed so far, so the caller must test `valid`
  // before using it.
  return {host.substr(0, colon), port};
}

}  // namespace

bool host_is_allowed(std::string_view host, std::uint16_t port, std::string_view public_name) {
  bool valid = true;
  const auto [name, given_port] = split_host(host, valid);
  if (!valid || name.empty()) return false;
  if (same_name(name, "127.0.0.1") || same_name(name, "localhost")) {
    // Loopback names are decided here and never reach the public name. With the server on 8080,
    // "localhost" and "localhost:8080" pass and "localhost:9000" does not.
    return !given_port || *given_port == port;
  }
  if (public_name.empty()) return false;
  bool public_valid = true;
  const auto [public_host, public_port] = split_host(public_name, public_valid);
  if (!public_valid || !same_name(name, public_host)) return false;
  // Two optionals are compared, so a missing port differs from a configured one: with the public
  // name "box:8443", a request for "box:8443" passes and one for "box" does not.
  return !public_port || given_port == public_port;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> HttpRequest::query_items() const {
  return tolvira::query_items(query);
}

std::string HttpRequest::bearer_token() const {
  const auto value = header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The header's name matches in any case, but the prefix must match exactly and be followed by
  // something. It has 7 characters, so a value of just "Bearer " gives "" and "Bearer abc" gives
  // "abc".
  if (!value || value->size() <= kPrefix.size() ||
      value->compare(0, kPrefix.size(), kPrefix) != 0) {
    return "";
  }
  return value->substr(kPrefix.size());
}

HttpResponse HttpResponse::json(int status, const nlohmann::ordered_json& value) {
  return HttpResponse{status, "application/json", to_peer_json(value)};
}

namespace {

// Counts the open connections, so that stop() can wait for them to drain.
class ConnectionCount {
 public:
  std::size_t now() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  // A slot when fewer than `limit` are open; released when the last copy goes.
  std::shared_ptr<void> take(std::size_t limit, std::size_t& open) {
    // One lock covers the test and the increment, so two accepts cannot both get the last slot,
    // and `open` is the very number that led to a refusal.
    std::lock_guard lock(mutex_);
    open = open_;
    if (open_ >= limit) return nullptr;
    ++open_;
    // Points at the count only to be non-null; the deleter gives the slot back.
    return std::shared_ptr<void>(this, [this](void*) { give_back(); });
  }
  bool wait_for_none(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns true at once when nothing is open, and false when the limit passes with connections
    // left.
    return drained_.wait_for(lock, limit, [this] { return open_ == 0; });
  }

 private:
  // Notifies under the lock: a waiter in stop() may destroy the count as soon
  // as it sees none open, and a slot can be given back by a thread the server
  // does not join.
  void give_back() {
    std::lock_guard lock(mutex_);
    --open_;
    drained_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable drained_;
  std::size_t open_ = 0;
};

std::size_t io_thread_count(const ThreadLimits& limits) {
  if (limits.io_threads != 0) return limits.io_threads;
  // hardware_concurrency() may return 0 when the number is unknown; without the floor of 1 no
  // thread would run the sockets.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// What runs while the server is started: the I/O context with its threads,
// the listener and the worker pools. Made by start(), ended by stop().
struct Running {
  Running() : acceptor(io) {}

  // First, so that they outlive the sessions the I/O context still holds.
  std::stop_source stop;
  std::stop_source abort;
  asio::io_context io;
  tcp::acceptor acceptor;
  // Last, so that destruction joins the threads while the I/O context and the acceptor still
  // exist. The join returns only once the context has stopped, since that is what ends their loop.
  std::vector<std::jthread> threads;
};

struct StackServer::Impl {
  struct Route {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  struct WebSocketRoute {
    std::string prefix;
    StreamHandler handler;
  };

  Impl(StackServer& owner, ServerOptions server_options)
      : self(owner),
        options(std::move(server_options)),
        handlers(pools.emplace_back("route handlers", options.threads.handler_threads,
                                    options.threads.queued_requests, options.log)) {}

  void accept_next();
  void on_accept(const beast::error_code& error, tcp::socket socket);
  HttpResponse dispatch(const HttpRequest& request);
  // The route's reply, or 500 when the route fails.
  HttpResponse answer(const HttpRequest& request);
  // The reply through the filters from `first` on, then the route's; 500 when
  // a filter fails.
  HttpResponse filtered_answer(const HttpRequest& request, std::size_t first = 0);
  const WebSocketRoute* websocket_route(const std::string& path) const;

  StackServer& self;
  ServerOptions options;
  std::vector<Route> routes;
  std::vector<WebSocketRoute> websocket_routes;
  std::vector<std::shared_ptr<RequestFilter>> filters;
  // Declared before `running`, so it is still there when leftover sessions give back their slots.
  ConnectionCount connections;
  std::uint16_t port = 0;
  // The host of base_url(): the bound address, or 127.0.0.1 for any address.
  std::string url_host = "127.0.0.1";
  std::unique_ptr<Running> running;
  // A deque, because adding at its end leaves references to earlier pools valid: `handlers` and
  // what add_pool() returned depend on that. It must stay above `handlers`, which is bound to its
  // first element during construction.
  std::deque<WorkerPool> pools;
  WorkerPool& handlers;
};

namespace {

// One HTTP connection: reads requests one after the other (keep-alive), each
// part within its deadline, has the route answer on the handlers' pool and
// writes the reply within its deadline. An upgrade request hands the stream
// to its WebSocket route and ends the session.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(StackServer::Impl& server, tcp::socket socket, std::shared_ptr<void> slot)
      : server_(server), stream_(std::move(socket)), slot_(std::move(slot)) {}

  void start() {
    // The hooks are a member of the session, so a strong pointer inside them would keep the
    // session alive through itself.
    auto weak = weak_from_this();
    auto on_strand = [weak](void (HttpSession::*what)()) {
      return [weak, what] {
        if (auto self = weak.lock()) {
          asio::post(self->stream_.get_executor(), [self, what] { ((*self).*what)(); });
        }
      };
    };
    // If the stop was requested before this point, arm() runs the callback at once. That queues
    // stop() on the strand ahead of read_header(), which then sees stopping_ and finishes.
    hooks_.arm(server_.running->stop.get_token(), server_.running->abort.get_token(),
               on_strand(&HttpSession::stop), on_strand(&HttpSession::finish));
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

 private:
  using Self = std::shared_ptr<HttpSession>;

  void log(const std::string& line) const { server_.self.log(line); }

  void read_header() {
    if (stopping_) return finish();
    // A parser takes a single message, so every request gets a new one. The old one must last
    // until the reply is written, because its version and keep-alive wish are used there. buffer_
    // is kept, as it may already hold the start of the next request.
    parser_.emplace();
    // A body over the limit makes the read fail, so the connection is closed through end_on()
    // without a reply.
    parser_->body_limit(server_.options.max_body_bytes);
    reading_ = true;
    stream_.expires_after(server_.options.limits.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              self->on_header(error);
                            });
  }

  void on_header(const beast::error_code& error) {
    if (error) return end_on(error, "no request header arrived");
    stream_.expires_after(server_.options.limits.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code read_error, std::size_t) {
                       self->on_body(read_error);
                     });
  }

  void on_body(const beast::error_code& error) {
    // Cleared before the request is handled, so a stop that arrives from now on only sets
    // stopping_ and does not close the stream under the answer.
    reading_ = false;
    if (error) return end_on(error, "the request body did not arrive");
    // The body's deadline must not carry over to whoever may take the stream next.
    stream_.expires_never();
    try {
      // Exceptions from filters and stream handlers end up in the catch below. If the stream was
      // already handed over, finish() does nothing there, since finished_ is set.
      handle();
    } catch (const std::exception& failure) {
      log(std::string("connection failed: ") + failure.what());
      finish();
    }
  }

  // Ends the connection after a failed read or write, saying why when its
  // deadline passed.
  void end_on(const beast::error_code& error, const char* waiting_for) {
    // Other errors, such as a client that closes between two requests, end the connection without
    // a log line.
    if (error == beast::error::timeout) {
      log(std::string("closed a connection: ") + waiting_for + " within the time limit");
    }
    finish();
  }

  HttpRequest to_request() const {
    const auto& message = parser_->get();
    HttpRequest request;
    request.method = to_string(message.method_string());
    request.target = to_string(message.target());
    const std::size_t question = request.target.find('?');
    // "/a/b?x=1" gives the path "/a/b" and the query "x=1". Without a '?' the position is npos,
    // and substr() takes the whole target. The path is not percent-decoded, so routes are compared
    // with the text as sent.
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) {
      request.headers.emplace_back(to_string(field.name_string()), to_string(field.value()));
    }
    request.body = message.body();
    return request;
  }

  void handle() {
    HttpRequest request = to_request();
    if (filtered(request)) return;
    const auto host = request.header("Host");
    if (!host || !host_is_allowed(*host, server_.port, server_.options.public_name)) {
      log(request.method + " " + request.path + " -> 421 (not addressed to this server)");
      return reply(
          HttpResponse::json(421, {{"detail", "The request is not addressed to this server."}}),
          false);
    }
    route(std::move(request));
  }

  // Shows the request to the filters; true when one of them took the connection.
  bool filtered(const HttpRequest& request) {
    // Holds `request` by reference, so a filter may call it only while arrived() is running, not
    // store it for later.
    const ConnectionHandover handover = [this, &request] { return hand_over(request); };
    for (const auto& filter : server_.filters) {
      if (filter->arrived(request, handover)) {
        finished_ = true;
        return true;
      }
    }
    return false;
  }

  void route(HttpRequest request) {
    // An upgrade whose path matches no prefix is not refused here; it goes on to the ordinary
    // routes and typically ends as a 404.
    if (beast::websocket::is_upgrade(parser_->get())) {
      if (const auto* target = server_.websocket_route(request.path)) {
        log(request.method + " " + request.path + " -> WebSocket upgrade");
        auto handler = target->handler;
        return handler(hand_over(request));
      }
    }
    // The worker runs only the filters and the route. The stream and the parser belong to the
    // strand, so the finished response is posted back there before reply() touches them. The
    // captured `self` keeps the session alive meanwhile, as no read or write is pending that
    // would.
    const bool posted =
        server_.handlers.try_post([self = shared_from_this(), request = std::move(request)] {
          HttpResponse response = self->server_.filtered_answer(request);
          self->log(request.method + " " + request.path + " -> " + std::to_string(response.status));
          asio::post(self->stream_.get_executor(), [self, response = std::move(response)] {
            self->reply(response, self->parser_->get().keep_alive());
          });
        });
    if (!posted) {
      log(request.method + " " + request.path + " -> 503 (every handler is busy)");
      reply(HttpResponse::json(503, {{"detail", "The server is busy; try again shortly."}}), false);
    }
  }

  // The connection with its request, for whoever serves it from now on.
  StreamUpgrade hand_over(const HttpRequest& request) {
    // Disarmed first, because the session's hooks must not act on a stream that is about to move
    // away. One that has already posted its work does no harm: reading_ is false and finished_
    // makes finish() return. The new owner gets the tokens to arm hooks of its own, and the slot,
    // so the connection stays counted.
    hooks_.disarm();
    finished_ = true;
    return StreamUpgrade{std::move(stream_),
                         parser_->release(),
                         request,
                         server_.running->stop.get_token(),
                         server_.running->abort.get_token(),
                         &server_.self,
                         std::move(slot_)};
  }

  void reply(const HttpResponse& response, bool keep_alive) {
    // Shared with the completion handler, since async_write() only refers to the message and it
    // must exist until the write is done.
    auto message = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), parser_->get().version());
    message->set(http::field::server, "tolvira-server");
    message->set(http::field::content_type, response.content_type);
    message->keep_alive(keep_alive && !stopping_);
    message->body() = response.body;
    // Must follow the body, as it derives the Content-Length from it.
    message->prepare_payload();
    stream_.expires_after(server_.options.limits.body_timeout);
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message](beast::error_code error, std::size_t) {
                        if (error) return self->end_on(error, "the client did not read its reply");
                        // Asks what the client was told, not stopping_. If the stop came during
                        // the write, the message still says keep-alive, and read_header() then
                        // ends the connection.
                        if (!message->keep_alive()) return self->finish();
                        self->read_header();
                      });
  }

  // The server is stopping: a connection waiting for a request ends now, one
  // being answered once its reply is written.
  void stop() {
    stopping_ = true;
    // reading_ covers the body too, so a half-received request is dropped as well.
    if (reading_) finish();
  }

  // Gives the slot back before the client can see the connection end, so a
  // client connecting again at once is not refused for it.
  void finish() {
    // Several paths can lead here for one connection: closing the stream makes a pending read or
    // write fail, and its handler calls end_on(). Only the first call may act.
    if (finished_) return;
    finished_ = true;
    hooks_.disarm();
    slot_.reset();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  StackServer::Impl& server_;
  beast::tcp_stream stream_;
  std::shared_ptr<void> slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  StopHooks hooks_;
  bool reading_ = false;
  bool stopping_ = false;
  bool finished_ = false;
};

}  // namespace

void StackServer::Impl::accept_next() {
  // The new socket gets the strand as its executor, and the session's stream inherits it, so that
  // session's handlers never run at the same time. Only one accept is pending, because the next is
  // started from on_accept().
  running->acceptor.async_accept(asio::make_strand(running->io),
                                 [this](const beast::error_code& error, tcp::socket socket) {
                                   on_accept(error, std::move(socket));
                                 });
}

void StackServer::Impl::on_accept(const beast::error_code& error, tcp::socket socket) {
  // Returning without accept_next() is what ends the accept loop. After other errors, and after a
  // refused connection, the loop goes on.
  if (running->stop.stop_requested() || error == asio::error::operation_aborted) return;
  if (error) {
    self.log("accept failed: " + error.message());
  } else {
    std::size_t open = 0;
    auto slot = connections.take(options.limits.max_connections, open);
    beast::error_code ignored;
    if (!slot) {
      socket.close(ignored);
      self.log("connection refused: " + std::to_string(open) + " connections are open");
    } else {
      // Results and channel messages are small frames that should leave at once.
      socket.set_option(tcp::no_delay(true), ignored);
      try {
        std::make_shared<HttpSession>(*this, std::move(socket), std::move(slot))->start();
      } catch (const std::exception& failure) {
        self.log(std::string("connection failed: ") + failure.what());
      }
    }
  }
  accept_next();
}

HttpResponse StackServer::Impl::dispatch(const HttpRequest& request) {
  bool path_known = false;
  // Paths match exactly, and of two equal routes the first added wins. With only GET "/a"
  // registered, POST "/a" gives 405 and GET "/b" gives 404.
  for (const auto& route : routes) {
    if (route.path != request.path) continue;
    path_known = true;
    if (route.method == request.method) return route.handler(request);
  }
  if (path_known) {
    return HttpResponse::json(405, {{"detail", "Method \"" + request.method + "\" not allowed."}});
  }
  return HttpResponse::json(404, {{"detail", "Not found."}});
}

HttpResponse StackServer::Impl::filtered_answer(const HttpRequest& request, std::size_t first) {
  // With two filters the calls nest: filter 0, filter 1, then answer() once `first` is 2. A filter
  // that does not call `next` skips everything after it. Each level has its own catch, so a
  // failure in filter 1 reaches filter 0 as an ordinary 500 reply.
  if (first >= filters.size()) return answer(request);
  try {
    return filters[first]->answer(request, [this, first](const HttpRequest& passed) {
      return filtered_answer(passed, first + 1);
    });
  } catch (const std::exception& failure) {
    self.log(request.method + " " + request.path + " failed in a filter: " + failure.what());
    return HttpResponse::json(500, {{"detail", "Internal error."}});
  }
}

HttpResponse StackServer::Impl::answer(const HttpRequest& request) {
  try {
    return dispatch(request);
  } catch (const std::exception& failure) {
    self.log(request.method + " " + request.path + " failed: " + failure.what());
    return HttpResponse::json(500, {{"detail", "Internal error."}});
  }
}

const StackServer::Impl::WebSocketRoute* StackServer::Impl::websocket_route(
    const std::string& path) const {
  for (const auto& route : websocket_routes) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The first match wins: "/ws" added before "/ws/audio" takes both, so longer prefixes have to
    // be added first.
    if (path.rfind(route.prefix, 0) == 0) return &route;
  }
  return nullptr;
}

void refuse_upgrade(StreamUpgrade&& upgrade, http::status status, std::string body) {
  struct Refusal {
    beast::tcp_stream stream;
    http::response<http::string_body> reply;
    std::shared_ptr<void> slot;
  };
  // The stream, the reply and the slot share one object that the write's handler keeps alive, so
  // the caller may drop `upgrade` on return. The connection stays counted until the refusal is
  // written or has failed.
  auto refusal = std::make_shared<Refusal>(Refusal{
      std::move(upgrade.stream), {status, upgrade.request.version()}, std::move(upgrade.slot)});
  refusal->reply.set(http::field::server, "tolvira-server");
  refusal->reply.set(http::field::content_type, "text/plain");
  refusal->reply.keep_alive(false);
  refusal->reply.body() = std::move(body);
  refusal->reply.prepare_payload();
  // No stop hooks are armed here, so this deadline is what limits a client that does not read;
  // without a server there is none.
  if (upgrade.server) refusal->stream.expires_after(upgrade.server->limits().body_timeout);
  http::async_write(refusal->stream, refusal->reply, [refusal](beast::error_code, std::size_t) {
    refusal->slot.reset();
    beast::error_code ignored;
    refusal->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    refusal->stream.close();
  });
}

beast::websocket::stream_base::timeout websocket_timeouts(const ConnectionLimits& limits) {
  beast::websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.body_timeout;
  timeouts.idle_timeout = limits.websocket_idle_timeout;
  // With pings on, Beast would probe a silent peer, and its pong would count as activity. Off, a
  // peer that sends nothing is dropped after the idle timeout.
  timeouts.keep_alive_pings = false;
  return timeouts;
}

StackServer::StackServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

StackServer::~StackServer() {
  stop();
}

HttpResponse StackServer::handle(const HttpRequest& request) {
  // Runs the route on the calling thread and skips the Host check too.
  return impl_->answer(request);
}

void StackServer::add_route(std::string method, std::string path, HttpHandler handler) {
  // The lists are changed without a lock, while I/O and worker threads read them and
  // websocket_route() returns pointers into one.
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void StackServer::add_stream_route(std::string path_prefix, StreamHandler handler) {
  impl_->websocket_routes.push_back({std::move(path_prefix), std::move(handler)});
}

void StackServer::add_filter(std::shared_ptr<RequestFilter> filter) {
  impl_->filters.push_back(std::move(filter));
}

void StopHooks::arm(const std::stop_token& stop, const std::stop_token& abort,
                    std::function<void()> on_close, std::function<void()> on_abort) {
  // A stop_callback made after the stop was requested runs at once, on this thread. A stop is
  // therefore not missed between one owner's disarm() and the next one's arm().
  close_.emplace(stop, std::move(on_close));
  abort_.emplace(abort, std::move(on_abort));
}

void StopHooks::disarm() {
  // Destroying a stop_callback waits for a call in progress on another thread. No callback runs
  // after this returns, though work it posted may still arrive. A callback must not wait for the
  // strand, or the two would block each other.
  close_.reset();
  abort_.reset();
}

WorkerPool& StackServer::add_pool(std::string name, std::size_t threads, std::size_t queued) {
  return impl_->pools.emplace_back(std::move(name), threads, queued, impl_->options.log);
}

bool StackServer::post_blocking(std::function<void()> task) {
  return impl_->handlers.try_post(std::move(task));
}

void StackServer::start() {
  if (impl_->running) return;
  impl_->running = std::make_unique<Running>();
  for (auto& pool : impl_->pools) pool.reopen();
  auto& running = *impl_->running;
  const auto address = asio::ip::make_address(impl_->options.address);
  impl_->url_host = address.is_unspecified() ? "127.0.0.1"
                    : address.is_v6()        ? "[" + address.to_string() + "]"
                                             : address.to_string();
  const tcp::endpoint endpoint(address, impl_->options.port);
  running.acceptor.open(endpoint.protocol());
  // Must be set before bind(). On POSIX systems it lets a restarted server take its port again
  // while old connections are still in TIME_WAIT.
  running.acceptor.set_option(asio::socket_base::reuse_address(true));
  running.acceptor.bind(endpoint);
  running.acceptor.listen(asio::socket_base::max_listen_connections);
  // Replaces a configured 0 by the port the system chose. It is read before any thread runs, as
  // sessions use it for the Host check without a lock.
  impl_->port = running.acceptor.local_endpoint().port();
  // Must come before the threads: run() returns as soon as there is no pending work, and the
  // accept is the first of it.
  impl_->accept_next();
  for (std::size_t i = 0; i < io_thread_count(impl_->options.threads); ++i) {
    running.threads.emplace_back([this, &running] {
      // Handlers catch what they do not handle; this keeps a thread that
      // meets an exception anyway serving the others.
      while (!running.io.stopped()) {
        try {
          running.io.run();
        } catch (const std::exception& failure) {
          log(std::string("I/O thread: ") + failure.what());
        }
      }
    });
  }
  log("listening on " + base_url());
}

void StackServer::stop() {
  if (!impl_->running) return;
  auto& running = *impl_->running;
  // Posted, so that the acceptor is closed on an I/O thread. This function joins those threads, so
  // it must not be called from one of them.
  asio::post(running.acceptor.get_executor(), [&running] {
    beast::error_code ignored;
    running.acceptor.close(ignored);
  });
  // Runs the sessions' callbacks here, before it returns; the wait below gives the strands time to
  // act on what was posted.
  running.stop.request_stop();
  if (!impl_->connections.wait_for_none(impl_->options.threads.drain_timeout)) {
    log("closing " + std::to_string(impl_->connections.now()) +
        " connections still open after the drain time");
    running.abort.request_stop();
    // They end as soon as their strands have run the closing.
    impl_->connections.wait_for_none(std::chrono::seconds(1));
  }
  // Makes run() return without working off what is still queued; handlers left over are destroyed
  // with the context.
  running.io.stop();
  running.threads.clear();  // joins
  // After the join, so no I/O thread is still handing work to a pool, and before the reset,
  // because tasks hold sessions and post to the I/O context.
  for (auto& pool : impl_->pools) pool.stop();
  // Destroys what is left of the sessions with the I/O context.
  impl_->running.reset();
}

std::uint16_t StackServer::port() const {
  // 0 before the first start(); after stop() it keeps the last port.
  return impl_->port;
}

std::string StackServer::base_url() const {
  return "http://" + impl_->url_host + ":" + std::to_string(impl_->port);
}

std::size_t StackServer::open_connections() const {
  return impl_->connections.now();
}

void StackServer::log(const std::string& line) const {
  // Called from I/O threads, workers and the thread that stops the server, so the function given
  // must cope with calls at the same time.
  if (impl_->options.log) impl_->options.log(line);
}

const ConnectionLimits& StackServer::limits() const {
  return impl_->options.limits;
}

}  // namespace tolvira::server
