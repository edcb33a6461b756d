// The local service stack under many clients at once: log-ins, token
// refreshes, billing and service tokens, speech sessions, translations,
// messaging connections, and clients that are slow, idle or walk away. After
// the load the stack holds no more threads, file handles or memory than after
// a warm-up, and it still answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "protocol/speech_protocol.h"
#include "protocol/webpubsub_protocol.h"
#include "server/stack/service_stack.h"
#include "support/eventually.h"
#include "support/process_probe.h"
#include "support/running_stack.h"
#include "support/temp_dir.h"

namespace tolvira {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A plain TCP connection to the stack, closed with the object.
class Socket {
 public:
  // Connects at once over loopback. A failure throws, which ends the calling client's rounds and
  // is reported by the catch in its thread.
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the stack");
    }
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // With MSG_NOSIGNAL, writing to a connection the stack has already closed gives an error instead
  // of a SIGPIPE that would kill the whole test process.
  void send(std::string_view bytes) const { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the stack closes the connection ("" when it is still
  // open after ten seconds).
  std::string read_all() const {
    // Reads until end of stream, so it suits only exchanges where the stack closes the connection.
    // When the ten seconds run out, bytes already received are dropped too.
    std::string received;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd descriptor{fd_, POLLIN, 0};
      // Waiting in slices of 50 ms brings the loop back to its deadline check, and recv is called
      // only once poll has reported something to read.
      if (::poll(&descriptor, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero is the peer's orderly close and a negative count an error such as a reset; both end
      // the reply with what has arrived.
      if (count <= 0) return received;
      received.append(chunk, static_cast<std::size_t>(count));
    }
    return "";
  }

 private:
  int fd_;
};

// A status of 0 means that no complete status code arrived; the body is then null.
struct Reply {
  int status = 0;
  Json body;
};

// One client's view of the stack: HTTP requests on connections of their own.
class Client {
 public:
  // The host text is built from the stack's port through stack_, so stack_ has to stay declared
  // before host_: members are initialised in declaration order.
  Client(server::ServiceStack& stack, std::string email)
      : stack_(stack), email_(std::move(email)), host_("127.0.0.1:" + port_text()) {}

  // Sends one request on a fresh connection. "Connection: close" matters because read_all finds
  // the end of the reply by the close; on a connection kept open it would wait out its deadline
  // and return nothing.
  Reply request(const std::string& method, const std::string& target, const std::string& body,
                const std::string& bearer = "") const {
    Socket socket(stack_.server().port());
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host_ +
                       "\r\nConnection: close\r\nContent-Type: application/json\r\n";
    if (!bearer.empty()) text += "Authorization: Bearer " + bearer + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    socket.send(text);
    const std::string reply = socket.read_all();
    Reply parsed;
    // "HTTP/1.1 200" is 12 characters: the code starts at offset 9 and is 3 long. Anything shorter
    // has no status to parse and leaves it at 0.
    if (reply.size() < 12) return parsed;
    parsed.status = std::stoi(reply.substr(9, 3));
    const auto body_start = reply.find("\r\n\r\n");
    if (body_start != std::string::npos) {
      // The last argument turns parse exceptions off, so a body that is not JSON becomes a
      // discarded value and the status can still be checked.
      parsed.body = Json::parse(reply.substr(body_start + 4), nullptr, false);
    }
    return parsed;
  }

  // Fills the tokens that the other calls send, so it comes first for each client. A 200 reply
  // without either token throws from at().
  bool login() {
    const auto reply =
        request("POST", "/api/token/", Json{{"email", email_}, {"password", "pw"}}.dump());
    if (reply.status != 200) return false;
    access_ = reply.body.at("access").get<std::string>();
    refresh_ = reply.body.at("refresh").get<std::string>();
    return true;
  }
  // Replaces the access token only; the refresh token from the log-in stays in use for later
  // calls.
  bool refresh() {
    const auto reply = request("POST", "/api/token/refresh/", Json{{"refresh", refresh_}}.dump());
    if (reply.status != 200) return false;
    access_ = reply.body.at("access").get<std::string>();
    return true;
  }
  bool billing() { return request("GET", "/billing/billing_info/", "", access_).status == 200; }
  // The name becomes part of the path: "translation" asks for /billing/get_translation_token/. An
  // empty result means the request failed or the reply had no token.
  std::string service_token(const std::string& which) {
    const auto reply = request("GET", "/billing/get_" + which + "_token/", "", access_);
    if (reply.status != 200 || !reply.body.contains("token")) return "";
    return reply.body.at("token").get<std::string>();
  }
  // An empty service token sends the request without an Authorization header. One text goes in, so
  // an array of exactly one result must come back.
  bool translate() {
    const std::string token = service_token("translation");
    const auto reply = request("POST", "/translator/translate?api-version=3.0&from=en&to=de",
                               R"([{"Text": "hello"}])", token);
    return reply.status == 200 && reply.body.is_array() && reply.body.size() == 1;
  }
  // A short speech session: configuration and a second of audio, then a close.
  bool speak() {
    // Only a missing token returns false. The connect, handshake, write and close calls throw on
    // error, and the exception ends this client's rounds.
    const std::string token = service_token("transcribe");
    if (token.empty()) return false;
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), stack_.server().port()));
    // The decorator adds the header to the upgrade request, so it must be set before the
    // handshake. It holds the token by reference, which is fine while both live in this function.
    ws.set_option(websocket::stream_base::decorator([&token](websocket::request_type& request) {
      request.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws.handshake(host_, std::string(speechsdk::protocol::kConversationPath) + "?language=en-US");
    const std::string id = "0123456789abcdef0123456789abcdef";
    ws.text(true);
    ws.write(
        asio::buffer(speechsdk::protocol::text_message("speech.config", id, R"({"context": {}})")));
    // The frame type stays in force until changed: the configuration goes out as text, and the
    // audio after it as binary.
    ws.binary(true);
    const std::string silence(3200, '\0');
    // Ten chunks of 3200 zero bytes make 32000 bytes; only the first call passes true as its last
    // argument.
    for (int i = 0; i < 10; ++i) {
      ws.write(asio::buffer(speechsdk::protocol::audio_message(id, silence, i == 0)));
    }
    ws.close(websocket::close_code::normal);
    beast::flat_buffer buffer;
    beast::error_code error;
    while (!error) ws.read(buffer, error);  // drains until the close is answered
    return true;
  }
  // A messaging connection that pings and waits for the pong.
  bool message() {
    const std::string url = stack_.messaging().client_access_url(email_, {});
    // Drops the scheme and host, as the connection below goes to the stack's port directly. A URL
    // without this path makes substr throw.
    const std::string target = url.substr(url.find("/client/hubs/"));
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), stack_.server().port()));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol,
                  std::string(webpubsub::kPlainProtocol));
    }));
    ws.handshake(host_, target);
    ws.text(true);
    ws.write(asio::buffer(webpubsub::ping_frame()));
    beast::flat_buffer buffer;
    bool pong = false;
    // The pong need not be the first frame, so up to three are examined. The buffer is cleared
    // each time because read appends to it.
    for (int i = 0; i < 3 && !pong; ++i) {
      buffer.clear();
      ws.read(buffer);
      pong = beast::buffers_to_string(buffer.data()).find("pong") != std::string::npos;
    }
    ws.close(websocket::close_code::normal);
    beast::error_code error;
    while (!error) ws.read(buffer, error);
    return pong;
  }
  // A client that sends half a header and goes silent: the stack closes it.
  bool stall() const {
    Socket socket(stack_.server().port());
    // The text breaks off inside a header name with no blank line after it, so the request stays
    // incomplete and the header timeout set in the test applies.
    socket.send("POST /api/token/ HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Le");
    return socket.read_all().empty();
  }
  // A client that sends a request and leaves without reading the reply.
  void abandon() const {
    // The socket's destructor closes the connection as soon as the request is sent. There is no
    // result to judge, so the caller counts this step as done.
    Socket socket(stack_.server().port());
    socket.send("GET /billing/billing_info/ HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  }

 private:
  std::string port_text() const { return std::to_string(stack_.server().port()); }

  // A reference: the stack has to outlive its clients, which the test ensures by joining their
  // threads before it ends.
  server::ServiceStack& stack_;
  std::string email_;
  std::string host_;
  std::string access_;
  std::string refresh_;
};

TEST(StackLoadSoak, ManyClientsAtOnceLeaveTheStackAsItWasAndStillAnswering) {
  testing::TempDir dir;
  SystemClock clock;
  auto options = testing::RunningStack::options(dir.path());
  // Short limits keep a stalled client's step brief, far below the ten seconds read_all waits.
  // They are set before the stack is built from these options.
  options.server.limits.header_timeout = 300ms;
  options.server.limits.body_timeout = 300ms;
  server::ServiceStack stack(clock, options);
  constexpr int kClients = 16;
  for (int i = 0; i < kClients; ++i) {
    // One account for each client thread, so no two threads in a round share a log-in.
    stack.accounts().add_user("user" + std::to_string(i) + "@example.com", "pw", 600);
  }
  stack.start();

  // Atomic because all client threads increment it.
  std::atomic<int> failures{0};
  // Runs every client in its own thread for the given number of steps and returns when all have
  // finished.
  auto round = [&](int rounds) {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // The index is captured by value, as the loop changes it while the threads run.
      clients.emplace_back([&, i] {
        try {
          Client client(stack, "user" + std::to_string(i) + "@example.com");
          // Each client has its own fixed seed, created anew in every call, so the warm-up's ten
          // steps are the same choices as the first ten of the main load.
          std::mt19937 random(static_cast<unsigned>(20261216 + i));
          if (!client.login()) ++failures;
          for (int r = 0; r < rounds; ++r) {
            bool ok = true;
            // The remainder is 0 to 7; only 7 reaches the default branch.
            switch (random() % 8) {
              case 0:
                ok = client.login();
                break;
              case 1:
                // Billing runs only after a successful refresh, so it tests that the new access
                // token is accepted.
                ok = client.refresh() && client.billing();
                break;
              case 2:
                ok = client.translate();
                break;
              case 3:
                ok = client.speak();
                break;
              case 4:
                ok = client.message();
                break;
              case 5:
                ok = client.stall();
                break;
              case 6:
                client.abandon();
                break;
              default:
                ok = client.billing() && client.translate();
                break;
            }
            if (!ok) ++failures;
          }
        } catch (const std::exception& failure) {
          // An exception leaving a thread's function would terminate the process, so it is
          // recorded here instead. That client makes no further steps; the others go on.
          ADD_FAILURE() << "client " << i << ": " << failure.what();
        }
      });
    }
    // Joining first means that no client still holds a socket when the counts are taken.
    for (auto& client : clients) client.join();
  };

  // Warm-up: pools, caches and allocator arenas settle first.
  round(10);
  // The stack may close its side slightly later than the clients, and a connection still open
  // would inflate the baseline.
  ASSERT_TRUE(testing::eventually([&] { return stack.server().open_connections() == 0; }));
  const auto threads_before = testing::thread_count();
  const auto handles_before = testing::open_handle_count();
  const auto memory_before = testing::resident_bytes();

  // 16 clients with 200 steps each make 3200 steps, besides one log-in per client at the start.
  round(200);
  // The counter is not reset after the warm-up, so failures there count as well.
  EXPECT_EQ(failures.load(), 0);

  // Every connection, the slow and abandoned ones too, has been closed.
  EXPECT_TRUE(testing::eventually([&] { return stack.server().open_connections() == 0; }))
      << stack.server().open_connections() << " connections still open";
  EXPECT_TRUE(testing::eventually([&] { return testing::thread_count() <= threads_before; }))
      << testing::thread_count() << " threads, " << threads_before << " before";
  EXPECT_TRUE(testing::eventually([&] { return testing::open_handle_count() <= handles_before; }))
      << testing::open_handle_count() << " handles, " << handles_before << " before";
  // 32 MiB over 3200 steps is roughly 10 KiB a step, which leaves room for allocator noise.
  EXPECT_LE(testing::resident_bytes(), memory_before + 32U * 1024U * 1024U)
      << testing::resident_bytes() << " bytes resident, " << memory_before << " before";

  // A new client holds no tokens, so the log-in has to come before the calls that use them.
  Client after(stack, "user0@example.com");
  EXPECT_TRUE(after.login());
  EXPECT_TRUE(after.billing());
  EXPECT_TRUE(after.translate());
}

}  // namespace
}  // namespace tolvira
