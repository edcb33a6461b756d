// WebSocket peers for tests written with blocking calls: each connection a
// route takes over is served on a thread of its own, with Beast's synchronous
// WebSocket API over the raw socket. The stack serves its own connections
// asynchronously; this is only for the tests' stand-in peers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "server/http/server.h"
#include "server/http/websocket_upgrade.h"

namespace tolvira::server {

// Everything a blocking WebSocket handler gets.
struct WebSocketUpgrade {
  // The connection; closed after the handler returns. Wrap it as
  // boost::beast::websocket::stream<boost::asio::ip::tcp::socket&> and accept
  // `request` on it.
  boost::asio::ip::tcp::socket& socket;
  // The upgrade request, not yet answered.
  const boost::beast::http::request<boost::beast::http::string_body>& request;
  // The same request as the routes see it.
  const HttpRequest& recorded;
  // Requested when the server stops; the socket is also shut down then, so
  // blocking reads and writes fail.
  std::stop_token stop;
  // The server, for its log.
  StackServer& server;
};

// A handler that serves the connection with blocking calls until it returns.
using WebSocketHandler = std::function<void(WebSocketUpgrade&)>;

// Threads serving blocking handlers; each runs until its handler returns, and
// the destructor joins them (stop the server first, so their sockets fail).
class BlockingSessions {
 public:
  BlockingSessions() = default;
  ~BlockingSessions();
  BlockingSessions(const BlockingSessions&) = delete;
  BlockingSessions& operator=(const BlockingSessions&) = delete;

  // Upgrade requests of `server` whose path starts with `path_prefix` go to
  // `handler`; this object must outlive the server's connections.
  void add_route(StackServer& server, std::string path_prefix, WebSocketHandler handler);
  // Serves `upgrade` with `handler` on a thread of its own.
  void serve(StreamUpgrade&& upgrade, WebSocketHandler handler);

 private:
  // Runs `handler` on the connection and closes it; on the session's thread.
  static void serve_blocking(StreamUpgrade& held, const WebSocketHandler& handler);

  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

}  // namespace tolvira::server
