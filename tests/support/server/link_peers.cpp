/*
 * Plays the far end of a WebSocket link in several scripted ways, each a blocking function that
 * owns its connection until it returns. The constructor registers the routes and starts the
 * server, and BlockingSessions runs the chosen function on a thread per connection. The echo peer
 * alone touches the object's state: it stores the opening headers under the mutex and reports
 * through note_ from its session's thread.
 */
#include "support/server/link_peers.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tolvira::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using server::WebSocketUpgrade;

void send_sized(WebSocketUpgrade& upgrade) {
  websocket::stream<tcp::socket&> ws(upgrade.socket);
  ws.accept(upgrade.request);
  // "/sized/" is 7 characters long, so "/sized/1000" leaves "1000" and a message of 1000 'x'. The
  // rest of the target must start with a number, or stoul throws.
  const std::string target(upgrade.request.target());
  beast::error_code error;
  // The temporary string is enough here, because the blocking write returns before it is
  // destroyed.
  ws.write(asio::buffer(std::string(std::stoul(target.substr(7)), 'x')), error);
  beast::flat_buffer buffer;
  while (!error) ws.read(buffer, error);
}

void end_session(WebSocketUpgrade& upgrade) {
  websocket::stream<tcp::socket&> ws(upgrade.socket);
  ws.accept(upgrade.request);
  beast::error_code error;
  websocket::close_reason reason;
  reason.code = 4000;
  reason.reason = "session ended";
  ws.close(reason, error);
  beast::flat_buffer buffer;
  while (!error) ws.read(buffer, error);
}

// Writes plain HTTP to the raw socket; no WebSocket stream is made, as the upgrade is never
// accepted.
void refuse(WebSocketUpgrade& upgrade) {
  http::response<http::string_body> response{http::status::unauthorized, upgrade.request.version()};
  response.set(http::field::connection, "close");
  response.body() = "token not valid";
  // Must follow the body, whose size it turns into Content-Length, here 15.
  response.prepare_payload();
  beast::error_code ignored;
  http::write(upgrade.socket, response, ignored);
}

void stay_silent(WebSocketUpgrade& upgrade) {
  beast::error_code error;
  char sink[512];
  while (!error) upgrade.socket.read_some(asio::buffer(sink), error);
}

}  // namespace

LinkPeers::LinkPeers(std::function<void(const std::string&)> note) : note_(std::move(note)) {
  // Routes come before the start, so the first client to connect already finds them.
  add_routes();
  server_.start();
}

LinkPeers::~LinkPeers() {
  // Stopping makes the peers' blocked reads fail, which lets the threads end when sessions_ joins
  // them.
  server_.stop();
}

LinkPeers::Opening LinkPeers::last_opening() const {
  std::lock_guard lock(mutex_);
  return opening_;
}

void LinkPeers::add_routes() {
  sessions_.add_route(server_, "/echo/", [this](WebSocketUpgrade& upgrade) {
    {
      std::lock_guard lock(mutex_);
      // Stored before the accept, so a client whose upgrade has completed finds its own headers in
      // last_opening(). A header that was not sent gives an empty string.
      opening_ = {std::string(upgrade.request[http::field::user_agent]),
                  std::string(upgrade.request[http::field::authorization]),
                  std::string(upgrade.request[http::field::sec_websocket_protocol])};
    }
    websocket::stream<tcp::socket&> ws(upgrade.socket);
    // Has to be set before accept(), which builds and sends the response.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, "chosen");
    }));
    ws.accept(upgrade.request);
    beast::flat_buffer buffer;
    beast::error_code error;
    while (!error) {
      // read() appends to the buffer, so without this each echo would repeat the earlier messages.
      buffer.clear();
      ws.read(buffer, error);
      if (error) break;
      if (note_) note_("got " + beast::buffers_to_string(buffer.data()));
      ws.text(ws.got_text());
      ws.write(buffer.data(), error);
    }
    // The code is the one the client's close frame carried, such as "closed 1000" after a normal
    // close.
    if (note_) note_("closed " + std::to_string(ws.reason().code));
  });
  sessions_.add_route(server_, "/sized/", send_sized);
  sessions_.add_route(server_, "/ending/", end_session);
  sessions_.add_route(server_, "/refusing/", refuse);
  sessions_.add_route(server_, "/silent/", stay_silent);
}

}  // namespace tolvira::testing
