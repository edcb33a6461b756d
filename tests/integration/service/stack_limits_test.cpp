// The stack's server core under clients that misbehave: more connections than
// it serves, requests that never finish, WebSocket peers that fall silent, and
// requests addressed to another host. Real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "server/http/server.h"
#include "server/http/websocket_upgrade.h"
#include "support/running_stack.h"
#include "support/server/marking_translator.h"
#include "support/server/request_recorder.h"
#include "support/temp_dir.h"

namespace tolvira::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A plain TCP connection to the server, closed with the object.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the server");
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the server closes the connection or `limit` passes; nullopt
  // when it is still open then.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds limit) {
    std::string received;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd descriptor{fd_, POLLIN, 0};
      if (::poll(&descriptor, 1, 20) <= 0) continue;
      char chunk[4096];
      const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
      if (count <= 0) return received;
      received.append(chunk, static_cast<std::size_t>(count));
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

std::string get_request(std::string_view host, std::string_view path = "/ping") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nConnection: close\r\n\r\n";
}

// Sends back every message, asynchronously on the connection's strand with the
// server's WebSocket deadlines, as the stack's services do.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(StreamUpgrade&& upgrade)
      : ws_(std::move(upgrade.stream)),
        request_(std::move(upgrade.request)),
        slot_(std::move(upgrade.slot)),
        server_(*upgrade.server) {}
  void start() {
    ws_.set_option(websocket_timeouts(server_.limits()));
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code error) {
      if (!error) self->read();
    });
  }

 private:
  void read() {
    buffer_.consume(buffer_.size());
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error == beast::error::timeout) {
        self->server_.log("closed a WebSocket connection silent for " +
                          std::to_string(self->server_.limits().websocket_idle_timeout.count()) +
                          " ms");
      }
      if (error) return;
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code written, std::size_t) {
        if (!written) self->read();
      });
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  beast::http::request<beast::http::string_body> request_;
  std::shared_ptr<void> slot_;
  StackServer& server_;
  beast::flat_buffer buffer_;
};

// A server with one route, GET /ping, and its log lines.
struct PingServer {
  explicit PingServer(ServerOptions options = {}, std::shared_ptr<RequestFilter> filter = nullptr)
      : server(with_log(std::move(options))) {
    if (filter) server.add_filter(std::move(filter));
    server.add_route("GET", "/ping", [](const HttpRequest&) {
      return HttpResponse::json(200, {{"pong", true}});
    });
    // Far more than the socket buffers of both ends hold.
    server.add_route("GET", "/large", [](const HttpRequest&) {
      return HttpResponse{200, "application/octet-stream", std::string(64 << 20, 'x')};
    });
    server.add_route("POST", "/api/token/", [](const HttpRequest&) {
      return HttpResponse::json(401, {{"detail", "no"}});
    });
    server.add_stream_route("/echo", [](StreamUpgrade&& upgrade) {
      std::make_shared<EchoSession>(std::move(upgrade))->start();
    });
    server.start();
  }
  ServerOptions with_log(ServerOptions options) {
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    return options;
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(mutex);
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits for a line with `text` (lines of other threads come a moment after
  // what they describe).
  bool wait_logged(std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!logged(text)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // A whole GET /ping on a connection of its own, as the server answered it.
  std::string ping(std::string_view host) {
    RawConnection connection(server.port());
    connection.send(get_request(host));
    return connection.read_until_closed(10s).value_or("(no answer)");
  }
  std::string own_host() const { return "127.0.0.1:" + std::to_string(server.port()); }
  // Waits until `count` connections are open.
  bool wait_open(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (server.open_connections() != count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::mutex mutex;
  std::vector<std::string> lines;
  StackServer server;
};

// Whether `reply` starts with an HTTP status line of `status`.
bool is_status(const std::string& reply, int status) {
  return reply.rfind("HTTP/1.", 0) == 0 &&
         reply.compare(8, 5, " " + std::to_string(status) + " ") == 0;
}

TEST(StackLimits, ConnectionsPastTheCapAreClosedAtOnceAndTheOthersAreStillServed) {
  ServerOptions options;
  options.limits.max_connections = 3;
  PingServer ping_server(options);
  const std::uint16_t port = ping_server.server.port();

  // Three idle clients take every slot; the one that later sends a request
  // shows that held connections are still served.
  RawConnection served(port);
  RawConnection idle_1(port);
  RawConnection idle_2(port);
  ASSERT_TRUE(ping_server.wait_open(3));

  for (int attempt = 0; attempt < 3; ++attempt) {
    RawConnection refused(port);
    refused.send(get_request(ping_server.own_host()));
    const auto reply = refused.read_until_closed(10s);
    ASSERT_TRUE(reply.has_value()) << "a connection past the cap was kept open";
    EXPECT_EQ(*reply, "");
  }
  EXPECT_TRUE(ping_server.wait_logged("connection refused: 3 connections are open"));

  served.send(get_request(ping_server.own_host()));
  const auto reply = served.read_until_closed(10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(is_status(*reply, 200)) << *reply;

  // Once a slot is free again, new clients are served.
  ASSERT_TRUE(ping_server.wait_open(2));
  EXPECT_TRUE(is_status(ping_server.ping(ping_server.own_host()), 200));
}

// With one slot, each client connects as soon as the connection before it has
// ended: the slot must be given back before a client can see its connection
// end, or the next one is refused.
TEST(StackLimits, AClientConnectingAsSoonAsTheLastConnectionEndsTakesItsSlot) {
  ServerOptions options;
  options.limits.max_connections = 1;
  PingServer ping_server(options);
  for (int request = 0; request < 300; ++request) {
    const std::string reply = ping_server.ping(ping_server.own_host());
    ASSERT_TRUE(is_status(reply, 200)) << "request " << request << ": " << reply;
  }
  EXPECT_FALSE(ping_server.logged("connection refused"));
}

TEST(StackLimits, ARequestThatDoesNotArriveInTimeIsClosedAndFreesItsSlot) {
  struct Case {
    const char* name;
    // Sent once, then `drip` one byte at a time until the server closes.
    std::string start;
    std::string drip;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"silent after connecting", "", "", "no request header arrived"},
      {"header one byte at a time", "GET /ping HTTP/1.1\r\n", "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaa",
       "no request header arrived"},
      {"body shorter than announced",
       "POST /api/token/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{", "",
       "the request body did not arrive"},
      {"body one byte at a time",
       "POST /api/token/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n",
       std::string(1000, ' '), "the request body did not arrive"},
  };
  ServerOptions options;
  options.limits.header_timeout = 300ms;
  options.limits.body_timeout = 300ms;
  PingServer ping_server(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection slow(ping_server.server.port());
    slow.send(c.start);
    std::optional<std::string> reply;
    for (std::size_t i = 0; !reply && i < 400; ++i) {
      if (!c.drip.empty()) slow.send(c.drip.substr(i % c.drip.size(), 1));
      reply = slow.read_until_closed(50ms);
    }
    ASSERT_TRUE(reply.has_value()) << "the slow request held its connection";
    EXPECT_EQ(*reply, "");
    EXPECT_TRUE(ping_server.wait_logged(std::string("closed a connection: ") + c.logged));
    EXPECT_TRUE(ping_server.wait_open(0));
  }
  // A client that sends its request in time is answered.
  EXPECT_TRUE(is_status(ping_server.ping(ping_server.own_host()), 200));
}

TEST(StackLimits, AClientThatStopsReadingItsReplyIsClosedAndFreesItsSlot) {
  ServerOptions options;
  options.limits.body_timeout = 300ms;
  PingServer ping_server(options);
  RawConnection reader(ping_server.server.port());
  reader.send(get_request(ping_server.own_host(), "/large"));
  // Reads nothing: the reply stalls once the buffers are full.
  EXPECT_TRUE(ping_server.wait_logged(
      "closed a connection: the client did not read its reply within the time limit"));
  EXPECT_TRUE(ping_server.wait_open(0));
  // The reply was cut short: far less than it announced ever arrives.
  const auto received = reader.read_until_closed(10s);
  ASSERT_TRUE(received.has_value()) << "the connection was left open";
  EXPECT_LT(received->size(), std::size_t{64 << 20});
  EXPECT_TRUE(is_status(ping_server.ping(ping_server.own_host()), 200));
}

TEST(StackLimits, ASilentWebSocketPeerIsClosedWhileABusyOneStaysOpen) {
  ServerOptions options;
  options.limits.websocket_idle_timeout = 300ms;
  PingServer ping_server(options);
  asio::io_context io;
  auto open = [&] {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), ping_server.server.port()));
    ws->handshake(ping_server.own_host(), "/echo");
    return ws;
  };
  auto busy = open();
  auto silent = open();

  // The busy peer talks every 50 ms for well past the idle limit; each of its
  // messages comes back.
  beast::flat_buffer buffer;
  for (int i = 0; i < 30; ++i) {
    busy->write(asio::buffer("message " + std::to_string(i)));
    buffer.consume(buffer.size());
    busy->read(buffer);
    ASSERT_EQ(beast::buffers_to_string(buffer.data()), "message " + std::to_string(i));
    std::this_thread::sleep_for(50ms);
  }

  // By now the silent peer's connection has been closed (waited for with a
  // deadline, so a connection left open fails the test instead of hanging it).
  pollfd descriptor{silent->next_layer().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&descriptor, 1, 10'000), 1) << "the silent peer's connection is still open";
  beast::error_code error;
  silent->read(buffer, error);
  EXPECT_TRUE(error);
  EXPECT_TRUE(ping_server.wait_logged("closed a WebSocket connection silent for"));
  busy->close(websocket::close_code::normal);
}

TEST(StackLimits, OnlyRequestsAddressedToTheServerItselfAreServed) {
  struct Case {
    std::string host;
    std::string public_name;
    bool allowed;
  };
  const std::uint16_t port = 41234;
  const std::vector<Case> cases = {
      {"127.0.0.1:41234", "", true},
      {"localhost:41234", "", true},
      {"LocalHost:41234", "", true},
      {"127.0.0.1", "", true},
      {"localhost", "", true},
      {"127.0.0.1:41235", "", false},
      {"localhost:80", "", false},
      {"attacker.example:41234", "", false},
      {"attacker.example", "", false},
      {"127.0.0.1.attacker.example:41234", "", false},
      {"localhost.:41234", "", false},
      {"[::1]:41234", "", false},
      {"", "", false},
      {":41234", "", false},
      {"127.0.0.1:4x", "", false},
      {"127.0.0.1:141234", "", false},
      {"captions.example", "captions.example", true},
      {"Captions.Example:443", "captions.example", true},
      {"captions.example:443", "captions.example:443", true},
      {"captions.example:8443", "captions.example:443", false},
      {"captions.example", "captions.example:443", false},
      {"other.example", "captions.example", false},
      {"127.0.0.1:41234", "captions.example", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_is_allowed(c.host, port, c.public_name), c.allowed)
        << "Host \"" << c.host << "\" with public name \"" << c.public_name << "\"";
  }

  // Over the wire: an HTTP request and a WebSocket upgrade naming another host
  // get 421 and never reach their route; a request without Host too.
  ServerOptions options;
  options.public_name = "captions.example";
  PingServer ping_server(options);
  EXPECT_TRUE(is_status(ping_server.ping(ping_server.own_host()), 200));
  EXPECT_TRUE(is_status(ping_server.ping("captions.example"), 200));
  EXPECT_TRUE(is_status(
      ping_server.ping("attacker.example:" + std::to_string(ping_server.server.port())), 421));
  {
    RawConnection no_host(ping_server.server.port());
    no_host.send("GET /ping HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(is_status(no_host.read_until_closed(10s).value_or(""), 421));
  }
  {
    RawConnection upgrade(ping_server.server.port());
    upgrade.send(
        "GET /echo HTTP/1.1\r\nHost: rebound.example\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_TRUE(is_status(upgrade.read_until_closed(10s).value_or(""), 421));
  }
  EXPECT_FALSE(ping_server.logged("-> WebSocket upgrade"));
}

TEST(StackLimits, RequestsAreRecordedWithoutThePasswordOfALogIn) {
  const std::string body = R"({"email":"a@b.c","password":"s3cret-pw"})";
  const std::string login =
      "POST /api/token/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  auto recorder = std::make_shared<RequestRecorder>();
  PingServer ping_server({}, recorder);
  RawConnection connection(ping_server.server.port());
  connection.send(login);
  EXPECT_TRUE(is_status(connection.read_until_closed(10s).value_or(""), 401));
  const auto recorded = recorder->requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body, R"({"email": "a@b.c", "password": "***"})");
  // Bodies that are not a log-in object are recorded as they came.
  for (const std::string body : {"", "not json", "[1,2]", R"({"email":"a@b.c"})"}) {
    EXPECT_EQ(masked_login_body(body), body);
  }
}

TEST(StackLogin, HashingAPasswordHoldsUpNoOtherRequestEvenForAnUnknownEmail) {
  // Hashing this many rounds takes far longer than a request round trip, so
  // a log-in is still being checked when the other request comes back.
  SystemClock clock;
  testing::TempDir dir;
  auto options = testing::RunningStack::options(dir.path());
  options.accounts.pbkdf2_iterations = 1'000'000;
  testing::TestStack stack(clock, options);
  stack.accounts().add_user("a@b.c", "right", 60);
  stack.start();
  const std::string own_host = "127.0.0.1:" + std::to_string(stack.server().port());

  // A wrong password for an account, and an e-mail without one: both are
  // hashed (so their answers take as long), and neither holds the service's
  // lock while hashing.
  for (const std::string email : {"a@b.c", "nobody@b.c"}) {
    SCOPED_TRACE(email);
    stack.clear_requests();
    const std::string body = R"({"email": ")" + email + R"(", "password": "wrong"})";
    auto login = std::async(std::launch::async, [&] {
      RawConnection connection(stack.server().port());
      connection.send("POST /api/token/ HTTP/1.1\r\nHost: " + own_host +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
      return connection.read_until_closed(60s).value_or("(no answer)");
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (stack.requests_to("/api/token/").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    // The billing route takes the service's lock (and refuses the missing token).
    RawConnection billing(stack.server().port());
    billing.send(get_request(own_host, "/billing/billing_info/"));
    EXPECT_TRUE(is_status(billing.read_until_closed(10s).value_or(""), 401));
    EXPECT_EQ(login.wait_for(0s), std::future_status::timeout)
        << "the log-in was answered before a request sent after it";
    EXPECT_TRUE(is_status(login.get(), 401));
  }
}

// Translates by marking the text, and keeps the longest text it was given.
class CountingEngine final : public TextTranslator {
 public:
  bool supports(std::string_view, std::string_view) const override { return true; }
  std::string translate(std::string_view text, std::string_view, std::string_view to) override {
    std::lock_guard lock(mutex_);
    ++calls_;
    longest_ = std::max(longest_, character_count(text));
    return test_translate(text, to);
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t longest() const {
    std::lock_guard lock(mutex_);
    return longest_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t calls_ = 0;
  std::size_t longest_ = 0;
};

TEST(StackTranslator, RequestsPastTheLimitsAreRefusedAsTheServiceDoesAndReachNoEngine) {
  SystemClock clock;
  testing::TempDir dir;
  auto options = testing::RunningStack::options(dir.path());
  auto engine = std::make_shared<CountingEngine>();
  options.translation.engine = engine;
  options.translation.limits = {.max_texts = 3, .max_text_chars = 10, .max_total_chars = 20};
  ServiceStack stack(clock, options);
  stack.accounts().add_user("a@b.c", "pw", 60);
  auto call = [&](std::string method, std::string target, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    request.headers = std::move(headers);
    request.body = std::move(body);
    return stack.server().handle(request);
  };
  using Json = nlohmann::json;
  const auto access =
      Json::parse(call("POST", "/api/token/", R"({"email": "a@b.c", "password": "pw"})", {}).body)
          .at("access")
          .get<std::string>();
  const auto token = Json::parse(call("GET", "/billing/get_translation_token/", "",
                                      {{"Authorization", "Bearer " + access}})
                                     .body)
                         .at("token")
                         .get<std::string>();

  struct Case {
    const char* name;
    std::string targets;
    std::string body;
    int code;  // 0: translated
  };
  const std::string ten = "0123456789";
  const std::string ten_wide = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  const std::vector<Case> cases = {
      {"within every limit", "&to=de&to=fr", R"([{"Text": ")" + ten + R"("}])", 0},
      {"ten two-byte characters", "&to=de", R"([{"Text": ")" + ten_wide + R"("}])", 0},
      {"too many texts", "&to=de",
       R"([{"Text": "a"}, {"Text": "b"}, {"Text": "c"}, {"Text": "d"}])", 400072},
      {"one text too long", "&to=de", R"([{"Text": "a"}, {"Text": ")" + ten + R"(x"}])", 400050},
      {"too much in all", "&to=de&to=fr&to=es", R"([{"Text": ")" + ten + R"("}])", 400077},
      {"empty texts to many languages", "&to=de&to=fr&to=es&to=it&to=nl&to=pt&to=pl",
       R"([{"Text": ""}, {"Text": ""}, {"Text": ""}])", 400077},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_before = engine->calls();
    const auto reply =
        call("POST", "/translator/translate?api-version=3.0&from=en" + c.targets, c.body,
             {{"Authorization", "Bearer " + token},
              {"Content-Type", "application/json; charset=UTF-8"}});
    const Json body = Json::parse(reply.body);
    if (c.code == 0) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_GT(engine->calls(), calls_before);
      continue;
    }
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(body.at("error").at("code"), c.code) << reply.body;
    EXPECT_FALSE(body.at("error").at("message").get<std::string>().empty());
    EXPECT_EQ(engine->calls(), calls_before) << "a refused request reached the engine";
  }
  EXPECT_LE(engine->longest(), 10u);
}

}  // namespace
}  // namespace tolvira::server
