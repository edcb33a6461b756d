// The reconnecting link under both WebSocket clients: the URL parts, the
// backoff's waits, and the link against the stack's server core on 127.0.0.1
// (handlers per connection, the write queue's byte limit, a close that sends
// what is queued first, timers that stay cancelled).
#include "service/reconnecting_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

TEST(WebSocketUrlTest, SplitsTheSchemeHostPortAndTarget) {
  struct Case {
    const char* text;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  for (const auto& c : {
           Case{"ws://127.0.0.1:8765", false, "127.0.0.1", "8765", "/"},
           Case{"wss://westeurope.example.org", true, "westeurope.example.org", "443", "/"},
           Case{"wss://h.example.org:8443/prefix/", true, "h.example.org", "8443", "/prefix/"},
           Case{"https://hub.example.org/client/hubs/c?access_token=a.b", true, "hub.example.org",
                "443", "/client/hubs/c?access_token=a.b"},
           Case{"http://localhost?x=1", false, "localhost", "80", "/?x=1"},
       }) {
    SCOPED_TRACE(c.text);
    const WebSocketUrl url = parse_websocket_url(c.text, "the URL");
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.default_port(), url.port == (c.tls ? "443" : "80"));
  }
}

TEST(WebSocketUrlTest, RefusesWhatIsNoWebSocketUrlNamingIt) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const auto& c :
       {Case{"ftp://h/", "the speech endpoint must start with ws:// or wss://"},
        Case{"127.0.0.1:8765", "the speech endpoint must start with ws:// or wss://"},
        Case{"", "the speech endpoint must start with ws:// or wss://"},
        Case{"ws://", "the speech endpoint has no host"},
        Case{"wss://:443/x", "the speech endpoint has no host"},
        Case{"ws://h:/x", "the speech endpoint has an empty port"}}) {
    SCOPED_TRACE(c.text);
    try {
      parse_websocket_url(c.text, "the speech endpoint");
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(BackoffTest, DoublesUpToTheCapJittersDownToHalfAndStartsOverAfterAReset) {
  Backoff backoff(100ms, 800ms);
  const std::vector<long long> nominal = {100, 200, 400, 800, 800, 800};
  // Jitter is random: many rounds, each wait within its band, and the waits
  // not all the same (a backoff without jitter would pass the band check).
  std::vector<long long> firsts;
  for (int round = 0; round < 50; ++round) {
    for (std::size_t i = 0; i < nominal.size(); ++i) {
      const auto wait = backoff.next_delay().count();
      EXPECT_GE(wait, nominal[i] / 2) << "failure " << i;
      EXPECT_LE(wait, nominal[i]) << "failure " << i;
      if (i == 0) firsts.push_back(wait);
      EXPECT_EQ(backoff.failures(), static_cast<int>(i) + 1);
    }
    backoff.reset();
    EXPECT_EQ(backoff.failures(), 0);
  }
  EXPECT_NE(*std::min_element(firsts.begin(), firsts.end()),
            *std::max_element(firsts.begin(), firsts.end()));
}

// What the link's handlers and the test's own calls saw, in order.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  bool wait_for(const std::string& entry, std::size_t times = 1) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= times;
    });
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

class ReconnectingLinkTest : public ::testing::Test {
 protected:
  // A link to the server with a small write queue, its handlers writing to
  // the journal, its thread running.
  std::unique_ptr<ReconnectingLink> make_link(std::size_t max_queued_bytes = 1000) {
    ReconnectingLinkOptions options;
    options.max_queued_bytes = max_queued_bytes;
    auto link = std::make_unique<ReconnectingLink>(
        parse_websocket_url("ws://127.0.0.1:" + std::to_string(server_.port()), "the URL"), options,
        2);
    link->set_handlers({
        [this](const std::string& subprotocol) { journal_.add("opened " + subprotocol); },
        [this](ErrorCode, unsigned status) {
          journal_.add("open failed " + std::to_string(status));
        },
        [this](bool, std::string data) { journal_.add("received " + data); },
        [this](ErrorCode, const WebSocketClose& reason) {
          journal_.add("dropped " + std::to_string(reason.code) + " " + reason.reason);
        },
    });
    link->run_thread(nullptr, [this](const std::string& what) { journal_.add("failure " + what); });
    return link;
  }

  // Runs `work` on the link's thread and waits for it.
  template <typename Work>
  auto on_link(ReconnectingLink& link, Work work) {
    std::packaged_task<decltype(work())()> task(work);
    auto result = task.get_future();
    link.post([&task] { task(); });
    if (result.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no answer");
    return result.get();
  }

  void connect(ReconnectingLink& link, const std::string& target) {
    on_link(link, [&] {
      link.connect("127.0.0.1:" + std::to_string(server_.port()), target, {});
      return 0;
    });
  }

  static void end(ReconnectingLink& link) {
    link.post([&link] { link.end_work(); });
    link.join();
  }

  Journal journal_;
  Journal peer_;
  // The echo peer writes what it got and the close code to `peer_`.
  testing::LinkPeers server_{[this](const std::string& line) { peer_.add("peer " + line); }};
};

TEST_F(ReconnectingLinkTest, CarriesMessagesBothWaysAndRefusesWritesPastItsQueueLimit) {
  auto link = make_link(1000);
  EXPECT_FALSE(on_link(*link, [&] { return link->write("early", false); }))
      << "a write without a connection is refused";
  connect(*link, "/echo/");
  ASSERT_TRUE(journal_.wait_for("opened chosen"));
  // Three writes queued together: the third would take the queue past 1000 bytes.
  const auto accepted = on_link(*link, [&] {
    return std::vector<bool>{
        link->write(std::string(500, 'a'), false), link->write(std::string(400, 'b'), false),
        link->write(std::string(200, 'c'), false), link->queued_bytes() == 900};
  });
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, false, true}));
  ASSERT_TRUE(journal_.wait_for("received " + std::string(400, 'b')));
  EXPECT_EQ(on_link(*link, [&] { return link->queued_bytes(); }), 0u);
  EXPECT_TRUE(on_link(*link, [&] { return link->write(std::string(1000, 'd'), false); }));
  ASSERT_TRUE(journal_.wait_for("received " + std::string(1000, 'd')));
  const auto entries = journal_.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1], "received " + std::string(500, 'a'));
  end(*link);
}

TEST_F(ReconnectingLinkTest, CloseSendsWhatIsQueuedThenANormalCloseAndHearsNothingMore) {
  auto link = make_link(1 << 20);
  connect(*link, "/echo/");
  ASSERT_TRUE(journal_.wait_for("opened chosen"));
  std::promise<void> closed;
  on_link(*link, [&] {
    for (const char* text : {"one", "two", "three"}) link->write(text, false);
    link->close(5s, [&closed] { closed.set_value(); });
    return 0;
  });
  ASSERT_EQ(closed.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(peer_.wait_for("peer closed 1000"));
  EXPECT_EQ(peer_.entries(), (std::vector<std::string>{"peer got one", "peer got two",
                                                       "peer got three", "peer closed 1000"}));
  // The echoes came back after the close began: no handler hears of them.
  for (const auto& entry : journal_.entries())
    EXPECT_EQ(entry.rfind("received", 0), std::string::npos);
  EXPECT_FALSE(on_link(*link, [&] { return link->connected(); }));
  end(*link);
}

TEST_F(ReconnectingLinkTest, ReportsRefusalsAndDropsToTheLatestConnectionOnly) {
  auto link = make_link();
  connect(*link, "/refusing/");
  ASSERT_TRUE(journal_.wait_for("open failed 401"));
  connect(*link, "/ending/");
  ASSERT_TRUE(journal_.wait_for("dropped 4000 session ended"));
  // A connection replaced by a newer one and a dropped one are heard of no more.
  connect(*link, "/echo/");
  ASSERT_TRUE(journal_.wait_for("opened chosen"));
  on_link(*link, [&] {
    link->write("to the old one", false);
    link->connect("127.0.0.1:" + std::to_string(server_.port()), "/echo/", {});
    return 0;
  });
  ASSERT_TRUE(journal_.wait_for("opened chosen", 2));
  on_link(*link, [&] {
    link->write("to the new one", false);
    link->drop();
    return 0;
  });
  ASSERT_TRUE(peer_.wait_for("peer closed 0", 2));
  std::this_thread::sleep_for(100ms);
  const auto entries = journal_.entries();
  EXPECT_EQ(entries,
            (std::vector<std::string>{"open failed 401", "opened ", "dropped 4000 session ended",
                                      "opened chosen", "opened chosen"}));
  end(*link);
}

TEST_F(ReconnectingLinkTest, ACancelledOrReplacedTimerNeverFiresEvenWhenItsTimeHadCome) {
  auto link = make_link();
  on_link(*link, [&] {
    link->schedule(0, 0ms, [this] { journal_.add("cancelled"); });
    link->schedule(1, 0ms, [this] { journal_.add("replaced"); });
    // Both waits are over before the next handler can run; the cancel and the
    // new schedule still keep the first callbacks from running.
    std::this_thread::sleep_for(20ms);
    link->cancel(0);
    link->schedule(1, 10ms, [this] { journal_.add("second"); });
    link->retry([this] { journal_.add("retried"); });
    return 0;
  });
  ASSERT_TRUE(journal_.wait_for("second"));
  ASSERT_TRUE(journal_.wait_for("retried"));
  std::this_thread::sleep_for(50ms);
  auto entries = journal_.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"retried", "second"}));
  end(*link);
}

}  // namespace
}  // namespace tolvira
