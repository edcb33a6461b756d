// The WebSocket link the speech and messaging clients connect with, against the
// stack's server core on 127.0.0.1: what it sends with the upgrade, how it
// carries messages, and how it reports a peer that refuses, closes, sends too
// much or never answers.
#include "service/websocket_link.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/server/link_peers.h"

namespace tolvira {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

// A future that is still not ready after 30 s becomes an exception, so a handler that never runs
// fails the test instead of hanging it.
template <typename T>
T await(std::future<T> future) {
  if (future.wait_for(30s) != std::future_status::ready) {
    throw std::runtime_error("the link never called its handler");
  }
  return future.get();
}

// One link driven from the test's thread: each call runs on the link's I/O
// thread and waits for its handler.
class LinkDriver {
 public:
  // The open handler's three arguments as one value, since a promise carries only one. A failed
  // open fills it too, so the status can be checked next to the error.
  struct Opened {
    ErrorCode error;
    unsigned status = 0;
    std::string subprotocol;
  };
  struct Read {
    ErrorCode error;
    bool text = false;
    std::string data;
  };

  explicit LinkDriver(std::size_t max_message = 0) : max_message_(max_message) {}
  // The order matters: the abort is posted first so that pending operations end, dropping the work
  // guard then lets run() return, and the join waits for that. With the guard still held, run()
  // would never return and the join would hang. The link is null if open() was never called.
  ~LinkDriver() {
    asio::post(io_, [this] {
      if (link_) link_->abort();
    });
    work_.reset();
    thread_.join();
  }
  LinkDriver(const LinkDriver&) = delete;
  LinkDriver& operator=(const LinkDriver&) = delete;

  Opened open(std::uint16_t port, WebSocketOpening opening) {
    tcp::resolver resolver(io_);
    const auto addresses = resolver.resolve("127.0.0.1", std::to_string(port));
    // The link is created inside the posted function so that link_ is used on the I/O thread
    // alone. The handler copies `finish` because it may run after this function has returned.
    return call<Opened>([&](const auto& finish) {
      link_ = make_websocket_link(io_, nullptr, "127.0.0.1", max_message_);
      link_->open(addresses, std::move(opening),
                  [finish](ErrorCode error, unsigned status, const std::string& subprotocol) {
                    finish({error, status, subprotocol});
                  });
    });
  }
  Read read() {
    return call<Read>([&](const auto& finish) {
      link_->read([finish](ErrorCode error, bool text, std::string data) {
        finish({error, text, std::move(data)});
      });
    });
  }
  ErrorCode write(std::string data, bool binary) {
    return call<ErrorCode>(
        [&](const auto& finish) { link_->write(std::move(data), binary, finish); });
  }
  // There is no handler to wait for here, but the value is still fetched on the I/O thread so that
  // it cannot race with the link's own work there.
  WebSocketClose close_reason() {
    return call<WebSocketClose>([&](const auto& finish) { finish(link_->close_reason()); });
  }

 private:
  // Runs `start` on the I/O thread with a function that hands back its
  // result, and waits for that result.
  template <typename T, typename Start>
  T call(Start start) {
    // The promise lives on this stack frame and `finish` refers to it, so `start` must lead to
    // exactly one call of `finish`: a second set_value() throws.
    std::promise<T> result;
    const std::function<void(T)> finish = [&result](T value) {
      result.set_value(std::move(value));
    };
    asio::post(io_, [&] { start(finish); });
    return await(result.get_future());
  }

  std::size_t max_message_;
  // Declaration order counts from here on: the thread comes last because it enters run() as soon
  // as it is built, and by then the context and the work guard must exist. Without the guard,
  // run() would return at once for lack of work.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<WebSocketLink> link_;
  std::thread thread_{[this] { io_.run(); }};
};

// A server whose routes play the peers of the cases below.
class LinkPeersTest : public ::testing::Test {
 protected:
  WebSocketOpening opening(const std::string& target) const {
    WebSocketOpening opening;
    opening.host_header = "127.0.0.1:" + std::to_string(peers_.port());
    opening.target = target;
    // The two timeouts add up to 20 s, less than the 30 s of await(), so a peer that hangs shows
    // up as the link's own error and not as the test's exception.
    opening.connect_timeout = 10s;
    opening.upgrade_timeout = 10s;
    return opening;
  }
  std::uint16_t port() const { return peers_.port(); }

  testing::LinkPeers peers_;
};

TEST_F(LinkPeersTest, OpensWithItsHeadersAndCarriesTextAndBinaryMessagesAsTheyAre) {
  LinkDriver link;
  WebSocketOpening echo = opening("/echo/x");
  // The peer picks the second of the two offers, so the check below tells the server's choice from
  // a link that merely reports the first one offered.
  echo.headers = {{"Authorization", "Bearer token-1"}, {"Sec-WebSocket-Protocol", "first, chosen"}};
  const auto opened = link.open(port(), std::move(echo));
  ASSERT_FALSE(opened.error) << opened.error.message();
  EXPECT_EQ(opened.status, 101u);
  EXPECT_EQ(opened.subprotocol, "chosen");
  // These are the headers as the server received them. The test sets no user agent, so that value
  // comes from the link itself.
  const auto headers = peers_.last_opening();
  EXPECT_EQ(headers.user_agent, "tolvira");
  EXPECT_EQ(headers.authorization, "Bearer token-1");
  EXPECT_EQ(headers.offered_subprotocols, "first, chosen");

  struct Case {
    std::string data;
    bool binary;
  };
  // The binary case passes its length, 4, because a string built from the bare literal would end
  // at its leading zero byte. The empty message must arrive as a message of its own, and the last
  // case carries 100,000 bytes.
  for (const auto& c : {Case{"hello", false}, Case{std::string("\0\1\2\xff", 4), true},
                        Case{"", false}, Case{std::string(100'000, 'a'), true}}) {
    SCOPED_TRACE(c.data.size());
    ASSERT_FALSE(link.write(c.data, c.binary));
    const auto read = link.read();
    ASSERT_FALSE(read.error) << read.error.message();
    EXPECT_EQ(read.text, !c.binary);
    EXPECT_EQ(read.data, c.data);
  }
}

TEST_F(LinkPeersTest, AMessageOverTheLimitEndsTheConnection) {
  // The number in the target is the size of the message the peer sends. With a limit of 64, a
  // message of 64 bytes arrives whole, while 65 bytes give an error and no data. Each size needs
  // its own link because the error ends the connection.
  for (const auto& [size, fits] : {std::pair{64, true}, std::pair{65, false}}) {
    SCOPED_TRACE(size);
    LinkDriver link(64);
    ASSERT_FALSE(link.open(port(), opening("/sized/" + std::to_string(size))).error);
    const auto read = link.read();
    EXPECT_EQ(!read.error, fits) << read.error.message();
    EXPECT_EQ(read.data.size(), fits ? static_cast<std::size_t>(size) : 0u);
  }
}

TEST_F(LinkPeersTest, ReportsTheCodeAndReasonThePeerClosedWith) {
  LinkDriver link;
  ASSERT_FALSE(link.open(port(), opening("/ending/x")).error);
  // The read has to come first: it is what meets the peer's close, and the code and reason are
  // asked for afterwards.
  const auto read = link.read();
  EXPECT_EQ(read.error, websocket::error::closed);
  const WebSocketClose reason = link.close_reason();
  EXPECT_EQ(reason.code, 4000);
  EXPECT_EQ(reason.reason, "session ended");
}

TEST_F(LinkPeersTest, AnUpgradeThatFailsEndsTheOpeningWithAnError) {
  struct Case {
    const char* name;
    std::string target;
    unsigned status;
    bool closed_port = false;
  };
  // The status tells the failures apart: 401 is the peer's HTTP answer, while 0 means no answer
  // came, either because the peer stayed silent or because there was no connection.
  const std::vector<Case> cases = {
      {"refused with 401", "/refusing/x", 401},
      {"never answered", "/silent/x", 0},
      {"nothing listening", "/echo/x", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t target_port = port();
    if (c.closed_port) {
      // A port that was free a moment ago: connecting is refused.
      asio::io_context io;
      // Binding to port 0 makes the system choose the port. The acceptor closes at the end of this
      // block, before the link connects.
      tcp::acceptor free_port(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      target_port = free_port.local_endpoint().port();
    }
    WebSocketOpening failing = opening(c.target);
    // Shortened from 10 s because the silent peer makes the link wait this timeout out in full.
    failing.upgrade_timeout = 300ms;
    LinkDriver link;
    const auto opened = link.open(target_port, std::move(failing));
    EXPECT_TRUE(opened.error);
    EXPECT_EQ(opened.status, c.status);
  }
}

// A key and a certificate for 127.0.0.1 that nobody vouches for, made at run time.
struct SelfSigned {
  std::string certificate;
  std::string key;
};

std::string pem_of(const std::function<int(BIO*)>& write) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) throw std::runtime_error("cannot write PEM");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which is freed on return, so the bytes are copied
  // into the string first.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

SelfSigned self_signed() {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  if (!key || !certificate) throw std::runtime_error("cannot make a key");
  X509* x = certificate.get();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from now for an hour, so the dates give the link no ground for refusing it.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which leaves no chain to a trusted root. Signing comes
  // last because the signature covers all the fields set before it; X509_sign() returns 0 on
  // failure.
  X509_set_issuer_name(x, name);
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
  return {pem_of([x](BIO* bio) { return PEM_write_bio_X509(bio, x); }), pem_of([&key](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

// A TLS peer whose certificate the system does not trust: the link must refuse
// it during the handshake, before any request is sent.
TEST(WebSocketLink, RefusesATlsPeerWithACertificateNobodyVouchesFor) {
  const SelfSigned identity = self_signed();
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain(asio::buffer(identity.certificate));
  server_tls.use_private_key(asio::buffer(identity.key), asio::ssl::context::pem);

  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::promise<std::string> server_saw;
  // The server's calls block, so they need a thread of their own while the test's thread runs the
  // link. The acceptor already listens, so a connection made before accept() just waits in the
  // queue.
  std::thread server([&] {
    asio::ssl::stream<tcp::socket> stream(server_io, server_tls);
    ErrorCode error;
    acceptor.accept(stream.next_layer(), error);
    // Each step runs only if the one before it succeeded, so `error` keeps the first failure. If
    // the handshake did pass, the request's bytes would be reported in place of "refused: ".
    if (!error) stream.handshake(asio::ssl::stream_base::server, error);
    char request[512];
    std::size_t size = 0;
    if (!error) size = stream.read_some(asio::buffer(request), error);
    server_saw.set_value(error ? "refused: " + error.message() : std::string(request, size));
  });

  asio::io_context io;
  tcp::resolver resolver(io);
  const auto addresses = resolver.resolve("127.0.0.1", std::to_string(port));
  auto link = make_websocket_link(io, make_tls_client_context(), "127.0.0.1");
  WebSocketOpening opening;
  opening.host_header = "127.0.0.1:" + std::to_string(port);
  opening.target = "/speech/x";
  opening.connect_timeout = 10s;
  opening.upgrade_timeout = 10s;
  // Empty until the handler runs, which tells a handler that was never called from one that
  // reported success.
  std::optional<ErrorCode> opened;
  link->open(addresses, std::move(opening),
             [&](ErrorCode error, unsigned, const std::string&) { opened = error; });
  // run() returns once the link has no work left, so `opened` can be read afterwards without a
  // lock.
  io.run();
  server.join();

  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->category(), asio::error::get_ssl_category()) << opened->message();
  EXPECT_NE(opened->message().find("certificate verify failed"), std::string::npos)
      << opened->message();
  EXPECT_EQ(await(server_saw.get_future()).rfind("refused: ", 0), 0u);
}

}  // namespace
}  // namespace tolvira
