// What a WebSocket handler receives from the server core. Includes Beast; only
// the services that speak WebSocket include it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <stop_token>

#include "server/server.h"

namespace tolvira::server {

struct WebSocketUpgrade {
  // The connection; the server owns it and closes it after the handler returns.
  // Wrap it as boost::beast::websocket::stream<boost::asio::ip::tcp::socket&>
  // and accept `request` on it.
  boost::asio::ip::tcp::socket& socket;
  // The upgrade request, not yet answered.
  const boost::beast::http::request<boost::beast::http::string_body>& request;
  // The same request as recorded.
  const HttpRequest& recorded;
  // Requested when the server stops; the server also shuts the socket down then,
  // so blocking reads and writes fail.
  std::stop_token stop;
  // The server, for its fault script and log.
  StackServer& server;
};

}  // namespace tolvira::server
