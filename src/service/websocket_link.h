// One client WebSocket connection, plain or TLS, for the clients that speak
// WebSocket to a service (the speech client and the messaging client). Beast and
// OpenSSL stay behind this header: a client drives the link through its I/O
// context and never sees the streams.
//
// Threads: every member runs on the thread that runs the link's I/O context,
// and every handler is called there. A link serves one connection; a client
// makes a new link for each attempt.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tolvira {

// The TLS settings of a client: the system's trusted roots (on Windows a copy
// of the "ROOT" system store), peers verified. Shared by the links of one
// client. Throws std::runtime_error when Windows' root store cannot be opened.
std::shared_ptr<boost::asio::ssl::context> make_tls_client_context();

// What one connection asks for.
struct WebSocketOpening {
  std::string host_header;  // the Host of the upgrade request
  std::string target;       // path and query
  // Added to the upgrade request, after User-Agent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Time for the TCP connection and, over TLS, again for the TLS handshake.
  std::chrono::milliseconds connect_timeout{0};
  // Time for the upgrade request to be answered.
  std::chrono::milliseconds upgrade_timeout{0};
};

// How the peer closed the connection: code 0 when it sent no close frame.
struct WebSocketClose {
  std::uint16_t code = 0;
  std::string reason;
};

class WebSocketLink {
 public:
  using ErrorCode = boost::system::error_code;
  // The upgrade reply's HTTP status (0 when none arrived) and the subprotocol
  // it chose ("" when none).
  using OpenHandler =
      std::function<void(ErrorCode, unsigned http_status, const std::string& subprotocol)>;
  using ReadHandler = std::function<void(ErrorCode, bool text, std::string data)>;
  using DoneHandler = std::function<void(ErrorCode)>;

  virtual ~WebSocketLink() = default;
  // Connects to one of `addresses`, then (over TLS) checks the peer's
  // certificate against the link's host, then upgrades.
  virtual void open(const boost::asio::ip::tcp::resolver::results_type& addresses,
                    WebSocketOpening opening, OpenHandler done) = 0;
  // Reads one whole message.
  virtual void read(ReadHandler done) = 0;
  // The link keeps `data` until the write has ended.
  virtual void write(std::string data, bool binary, DoneHandler done) = 0;
  // Sends a normal close frame and waits for the peer's.
  virtual void close(DoneHandler done) = 0;
  // Drops the TCP connection at once; pending operations end with errors.
  virtual void abort() = 0;
  virtual WebSocketClose close_reason() const = 0;
};

// A link to `host` on `io`: over TLS when `tls` is given (its peer must hold a
// certificate for `host`), plain otherwise. A message read larger than
// `max_message` bytes ends the connection; 0 keeps Beast's own limit.
std::shared_ptr<WebSocketLink> make_websocket_link(boost::asio::io_context& io,
                                                   std::shared_ptr<boost::asio::ssl::context> tls,
                                                   std::string host, std::size_t max_message = 0);

}  // namespace tolvira
