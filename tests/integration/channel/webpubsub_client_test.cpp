// The messaging client layer against the stack's messaging service on
// 127.0.0.1: both subprotocols, acks and refusals, recovery of a dropped
// connection, a new connection that rejoins its groups, giving up, and stop.
#include "channel/webpubsub/webpubsub_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "event_log.h"
#include "support/log_capture.h"
#include "support/running_stack.h"
#include "support/temp_dir.h"

namespace tolvira {
namespace {

using testing::EventLog;
using testing::RecordedEvent;
using webpubsub::ClientOptions;

// A role here names both an operation and a group, so neither user may touch g2, and the follower,
// which has no sendToGroup role, may not even send to the g1 it is allowed to join. The refusal
// tests rest on these gaps.
const std::vector<std::string> kHostRoles = {"webpubsub.joinLeaveGroup.g1",
                                             "webpubsub.sendToGroup.g1"};
const std::vector<std::string> kFollowerRoles = {"webpubsub.joinLeaveGroup.g1"};

// Short delays keep retries to fractions of a second, and three attempts let a test see the client
// give up. The recovery window is not shortened, so a test that must not sit it out asks for the
// plain subprotocol.
ClientOptions quick_options(bool plain = false) {
  ClientOptions options;
  options.recovery_delay = std::chrono::milliseconds(50);
  options.reconnect_delay = std::chrono::milliseconds(50);
  options.reconnect_delay_cap = std::chrono::milliseconds(200);
  options.max_reconnect_attempts = 3;
  options.sequence_ack_interval = std::chrono::milliseconds(50);
  options.plain_only = plain;
  return options;
}

class WebPubSubClientTest : public ::testing::Test {
 protected:
  // Returns a client that is not started yet: the handler is registered first, so the CONNECTED
  // raised during start() is recorded too. Declare the log before the client, as the tests do;
  // locals are destroyed in reverse order, so the client goes first.
  std::unique_ptr<MessagingClient> client(const std::string& user,
                                          const std::vector<std::string>& roles, EventLog& log,
                                          bool plain = false) {
    auto made = webpubsub::make_webpubsub_client(
        stack_.stack.messaging().client_access_url(user, roles), quick_options(plain));
    made->register_handler(log.handler());
    return made;
  }
  server::MessagingService& service() { return stack_.stack.messaging(); }

  // Order matters: the stack is built from the clock and the folder, so they must be declared
  // before it and are destroyed after it.
  SystemClock clock_;
  testing::TempDir dir_;
  testing::RunningStack stack_{clock_, dir_.path()};
};

TEST_F(WebPubSubClientTest, HostsMessagesReachTheGroupInOrderOnBothSubprotocols) {
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "reliable");
    EventLog host_log;
    EventLog follower_log;
    auto host = client("host", kHostRoles, host_log, plain);
    auto follower = client("follower", kFollowerRoles, follower_log, plain);
    host->start();
    follower->start();
    // No wait is needed: CONNECTED has been recorded by the time start() returns.
    ASSERT_EQ(host_log.count(MessagingEvent::CONNECTED), 1u);
    EXPECT_FALSE(host_log.events().front().info.connection_id.empty());
    follower->join_group("g1");
    // This is an event for the service that merely carries the name join_group; the membership
    // comes from the call above.
    follower->send_event("join_group", "group_name=g1");
    host->join_group("g1");

    // Texts that a careless encoding would change: one that is itself JSON must arrive as a
    // string, one holds a two-byte UTF-8 character, and the empty one still counts as a message,
    // which makes four.
    const std::vector<std::string> sent = {"one", R"({"type": "RECOGNIZED"})", "caf\xC3\xA9", ""};
    for (const auto& text : sent) host->send_to_group("g1", text);
    ASSERT_TRUE(follower_log.wait_group_data(4));
    EXPECT_EQ(follower_log.group_data(), sent);
    // The sender is a member too and hears its own messages.
    ASSERT_TRUE(host_log.wait_count(MessagingEvent::GROUP_MESSAGE, 4));

    // Both passes use the same service, so its events pile up; only the last one is compared, not
    // their number.
    const auto events = service().events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().user_id, "follower");
    EXPECT_EQ(events.back().event, "join_group");
    EXPECT_EQ(events.back().data, "group_name=g1");

    follower->leave_group("g1");
    host->send_to_group("g1", "after leave");
    // The host's own fifth copy shows that the service has handled the send. Without it, the
    // follower's unchanged count of four could just mean that the message was still on its way.
    ASSERT_TRUE(host_log.wait_count(MessagingEvent::GROUP_MESSAGE, 5));
    EXPECT_EQ(follower_log.group_data().size(), 4u);
    host->stop();
    follower->stop();
  }
}

TEST_F(WebPubSubClientTest, OperationsWithoutTheirRoleAreRefusedAsForbidden) {
  EventLog log;
  auto follower = client("follower", kFollowerRoles, log);
  follower->start();
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"join another group", [&] { follower->join_group("g2"); }},
      {"leave another group", [&] { follower->leave_group("g2"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // ADD_FAILURE does not leave the test, so the remaining case still runs.
      ADD_FAILURE() << "the service accepted it";
    } catch (const MessagingSendError& error) {
      EXPECT_NE(std::string(error.what()).find("Forbidden"), std::string::npos) << error.what();
    }
  }
  // The refusals left the connection usable: the same client can still join the group its role
  // names.
  EXPECT_NO_THROW(follower->join_group("g1"));
  EXPECT_EQ(service().members_of("g1"), 1u);

  // Nothing waits for a message's ack: a refused send is logged, not thrown.
  testing::LogCapture logs;
  // The follower is a member of g1 but may not send there, and has no role at all for g2; both
  // sends end the same way.
  for (const char* group : {"g1", "g2"}) {
    EXPECT_NO_THROW(follower->send_to_group(group, "x"));
    const std::string line = std::string("a message to group ") + group + " was not delivered";
    EXPECT_TRUE(logs.wait_for([&](const std::vector<testing::CapturedLine>& lines) {
      for (const auto& captured : lines) {
        // Both parts must stand in one line, and the text searched for holds the group's name, so
        // the line about g1 cannot satisfy the check for g2.
        if (captured.message.find(line) != std::string::npos &&
            captured.message.find("Forbidden") != std::string::npos) {
          return true;
        }
      }
      return false;
    })) << group;
  }
}

TEST_F(WebPubSubClientTest, WhileTheConnectionRecoversASendFailsAtOnceAsLost) {
  EventLog log;
  auto host = client("host", kHostRoles, log);
  host->start();
  host->join_group("g1");
  // The service goes away; the client tries to recover its session for the
  // whole recovery window (30 s), far longer than this test waits.
  stack_.stack.stop();
  bool lost = false;
  // The first sends may still be accepted, as the client has yet to notice the loss. 400 tries
  // with 50 ms between them make about 20 s, which stays inside the 30 s window, so the zero
  // counts below hold.
  for (int attempt = 0; attempt < 400 && !lost; ++attempt) {
    try {
      host->send_to_group("g1", "while down");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } catch (const MessagingConnectionLost&) {
      lost = true;
    }
  }
  ASSERT_TRUE(lost);
  // It failed while the client was still recovering: nothing was reported yet.
  EXPECT_EQ(log.count(MessagingEvent::DISCONNECTED), 0u);
  EXPECT_EQ(log.count(MessagingEvent::STOPPED), 0u);
  // Stopping must also work in the middle of a recovery. STOPPED is waited for because it may
  // arrive after stop() has returned.
  host->stop();
  EXPECT_TRUE(log.wait_count(MessagingEvent::STOPPED, 1));
}

TEST_F(WebPubSubClientTest, StartFailsForATokenTheServiceRefuses) {
  const std::string good = service().client_access_url("host", kHostRoles);
  // Three refusals: a token whose last four characters are replaced, a URL cut before its query
  // and so without a token, and another hub with a token that is just "x".
  for (const std::string& url :
       {good.substr(0, good.size() - 4) + "AAAA", good.substr(0, good.find('?')),
        std::string("ws://127.0.0.1:") + std::to_string(stack_.stack.server().port()) +
            "/client/hubs/other?access_token=x"}) {
    SCOPED_TRACE(url.substr(0, 60));
    auto made = webpubsub::make_webpubsub_client(url, quick_options());
    EXPECT_THROW(made->start(), MessagingConnectionLost);
  }
}

TEST_F(WebPubSubClientTest, ADroppedConnectionIsRecoveredWithoutLosingOrRepeatingAMessage) {
  EventLog host_log;
  EventLog follower_log;
  auto host = client("host", kHostRoles, host_log);
  auto follower = client("follower", kFollowerRoles, follower_log);
  host->start();
  follower->start();
  follower->join_group("g1");
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) {
    // The drop comes just before a send, so "result 20" and "result 40" are the first messages to
    // meet a broken connection. The sessions are kept, which is what makes recovery possible.
    if (i == 20 || i == 40) service().drop_connections();
    sent.push_back("result " + std::to_string(i));
    host->send_to_group("g1", sent.back());
  }
  ASSERT_TRUE(follower_log.wait_group_data(60));
  // Comparing the whole list catches a gap, a repeat and a changed order alike.
  EXPECT_EQ(follower_log.group_data(), sent);
  // Recovery is silent.
  EXPECT_EQ(follower_log.count(MessagingEvent::DISCONNECTED), 0u);
  EXPECT_EQ(host_log.count(MessagingEvent::DISCONNECTED), 0u);
  EXPECT_EQ(follower_log.count(MessagingEvent::CONNECTED), 1u);
}

TEST_F(WebPubSubClientTest, RefusedRecoveryLeadsToANewConnectionThatRejoinsItsGroups) {
  struct Case {
    const char* name;
    bool group_closed;
  };
  for (const Case c : {Case{"group still open", false}, Case{"group closed", true}}) {
    SCOPED_TRACE(c.name);
    EventLog host_log;
    EventLog follower_log;
    // Each case has its own group, because both run against one service and the second closes its
    // group.
    const std::string group = c.group_closed ? "g2" : "g1";
    // Roles without a group suffix cover every group, so the same host fits both cases.
    auto host = client("host", {"webpubsub.joinLeaveGroup", "webpubsub.sendToGroup"}, host_log);
    auto follower = client("follower", {"webpubsub.joinLeaveGroup." + group}, follower_log);
    host->start();
    follower->start();
    follower->join_group(group);
    // The group must be closed before the drop, so that the follower's attempt to rejoin meets the
    // refusal.
    if (c.group_closed) service().close_group(group);
    // With the sessions gone too, recovery is refused and the client has to open a new connection.
    service().drop_connections_and_sessions();
    // The second CONNECTED comes after the rejoin attempts, so the event list is complete here and
    // an open group already has its member back.
    ASSERT_TRUE(follower_log.wait_count(MessagingEvent::CONNECTED, 2));
    ASSERT_TRUE(host_log.wait_count(MessagingEvent::CONNECTED, 2));
    const auto events = follower_log.events();
    std::vector<MessagingEvent> kinds;
    for (const auto& e : events) kinds.push_back(e.event);
    if (c.group_closed) {
      // A failed rejoin is reported but does not end the new connection: CONNECTED still follows.
      // The assertion also guards the index 2 used below.
      ASSERT_EQ(kinds,
                (std::vector{MessagingEvent::CONNECTED, MessagingEvent::DISCONNECTED,
                             MessagingEvent::REJOIN_GROUP_FAILED, MessagingEvent::CONNECTED}));
      EXPECT_EQ(events[2].info.group, group);
      EXPECT_NE(events[2].info.error.find("Forbidden"), std::string::npos);
      EXPECT_EQ(service().members_of(group), 0u);
    } else {
      ASSERT_EQ(kinds, (std::vector{MessagingEvent::CONNECTED, MessagingEvent::DISCONNECTED,
                                    MessagingEvent::CONNECTED}));
      // A different id proves a new connection; a recovered one would have raised no second
      // CONNECTED.
      EXPECT_NE(events[2].info.connection_id, events[0].info.connection_id);
      host->send_to_group(group, "after the new connection");
      ASSERT_TRUE(follower_log.wait_count(MessagingEvent::GROUP_MESSAGE, 1));
      EXPECT_EQ(follower_log.group_data(), std::vector<std::string>{"after the new connection"});
    }
    host->stop();
    follower->stop();
  }
}

TEST_F(WebPubSubClientTest, StopRaisesStoppedOnceAndEndsTheConnection) {
  testing::LogCapture logs(true);
  EventLog log;
  const std::string url = service().client_access_url("host", kHostRoles);
  auto host = webpubsub::make_webpubsub_client(url, quick_options());
  host->register_handler(log.handler());
  host->start();
  host->join_group("g1");
  host->stop();
  // A second stop must be harmless and must not raise a second STOPPED, which the final count
  // checks.
  host->stop();
  // Sends are refused as soon as stop() has returned, even if STOPPED has not been delivered yet.
  EXPECT_THROW(host->send_to_group("g1", "late"), MessagingConnectionLost);
  EXPECT_THROW(host->send_event("leave_group", "group_name=g1"), MessagingConnectionLost);
  ASSERT_TRUE(log.wait_count(MessagingEvent::STOPPED, 1));
  EXPECT_THROW(host->join_group("g1"), MessagingConnectionLost);
  host.reset();  // waits for the client's thread
  EXPECT_EQ(log.count(MessagingEvent::STOPPED), 1u);
  EXPECT_EQ(log.events().back().event, MessagingEvent::STOPPED);
  // "access_token=" is 13 characters long, so this takes the rest of the URL, the token itself,
  // which must not appear in the captured log.
  const std::string token = url.substr(url.find("access_token=") + 13);
  EXPECT_FALSE(logs.contains(token));
}

TEST_F(WebPubSubClientTest, GivesUpAndStopsWhenTheServiceStaysAway) {
  EventLog log;
  // The plain subprotocol has no session to recover, so the loss leads straight to DISCONNECTED
  // and the three reconnect attempts.
  auto follower = client("follower", kFollowerRoles, log, true);
  follower->start();
  follower->join_group("g1");
  stack_.stack.stop();
  ASSERT_TRUE(log.wait_count(MessagingEvent::STOPPED, 1));
  const auto events = log.events();
  // CONNECTED, DISCONNECTED and STOPPED: the failed attempts in between raise no events of their
  // own.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].event, MessagingEvent::DISCONNECTED);
  EXPECT_THROW(follower->join_group("g1"), MessagingConnectionLost);
  // The client has already stopped by itself, so this call must add no second STOPPED.
  follower->stop();
  EXPECT_EQ(log.count(MessagingEvent::STOPPED), 1u);
}

}  // namespace
}  // namespace tolvira
