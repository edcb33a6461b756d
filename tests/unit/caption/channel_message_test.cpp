// The caption window's part of a channel, without a network: the exact bytes
// of a result broadcast, when a result is broadcast at all, and what a
// follower and a host do with each kind of group message. The messaging
// client is a recording one (the manager's own is tested against the stack).
#include "caption/channel_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "caption/caption_controller.h"
#include "support/caption_rig.h"
#include "support/channel_manager_peer.h"
#include "support/log_capture.h"

namespace tolvira {

namespace {

using Json = nlohmann::ordered_json;
using testing::CaptionRig;

// Records every operation in order, as "operation argument...".
class RecordingClient final : public MessagingClient {
 public:
  // The handler is dropped, so this client delivers no events of its own; the tests bring messages
  // in through the manager's notify().
  void register_handler(Handler) override {}
  void start() override {}
  void join_group(const std::string& group) override { record("join_group " + group); }
  void leave_group(const std::string& group) override { record("leave_group " + group); }
  // Name and data are joined by one space, so leaving group-a is recorded as "send_event
  // leave_group group_name=group-a".
  void send_event(const std::string& name, const std::string& data) override {
    record("send_event " + name + " " + data);
  }
  void send_to_group(const std::string& group, const std::string& data) override {
    record("send_to_group " + group + " " + data);
  }
  void stop() override { record("stop"); }

  // Hands out a copy made under the lock, because operations may be recorded on another thread
  // while a test looks at them.
  std::vector<std::string> operations() {
    std::lock_guard lock(mutex_);
    return operations_;
  }

 private:
  void record(std::string operation) {
    std::lock_guard lock(mutex_);
    operations_.push_back(std::move(operation));
  }
  std::mutex mutex_;
  std::vector<std::string> operations_;
};

// Compares whole strings, so the member order (type, result, channel_id, group) and the space
// after each colon and comma are part of what is checked.
TEST(ChannelMessageTest, AResultBroadcastHasItsMembersInOrderInThePeerForm) {
  struct Case {
    const char* type;
    CaptionResult result;
    Json channel_id;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"RECOGNIZED",
       {{"en", "Hello"}, {"original", "\u4f60\u597d"}},
       Json(12345),
       R"({"type": "RECOGNIZED", "result": {"en": "Hello", "original": "\u4f60\u597d"}, )"
       R"("channel_id": 12345, "group": "group-a"})"},
      // A channel id as the service gave it (a text stays a text); a character
      // beyond U+FFFF as its surrogate pair; quotes and new lines escaped.
      {"RECOGNIZING",
       {{"original", "say \"hi\"\n\U0001F600"}},
       Json("98765"),
       R"({"type": "RECOGNIZING", "result": {"original": "say \"hi\"\n\ud83d\ude00"}, )"
       R"("channel_id": "98765", "group": "group-a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(write_result_broadcast(c.type, c.result, c.channel_id, "group-a"), c.expected);
  }
}

TEST(ChannelMessageTest, ResultsAreBroadcastOnlyWhileHostingAnOpenChannel) {
  // The id, group and client are put in place for each of these statuses, even STATUS_INIT, so
  // that only the status can be what holds the broadcast back.
  for (const ChannelStatus status :
       {STATUS_INIT, STATUS_STARTING, STATUS_JOINING, STATUS_JOINED_CHANNEL}) {
    SCOPED_TRACE(status);
    CaptionRig rig;
    auto client = std::make_shared<RecordingClient>();
    PubSubManagerTestPeer::set_status(rig.pubsub(), status, true, client);
    rig.controller().broadcast_message_async("RECOGNIZED", {{"original", "hello"}});
    // Without this wait the empty list would prove nothing, since a queued broadcast might simply
    // not have run yet.
    rig.pubsub_executor().wait_idle();
    EXPECT_TRUE(client->operations().empty());
  }

  // A host: every result, both kinds, right after it is shown, in order.
  CaptionRig rig;
  rig.log_in();
  auto client = std::make_shared<RecordingClient>();
  PubSubManagerTestPeer::set_status(rig.pubsub(), STATUS_STARTED_CHANNEL, true, client);
  rig.click_start_stop();
  ASSERT_EQ(rig.translator().get_status(), STATUS_RUNNING);
  rig.recognizers().last().recognizing("good morning");
  rig.recognizers().last().recognized("good morning everyone");
  // The wait for the shown text has to come before the wait for the executor, which could
  // otherwise be found idle before the results were handled.
  ASSERT_TRUE(rig.view().run_until([&] { return !rig.controller().result_text().empty(); }));
  rig.pubsub_executor().wait_idle();
  // The id 12345 and group-a are the values the test peer's set_status puts in place. The partial
  // result has to precede the final one, and each goes out exactly once.
  EXPECT_EQ(client->operations(),
            (std::vector<std::string>{
                R"(send_to_group group-a {"type": "RECOGNIZING", "result": {"original": )"
                R"("good morning"}, "channel_id": 12345, "group": "group-a"})",
                R"(send_to_group group-a {"type": "RECOGNIZED", "result": {"original": )"
                R"("good morning everyone"}, "channel_id": 12345, "group": "group-a"})"}));
}

// One group message reaching a follower or a host, and what must follow.
struct Received {
  const char* name;
  ChannelStatus status;
  // An empty string here is data that is present but empty, not absent data. It is passed over
  // without an error line, while other text that is not JSON costs one.
  std::optional<std::string> data;
  // What the view shows afterwards ("" when nothing was shown).
  std::string shown;
  // The client's operations (a stop command leaves and stops).
  std::vector<std::string> operations;
  std::size_t followers;
  // Lines logged at error level: one for a faulty message, none for a message that is merely not
  // meant for this role or group.
  std::size_t error_lines;
};

// Each case gets a fresh rig and client and sends one message through notify(), the way a real
// group message reaches the listeners. The view, the client, the follower count, the log and the
// final status are then all checked, so an action that belongs to the other role shows up
// somewhere.
TEST(ChannelMessageTest, FollowersAndHostsActOnlyOnTheirOwnKindsOfMessage) {
  // Holds two languages on purpose: only "original" is chosen for display below, so the view must
  // show "salut" and not "hi".
  const std::string result_a =
      R"({"type": "RECOGNIZED", "result": {"en": "hi", "original": "salut"}, )"
      R"("channel_id": 1, "group": "group-a"})";
  const std::string result_b =
      R"({"type": "RECOGNIZED", "result": {"original": "other"}, "channel_id": 1, "group": "b"})";
  const std::string stop_a = R"({"type": "cmd", "sub_type": "stop_group", "group": "group-a"})";
  const std::string stop_b = R"({"type": "cmd", "sub_type": "stop_group", "group": "b"})";
  const std::string join_a =
      R"({"type": "cmd", "sub_type": "join_group", "group": "group-a", "user_id": "win123456"})";
  const std::string join_b =
      R"({"type": "cmd", "sub_type": "join_group", "group": "b", "user_id": "win123456"})";
  // The order matters: the group is left and the leave_group event sent while the client still
  // runs, and only then is the client stopped.
  const std::vector<std::string> leave_and_stop = {
      "leave_group group-a", "send_event leave_group group_name=group-a", "stop"};
  const auto F = STATUS_JOINED_CHANNEL;
  const auto H = STATUS_STARTED_CHANNEL;
  // Follower rows expect either a shown text, a leave, silence or one error line. A result for
  // group "b" is dropped silently, whereas the same kind of message without its group or
  // channel_id is an error. A host counts a join for its own group and passes over its own echoed
  // results and stop commands.
  const std::vector<Received> cases = {
      {"follower: own group's result", F, result_a, "salut", {}, 0, 0},
      {"follower: members in any order",
       F,
       R"({"group": "group-a", "channel_id": "x", "result": {"original": "salut"}, )"
       R"("type": "RECOGNIZING"})",
       "salut",
       {},
       0,
       0},
      {"follower: other group's result", F, result_b, "", {}, 0, 0},
      {"follower: own group's stop", F, stop_a, "", leave_and_stop, 0, 0},
      {"follower: other group's stop", F, stop_b, "", {}, 0, 0},
      {"follower: join command", F, join_a, "", {}, 0, 0},
      {"follower: result without channel_id",
       F,
       R"({"type": "RECOGNIZED", "result": {"original": "salut"}, "group": "group-a"})",
       "",
       {},
       0,
       1},
      {"follower: result without group",
       F,
       R"({"type": "RECOGNIZED", "result": {"original": "salut"}, "channel_id": 1})",
       "",
       {},
       0,
       1},
      {"follower: stop without group",
       F,
       R"({"type": "cmd", "sub_type": "stop_group"})",
       "",
       {},
       0,
       1},
      {"follower: no type", F, R"({"group": "group-a"})", "", {}, 0, 1},
      {"follower: not JSON", F, "hello there", "", {}, 0, 1},
      {"follower: not an object", F, "[1, 2]", "", {}, 0, 1},
      {"follower: too deep", F, std::string(100, '[') + std::string(100, ']'), "", {}, 0, 1},
      {"follower: empty data", F, "", "", {}, 0, 0},
      {"follower: unknown type", F, R"({"type": "chat", "group": "group-a"})", "", {}, 0, 0},
      {"host: own group's join", H, join_a, "", {}, 1, 0},
      {"host: other group's join", H, join_b, "", {}, 0, 0},
      {"host: join without user_id",
       H,
       R"({"type": "cmd", "sub_type": "join_group", "group": "group-a"})",
       "",
       {},
       0,
       1},
      {"host: own echoed result", H, result_a, "", {}, 0, 0},
      {"host: stop command", H, stop_a, "", {}, 0, 0},
      {"starting: join command", STATUS_STARTING, join_a, "", {}, 0, 0},
      {"no channel: result", STATUS_INIT, result_a, "", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the rig so that it outlives it and also sees what the rig logs while it is
    // built.
    testing::LogCapture log;
    CaptionRig rig;
    rig.storage().save_display_languages({"original"});
    auto client = std::make_shared<RecordingClient>();
    PubSubManagerTestPeer::set_status(rig.pubsub(), c.status, true, client);
    rig.pubsub().notify(ChannelEvent::GROUP_MESSAGE, c.data);
    // The executor is drained first and the view's posted work second, as work on the executor may
    // post to the view. Cases that expect nothing would pass too early if either step were left
    // out.
    rig.pubsub_executor().wait_idle();
    rig.view().run_posted();
    EXPECT_EQ(rig.view().text(), c.shown);
    EXPECT_EQ(client->operations(), c.operations);
    EXPECT_EQ(rig.pubsub().get_follower_count(), c.followers);
    EXPECT_EQ(log.count(spdlog::level::err), c.error_lines) << testing::describe(log.lines());
    // A stop command ends the follower's channel after the leave.
    EXPECT_EQ(rig.pubsub().get_status(), c.operations.empty() ? c.status : STATUS_INIT);
  }
}

// Here with_channel is false, so the manager has no code, id or group. The listener logs the event
// itself and then the missing context.
TEST(ChannelMessageTest, NotificationsOutsideAChannelOnlyLeaveTwoWarnings) {
  for (const ChannelStatus status : {STATUS_INIT, STATUS_STARTING, STATUS_JOINING}) {
    SCOPED_TRACE(status);
    testing::LogCapture log;
    CaptionRig rig;
    PubSubManagerTestPeer::set_status(rig.pubsub(), status, false);
    rig.pubsub().notify(ChannelEvent::CONNECTED);
    // Checked before any posted work runs, so both warnings must be written during notify()
    // itself.
    EXPECT_EQ(log.messages(spdlog::level::warn),
              (std::vector<std::string>{"main ui receiving CONNECTED",
                                        "message CONNECTED without channel context."}));
    rig.view().run_posted();
    EXPECT_EQ(rig.view().shown_count(), 0);
  }
}

TEST(ChannelMessageTest, TheChannelListenerGoesWithTheController) {
  testing::LogCapture log;
  CaptionRig rig;
  // With a channel in place the second warning of the test above does not occur, so each listening
  // controller adds exactly one line and the count of lines is the count of listeners.
  PubSubManagerTestPeer::set_status(rig.pubsub(), STATUS_JOINED_CHANNEL, true);
  {
    testing::RecordingView other_view;
    ServiceClient& service = rig.service();
    // Shares the rig's manager, storage, translator and executors and has only its view to itself,
    // so it registers a second listener with the same manager.
    CaptionController second(other_view, rig.storage(), rig.pubsub(), rig.translator(), service,
                             rig.start_executor(), rig.pubsub_executor());
    rig.pubsub().notify(ChannelEvent::CONNECTED);
    EXPECT_EQ(log.messages(spdlog::level::warn).size(), 2u);
  }
  // Only the rig's controller still listens.
  log.clear();
  // Had the destroyed controller stayed registered, this call would run a listener whose owner is
  // gone; the single line shows that its destructor ended the registration.
  rig.pubsub().notify(ChannelEvent::CONNECTED);
  EXPECT_EQ(log.messages(spdlog::level::warn),
            (std::vector<std::string>{"main ui receiving CONNECTED"}));
}

}  // namespace
}  // namespace tolvira
