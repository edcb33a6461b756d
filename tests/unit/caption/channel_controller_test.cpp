// The channel controller with a recording view over the program's composition
// (scripted speech services, no account service to reach and no messaging
// service: channels are put in place by hand): the question before a join while
// listening, and each Channel-page action's steps as the view sees them, in
// order, for every outcome that needs no service.
#include "caption/channel_controller.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/caption_rig.h"
#include "support/channel_manager_peer.h"

namespace tolvira {
namespace {

using testing::CaptionRig;

// Records every view call as one line; a worker's body runs on a thread of its
// own, joined before the next call returns to the test.
class RecordingChannelView final : public ChannelView {
 public:
  void start_worker(const char* name, std::function<void()> body) override {
    record(std::string("worker ") + name);
    std::thread([this, name, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        record(std::string(name) + " failed: " + e.what());
      }
    }).join();
  }
  void show_hint(ChannelSide side, const std::string& text) override {
    record("hint " + side_name(side) + ": " + text);
  }
  void set_button_enabled(ChannelSide side, bool enabled) override {
    record((enabled ? "enable " : "disable ") + side_name(side));
  }
  void refresh(ChannelSide side) override { record("refresh " + side_name(side)); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static std::string side_name(ChannelSide side) {
    return side == ChannelSide::open ? "open" : "join";
  }
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

ChannelController controller_of(CaptionRig& rig) {
  return ChannelController(rig.pubsub(), rig.storage(), rig.service(), rig.translator());
}

TEST(ChannelControllerTest, JoiningWhileListeningAsksAndOkStopsTheSession) {
  CaptionRig rig;
  ChannelController channels = controller_of(rig);
  std::vector<std::string> asked;
  bool answer = false;
  const ChannelController::Ask ask = [&](const std::string& text) {
    asked.push_back(text);
    return answer;
  };

  // Not listening: nothing to ask.
  EXPECT_TRUE(channels.may_join(ask));
  EXPECT_TRUE(asked.empty());

  rig.log_in();
  rig.click_start_stop();
  ASSERT_EQ(rig.translator().get_status(), STATUS_RUNNING);
  // Cancel: the session goes on and the join does not happen.
  EXPECT_FALSE(channels.may_join(ask));
  EXPECT_EQ(asked, std::vector<std::string>{CHANNEL_JOIN_WHILE_LISTENING});
  EXPECT_EQ(rig.translator().get_status(), STATUS_RUNNING);
  // OK: the session stops and the join may go on.
  answer = true;
  EXPECT_TRUE(channels.may_join(ask));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_NE(rig.translator().get_status(), STATUS_RUNNING);
  EXPECT_EQ(rig.pubsub().get_status(), STATUS_INIT);
}

TEST(ChannelControllerTest, EachActionShowsItsProgressAndOutcomeInOrder) {
  struct Case {
    const char* name;
    bool logged_in;
    ChannelStatus status;  // put in place with a channel (id, code, group)
    std::function<void(ChannelController&, ChannelView&)> press;
    std::vector<std::string> calls;
    ChannelStatus after;
  };
  const auto open = [](ChannelController& c, ChannelView& v) { c.open(v); };
  const auto close = [](ChannelController& c, ChannelView& v) { c.close(v); };
  const auto quit = [](ChannelController& c, ChannelView& v) { c.quit(v); };
  const auto join = [](const char* id, const char* code) {
    return [id, code](ChannelController& c, ChannelView& v) { c.join(v, id, code); };
  };
  const std::vector<std::string> opening = {"disable open", "hint open: Starting, please wait...",
                                            "worker open_channel_block"};
  const std::vector<std::string> joining = {"disable join", "hint join: Joining, please wait...",
                                            "worker join_channel_block"};
  const auto then = [](std::vector<std::string> first, std::vector<std::string> rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  const std::vector<Case> cases = {
      {"open without a token pair", false, STATUS_INIT, open,
       then(opening, {"hint open: Login first before you can open your channel", "enable open"}),
       STATUS_INIT},
      {"open without an account service", true, STATUS_INIT, open,
       then(opening, {"hint open: Service unavailable, try again later", "enable open"}),
       STATUS_INIT},
      {"open while following", true, STATUS_JOINED_CHANNEL, open,
       then(opening, {"hint open: Cannot open a channel while joining a channel", "enable open"}),
       STATUS_JOINED_CHANNEL},
      {"open while joining", true, STATUS_JOINING, open,
       then(opening, {"hint open: Cannot open a channel while joining a channel", "enable open"}),
       STATUS_JOINING},
      {"open while hosting shows nothing", true, STATUS_STARTED_CHANNEL, open,
       then(opening, {"enable open"}), STATUS_STARTED_CHANNEL},
      {"join with an empty id", true, STATUS_INIT, join("", "1234"),
       then(joining, {"hint join: Input the channel Id and code firstly", "enable join"}),
       STATUS_INIT},
      {"join without an account service", true, STATUS_INIT, join("123456", "1234"),
       then(joining, {"hint join: Service unavailable, try again later", "enable join"}),
       STATUS_INIT},
      {"join while hosting", true, STATUS_STARTED_CHANNEL, join("123456", "1234"),
       then(joining, {"hint join: Cannot join a channel while starting a channel", "enable join"}),
       STATUS_STARTED_CHANNEL},
      {"join while opening", true, STATUS_STARTING, join("123456", "1234"),
       then(joining, {"hint join: Cannot join a channel while starting a channel", "enable join"}),
       STATUS_STARTING},
      {"join while following shows nothing", true, STATUS_JOINED_CHANNEL, join("123456", "1234"),
       then(joining, {"enable join"}), STATUS_JOINED_CHANNEL},
      // Without a token pair the stop request is not sent; the channel still ends here.
      {"close without a token pair",
       false,
       STATUS_STARTED_CHANNEL,
       close,
       {"disable open", "hint open: Closing, please wait...", "worker close_channel_block",
        "hint open: The channel is closed", "refresh open", "enable open"},
       STATUS_INIT},
      // A failed leave skips the rest: the channel stays joined, the button disabled.
      {"quit without a messaging client",
       false,
       STATUS_JOINED_CHANNEL,
       quit,
       {"disable join", "worker quit_channel_block",
        "quit_channel_block failed: no messaging client"},
       STATUS_JOINED_CHANNEL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptionRig rig;
    if (c.logged_in) rig.log_in();
    PubSubManagerTestPeer::set_status(rig.pubsub(), c.status, c.status != STATUS_INIT);
    ChannelController channels = controller_of(rig);
    RecordingChannelView view;
    c.press(channels, view);
    EXPECT_EQ(view.calls(), c.calls);
    EXPECT_EQ(rig.pubsub().get_status(), c.after);
  }
}

}  // namespace
}  // namespace tolvira
