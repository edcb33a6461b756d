// The caption controller with a recording view, driving the real Translator
// (scripted services, recogniser and capture devices): the token check that
// opens the settings window, start and stop with the button image following
// the session's status, every failure message of a start, reasons from a
// running session, the channel warning, settings-change events, closing while
// listening, and button actions that meet a failure of their own.
#include "caption/caption_controller.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "caption/strings.h"
#include "service/http_request.h"
#include "storage/local_config.h"
#include "support/caption_rig.h"
#include "support/channel_manager_peer.h"
#include "support/log_capture.h"

namespace tolvira {

namespace {

using testing::CaptionRig;

// Holds the start executor until released, so clicks and store changes can be
// made before the start job runs. The waiting job shares the gate's state: it
// may still be waking up inside its wait after the gate has gone.
class ExecutorGate {
 public:
  explicit ExecutorGate(SingleWorkerExecutor& executor) {
    executor.submit([state = state_] {
      std::unique_lock lock(state->mutex);
      state->cv.wait(lock, [&state] { return state->open; });
    });
  }
  ~ExecutorGate() { release(); }
  ExecutorGate(const ExecutorGate&) = delete;
  ExecutorGate& operator=(const ExecutorGate&) = delete;
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(CaptionControllerTest, WithoutATokenPairTheButtonOnlyOpensTheSettingsWindow) {
  CaptionRig rig;
  rig.click_start_stop();
  EXPECT_EQ(rig.view().settings_opened(), 1);
  EXPECT_TRUE(rig.services().token_requests().empty());
  EXPECT_EQ(rig.translator().get_status(), STATUS_STOP);

  // Only the access token or only the refresh token is no login either.
  rig.storage().save_token("access-only", "");
  rig.click_start_stop();
  EXPECT_EQ(rig.view().settings_opened(), 2);
  EXPECT_TRUE(rig.services().token_requests().empty());
  EXPECT_EQ(rig.view().shown_count(), 0);
  EXPECT_FALSE(rig.view().called_off_ui());
}

TEST(CaptionControllerTest, ButtonImageFollowsTheSessionFromStartToItsEnd) {
  CaptionRig rig;
  rig.log_in();
  rig.click_start_stop();
  ASSERT_EQ(rig.translator().get_status(), STATUS_RUNNING);
  EXPECT_TRUE(rig.view().running());
  EXPECT_EQ(rig.view().settings_opened(), 0);

  // Results of the recogniser reach the caption box through the controller.
  rig.recognizers().last().recognizing("good morning every");
  ASSERT_TRUE(rig.view().run_until(
      [&] { return rig.view().text().find("good morning every") != std::string::npos; }));
  rig.recognizers().last().recognized("good morning everyone");
  ASSERT_TRUE(rig.view().run_until([&] { return !rig.controller().result_text().empty(); }));
  EXPECT_EQ(rig.controller().result_text().back(), "good morning everyone");

  // Stop: the stop image stays until the session has ended.
  rig.click_start_stop();
  EXPECT_EQ(rig.translator().get_status(), STATUS_STOPPING);
  EXPECT_EQ(rig.recognizers().last().stop_count(), 1);
  EXPECT_TRUE(rig.view().running());

  // While stopping, the click does nothing.
  rig.click_start_stop();
  EXPECT_EQ(rig.translator().get_status(), STATUS_STOPPING);
  EXPECT_EQ(rig.recognizers().last().stop_count(), 1);
  EXPECT_EQ(rig.services().token_requests().size(), 1u);

  rig.recognizers().last().session_stopped();
  ASSERT_TRUE(rig.view().run_until([&] { return !rig.view().running(); }));
  EXPECT_EQ(rig.translator().get_status(), STATUS_STOP);
  EXPECT_TRUE(rig.view().questions().empty());
  EXPECT_FALSE(rig.view().called_off_ui());
}

TEST(CaptionControllerTest, TwoQuickStartsRunOneSessionAndReportTheSecond) {
  CaptionRig rig;
  rig.log_in();
  {
    ExecutorGate gate(rig.start_executor());
    rig.controller().switch_status();
    rig.controller().switch_status();
    // Both clicks met a stopped session: the image has not changed yet.
    rig.view().run_posted();
    EXPECT_FALSE(rig.view().running());
  }
  rig.settle();
  EXPECT_EQ(rig.translator().get_status(), STATUS_RUNNING);
  EXPECT_EQ(rig.recognizers().built().size(), 1u);
  EXPECT_EQ(rig.services().token_requests().size(), 1u);
  EXPECT_TRUE(rig.view().running());
  EXPECT_EQ(rig.view().text(), SERVICE_UNAVAILABLE);
}

// One way a start can fail, and what the caption window shows for it.
struct StartFailure {
  const char* name;
  std::function<void(CaptionRig&)> arrange;
  const char* message;
  bool opens_settings;
};

TEST(CaptionControllerTest, EachFailedStartShowsItsMessageAndKeepsTheStartImage) {
  const std::vector<StartFailure> cases = {
      {"refused refresh token",
       [](CaptionRig& rig) {
         rig.services().token_reply = [&rig](double) -> TranscribeTokenReply {
           // The transport deletes the stored pair before it throws.
           rig.storage().save_token("", "");
           throw TokenError();
         };
       },
       TOKEN_EXPIRED, true},
      {"time used up",
       [](CaptionRig& rig) {
         rig.services().token_reply = [](double) -> TranscribeTokenReply { throw FeeError(); };
       },
       TIME_USED_UP, false},
      {"no speech token",
       [](CaptionRig& rig) {
         rig.services().token_reply = [](double) { return TranscribeTokenReply{false, {}, {}}; };
       },
       SERVICE_UNAVAILABLE, false},
      {"no audio device",
       [](CaptionRig& rig) {
         rig.capture().default_mic.reset();
         rig.capture().devices.clear();
       },
       SERVICE_UNAVAILABLE, false},
      {"service unreachable",
       [](CaptionRig& rig) {
         rig.services().token_reply = [](double) -> TranscribeTokenReply {
           throw std::runtime_error("[json.exception.parse_error.101] unexpected end of input");
         };
       },
       SERVICE_UNAVAILABLE, false},
      {"recogniser refused", [](CaptionRig& rig) { rig.recognizers().fail = true; },
       SERVICE_UNAVAILABLE, false},
  };
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.name);
    CaptionRig rig;
    rig.log_in();
    failure.arrange(rig);
    rig.click_start_stop();
    EXPECT_EQ(rig.view().text(), failure.message);
    EXPECT_EQ(rig.translator().get_status(), STATUS_STOP);
    EXPECT_FALSE(rig.view().running());
    EXPECT_EQ(rig.view().settings_opened(), failure.opens_settings ? 1 : 0);
    // The message is a current line, not history.
    EXPECT_TRUE(rig.controller().result_text().empty());
  }
}

TEST(CaptionControllerTest, ATokenPairClearedBeforeTheStartJobAsksForALogin) {
  CaptionRig rig;
  rig.log_in();
  {
    ExecutorGate gate(rig.start_executor());
    rig.controller().switch_status();
    rig.storage().save_token("", "");
  }
  rig.settle();
  EXPECT_EQ(rig.view().text(), PLEASE_LOGIN_FIRST);
  EXPECT_EQ(rig.view().settings_opened(), 1);
  EXPECT_TRUE(rig.services().token_requests().empty());
  EXPECT_EQ(rig.translator().get_status(), STATUS_STOP);
}

TEST(CaptionControllerTest, ASessionStoppedByItsReportShowsTheReason) {
  CaptionRig rig;
  rig.log_in();
  rig.click_start_stop();
  ASSERT_EQ(rig.translator().get_status(), STATUS_RUNNING);

  rig.services().report_reply = [](const nlohmann::ordered_json&) -> bool { throw FeeError(); };
  for (int second = 0; second < 5; ++second) {
    rig.clock().advance(1.0);
    rig.jobs().run_pending();
  }
  ASSERT_TRUE(rig.view().run_until([&] { return rig.view().text() == TIME_USED_UP; }));
  EXPECT_EQ(rig.translator().get_status(), STATUS_STOPPING);
  rig.recognizers().last().session_stopped();
  ASSERT_TRUE(rig.view().run_until([&] { return !rig.view().running(); }));
}

TEST(CaptionControllerTest, ClosingWhileListeningStopsTheSessionOnce) {
  CaptionRig rig;
  rig.log_in();
  rig.click_start_stop();
  ASSERT_EQ(rig.translator().get_status(), STATUS_RUNNING);

  rig.controller().on_closed();
  EXPECT_EQ(rig.view().closed(), 1);
  EXPECT_EQ(rig.translator().get_status(), STATUS_STOPPING);
  EXPECT_EQ(rig.recognizers().last().stop_count(), 1);
  // The session's last report is still sent.
  rig.translator().wait_idle();
  EXPECT_EQ(rig.services().reports().size(), 1u);

  // A second close (the window manager's) while stopping does not stop again.
  rig.controller().on_window_closing();
  rig.controller().on_closed();
  EXPECT_EQ(rig.recognizers().last().stop_count(), 1);
}

// A start clicked while the start executor was busy, then the window closed
// (by the close button or by the window manager): the start job begins no
// session, asks for no token and shows nothing.
TEST(CaptionControllerTest, AStartStillQueuedWhenTheWindowClosesBeginsNoSession) {
  const std::function<void(CaptionController&)> closes[] = {
      [](CaptionController& controller) { controller.on_closed(); },
      [](CaptionController& controller) { controller.on_window_closing(); }};
  for (const auto& close : closes) {
    CaptionRig rig;
    rig.log_in();
    {
      ExecutorGate gate(rig.start_executor());
      rig.controller().switch_status();
      close(rig.controller());
    }
    rig.settle();
    EXPECT_EQ(rig.translator().get_status(), STATUS_STOP);
    EXPECT_TRUE(rig.recognizers().built().empty());
    EXPECT_TRUE(rig.services().token_requests().empty());
    EXPECT_FALSE(rig.view().running());
    EXPECT_NE(rig.view().text(), SERVICE_UNAVAILABLE);
  }
}

TEST(CaptionControllerTest, FollowingAChannelAsksBeforeListeningStarts) {
  CaptionRig rig;
  bool answer = false;
  rig.view().answer = [&](const std::string&) { return answer; };
  rig.log_in();
  rig.storage().save_channel_id("98765");

  // While joining, the manager has no id yet: the box names the stored one.
  PubSubManagerTestPeer::set_status(rig.pubsub(), STATUS_JOINING, false);
  rig.click_start_stop();
  ASSERT_EQ(rig.view().questions().size(), 1u);
  EXPECT_EQ(rig.view().questions()[0],
            "You are currently in channel 98765, quit the channel and start ?");
  // Cancel: nothing changes.
  EXPECT_EQ(rig.pubsub().get_status(), STATUS_JOINING);
  EXPECT_EQ(rig.translator().get_status(), STATUS_STOP);
  EXPECT_TRUE(rig.services().token_requests().empty());

  PubSubManagerTestPeer::set_status(rig.pubsub(), STATUS_JOINED_CHANNEL, true);
  answer = true;
  rig.click_start_stop();
  ASSERT_EQ(rig.view().questions().size(), 2u);
  EXPECT_EQ(rig.view().questions()[1],
            "You are currently in channel 12345, quit the channel and start ?");
  EXPECT_EQ(rig.pubsub().get_status(), STATUS_INIT);
  EXPECT_EQ(rig.translator().get_status(), STATUS_RUNNING);

  // Hosting a channel is no reason to ask.
  rig.click_start_stop();
  rig.recognizers().last().session_stopped();
  ASSERT_TRUE(rig.view().run_until([&] { return !rig.view().running(); }));
  PubSubManagerTestPeer::set_status(rig.pubsub(), STATUS_STARTED_CHANNEL, true);
  rig.click_start_stop();
  EXPECT_EQ(rig.view().questions().size(), 2u);
  EXPECT_EQ(rig.translator().get_status(), STATUS_RUNNING);
}

// A hosted channel's messaging client that notes, when it is stopped, how many
// ERROR lines had been logged by then.
class StopWitness final : public MessagingClient {
 public:
  explicit StopWitness(testing::LogCapture& log) : log_(log) {}
  void register_handler(Handler) override {}
  void start() override {}
  void join_group(const std::string&) override {}
  void leave_group(const std::string&) override {}
  void send_event(const std::string&, const std::string&) override {}
  void send_to_group(const std::string&, const std::string&) override {}
  void stop() override { errors_at_stop.push_back(log_.count(spdlog::level::err)); }
  std::vector<std::size_t> errors_at_stop;

 private:
  testing::LogCapture& log_;
};

TEST(CaptionControllerTest, StoppingWhileHostingEndsTheChannel) {
  testing::LogCapture log;
  CaptionRig rig;
  rig.log_in();
  rig.click_start_stop();
  ASSERT_EQ(rig.translator().get_status(), STATUS_RUNNING);
  auto client = std::make_shared<StopWitness>(log);
  PubSubManagerTestPeer::set_status(rig.pubsub(), STATUS_STARTED_CHANNEL, true, client);

  rig.click_start_stop();
  rig.pubsub_executor().wait_idle();
  // The group stop request found no service and was logged; the channel stop
  // after it still ran, and only then.
  EXPECT_GE(log.count(spdlog::level::err), 1u);
  ASSERT_EQ(client->errors_at_stop.size(), 1u);
  EXPECT_GE(client->errors_at_stop[0], 1u);
  EXPECT_EQ(rig.pubsub().get_status(), STATUS_INIT);
  EXPECT_EQ(rig.translator().get_status(), STATUS_STOPPING);
  EXPECT_TRUE(rig.view().running());
}

TEST(CaptionControllerTest, SettingsChangesReachTheView) {
  CaptionRig rig;
  rig.log_in();
  rig.storage().save_username("someone@example.com");

  rig.controller().setting_update_ui(SETTING_EVENT_FONT);
  EXPECT_EQ(rig.view().font_applied(), 1);
  rig.controller().setting_update_ui(SETTING_EVENT_UI_MODE);
  EXPECT_EQ(rig.view().appearance_applied(), 1);

  // A new display-language choice shows its prompt below the history.
  rig.controller().update_translation("an earlier line", true);
  rig.storage().save_display_languages({"English", "Chinese"});
  rig.controller().setting_update_ui(SETTING_EVENT_LANG);
  EXPECT_EQ(rig.view().text(), "an earlier line\n\nEnglish\nChinese");

  // Other values and the restart callback change nothing.
  const int shown = rig.view().shown_count();
  rig.controller().setting_update_ui(0);
  rig.controller().setting_restart_recognize();
  EXPECT_EQ(rig.view().shown_count(), shown);
  EXPECT_EQ(rig.view().font_applied(), 1);
  EXPECT_EQ(rig.view().appearance_applied(), 1);
  EXPECT_EQ(rig.translator().get_status(), STATUS_STOP);
}

// Drops the settings table under the open store, as a damaged or replaced
// database file would leave it: every later read of the store fails.
void break_store(const std::filesystem::path& working_dir) {
  sqlite3* db = nullptr;
  const auto path = (working_dir / "runtime" / "datakv.db").string();
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DROP TABLE kv", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(CaptionControllerTest, AButtonThatMeetsAFailureLogsAndShowsItAndTheProgramGoesOn) {
  struct Case {
    const char* name;
    std::function<void(CaptionRig&)> arrange;
    std::function<void(CaptionController&)> click;
  };
  const std::vector<Case> cases = {
      {"start/stop with a broken store", [](CaptionRig& rig) { break_store(rig.dir()); },
       [](CaptionController& controller) { controller.switch_status(); }},
      {"settings window that fails to open",
       [](CaptionRig& rig) {
         rig.view().settings_failure = [] { throw std::runtime_error("no settings window"); };
       },
       [](CaptionController& controller) { controller.open_settings(); }},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    testing::LogCapture log;
    CaptionRig rig;
    rig.log_in();
    test_case.arrange(rig);
    test_case.click(rig.controller());
    rig.settle();
    EXPECT_EQ(log.count(spdlog::level::err), 1u) << testing::describe(log.lines());
    EXPECT_EQ(rig.view().text(), ACTION_FAILED);
    EXPECT_EQ(rig.view().closed(), 0) << "the window stays";
    EXPECT_EQ(rig.translator().get_status(), STATUS_STOP);
  }
}

}  // namespace
}  // namespace tolvira
