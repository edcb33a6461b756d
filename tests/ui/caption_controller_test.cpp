// The caption controller on Qt's offscreen platform, driving the real
// Translator (scripted services, recogniser and capture devices): the token
// check that opens the settings window, start and stop with the button image
// following the session's status, every failure message of a start, reasons
// from a running session, the channel warning, settings-change events, and
// closing while listening.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest/QTest>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/strings.h"
#include "app/translation_ui.h"
#include "service/http_request.h"
#include "storage/local_config.h"
#include "ui/caption_app_fixture.h"

namespace tolvira {

// Puts a manager into the states that opening or joining a channel would make.
struct PubSubManagerTestPeer {
  static void set_status(PubSubManager& manager, ChannelStatus status, bool with_channel) {
    std::lock_guard lock(manager.mutex_);
    manager.status_ = status;
    if (with_channel) {
      manager.code_ = "4711";
      manager.channel_id_ = nlohmann::ordered_json(12345);
      manager.message_group_ = "group-a";
    }
  }
};

namespace {

using testing::CaptionApp;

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
  CaptionApp app;
  app.build();
  app.click_start_stop();
  EXPECT_TRUE(app.setting_ui().is_windows_show());
  QWidget* const first_window = app.setting_ui().setting_root();
  ASSERT_NE(first_window, nullptr);
  EXPECT_TRUE(app.services().token_requests().empty());
  EXPECT_EQ(app.translator().get_status(), STATUS_STOP);

  // A second click (and the settings button) bring the same window forward.
  app.click_start_stop();
  QTest::mouseClick(app.ui().setting_button(), Qt::LeftButton);
  EXPECT_EQ(app.setting_ui().setting_root(), first_window);
  EXPECT_TRUE(app.setting_ui().is_windows_show());
  EXPECT_TRUE(app.services().token_requests().empty());

  // Only the access token or only the refresh token is no login either.
  app.setting_ui().on_closed();
  app.storage().save_token("access-only", "");
  app.click_start_stop();
  EXPECT_TRUE(app.setting_ui().is_windows_show());
  EXPECT_TRUE(app.services().token_requests().empty());
}

TEST(CaptionControllerTest, ButtonImageFollowsTheSessionFromStartToItsEnd) {
  CaptionApp app;
  app.log_in();
  app.build();
  EXPECT_FALSE(app.ui().shows_stop_image());

  app.click_start_stop();
  ASSERT_EQ(app.translator().get_status(), STATUS_RUNNING);
  EXPECT_TRUE(app.ui().shows_stop_image());
  EXPECT_FALSE(app.setting_ui().is_windows_show());

  // Results of the recogniser reach the caption box through the controller.
  app.recognizers().last().recognizing("good morning every");
  ASSERT_TRUE(
      testing::process_until([&] { return app.box_text().contains("good morning every"); }));
  app.recognizers().last().recognized("good morning everyone");
  ASSERT_TRUE(testing::process_until([&] { return !app.ui().result_text().empty(); }));
  EXPECT_EQ(app.ui().result_text().back(), "good morning everyone");

  // Stop: the stop image stays until the session has ended.
  app.click_start_stop();
  EXPECT_EQ(app.translator().get_status(), STATUS_STOPPING);
  EXPECT_EQ(app.recognizers().last().stop_count(), 1);
  EXPECT_TRUE(app.ui().shows_stop_image());

  // While stopping, the click does nothing.
  app.click_start_stop();
  EXPECT_EQ(app.translator().get_status(), STATUS_STOPPING);
  EXPECT_EQ(app.recognizers().last().stop_count(), 1);
  EXPECT_EQ(app.services().token_requests().size(), 1u);

  app.recognizers().last().session_stopped();
  ASSERT_TRUE(testing::process_until([&] { return !app.ui().shows_stop_image(); }));
  EXPECT_EQ(app.translator().get_status(), STATUS_STOP);
  EXPECT_TRUE(app.unexpected_boxes().empty());
}

TEST(CaptionControllerTest, TwoQuickStartsRunOneSessionAndReportTheSecond) {
  CaptionApp app;
  app.log_in();
  app.build();
  {
    ExecutorGate gate(app.translation_executor());
    QTest::mouseClick(app.ui().start_stop_button(), Qt::LeftButton);
    QTest::mouseClick(app.ui().start_stop_button(), Qt::LeftButton);
    // Both clicks met a stopped session: the image has not changed yet.
    QCoreApplication::processEvents();
    EXPECT_FALSE(app.ui().shows_stop_image());
  }
  app.settle();
  EXPECT_EQ(app.translator().get_status(), STATUS_RUNNING);
  EXPECT_EQ(app.recognizers().built().size(), 1u);
  EXPECT_EQ(app.services().token_requests().size(), 1u);
  EXPECT_TRUE(app.ui().shows_stop_image());
  EXPECT_EQ(app.box_text().toStdString(), SERVICE_UNAVAILABLE);
}

// One way a start can fail, and what the caption window shows for it.
struct StartFailure {
  const char* name;
  std::function<void(CaptionApp&)> arrange;
  const char* message;
  bool opens_settings;
};

TEST(CaptionControllerTest, EachFailedStartShowsItsMessageAndKeepsTheStartImage) {
  const std::vector<StartFailure> cases = {
      {"refused refresh token",
       [](CaptionApp& app) {
         app.services().token_reply = [&app](double) -> TranscribeTokenReply {
           // The transport deletes the stored pair before it throws.
           app.storage().save_token("", "");
           throw TokenError();
         };
       },
       TOKEN_EXPIRED, true},
      {"time used up",
       [](CaptionApp& app) {
         app.services().token_reply = [](double) -> TranscribeTokenReply { throw FeeError(); };
       },
       TIME_USED_UP, false},
      {"no speech token",
       [](CaptionApp& app) {
         app.services().token_reply = [](double) { return TranscribeTokenReply{false, {}, {}}; };
       },
       SERVICE_UNAVAILABLE, false},
      {"no audio device",
       [](CaptionApp& app) {
         app.capture().default_mic.reset();
         app.capture().devices.clear();
       },
       SERVICE_UNAVAILABLE, false},
      {"service unreachable",
       [](CaptionApp& app) {
         app.services().token_reply = [](double) -> TranscribeTokenReply {
           throw std::runtime_error("[json.exception.parse_error.101] unexpected end of input");
         };
       },
       SERVICE_UNAVAILABLE, false},
      {"recogniser refused", [](CaptionApp& app) { app.recognizers().fail = true; },
       SERVICE_UNAVAILABLE, false},
  };
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.name);
    CaptionApp app;
    app.log_in();
    app.build();
    failure.arrange(app);
    app.click_start_stop();
    EXPECT_EQ(app.box_text().toStdString(), failure.message);
    EXPECT_EQ(app.translator().get_status(), STATUS_STOP);
    EXPECT_FALSE(app.ui().shows_stop_image());
    EXPECT_EQ(app.setting_ui().is_windows_show(), failure.opens_settings);
    // The message is a current line, not history, and the button works again.
    EXPECT_TRUE(app.ui().result_text().empty());
    EXPECT_TRUE(app.ui().start_stop_button()->isEnabled());
  }
}

TEST(CaptionControllerTest, ATokenPairClearedBeforeTheStartJobAsksForALogin) {
  CaptionApp app;
  app.log_in();
  app.build();
  {
    ExecutorGate gate(app.translation_executor());
    QTest::mouseClick(app.ui().start_stop_button(), Qt::LeftButton);
    app.storage().save_token("", "");
  }
  app.settle();
  EXPECT_EQ(app.box_text().toStdString(), PLEASE_LOGIN_FIRST);
  EXPECT_TRUE(app.setting_ui().is_windows_show());
  EXPECT_TRUE(app.services().token_requests().empty());
  EXPECT_EQ(app.translator().get_status(), STATUS_STOP);
}

TEST(CaptionControllerTest, ASessionStoppedByItsReportShowsTheReason) {
  CaptionApp app;
  app.log_in();
  app.build();
  app.click_start_stop();
  ASSERT_EQ(app.translator().get_status(), STATUS_RUNNING);

  app.services().report_reply = [](const nlohmann::ordered_json&) -> bool { throw FeeError(); };
  for (int second = 0; second < 5; ++second) {
    app.clock().advance(1.0);
    app.jobs().run_pending();
  }
  ASSERT_TRUE(testing::process_until([&] { return app.box_text().toStdString() == TIME_USED_UP; }));
  EXPECT_EQ(app.translator().get_status(), STATUS_STOPPING);
  app.recognizers().last().session_stopped();
  ASSERT_TRUE(testing::process_until([&] { return !app.ui().shows_stop_image(); }));
}

TEST(CaptionControllerTest, ClosingWhileListeningStopsTheSessionOnce) {
  CaptionApp app;
  app.log_in();
  app.build();
  app.click_start_stop();
  ASSERT_EQ(app.translator().get_status(), STATUS_RUNNING);

  QTest::mouseClick(app.ui().close_button(), Qt::LeftButton);
  EXPECT_FALSE(app.ui().is_windows_show());
  EXPECT_FALSE(app.root().isVisible());
  EXPECT_EQ(app.translator().get_status(), STATUS_STOPPING);
  EXPECT_EQ(app.recognizers().last().stop_count(), 1);
  // The session's last report is still sent.
  app.translator().wait_idle();
  EXPECT_EQ(app.services().reports().size(), 1u);

  // A second close (the window manager's) while stopping does not stop again.
  app.ui().on_closed();
  EXPECT_EQ(app.recognizers().last().stop_count(), 1);
}

TEST(CaptionControllerTest, FollowingAChannelAsksBeforeListeningStarts) {
  std::vector<std::string> asked;
  bool answer = false;
  CaptionApp app([&](QWidget*, const QString& text) {
    asked.push_back(text.toStdString());
    return answer;
  });
  app.log_in();
  app.storage().save_channel_id("98765");
  app.build();

  // While joining, the manager has no id yet: the box names the stored one.
  PubSubManagerTestPeer::set_status(app.pubsub(), STATUS_JOINING, false);
  app.click_start_stop();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "You are currently in channel 98765, quit the channel and start ?");
  // Cancel: nothing changes.
  EXPECT_EQ(app.pubsub().get_status(), STATUS_JOINING);
  EXPECT_EQ(app.translator().get_status(), STATUS_STOP);
  EXPECT_TRUE(app.services().token_requests().empty());

  PubSubManagerTestPeer::set_status(app.pubsub(), STATUS_JOINED_CHANNEL, true);
  answer = true;
  app.click_start_stop();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "You are currently in channel 12345, quit the channel and start ?");
  EXPECT_EQ(app.pubsub().get_status(), STATUS_INIT);
  EXPECT_EQ(app.translator().get_status(), STATUS_RUNNING);
}

TEST(CaptionControllerTest, StoppingWhileHostingEndsTheChannel) {
  CaptionApp app;
  app.log_in();
  app.build();
  app.click_start_stop();
  ASSERT_EQ(app.translator().get_status(), STATUS_RUNNING);
  PubSubManagerTestPeer::set_status(app.pubsub(), STATUS_STARTED_CHANNEL, true);

  app.click_start_stop();
  app.pubsub_executor().wait_idle();
  // The group stop request found no service; the channel stop still ran.
  EXPECT_EQ(app.pubsub().get_status(), STATUS_INIT);
  EXPECT_EQ(app.translator().get_status(), STATUS_STOPPING);
}

TEST(CaptionControllerTest, SettingsChangesReachTheCaptionWindow) {
  CaptionApp app;
  app.log_in();
  app.storage().save_username("someone@example.com");
  app.build();

  app.storage().save_font_size(FONT_OPTION_XLARGE);
  app.ui().setting_update_ui(SETTING_EVENT_FONT);
  EXPECT_EQ(app.ui().caption_font_pixel_size(), FONT_SIZE_XLARGE);
  EXPECT_EQ(app.ui().win_height(), INIT_HEIGHT_XLARGE);

  app.storage().save_ui_mode("Dark");
  app.ui().setting_update_ui(SETTING_EVENT_UI_MODE);
  EXPECT_EQ(app.ui().size_grip_background(), QColor("#383838"));
  app.storage().save_ui_mode("Light");
  app.ui().setting_update_ui(SETTING_EVENT_UI_MODE);
  EXPECT_EQ(app.ui().size_grip_background(), QColor("#E0E0E0"));

  // A new display-language choice shows its prompt below the history.
  app.storage().save_display_languages({"English", "Chinese"});
  app.ui().setting_update_ui(SETTING_EVENT_LANG);
  QCoreApplication::processEvents();
  EXPECT_TRUE(app.box_text().endsWith(QStringLiteral("English\nChinese")))
      << app.box_text().toStdString();

  // Other values and the restart callback change nothing.
  const QString shown = app.box_text();
  app.ui().setting_update_ui(0);
  app.ui().setting_restart_recognize();
  EXPECT_EQ(app.box_text(), shown);
  EXPECT_EQ(app.translator().get_status(), STATUS_STOP);
}

}  // namespace
}  // namespace tolvira
