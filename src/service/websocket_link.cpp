/*
 * Runs one client WebSocket connection on Boost.Beast, with a single class template compiled for
 * both TLS and plain TCP. Opening is a chain of asynchronous steps: TCP connect, the TLS handshake
 * where there is one, then the upgrade. Each step hands the opening and its handler to the next,
 * so the first failure or the finished upgrade reports the result. Pending operations hold a
 * shared pointer to the link, which keeps the streams and buffers alive until their handlers have
 * run. Reads share one buffer and writes share one stream, so a caller must let each read or write
 * finish before starting another of its kind.
 */
#include "service/websocket_link.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

#ifdef _WIN32
#include "service/windows_root_store.h"
#endif

namespace tolvira {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Must be owned by a shared_ptr before any operation starts, because shared_from_this throws
// otherwise; make_websocket_link sees to that.
template <bool kTls>
class LinkImpl final : public WebSocketLink, public std::enable_shared_from_this<LinkImpl<kTls>> {
 public:
  using Lowest = beast::tcp_stream;
  using Next = std::conditional_t<kTls, beast::ssl_stream<Lowest>, Lowest>;

  // The pointer comes from the member tls_, not from the parameter, which has been moved from by
  // the time the stream is built.
  LinkImpl(net::io_context& io, std::shared_ptr<ssl::context> tls, std::string host,
           std::size_t max_message)
      : tls_(std::move(tls)), ws_(make_stream(io, tls_.get())), host_(std::move(host)) {
    if (max_message != 0) ws_.read_message_max(max_message);
  }

  void open(const tcp::resolver::results_type& addresses, WebSocketOpening opening,
            OpenHandler done) override {
    auto& lowest = beast::get_lowest_layer(ws_);
    // One deadline covers the whole list of addresses. With a limit of 10 s, a first address that
    // takes 7 s to fail leaves 3 s for the rest.
    lowest.expires_after(opening.connect_timeout);
    lowest.async_connect(
        addresses, [this, keep = this->shared_from_this(), opening = std::move(opening),
                    done = std::move(done)](ErrorCode error, const tcp::endpoint&) mutable {
          if (error) return done(error, 0, {});
          // Messages go out as they are made (audio blocks, captions); waiting to
          // coalesce them (Nagle) held every third audio block back by about 20 ms.
          ErrorCode ignored;
          beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
          if constexpr (kTls) {
            handshake(std::move(opening), std::move(done));
          } else {
            upgrade(std::move(opening), std::move(done));
          }
        });
  }

  void read(ReadHandler done) override {
    // Beast appends to the buffer, so without this the previous message would be delivered again
    // in front of the new one.
    buffer_.clear();
    ws_.async_read(buffer_, [this, keep = this->shared_from_this(), done = std::move(done)](
                                ErrorCode error, std::size_t) {
      // The message is copied out before the handler runs, so the handler may call read again at
      // once even though that clears the buffer.
      done(error, ws_.got_text(), error ? std::string() : beast::buffers_to_string(buffer_.data()));
    });
  }

  void write(std::string data, bool binary, DoneHandler done) override {
    // The asynchronous write only points at the bytes. Holding the string on the heap keeps their
    // address fixed while the handler is moved about; a short string stored in the handler itself
    // would move with it.
    auto owned = std::make_shared<std::string>(std::move(data));
    // The text or binary choice is a setting of the stream, not of the message, so it is set again
    // before each write.
    ws_.binary(binary);
    ws_.async_write(net::buffer(*owned),
                    [keep = this->shared_from_this(), owned, done = std::move(done)](
                        ErrorCode error, std::size_t) { done(error); });
  }

  void close(DoneHandler done) override {
    ws_.async_close(websocket::close_code::normal,
                    [keep = this->shared_from_this(), done = std::move(done)](ErrorCode error) {
                      done(error);
                    });
  }

  void abort() override {
    // Errors are ignored because the socket may not be connected yet or may already be closed.
    ErrorCode ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  WebSocketClose close_reason() const override {
    const websocket::close_reason& reason = ws_.reason();
    return {reason.code, std::string(reason.reason.data(), reason.reason.size())};
  }

 private:
  static websocket::stream<Next> make_stream(net::io_context& io, ssl::context* tls) {
    // The branch not taken is discarded at compile time, as neither stream type can be built from
    // the other's arguments. The TLS branch dereferences the context, so it must not be null
    // there.
    if constexpr (kTls) {
      return websocket::stream<Next>(io, *tls);
    } else {
      static_cast<void>(tls);
      return websocket::stream<Next>(io);
    }
  }

  // TLS only: names the host (SNI), then checks that the peer's certificate is
  // trusted and made out to that host.
  void handshake(WebSocketOpening opening, OpenHandler done) {
    auto& tls_stream = ws_.next_layer();
    // The name travels in the first handshake message, so it has to be set before async_handshake.
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), host_.c_str())) {
      return done(ErrorCode(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()), 0,
                  {});
    }
    tls_stream.set_verify_mode(ssl::verify_peer);
    // Peer verification alone would accept a valid certificate issued for some other host; this
    // callback adds the name check.
    tls_stream.set_verify_callback(ssl::host_name_verification(host_));
    // Starts a fresh limit instead of using up what the TCP connect left: with 10 s, the two steps
    // together may take up to 20 s.
    beast::get_lowest_layer(ws_).expires_after(opening.connect_timeout);
    tls_stream.async_handshake(ssl::stream_base::client,
                               [this, keep = this->shared_from_this(), opening = std::move(opening),
                                done = std::move(done)](ErrorCode error) mutable {
                                 if (error) return done(error, 0, {});
                                 upgrade(std::move(opening), std::move(done));
                               });
  }

  void upgrade(WebSocketOpening opening, OpenHandler done) {
    // From here the WebSocket layer keeps the time: the upgrade's own limit,
    // then no idle limit (the clients watch their connections themselves).
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = opening.upgrade_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // Must be installed before async_handshake, which builds the request. Since set replaces a
    // field, a later header of the same name wins, including one that names User-Agent.
    ws_.set_option(websocket::stream_base::decorator(
        [headers = std::move(opening.headers)](websocket::request_type& request) {
          request.set(http::field::user_agent, "tolvira");
          for (const auto& [name, value] : headers) request.set(name, value);
        }));
    // A reply that never arrives leaves the status at 0, not at the reply
    // object's own default of 200.
    response_.result(http::status::unknown);
    ws_.async_handshake(
        response_, opening.host_header, opening.target,
        [this, keep = this->shared_from_this(), done = std::move(done)](ErrorCode error) {
          // A declined upgrade gives both an error and the reply's status, say 401. A missing
          // subprotocol field reads as an empty string.
          done(error, response_.result_int(),
               std::string(response_[http::field::sec_websocket_protocol]));
        });
  }

  // Declared before the stream, which uses it.
  std::shared_ptr<ssl::context> tls_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::string host_;
  websocket::response_type response_;
};

}  // namespace

std::shared_ptr<ssl::context> make_tls_client_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
#ifdef _WIN32
  // OpenSSL's default paths mean nothing on Windows: the roots Windows trusts.
  add_windows_root_certificates(SSL_CTX_get_cert_store(context->native_handle()));
#else
  context->set_default_verify_paths();
#endif
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

std::shared_ptr<WebSocketLink> make_websocket_link(net::io_context& io,
                                                   std::shared_ptr<ssl::context> tls,
                                                   std::string host, std::size_t max_message) {
  // The context alone decides between TLS and plain; the host is not consulted.
  if (tls) {
    return std::make_shared<LinkImpl<true>>(io, std::move(tls), std::move(host), max_message);
  }
  return std::make_shared<LinkImpl<false>>(io, nullptr, std::move(host), max_message);
}

}  // namespace tolvira
