/*
 * Runs an HTTP and WebSocket server on the loopback address whose replies can be scripted to go
 * wrong. One thread accepts connections, a second watches for overdue ones, and each connection
 * has its own thread doing blocking reads and writes. There serve() takes a request through
 * recording, the Host check and the scripted faults to a WebSocket route or, by way of answer()
 * and dispatch(), an HTTP route. The watchdog and stop() release a blocked thread by shutting down
 * its duplicate descriptor. Routes must be added before start(), because connection threads read
 * the route lists without a lock.
 */
#include "server/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <list>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "common/bounded_json.h"
#include "common/peer_json.h"
#include "server/websocket_upgrade.h"

namespace tolvira::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The four-iterator std::equal returns false when the lengths differ. The casts are needed because
// std::tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Decodes one name or value of a query string: "a%20b+c" becomes "a b c". A '%' without two hex
// digits after it is kept as it stands, so "100%" and "%4" come back unchanged. The digit checks
// also keep std::stoi from throwing.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Skips the two hex digits; the loop's own increment steps over the '%'.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string to_string(beast::string_view view) {
  return std::string(view.data(), view.size());
}

using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock; 0 stands for "no deadline".
std::int64_t ticks(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// How long ago the peer of `descriptor` last sent data, from the kernel's
// bookkeeping of the TCP connection; nullopt when it cannot be read.
std::optional<std::chrono::milliseconds> silent_for(int descriptor) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// Splits "name[:port]" into the name and its port; the port is nullopt when
// there is none or it is not a number from 0 to 65535.
std::pair<std::string_view, std::optional<std::uint32_t>> split_host(std::string_view host,
                                                                     bool& valid) {
  valid = true;
  const std::size_t colon = host.rfind(':');
  // A ']' after the last colon means the colon is inside a bracketed IPv6 address, so "[::1]" is a
  // name without a port while "[::1]:80" splits before "80".
  if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) {
    return {host, std::nullopt};
  }
  const std::string_view digits = host.substr(colon + 1);
  std::uint32_t port = 0;
  // Five digits cannot overflow the 32-bit sum, and a longer run is already marked invalid here
  // whatever the loop computes. A value such as 99999 is caught by the range check below.
  if (digits.empty() || digits.size() > 5) valid = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) valid = false;
  return {host.substr(0, colon), port};
}

constexpr const char* kHtmlErrorPage =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
    "<body><h1>Bad Gateway</h1><p>The service is not available.</p></body></html>\n";

}  // namespace

// A loopback name may come without a port or with the server's own. The public name follows the
// configured text: for "name", a Host of "name" or "name:8443" passes; for "name:8443", the Host
// must carry 8443 itself. A malformed port or an empty name is refused before either comparison.
bool host_is_allowed(std::string_view host, std::uint16_t port, std::string_view public_name) {
  bool valid = true;
  const auto [name, given_port] = split_host(host, valid);
  if (!valid || name.empty()) return false;
  if (same_name(name, "127.0.0.1") || same_name(name, "localhost")) {
    return !given_port || *given_port == port;
  }
  if (public_name.empty()) return false;
  bool public_valid = true;
  const auto [public_host, public_port] = split_host(public_name, public_valid);
  if (!public_valid || !same_name(name, public_host)) return false;
  // The two optionals are compared as a whole, so a Host without a port does not match a public
  // name that has one.
  return !public_port || given_port == public_port;
}

// Used for the recorded copy of a login request. A body that is not a JSON object with a
// "password" member is returned byte for byte; a masked one is serialized anew, so its spacing can
// differ from what was sent.
std::string masked_login_body(std::string_view body) {
  nlohmann::ordered_json value = parse_bounded_json_or_discarded(body);
  if (!value.is_object() || !value.contains("password")) return std::string(body);
  value["password"] = "***";
  return to_peer_json(value);
}

// Names match without regard to case, and the first of several equal headers wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// Splits at '&' before decoding, so an encoded "%26" stays inside its value. Order and duplicates
// are kept, empty items are dropped and an item without '=' gets an empty value: "a=1&&b" gives
// ("a", "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> HttpRequest::query_items() const {
  std::vector<std::pair<std::string, std::string>> items;
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    const std::size_t equals = item.find('=');
    if (!item.empty()) {
      items.emplace_back(
          percent_decode(item.substr(0, equals)),
          equals == std::string_view::npos ? "" : percent_decode(item.substr(equals + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return items;
}

// The scheme is compared case-sensitively with exactly one space. An absent header, another scheme
// and "Bearer " with nothing after it all give an empty string.
std::string HttpRequest::bearer_token() const {
  const auto value = header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (!value || value->size() <= kPrefix.size() ||
      value->compare(0, kPrefix.size(), kPrefix) != 0) {
    return "";
  }
  return value->substr(kPrefix.size());
}

HttpResponse HttpResponse::json(int status, const nlohmann::ordered_json& value) {
  return HttpResponse{status, "application/json", to_peer_json(value)};
}

Fault Fault::html_page(std::string path) {
  Fault fault;
  fault.kind = Kind::html_page;
  fault.path = std::move(path);
  fault.status = 502;
  fault.body = kHtmlErrorPage;
  return fault;
}

// The request is still answered in the usual way once the delay has passed, unlike the kinds that
// replace the reply.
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
  // stream_reply() takes its index modulo the body's length, so an empty body is replaced by one
  // space to avoid a division by zero.
  fault.body = body.empty() ? std::string(" ") : std::move(body);
  fault.bytes = bytes;
  return fault;
}

Fault Fault::huge_body(std::string path, std::size_t bytes) {
  Fault fault;
  fault.kind = Kind::huge_body;
  fault.path = std::move(path);
  // Repeated up to `bytes`, this gives a body of arrays nested ever deeper and never closed.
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

// The route's handler does not run for such a request, so nothing it would have changed is
// changed.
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

// The failure is in the body alone: the status is 200, so a client has to read "result" to notice
// it.
Fault Fault::over_due(std::string path) {
  return reply(std::move(path), 200, to_peer_json({{"result", "Err"}, {"reason", "over due."}}));
}

// The route runs normally and `member` is then erased from the top level of its JSON reply.
Fault Fault::without_member(std::string path, std::string member) {
  Fault fault;
  fault.kind = Kind::without_member;
  fault.path = std::move(path);
  fault.member = std::move(member);
  return fault;
}

void FaultScript::add(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FaultScript::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Hands out the oldest fault that fits the path; an empty path fits every request. The copy is
// taken before the count goes down, and the entry is erased when the count reaches zero: with
// `times` at 2, the first call leaves 1 and the second removes the entry.
std::optional<Fault> FaultScript::take(std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->path.empty() && it->path != path) continue;
    Fault fault = *it;
    if (--it->times <= 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Counts entries, not remaining uses: one fault with `times` at 3 counts as one.
std::size_t FaultScript::pending() const {
  std::lock_guard lock(mutex_);
  return faults_.size();
}

struct StackServer::Impl {
  struct Route {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  struct WebSocketRoute {
    std::string prefix;
    WebSocketHandler handler;
  };
  // The socket object belongs to the connection's thread alone (Asio objects
  // are not safe to share). stop() reaches the connection through `wake_fd`, a
  // duplicate of the descriptor: shutting it down makes the thread's blocking
  // reads and writes fail. The duplicate is closed by the thread once it has
  // finished with the socket, under the server's connection lock, so stop()
  // never touches a descriptor number that has been reused.
  struct Connection {
    // `socket` has to be declared before `wake_fd`, because members are initialized in declaration
    // order and the duplicate is made from the socket's descriptor.
    explicit Connection(tcp::socket accepted)
        : socket(std::move(accepted)),
          wake_fd(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0)) {}
    ~Connection() {
      // Applies to a connection whose thread was never started; the thread otherwise closes the
      // duplicate itself and leaves -1.
      if (wake_fd >= 0) ::close(wake_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    tcp::socket socket;
    // It is -1 once closed, and the watchdog and stop() then pass the connection by.
    int wake_fd;  // guarded by connections_mutex
    std::thread thread;
    std::atomic<bool> done{false};
    // When the watchdog closes the connection (steady-clock ticks, 0 for
    // never), and why; set by the connection's thread.
    std::atomic<std::int64_t> deadline{0};
    // Holds pointers to string literals, which live as long as the program, so the watchdog can
    // read the text at any moment.
    std::atomic<const char*> waiting_for{""};
    // Upgraded to a WebSocket: closed once the peer has been silent for
    // the idle limit.
    std::atomic<bool> websocket{false};
    // Keeps the watchdog from shutting down and logging the same connection on each pass until its
    // thread has finished.
    bool closed_by_watchdog = false;  // guarded by connections_mutex
  };

  explicit Impl(StackServer& owner, ServerOptions server_options)
      : self(owner), options(std::move(server_options)), acceptor(io) {}

  void accept_loop();
  void serve(Connection& connection);
  void stream_reply(tcp::socket& socket, const HttpRequest& request, const Fault& fault);
  HttpResponse dispatch(const HttpRequest& request);
  // The route's reply, or 500 when the route fails.
  HttpResponse answer(const HttpRequest& request);
  // Returns true when the whole delay has passed and false when the server is stopping.
  bool wait_or_stop(std::chrono::milliseconds delay);
  void reap_finished();
  void watch_loop();
  // Closes the connections whose deadline has passed or whose WebSocket peer
  // has fallen silent.
  void close_overdue();
  // Refuses the request (421) when its Host header does not name this server.
  bool refuse_foreign_host(tcp::socket& socket, const HttpRequest& request, unsigned version);

  StackServer& self;
  ServerOptions options;
  std::vector<Route> routes;
  std::vector<WebSocketRoute> websocket_routes;
  FaultScript faults;

  mutable std::mutex requests_mutex;
  std::vector<HttpRequest> requests;

  // Has to precede `acceptor`, which is built from it. Its run() is not needed, since accepts,
  // reads and writes are all blocking calls.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread accept_thread;
  std::thread watch_thread;
  std::stop_source stop_source;
  // Used with `stop_condition` to end timed waits early. The stop request is made while this is
  // held, so a waiter cannot miss it between testing for it and going to sleep.
  std::mutex stop_mutex;
  std::condition_variable stop_condition;

  mutable std::mutex connections_mutex;
  std::list<std::shared_ptr<Connection>> connections;
  bool started = false;
};

// Entries leave the list under the lock, but the joins happen after it is released. A thread sets
// `done` shortly before it ends, so a join here waits for little more than the closing of its
// socket.
void StackServer::Impl::reap_finished() {
  std::list<std::shared_ptr<Connection>> finished;
  {
    std::lock_guard lock(connections_mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done.load()) {
        finished.push_back(*it);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : finished) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

void StackServer::Impl::accept_loop() {
  while (!stop_source.stop_requested()) {
    beast::error_code error;
    tcp::socket socket(io);
    acceptor.accept(socket, error);
    if (error) {
      if (stop_source.stop_requested()) break;
      self.log("accept failed: " + error.message());
      continue;
    }
    // Finished connections are removed before counting, so they do not use up places under the
    // limit.
    reap_finished();
    beast::error_code ignored;
    std::size_t open = 0;
    {
      std::lock_guard lock(connections_mutex);
      open = connections.size();
    }
    // With a limit of 2, a third connection is accepted and closed at once without any HTTP reply.
    if (open >= options.limits.max_connections) {
      socket.close(ignored);
      self.log("connection refused: " + std::to_string(open) + " connections are open");
      continue;
    }
    // Results and channel messages are small frames that should leave at once.
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket));
    // The header of the first request is due from now on.
    connection->waiting_for = "no request header arrived";
    connection->deadline = ticks(Clock::now() + options.limits.header_timeout);
    // Held while the thread starts and the connection is listed. The thread needs the same lock to
    // mark itself done, so it cannot be reaped before `thread` is assigned and the entry exists.
    std::lock_guard lock(connections_mutex);
    if (stop_source.stop_requested()) break;
    connection->thread = std::thread([this, connection] {
      // An exception that left a thread's function would end the whole process, so it is logged
      // here and the cleanup below still runs.
      try {
        serve(*connection);
      } catch (const std::exception& failure) {
        self.log(std::string("connection failed: ") + failure.what());
      }
      // The slot is given back before the client can see the connection end,
      // so that a client connecting again at once is not refused for it.
      {
        std::lock_guard closing(connections_mutex);
        if (connection->wake_fd >= 0) ::close(connection->wake_fd);
        connection->wake_fd = -1;
        connection->done.store(true);
      }
      beast::error_code ignored;
      connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
      connection->socket.close(ignored);
    });
    connections.push_back(connection);
  }
}

void StackServer::Impl::watch_loop() {
  // Often enough that a deadline is kept to within a fifth of the shortest limit.
  const auto shortest = std::min({options.limits.header_timeout, options.limits.body_timeout,
                                  options.limits.websocket_idle_timeout});
  // A shortest limit of 500 ms gives a pass every 100 ms; one of 10 s would give 2 s and is held
  // to 250 ms. The lower bound of 10 ms keeps very short limits from making the loop spin.
  const auto interval =
      std::clamp(shortest / 5, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  while (wait_or_stop(interval)) close_overdue();
}

void StackServer::Impl::close_overdue() {
  // Lines are gathered under the lock and logged after it is released, so a log callback may call
  // open_connections(), which takes the same lock.
  std::vector<std::string> closed;
  {
    const std::int64_t now = ticks(Clock::now());
    std::lock_guard lock(connections_mutex);
    for (auto& connection : connections) {
      if (connection->done.load() || connection->wake_fd < 0 || connection->closed_by_watchdog) {
        continue;
      }
      const std::int64_t deadline = connection->deadline.load();
      std::string reason;
      if (deadline != 0 && now >= deadline) {
        reason = std::string("closed a connection: ") + connection->waiting_for.load() +
                 " within the time limit";
      } else if (connection->websocket.load()) {
        // The kernel's figure covers any data on the TCP connection, so a pong counts as a sign of
        // life as much as a message does. If the figure cannot be read, the connection is left
        // open.
        const auto silence = silent_for(connection->wake_fd);
        if (silence && *silence >= options.limits.websocket_idle_timeout) {
          reason = "closed a WebSocket connection silent for " + std::to_string(silence->count()) +
                   " ms";
        }
      }
      if (reason.empty()) continue;
      ::shutdown(connection->wake_fd, SHUT_RDWR);
      // The shutdown only makes the blocking call fail. The connection's own thread then leaves
      // serve(), closes the descriptors and sets `done`.
      connection->closed_by_watchdog = true;
      closed.push_back(std::move(reason));
    }
  }
  for (const auto& line : closed) self.log(line);
}

// Announces `fault.bytes` bytes and sends `fault.body` over and over up to
// that length: one byte per `fault.delay` for a drip, 64 KiB at a time for a
// huge body. Ends when the client stops reading or the server stops.
void StackServer::Impl::stream_reply(tcp::socket& socket, const HttpRequest& request,
                                     const Fault& fault) {
  // Chooses between the two kinds that reach this method; both send a fixed 200 head and close the
  // connection afterwards.
  const bool drip = fault.kind == Fault::Kind::drip;
  self.log(request.method + " " + request.path + " -> 200 (" + (drip ? "drip" : "huge body") +
           ", " + std::to_string(fault.bytes) + " bytes, scripted)");
  const std::string head =
      "HTTP/1.1 200 OK\r\nServer: tolvira-server\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(fault.bytes) + "\r\nConnection: close\r\n\r\n";
  beast::error_code error;
  asio::write(socket, asio::buffer(head), error);
  std::string block;
  const std::size_t block_size = drip ? 1 : 64 * 1024;
  std::size_t sent = 0;
  while (!error && sent < fault.bytes && !stop_source.stop_requested()) {
    // The last block is cut to what is left: a huge body of 100,000 bytes goes out as 65,536 and
    // then 34,464.
    const std::size_t length = std::min(block_size, fault.bytes - sent);
    block.clear();
    // Counting from `sent` carries the repeated pattern on across block borders, so a drip of "ab"
    // sends a, b, a, b.
    for (std::size_t i = 0; i < length; ++i) block += fault.body[(sent + i) % fault.body.size()];
    asio::write(socket, asio::buffer(block), error);
    sent += length;
    if (drip && !wait_or_stop(fault.delay)) return;
  }
}

bool StackServer::Impl::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(stop_mutex);
  // The predicate is tested before waiting too, so a call made after the stop request returns
  // false at once.
  return !stop_condition.wait_for(lock, delay, [&] { return stop_source.stop_requested(); });
}

// Paths match exactly, without the query, and the first route added wins. Remembering that the
// path matched under another method is what separates 405 from 404.
HttpResponse StackServer::Impl::dispatch(const HttpRequest& request) {
  bool path_known = false;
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

// Shared by serve() and the in-process handle(). A handler that throws costs its caller a 500
// reply, not the connection.
HttpResponse StackServer::Impl::answer(const HttpRequest& request) {
  try {
    return dispatch(request);
  } catch (const std::exception& failure) {
    self.log(request.method + " " + request.path + " failed: " + failure.what());
    return HttpResponse::json(500, {{"detail", "Internal error."}});
  }
}

// Returns true when it has sent the refusal, and the caller must then drop the connection. A
// request without a Host header is refused as well.
bool StackServer::Impl::refuse_foreign_host(tcp::socket& socket, const HttpRequest& request,
                                            unsigned version) {
  const auto host = request.header("Host");
  if (host && host_is_allowed(*host, port, options.public_name)) return false;
  self.log(request.method + " " + request.path + " -> 421 (not addressed to this server)");
  http::response<http::string_body> reply{http::status::misdirected_request, version};
  reply.set(http::field::server, "tolvira-server");
  reply.set(http::field::content_type, "application/json");
  reply.keep_alive(false);
  reply.body() = to_peer_json({{"detail", "The request is not addressed to this server."}});
  reply.prepare_payload();
  beast::error_code ignored;
  http::write(socket, reply, ignored);
  return true;
}

void StackServer::Impl::serve(Connection& connection) {
  tcp::socket& socket = connection.socket;
  // Lives across requests because a read may bring in the first bytes of the next one, which the
  // following pass has to find here.
  beast::flat_buffer buffer;
  auto due = [&connection](const char* what, std::chrono::milliseconds limit) {
    // The reason is stored before the deadline, so a watchdog that sees the new deadline also sees
    // the reason belonging to it.
    connection.waiting_for = what;
    connection.deadline = ticks(Clock::now() + limit);
  };
  auto no_deadline = [&connection] { connection.deadline = 0; };
  for (bool first = true;; first = false) {
    // A parser handles a single message, so each request gets a fresh one. Its body limit has to
    // be set before reading starts.
    http::request_parser<http::string_body> parser;
    parser.body_limit(options.max_body_bytes);
    beast::error_code error;
    // The first request's header has been due since the connection was accepted.
    if (!first) due("no request header arrived", options.limits.header_timeout);
    // Header and body are read in two steps so that each has its own time limit. The second read
    // continues with the same parser and buffer.
    http::read_header(socket, buffer, parser, error);
    if (!error) {
      due("the request body did not arrive", options.limits.body_timeout);
      http::read(socket, buffer, parser, error);
    }
    no_deadline();
    if (error) return;  // closed by the client, or a request we cannot read
    const http::request<http::string_body>& message = parser.get();

    HttpRequest request;
    request.method = to_string(message.method_string());
    request.target = to_string(message.target());
    // "/a?b=1" gives the path "/a" and the query "b=1". Without a '?', npos makes the path the
    // whole target and the query stays empty.
    const std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) {
      request.headers.emplace_back(to_string(field.name_string()), to_string(field.value()));
    }
    request.body = message.body();
    if (options.record_requests) {
      // The password is masked in a copy, because the handler still needs the real body.
      HttpRequest recorded = request;
      if (recorded.path == "/api/token/") recorded.body = masked_login_body(recorded.body);
      std::lock_guard lock(requests_mutex);
      requests.push_back(std::move(recorded));
    }
    // Comes after recording and before the faults: a refused request shows up in requests() but
    // does not use up a scripted fault.
    if (refuse_foreign_host(socket, request, message.version())) return;

    // Taking a fault uses it up even when it has no effect on this request, such as a member
    // removal on a WebSocket upgrade.
    std::optional<Fault> fault = faults.take(request.path);
    if (fault && fault->kind == Fault::Kind::drop_connection) {
      self.log(request.method + " " + request.path + " -> connection dropped (scripted)");
      return;
    }
    if (fault && fault->kind == Fault::Kind::delay) {
      // After the delay the request goes on below like any other; a stop during the wait ends the
      // connection without a reply.
      if (!wait_or_stop(fault->delay)) return;
    }
    if (fault && (fault->kind == Fault::Kind::drip || fault->kind == Fault::Kind::huge_body)) {
      stream_reply(socket, request, *fault);
      return;
    }

    // A scripted page or reply takes precedence over the upgrade, so the client gets plain HTTP
    // instead of a handshake. An upgrade that no prefix fits goes on to the HTTP routes.
    if (beast::websocket::is_upgrade(message) &&
        !(fault && (fault->kind == Fault::Kind::html_page || fault->kind == Fault::Kind::reply))) {
      for (const auto& route : websocket_routes) {
        // Tests whether the path starts with the prefix. The first fit wins, so a longer prefix
        // has to be added before a shorter one it begins with.
        if (request.path.rfind(route.prefix, 0) == 0) {
          self.log(request.method + " " + request.path + " -> WebSocket upgrade");
          // From here the watchdog goes by the peer's silence, since the deadline was cleared
          // after the request was read. The handler keeps this thread until it returns, and the
          // connection then ends.
          connection.websocket = true;
          WebSocketUpgrade upgrade{socket, message, request, stop_source.get_token(), self};
          route.handler(upgrade);
          return;
        }
      }
    }

    HttpResponse response;
    if (fault && (fault->kind == Fault::Kind::html_page || fault->kind == Fault::Kind::reply)) {
      response.status = fault->status;
      response.body = fault->body;
      response.content_type =
          fault->kind == Fault::Kind::html_page ? "text/html; charset=utf-8" : "application/json";
    } else {
      // The handler runs in full before a member is removed, so its side effects are those of an
      // ordinary request.
      response = answer(request);
      if (fault && fault->kind == Fault::Kind::without_member) {
        // A reply that cannot be parsed as JSON is logged and sent unaltered.
        try {
          auto body = parse_bounded_json(response.body);
          if (body.is_object()) body.erase(fault->member);
          response.body = to_peer_json(body);
        } catch (const std::exception& failure) {
          self.log("cannot remove a member from the reply: " + std::string(failure.what()));
        }
      }
    }
    self.log(request.method + " " + request.path + " -> " + std::to_string(response.status));

    http::response<http::string_body> reply{static_cast<http::status>(response.status),
                                            message.version()};
    reply.set(http::field::server, "tolvira-server");
    reply.set(http::field::content_type, response.content_type);
    // Follows the client's wish, and its outcome decides at the end of the loop whether another
    // request is awaited.
    reply.keep_alive(message.keep_alive());
    reply.body() = response.body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    reply.prepare_payload();
    // Writing can block when the client stops reading, so it gets a deadline as well, using the
    // body's limit.
    due("the client did not read its reply", options.limits.body_timeout);
    http::write(socket, reply, error);
    no_deadline();
    if (error || !reply.keep_alive()) return;
  }
}

StackServer::StackServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

// The threads use `impl_`, so they have to be joined before it is destroyed.
StackServer::~StackServer() {
  stop();
}

// Answers without a socket: recording, the Host check and scripted faults belong to serve() and do
// not apply here.
HttpResponse StackServer::handle(const HttpRequest& request) {
  return impl_->answer(request);
}

void StackServer::add_route(std::string method, std::string path, HttpHandler handler) {
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void StackServer::add_websocket_route(std::string path_prefix, WebSocketHandler handler) {
  impl_->websocket_routes.push_back({std::move(path_prefix), std::move(handler)});
}

// A second call while running does nothing. The socket calls throw on failure, and `started` is
// still false then.
void StackServer::start() {
  if (impl_->started) return;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // With a configured port of 0 the system picks one, so the real number is read back. It is set
  // before the threads start because the Host check compares against it.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->started = true;
  impl_->accept_thread = std::thread([this] {
    try {
      impl_->accept_loop();
    } catch (const std::exception& failure) {
      log(std::string("listener failed: ") + failure.what());
    }
  });
  impl_->watch_thread = std::thread([this] {
    try {
      impl_->watch_loop();
    } catch (const std::exception& failure) {
      log(std::string("connection watchdog failed: ") + failure.what());
    }
  });
  log("listening on " + base_url());
}

// Must be called from a thread that the server does not own, because it joins all of them. A call
// on a server that is not running returns at once.
void StackServer::stop() {
  if (!impl_->started) return;
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stop_source.request_stop();
  }
  impl_->stop_condition.notify_all();
  // Wakes the blocking accept() on Linux.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once the accepting thread has ended, no connection can be added behind the shutdown pass
  // below.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  if (impl_->watch_thread.joinable()) impl_->watch_thread.join();
  std::list<std::shared_ptr<Impl::Connection>> connections;
  {
    std::lock_guard lock(impl_->connections_mutex);
    for (auto& connection : impl_->connections) {
      if (connection->wake_fd >= 0) ::shutdown(connection->wake_fd, SHUT_RDWR);
    }
    // The list is moved out so that the joins happen without the lock, which each connection
    // thread takes on its way out; joining under it would deadlock.
    connections.swap(impl_->connections);
  }
  for (auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
  }
  beast::error_code ignored;
  // Closed after the join, because the accepting thread was using the acceptor until then.
  impl_->acceptor.close(ignored);
  impl_->started = false;
}

// Gives 0 before the first start().
std::uint16_t StackServer::port() const {
  return impl_->port;
}

std::string StackServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

FaultScript& StackServer::faults() {
  return impl_->faults;
}

// Returns a copy, so the caller can look through it while new requests keep arriving.
std::vector<HttpRequest> StackServer::requests() const {
  std::lock_guard lock(impl_->requests_mutex);
  return impl_->requests;
}

std::vector<HttpRequest> StackServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->requests_mutex);
  std::vector<HttpRequest> matching;
  for (const auto& request : impl_->requests) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

void StackServer::clear_requests() {
  std::lock_guard lock(impl_->requests_mutex);
  impl_->requests.clear();
}

// A connection that has finished but is not yet joined stays in the list until the next accept, so
// it is left out of the count here.
std::size_t StackServer::open_connections() const {
  std::lock_guard lock(impl_->connections_mutex);
  std::size_t open = 0;
  for (const auto& connection : impl_->connections) {
    if (!connection->done.load()) ++open;
  }
  return open;
}

// Called from the accepting, watchdog and connection threads without a lock, so the callback has
// to cope with calls at the same time.
void StackServer::log(const std::string& line) const {
  if (impl_->options.log) impl_->options.log(line);
}

}  // namespace tolvira::server
