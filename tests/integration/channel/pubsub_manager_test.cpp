// The channel manager's open and join against the stack's account and
// messaging services on 127.0.0.1, with real messaging clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel/pubsub_client.h"
#include "channel/webpubsub/webpubsub_client.h"
#include "service/http_request.h"
#include "storage/sqlite_handle.h"
#include "support/channel_manager_peer.h"
#include "support/log_capture.h"
#include "support/running_stack.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tolvira {

namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kEmail = "host@example.com";
constexpr const char* kPassword = "host password";

webpubsub::ClientOptions quick_options() {
  webpubsub::ClientOptions options;
  options.recovery_delay = std::chrono::milliseconds(50);
  options.recovery_window = std::chrono::milliseconds(200);
  options.reconnect_delay = std::chrono::milliseconds(50);
  options.reconnect_delay_cap = std::chrono::milliseconds(100);
  options.max_reconnect_attempts = 2;
  return options;
}

// What a manager's listener received.
class Heard {
 public:
  ChannelCallback callback() {
    return [this](ChannelEvent event, const std::optional<std::string>& data) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, data.value_or(""));
      changed_.notify_all();
    };
  }
  bool wait_for(ChannelEvent kind, const std::string& containing = "") {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& [event, data] : events_) {
        if (event == kind && data.find(containing) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<ChannelEvent, std::string>> events_;
};

// Messaging clients the test drives by hand: each records its calls and fails
// a group join as told; the test raises their events itself.
class ScriptedMessaging {
 public:
  class Client final : public MessagingClient {
   public:
    explicit Client(ScriptedMessaging& script) : script_(script) {}
    void register_handler(Handler handler) override {
      std::lock_guard lock(script_.mutex_);
      script_.handlers_.push_back(std::move(handler));
    }
    void start() override {}
    void join_group(const std::string& group) override {
      std::lock_guard lock(script_.mutex_);
      script_.calls_.push_back("join " + group);
      if (script_.join_failure) std::rethrow_exception(script_.join_failure);
    }
    void leave_group(const std::string& group) override {
      std::lock_guard lock(script_.mutex_);
      script_.calls_.push_back("leave " + group);
    }
    void send_event(const std::string& name, const std::string&) override {
      std::lock_guard lock(script_.mutex_);
      script_.calls_.push_back("event " + name);
    }
    void send_to_group(const std::string& group, const std::string&) override {
      std::lock_guard lock(script_.mutex_);
      script_.calls_.push_back("send " + group);
    }
    // The stopped event is left to the test, as a client that reports it late.
    void stop() override {
      std::lock_guard lock(script_.mutex_);
      script_.calls_.push_back("stop");
    }

   private:
    ScriptedMessaging& script_;
  };

  MessagingClientFactory factory() {
    return [this](const std::string&) { return std::make_unique<Client>(*this); };
  }
  // Raises `event` as the client made `index`-th (from 0) would, on a thread of its own.
  void raise(std::size_t index, MessagingEvent event) {
    Client::Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handlers_.at(index);
    }
    std::thread([&handler, event] { handler(event, MessagingEventInfo{}); }).join();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Thrown by every group join while set.
  std::exception_ptr join_failure;

 private:
  std::mutex mutex_;
  std::vector<Client::Handler> handlers_;
  std::vector<std::string> calls_;
};

server::StackOptions stack_options(const std::filesystem::path& dir) {
  auto options = testing::RunningStack::options(dir);
  options.channels.max_followers = 1;
  return options;
}

// Started in its constructor, so the clients made after it know its port.
struct StartedStack {
  StartedStack(const Clock& clock, const std::filesystem::path& dir)
      : stack(clock, stack_options(dir)) {
    stack.start();
  }
  testing::TestStack stack;
};

class PubSubManagerTest : public ::testing::Test {
 protected:
  PubSubManagerTest() {
    stack_.accounts().add_user(kEmail, kPassword, 10);
    const Json tokens = Json::parse(host_service_.login(kEmail, kPassword));
    host_store_.storage().save_token(tokens.at("access").get<std::string>(),
                                     tokens.at("refresh").get<std::string>());
    host_.add_callbacks(host_heard_.callback());
    follower_.add_callbacks(follower_heard_.callback());
  }
  ~PubSubManagerTest() override {
    host_.stop();
    follower_.stop();
    second_.stop();
    stack_.stop();
  }
  ServiceEndpoints endpoints() const {
    return ServiceEndpoints{stack_.base_url(), stack_.translator_url(), build_config::kWinSigCode};
  }
  std::string host_channel_id() const { return host_.get_channel_id()->dump(); }

  SystemClock clock_;
  // Before the managers: a stopped client may still report to its listeners
  // while its manager is destroyed.
  Heard host_heard_;
  Heard follower_heard_;
  testing::TempDir dir_;
  StartedStack started_{clock_, dir_.path()};
  testing::TestStack& stack_ = started_.stack;
  testing::TestStore host_store_;
  testing::TestStore follower_store_;
  testing::TestStore second_store_;
  ServiceClient host_service_{host_store_.storage(), clock_, endpoints()};
  ServiceClient follower_service_{follower_store_.storage(), clock_, endpoints()};
  ServiceClient second_service_{second_store_.storage(), clock_, endpoints()};
  PubSubManager host_{clock_, host_service_, host_store_.storage(),
                      webpubsub::webpubsub_client_factory(quick_options())};
  PubSubManager follower_{clock_, follower_service_, follower_store_.storage(),
                          webpubsub::webpubsub_client_factory(quick_options())};
  PubSubManager second_{clock_, second_service_, second_store_.storage(),
                        webpubsub::webpubsub_client_factory(quick_options())};
};

TEST_F(PubSubManagerTest, OpenAndJoinOnlyFromStatusInit) {
  for (const ChannelStatus status :
       {STATUS_STARTING, STATUS_STARTED_CHANNEL, STATUS_JOINING, STATUS_JOINED_CHANNEL}) {
    SCOPED_TRACE(static_cast<int>(status));
    testing::LogCapture logs(true);
    PubSubManagerTestPeer::set_status(follower_, status);
    EXPECT_FALSE(follower_.start_channel());
    EXPECT_EQ(follower_.join_channel("123", "456"),
              (std::pair<bool, std::string>{false, "Status error"}));
    EXPECT_EQ(follower_.get_status(), status);
    EXPECT_TRUE(logs.contains("starting group fail. status=" + std::to_string(status)));
    EXPECT_TRUE(logs.contains("joining group fail. status=" + std::to_string(status)));
    EXPECT_EQ(follower_store_.storage().get_channel_id(), "");
    PubSubManagerTestPeer::set_status(follower_, STATUS_INIT);
  }
  EXPECT_TRUE(stack_.requests_to("/message/start/").empty());
  EXPECT_TRUE(stack_.requests_to("/message/join/").empty());
}

TEST_F(PubSubManagerTest, HostOpensFollowerJoinsUnderATemporaryNameAndMessagesFlow) {
  testing::LogCapture logs(true);
  ASSERT_TRUE(host_.start_channel());
  EXPECT_EQ(host_.get_status(), STATUS_STARTED_CHANNEL);
  const std::string group = *host_.get_message_group();
  const std::string code = *host_.get_code();
  auto join_events = [&] {
    std::vector<server::ClientEventRecord> found;
    for (const auto& e : stack_.messaging().events()) {
      if (e.event == "join_group") found.push_back(e);
    }
    return found;
  };
  // The event is sent without an ack: wait until the service has it.
  for (int i = 0; i < 200 && join_events().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(join_events().size(), 1u);
  EXPECT_EQ(join_events()[0].data, "group_name=" + group);

  ASSERT_EQ(follower_.join_channel(host_channel_id(), code),
            (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(follower_.get_status(), STATUS_JOINED_CHANNEL);
  const std::string name = follower_store_.storage().get_temp_username();
  ASSERT_EQ(name.size(), 9u);
  EXPECT_EQ(name.substr(0, 3), "win");
  EXPECT_EQ(std::set<char>(name.begin() + 3, name.end()).size(), 6u);
  EXPECT_EQ(follower_store_.storage().get_channel_id(), host_channel_id());
  // The stack publishes the join command when it grants the join request.
  ASSERT_TRUE(host_heard_.wait_for(ChannelEvent::GROUP_MESSAGE, "\"user_id\": \"" + name + "\""));

  host_.send_msg("caption one");
  ASSERT_TRUE(follower_heard_.wait_for(ChannelEvent::GROUP_MESSAGE, "caption one"));
  // A follower cannot send into the group.
  follower_.send_msg("from a follower");
  EXPECT_TRUE(logs.wait_for([](const auto& lines) {
    for (const auto& line : lines) {
      if (line.message.find("Forbidden") != std::string::npos) return true;
    }
    return false;
  }));

  // A second join from this installation uses the same name.
  follower_.stop();
  ASSERT_EQ(follower_.join_channel(host_channel_id(), code),
            (std::pair<bool, std::string>{true, ""}));
  const auto requests = stack_.requests_to("/message/join/");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(Json::parse(request.body).at("user_id"), name);
  }
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find(code), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("access_token"), std::string::npos) << line.message;
  }
}

TEST_F(PubSubManagerTest, RefusedAndFailedJoinsEndInStatusInit) {
  ASSERT_TRUE(host_.start_channel());
  ASSERT_TRUE(follower_.join_channel(host_channel_id(), *host_.get_code()).first);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string channel_id;
    std::string code;
    std::optional<std::string> reason;  // nothing: the join throws
  };
  const std::string id = host_channel_id();
  const std::string code = *host_.get_code();
  const std::vector<Case> cases = {
      {"wrong code", [] {}, id, code == "000000" ? "111111" : "000000", "No active channel found"},
      {"unknown channel", [] {}, "1", code, "No active channel found"},
      {"past the follower limit", [] {}, id, code, "The subscribers has reached the max limit"},
      {"internal error",
       [&] {
         stack_.faults().add(server::Fault::reply(
             "/message/join/", 200, R"({"result": "Err", "reason": "Internal error."})"));
       },
       id, code, "Internal error"},
      {"unknown reason",
       [&] {
         stack_.faults().add(
             server::Fault::reply("/message/join/", 200, R"({"result": "Err", "reason": "odd"})"));
       },
       id, code, ""},
      {"no answer", [&] { stack_.faults().add(server::Fault::drop_connection("/message/join/")); },
       id, code, std::nullopt},
      {"no reason",
       [&] {
         stack_.faults().add(server::Fault::reply("/message/join/", 200, R"({"result": "Err"})"));
       },
       id, code, std::nullopt},
      {"empty body", [&] { stack_.faults().add(server::Fault::reply("/message/join/", 200, "")); },
       id, code, std::nullopt},
      {"empty object",
       [&] { stack_.faults().add(server::Fault::reply("/message/join/", 200, "{}")); }, id, code,
       std::nullopt},
      {"granted without a client access URL",
       [&] {
         stack_.faults().add(
             server::Fault::reply("/message/join/", 200,
                                  R"({"result": "OK", "message_group": "g", "access_token": {}})"));
       },
       id, code, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    if (c.reason) {
      EXPECT_EQ(second_.join_channel(c.channel_id, c.code),
                (std::pair<bool, std::string>{false, *c.reason}));
    } else {
      EXPECT_ANY_THROW(second_.join_channel(c.channel_id, c.code));
    }
    EXPECT_EQ(second_.get_status(), STATUS_INIT);
    EXPECT_EQ(second_store_.storage().get_channel_id(), c.channel_id);
    EXPECT_EQ(second_store_.storage().get_channel_code(), c.code);
  }

  // The store refuses every write (as a full disk would): the join fails
  // before any request and the manager is back in STATUS_INIT.
  const auto join_requests = stack_.requests_to("/message/join/").size();
  {
    SqliteDatabase db(second_store_.kv().database_path());
    db.exec(
        "CREATE TRIGGER refuse_writes BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'disk is "
        "full'); END");
  }
  EXPECT_THROW(second_.join_channel(id, code), StoreError);
  EXPECT_EQ(second_.get_status(), STATUS_INIT);
  EXPECT_EQ(stack_.requests_to("/message/join/").size(), join_requests);
  SqliteDatabase(second_store_.kv().database_path()).exec("DROP TRIGGER refuse_writes");
  EXPECT_EQ(second_.join_channel(id, code),
            (std::pair<bool, std::string>{false, "The subscribers has reached the max limit"}));
  EXPECT_EQ(second_.get_status(), STATUS_INIT);
}

TEST_F(PubSubManagerTest, FailedOpensEndInStatusInitAndTheNextOpenWorks) {
  const std::vector<std::pair<const char*, server::Fault>> cases = {
      {"no answer", server::Fault::drop_connection("/message/start/")},
      {"empty body", server::Fault::reply("/message/start/", 200, "")},
      {"empty object", server::Fault::reply("/message/start/", 200, "{}")},
      {"no client access URL", server::Fault::without_member("/message/start/", "access_token")},
      {"no group", server::Fault::without_member("/message/start/", "message_group")},
  };
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    stack_.faults().add(fault);
    EXPECT_ANY_THROW(host_.start_channel());
    EXPECT_EQ(host_.get_status(), STATUS_INIT);
  }
  ASSERT_TRUE(host_.start_channel());
  EXPECT_EQ(host_.get_status(), STATUS_STARTED_CHANNEL);
}

TEST_F(PubSubManagerTest, AClientThatStopsByItselfLeavesTheFieldsAndOnlyTheStatusGoesBack) {
  ASSERT_TRUE(host_.start_channel());
  const auto group = host_.get_message_group();
  host_.add_group_follower("win123456");
  stack_.stop();
  ASSERT_TRUE(host_heard_.wait_for(ChannelEvent::STOPPED));
  EXPECT_EQ(host_.get_status(), STATUS_INIT);
  EXPECT_EQ(host_.get_message_group(), group);
  EXPECT_EQ(host_.get_follower_count(), 1u);
  EXPECT_TRUE(host_.get_code());
  EXPECT_TRUE(host_.get_channel_id());
  EXPECT_NE(host_.get_timestamp(), 0);
  host_.stop();  // nothing to do in STATUS_INIT
  EXPECT_EQ(host_.get_message_group(), group);
}

TEST_F(PubSubManagerTest, AGroupJoinLostWithTheConnectionFailsTheOpenAndTheJoin) {
  ScriptedMessaging messaging;
  PubSubManager host{clock_, host_service_, host_store_.storage(), messaging.factory()};
  PubSubManager follower{clock_, follower_service_, follower_store_.storage(), messaging.factory()};

  // A refused or unacknowledged join is let go: the channel is open.
  messaging.join_failure = std::make_exception_ptr(MessagingSendError("no ack"));
  ASSERT_TRUE(host.start_channel());
  EXPECT_EQ(host.get_status(), STATUS_STARTED_CHANNEL);
  const std::string id = host.get_channel_id()->dump();
  const std::string code = *host.get_code();

  // A connection lost before the join was acknowledged fails the join: the
  // client is not in the group, so no "Click to Quit" for it.
  messaging.join_failure = std::make_exception_ptr(MessagingConnectionLost("connection lost"));
  EXPECT_THROW(follower.join_channel(id, code), MessagingConnectionLost);
  EXPECT_EQ(follower.get_status(), STATUS_INIT);
  host.stop();
  EXPECT_THROW(host.start_channel(), MessagingConnectionLost);
  EXPECT_EQ(host.get_status(), STATUS_INIT);
  // Each failed operation stopped the client it had started.
  const auto calls = messaging.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 3);
}

// Stopping a channel does not wait for the messaging client's close
// handshake: stop() returns, and the client's stopped event follows on its own
// thread. By then a new channel may be under way, which that late event leaves
// as it is.
TEST_F(PubSubManagerTest, StopReturnsBeforeTheStoppedEventWhichLeavesANewerChannelOpen) {
  std::atomic<bool> stop_returned{false};
  std::promise<std::pair<bool, std::thread::id>> first_stopped;
  PubSubManager* manager = nullptr;
  std::atomic<int> made{0};
  // The first client's stopped event reaches the manager only once a new open
  // is under way (or after 5 s): a handler registered before the manager's.
  auto factory = [&, make = webpubsub::webpubsub_client_factory(quick_options())](
                     const std::string& url) {
    auto client = make(url);
    if (made++ != 0) return client;
    client->register_handler([&](MessagingEvent event, const MessagingEventInfo&) {
      if (event != MessagingEvent::STOPPED) return;
      first_stopped.set_value({stop_returned.load(), std::this_thread::get_id()});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (manager->get_status() == STATUS_INIT && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    return client;
  };
  Heard heard;
  PubSubManager host{clock_, host_service_, host_store_.storage(), factory};
  manager = &host;
  host.add_callbacks(heard.callback());

  ASSERT_TRUE(host.start_channel());
  const std::string first_group = *host.get_message_group();
  host.stop();
  stop_returned = true;
  EXPECT_EQ(host.get_status(), STATUS_INIT);
  ASSERT_TRUE(host.start_channel());
  EXPECT_NE(*host.get_message_group(), first_group);
  ASSERT_TRUE(heard.wait_for(ChannelEvent::STOPPED));

  auto first = first_stopped.get_future();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto [stop_had_returned, thread] = first.get();
  EXPECT_TRUE(stop_had_returned) << "stop() waited for the client's stopped event";
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(host.get_status(), STATUS_STARTED_CHANNEL);
  EXPECT_EQ(made.load(), 2);
}

TEST_F(PubSubManagerTest, ALateStoppedEventOfAClientLetGoChangesNoLaterStatus) {
  ScriptedMessaging messaging;
  Heard heard;
  PubSubManager host{clock_, host_service_, host_store_.storage(), messaging.factory()};
  host.add_callbacks(heard.callback());
  ASSERT_TRUE(host.start_channel());

  // The user closes the channel; the client's stopped event is still to come
  // when a new open is under way.
  host.stop();
  PubSubManagerTestPeer::set_status(host, STATUS_STARTING);
  messaging.raise(0, MessagingEvent::STOPPED);
  EXPECT_EQ(host.get_status(), STATUS_STARTING);
  // The listeners still hear it: the Channel page refreshes on it.
  EXPECT_TRUE(heard.wait_for(ChannelEvent::STOPPED));
  // A second operation cannot leave STATUS_INIT meanwhile.
  EXPECT_EQ(host.join_channel("1", "2"), (std::pair<bool, std::string>{false, "Status error"}));
  PubSubManagerTestPeer::set_status(host, STATUS_INIT);

  // The current client's own stop still ends the channel.
  ASSERT_TRUE(host.start_channel());
  messaging.raise(1, MessagingEvent::STOPPED);
  EXPECT_EQ(host.get_status(), STATUS_INIT);
}

}  // namespace
}  // namespace tolvira
