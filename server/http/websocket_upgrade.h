// What a WebSocket handler receives from the server core. Includes Beast; only
// the services that speak WebSocket include it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream_base.hpp>
#include <memory>
#include <stop_token>
#include <string>

#include "server/http/server.h"

namespace tolvira::server {

// An upgrade request handed over with its connection, for a handler that
// serves it asynchronously on the connection's strand.
struct StreamUpgrade {
  // The connection; its executor is the session's strand, and every
  // completion handler of the stream runs there. Wrap it as
  // boost::beast::websocket::stream<boost::beast::tcp_stream> and accept
  // `request` on it.
  boost::beast::tcp_stream stream;
  // The upgrade request, not yet answered.
  boost::beast::http::request<boost::beast::http::string_body> request;
  // The same request as the routes see it.
  HttpRequest recorded;
  // Requested when the server stops: the handler then sends a close frame
  // and ends the connection; `abort` when the drain time is over: the
  // connection is closed at once (see StopHooks).
  std::stop_token stop;
  std::stop_token abort;
  StackServer* server = nullptr;
  // The connection's place among the server's `max_connections`: keep it for
  // as long as the connection is open, and release it before closing.
  std::shared_ptr<void> slot;
};

// Answers `upgrade` with a plain HTTP reply instead of upgrading, then closes
// the connection; asynchronous, with the server's reply deadline.
void refuse_upgrade(StreamUpgrade&& upgrade, boost::beast::http::status status, std::string body);

// The deadlines of an upgraded connection: the opening and closing handshakes
// within the request timeout, and a peer that sends nothing for the idle
// limit is closed (the server sends no pings of its own).
boost::beast::websocket::stream_base::timeout websocket_timeouts(const ConnectionLimits& limits);

}  // namespace tolvira::server
