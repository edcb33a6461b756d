// The program's pieces together, as main composes them: the caption window and
// its controller, the settings window, the real Translator with the PulseAudio
// capture and the real speech client, the service client, the job runner and
// both executors, against the local service stack in-process on 127.0.0.1. A
// user logs in through the Account tab, chooses English and Chinese, starts,
// reads intermediate and final captions (translated by the stack's test
// translator), stops, and finds the transcript lines and the session's last
// report.
//
// scripts/test starts the private PulseAudio daemon (a null sink and a null
// source) and exports PULSE_SERVER; without it the test is skipped.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest/QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/caption_windows.h"
#include "app/theme.h"
#include "app/translation_ui.h"
#include "audio/pulse_audio_capture.h"
#include "common/clock.h"
#include "composition/composition.h"
#include "server/stack/service_stack.h"
#include "service/http_request.h"
#include "settings/channel_page.h"
#include "settings/settings_ui.h"
#include "speech/translation_rest_api.h"
#include "support/channel_manager_peer.h"
#include "support/log_capture.h"
#include "support/running_stack.h"
#include "support/session_doubles.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kEmail = "reader@example.com";
constexpr const char* kPassword = "correct horse";
constexpr int kDeadlineMs = 30'000;

std::optional<std::string> pulse_server() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr || *server == '\0') return std::nullopt;
  return std::string(server);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The program as main composes it, over a temporary working folder, with the
// local service stack for its services and `capture` for its devices.
class CaptionProgram {
 public:
  explicit CaptionProgram(std::unique_ptr<audio::AudioCapture> capture)
      : app(options(std::move(capture))),
        windows(app, WindowOptions{[](const QUrl&) {}, {}, nullptr}) {
    // Half a second of the 16 kHz mono audio the recogniser sends per text.
    local.stack.speech().set_audio_bytes_per_text(16'000);
  }

  CompositionOptions options(std::unique_ptr<audio::AudioCapture> capture) {
    CompositionOptions options;
    options.working_dir = work_dir.path();
    options.key_file = work_dir.path() / "key" / "tolvira-key";
    options.open_log = false;
    options.endpoints = local.endpoints();
    options.capture = std::move(capture);
    options.translator =
        TranslatorOptions{work_dir.path() / "transcripts", local.stack.speech_endpoint()};
    return options;
  }

  LocalStorage& storage() { return app.storage(); }
  Translator& translator() { return app.translator(); }
  TranslationUI& ui() { return windows.caption(); }
  SettingUI& setting_ui() { return windows.settings(); }

  testing::TempDir server_dir;
  testing::TempDir work_dir;
  testing::LogCapture log;
  SystemClock clock;
  testing::RunningStack local{clock, server_dir.path()};
  Composition app;
  QWidget root;
  CaptionWindows windows;
};

TEST(CaptionAppIntegrationTest, LogInListenReadCaptionsStopAndFindTheTranscripts) {
  const auto server = pulse_server();
  if (!server) GTEST_SKIP() << "PULSE_SERVER is not set: run this test through scripts/test";

  CaptionProgram program(std::make_unique<audio::PulseAudioCapture>(*server));
  program.local.stack.accounts().add_user(kEmail, kPassword, 60.0);
  program.local.stack.speech().set_texts(
      {{"good morning to everyone here", ""}, {"the second line", ""}});
  apply_theme(*qApp, program.storage().get_ui_mode());
  program.ui().show_translation_ui(program.root);

  // Every text the caption box showed, intermediate ones included.
  std::vector<std::string> shown;
  QObject::connect(program.ui().caption_box(), &QTextEdit::textChanged, [&] {
    shown.push_back(program.ui().caption_box()->toPlainText().toStdString());
  });

  // Not logged in: the start button opens the settings window on its Account tab.
  QTest::mouseClick(program.ui().start_stop_button(), Qt::LeftButton);
  ASSERT_TRUE(program.setting_ui().is_windows_show());
  QWidget* settings = program.setting_ui().setting_root();
  auto* email = settings->findChild<QLineEdit*>("email_field");
  auto* password = settings->findChild<QLineEdit*>("password_field");
  auto* login = settings->findChild<QPushButton*>("login_button");
  ASSERT_TRUE(email && password && login);
  // The program's Channel tab is the channel page, with no channel open.
  auto* channel = program.setting_ui().page<ChannelPage>();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->findChild<QPushButton*>("confirm_open")->text(),
            QStringLiteral("Click to Open"));
  EXPECT_EQ(channel->findChild<QLineEdit*>("open_info_label")->text(),
            QString::fromLatin1(CHANNEL_LINE_PLACEHOLDER));
  email->setText(kEmail);
  password->setText(kPassword);
  QTest::mouseClick(login, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return program.setting_ui().logined_ui(); }, kDeadlineMs));
  EXPECT_EQ(program.storage().get_username(), kEmail);

  // English and Chinese, as the Language tab stores them and tells the window.
  program.storage().save_display_languages({"English", "Chinese"});
  program.ui().setting_update_ui(SETTING_EVENT_LANG);
  program.setting_ui().on_closed();

  QTest::mouseClick(program.ui().start_stop_button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return program.ui().shows_stop_image(); }, kDeadlineMs))
      << program.ui().caption_box()->toPlainText().toStdString();
  ASSERT_EQ(program.translator().get_status(), STATUS_RUNNING);

  // Both final results, translated into both languages, make the history with
  // a blank line between them.
  const std::deque<std::string> expected_history = {"[en] good morning to everyone here",
                                                    "[zh] good morning to everyone here", "",
                                                    "[en] the second line", "[zh] the second line"};
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto& history = program.ui().result_text();
        return history.size() >= expected_history.size();
      },
      kDeadlineMs))
      << program.ui().caption_box()->toPlainText().toStdString();
  EXPECT_EQ(program.ui().result_text(), expected_history);

  // Before its final line, a sentence showed as an intermediate caption: the
  // first half of its words, translated.
  bool saw_intermediate = false;
  for (const auto& text : shown) {
    // Only the first sentence's beginning: the final line is not there yet.
    if (text.find("[en] good morning") != std::string::npos &&
        text.find("[zh] good morning") != std::string::npos &&
        text.find("everyone here") == std::string::npos) {
      saw_intermediate = true;
    }
  }
  EXPECT_TRUE(saw_intermediate);

  // Stop: the start image returns when the speech service has ended the session.
  const double session_start = program.translator().session_start();
  const auto stem = program.translator().transcripts_handler();
  QTest::mouseClick(program.ui().start_stop_button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !program.ui().shows_stop_image(); }, kDeadlineMs));
  EXPECT_EQ(program.translator().get_status(), STATUS_STOP);
  program.translator().wait_idle();

  // One transcript file per language, one line per final result.
  ASSERT_TRUE(stem.has_value());
  auto& writer = program.translator().transcript_writer();
  EXPECT_EQ(read_file(writer.transcript_path(*stem, "en")),
            "[en] good morning to everyone here\r\n[en] the second line\r\n");
  EXPECT_EQ(read_file(writer.transcript_path(*stem, "zh")),
            "[zh] good morning to everyone here\r\n[zh] the second line\r\n");
  EXPECT_EQ(read_file(writer.transcript_path(*stem, "original")),
            "good morning to everyone here\r\nthe second line\r\n");

  // The last report of the session reached the account service.
  const auto reports = program.local.stack.requests_to("/billing/report_session/");
  ASSERT_FALSE(reports.empty());
  const Json last = Json::parse(reports.back().body);
  EXPECT_EQ(last["session"]["start"], session_start);
  EXPECT_GE(last["session"]["current"].get<double>(), session_start);

  // No token or password reached the log.
  EXPECT_FALSE(program.log.contains(kPassword));
  for (const auto& token : program.local.stack.issued_tokens()) {
    EXPECT_FALSE(program.log.contains(token));
  }
}

// A session is running and a start waits on the busy start executor when the
// user closes the window. The close ends the session; at the program's end the
// queued start is dropped, so no session begins during the exit (no new speech
// token, no new speech connection), and the running session's last report
// still reaches the account service.
TEST(CaptionAppIntegrationTest, AStartQueuedAtCloseBeginsNoSessionAndTheLastReportGoesOut) {
  CaptionProgram program(std::make_unique<testing::SyntheticCapture>());
  program.local.stack.accounts().add_user(kEmail, kPassword, 60.0);
  const Json tokens = Json::parse(program.app.service().login(kEmail, kPassword));
  program.storage().save_token(tokens.at("access").get<std::string>(),
                               tokens.at("refresh").get<std::string>());
  apply_theme(*qApp, program.storage().get_ui_mode());
  program.ui().show_translation_ui(program.root);

  QTest::mouseClick(program.ui().start_stop_button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return program.translator().get_status() == STATUS_RUNNING; },
                              kDeadlineMs))
      << testing::describe(program.log.lines());
  const double session_start = program.translator().session_start();
  auto& server = program.local.stack;
  const std::size_t token_requests = server.requests_to("/billing/get_transcribe_token/").size();
  // The session's speech connection is made after it counts as running.
  ASSERT_TRUE(program.local.stack.speech().wait_until(
      [](const auto& connections) { return !connections.empty(); }));
  const std::size_t speech_connections = program.local.stack.speech().connections().size();

  // The start executor is busy and a start waits behind it.
  std::promise<void> gate;
  program.app.start_executor().submit([busy = gate.get_future().share()] { busy.wait(); });
  program.app.start_executor().submit(
      [&controller = program.ui().controller()] { controller.start_translation_block(); });
  program.ui().on_closed();
  // The queued start would find the session stopped and could begin another.
  ASSERT_TRUE(QTest::qWaitFor([&] { return program.translator().get_status() == STATUS_STOP; },
                              kDeadlineMs));
  gate.set_value();
  program.app.shutdown();

  EXPECT_EQ(program.translator().get_status(), STATUS_STOP);
  EXPECT_EQ(server.requests_to("/billing/get_transcribe_token/").size(), token_requests);
  EXPECT_EQ(program.local.stack.speech().connections().size(), speech_connections);
  program.translator().wait_idle();
  const auto reports = server.requests_to("/billing/report_session/");
  ASSERT_FALSE(reports.empty()) << testing::describe(program.log.lines());
  EXPECT_EQ(Json::parse(reports.back().body)["session"]["start"].get<double>(), session_start);
}

// After the program's shutdown a channel event still reaches the caption
// controller (the channel manager lives on a little longer): the stop command
// of the followed channel hands its leave and stop to the closed channel
// executor, which drops them, so nothing runs that could outlive the controller.
TEST(CaptionAppIntegrationTest, AChannelEventAfterTheShutdownRunsNothing) {
  testing::LogCapture debug_log(true);
  CaptionProgram program(std::make_unique<testing::SyntheticCapture>());
  program.app.shutdown();

  PubSubManager& pubsub = program.app.pubsub();
  PubSubManagerTestPeer::set_status(pubsub, STATUS_JOINED_CHANNEL, true);
  pubsub.notify(ChannelEvent::GROUP_MESSAGE,
                std::string(R"({"type":"cmd","sub_type":"stop_group","group":"group-a"})"));
  program.app.pubsub_executor().wait_idle();

  EXPECT_EQ(pubsub.get_status(), STATUS_JOINED_CHANNEL);
  EXPECT_TRUE(debug_log.contains("pubsub_executor: closed, task dropped"));
  PubSubManagerTestPeer::set_status(pubsub, STATUS_INIT, false);
}

}  // namespace
}  // namespace tolvira
