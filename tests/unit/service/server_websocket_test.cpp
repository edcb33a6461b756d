// The tests' blocking WebSocket peers: the server core hands them the upgrades
// of their path, and stopping it releases a peer blocked in a read.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <string>

#include "server/http/server.h"
#include "server/http/websocket_upgrade.h"
#include "support/server/blocking_sessions.h"
#include "support/server/fault_injector.h"
#include "support/server/request_recorder.h"

namespace tolvira::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Opens a WebSocket to the server on `path` and returns the stream.
websocket::stream<tcp::socket> connect(asio::io_context& io, const StackServer& server,
                                       const std::string& path) {
  // All calls on the stream block, so nobody runs the io_context. The stream still refers to it,
  // so the caller must keep it alive longer than the stream.
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // This overload throws system_error when the server answers with anything but an upgrade.
  ws.handshake("127.0.0.1", path);
  return ws;
}

TEST(StackServerWebSocket, RouteGetsTheUpgradeOnItsOwnThreadAndEchoes) {
  // Locals are destroyed in reverse order, so the server goes first, while the sessions and the
  // recorder still exist.
  BlockingSessions sessions;
  auto recorder = std::make_shared<RequestRecorder>();
  StackServer server;
  server.add_filter(recorder);
  sessions.add_route(server, "/speech/", [&](WebSocketUpgrade& upgrade) {
    // The stream only borrows the socket, which stays with the upgrade, so it must not outlive
    // this handler.
    websocket::stream<tcp::socket&> ws(upgrade.socket);
    // The server core has already read the upgrade request from the socket, so it is passed in; a
    // plain accept() would wait for a second one.
    ws.accept(upgrade.request);
    beast::flat_buffer buffer;
    beast::error_code error;
    while (!error) {
      ws.read(buffer, error);
      // The client's close also arrives as a read error, which is how the handler normally ends.
      if (error) break;
      ws.text(true);
      ws.write(asio::buffer("echo:" + beast::buffers_to_string(buffer.data())), error);
      // read() appends to the buffer, so without this a second echo would repeat the first
      // message.
      buffer.consume(buffer.size());
    }
  });
  server.start();

  asio::io_context io;
  auto ws = connect(io, server, "/speech/recognition?language=en-US");
  ws.write(asio::buffer(std::string("hello")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:hello");
  ws.close(websocket::close_code::normal);

  const auto upgrades = recorder->requests_to("/speech/recognition");
  ASSERT_EQ(upgrades.size(), 1u);
  // The route was registered for the prefix alone; the recorder keeps the query apart from the
  // path.
  EXPECT_EQ(upgrades[0].query, "language=en-US");
  EXPECT_EQ(upgrades[0].header("Upgrade"), "websocket");
}

TEST(StackServerWebSocket, StopEndsAHandlerBlockedInARead) {
  BlockingSessions sessions;
  StackServer server;
  sessions.add_route(server, "/hold/", [](WebSocketUpgrade& upgrade) {
    websocket::stream<tcp::socket&> ws(upgrade.socket);
    ws.accept(upgrade.request);
    beast::flat_buffer buffer;
    beast::error_code error;
    ws.read(buffer, error);  // returns with an error once the server shuts the socket down
  });
  server.start();
  asio::io_context io;
  auto ws = connect(io, server, "/hold/x");
  server.stop();  // must return: the blocked handler is released
  beast::flat_buffer buffer;
  beast::error_code error;
  ws.read(buffer, error);
  EXPECT_TRUE(error);
}

TEST(StackServerWebSocket, ScriptedHtmlReplyRefusesTheUpgrade) {
  BlockingSessions sessions;
  auto faults = std::make_shared<FaultInjector>();
  StackServer server;
  server.add_filter(faults);
  // Atomic because the handler would set it on another thread.
  std::atomic<bool> handler_ran = false;
  sessions.add_route(server, "/speech/", [&](WebSocketUpgrade&) { handler_ran = true; });
  server.start();
  // The scripted page is an ordinary HTTP reply, so the client's handshake has no upgrade to
  // complete and throws.
  faults->script().add(Fault::html_page("/speech/x"));
  asio::io_context io;
  EXPECT_THROW(connect(io, server, "/speech/x"), boost::system::system_error);
  server.stop();
  EXPECT_FALSE(handler_ran);
}

}  // namespace
}  // namespace tolvira::server
