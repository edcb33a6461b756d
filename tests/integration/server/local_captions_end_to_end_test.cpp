// What a person sees on one machine: a recording of real English speech played
// into the PulseAudio null sink is captured from its monitor by the program's
// pieces as main composes them, recognised by the stack's PocketSphinx engine,
// translated into Spanish by its Apertium engine, and shown in the caption box.
//
// scripts/test starts the private PulseAudio daemon (null sink "cap") and
// exports PULSE_SERVER; without it the test is skipped.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest/QTest>
#include <cstdlib>
#include <memory>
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
#include "recordings.h"
#include "server/speech/local_recognizer.h"
#include "server/stack/service_stack.h"
#include "server/translation/apertium_translator.h"
#include "service/http_request.h"
#include "speech/translation_rest_api.h"
#include "support/log_capture.h"
#include "support/running_stack.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

extern char** environ;

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kDeadlineMs = 120'000;

std::optional<std::string> pulse_server() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr || *server == '\0') return std::nullopt;
  return std::string(server);
}

// Runs a program to its end; its exit code, or -1 when it could not run.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct StartedStack {
  explicit StartedStack(const Clock& clock, const std::filesystem::path& dir)
      : stack(clock, options(dir)) {
    stack.start();
  }
  static server::StackOptions options(const std::filesystem::path& dir) {
    auto options = testing::RunningStack::options(dir);
    options.speech.engine = std::make_shared<server::PocketSphinxEngine>();
    options.translation.engine = std::make_shared<server::ApertiumTranslator>();
    return options;
  }
  server::ServiceStack stack;
};

// The program as main composes it, over a temporary working folder, with the
// stack's local engines for its services and the PulseAudio capture of `server`.
class CaptionProgram {
 public:
  explicit CaptionProgram(const std::string& server)
      : app(options(server)), windows(app, WindowOptions{[](const QUrl&) {}, {}, nullptr}) {}

  CompositionOptions options(const std::string& server) {
    CompositionOptions options;
    options.working_dir = work_dir.path();
    options.key_file = work_dir.path() / "key" / "tolvira-key";
    options.open_log = false;
    options.endpoints = ServiceEndpoints{local.stack.base_url(), local.stack.translator_url()};
    options.capture = std::make_unique<audio::PulseAudioCapture>(server);
    options.translator =
        TranslatorOptions{work_dir.path() / "transcripts", local.stack.speech_endpoint()};
    return options;
  }

  LocalStorage& storage() { return app.storage(); }
  TranslationUI& ui() { return windows.caption(); }

  testing::TempDir server_dir;
  testing::TempDir work_dir;
  testing::LogCapture log;
  SystemClock clock;
  StartedStack local{clock, server_dir.path()};
  Composition app;
  QWidget root;
  CaptionWindows windows;
};

TEST(LocalCaptionsEndToEnd, ARecordingPlayedIntoTheSinkIsCaptionedInEnglishAndSpanish) {
  const auto server = pulse_server();
  if (!server) GTEST_SKIP() << "PULSE_SERVER is not set: run this test through scripts/test";
  const auto recordings = testing::librivox_recordings();
  ASSERT_FALSE(recordings.empty()) << "pocketsphinx-testdata is missing: run scripts/setup";
  const auto& recording = recordings.front();

  CaptionProgram program(*server);
  program.local.stack.accounts().add_user("person@example.com", "correct horse", 60.0);
  const Json tokens =
      Json::parse(program.app.service().login("person@example.com", "correct horse"));
  program.storage().save_token(tokens.at("access").get<std::string>(),
                               tokens.at("refresh").get<std::string>());
  // What the computer plays (the sink's monitor), and Spanish under the original.
  program.storage().save_audio_source(0, 1);
  program.storage().save_display_languages({"original", "Spanish"});
  apply_theme(*qApp, program.storage().get_ui_mode());
  program.ui().show_translation_ui(program.root);

  QTest::mouseClick(program.ui().start_stop_button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return program.ui().shows_stop_image(); }, kDeadlineMs))
      << program.ui().caption_box()->toPlainText().toStdString();
  // The recorder's first blocks from an idle monitor come a second or two after
  // it opens; play once audio flows, so the whole recording is heard.
  QTest::qWait(2000);
  const std::string wav = (testing::kLibriVoxDir / (recording.name + ".wav")).string();
  ASSERT_EQ(run_program({"paplay", "-d", "cap", wav}), 0) << "paplay failed";

  // A final line holds the recognised words, and its Spanish translation sits
  // beside it. The bound is generous: this checks the path, not the model.
  std::string shown;
  const bool captioned = QTest::qWaitFor(
      [&] {
        const auto& history = program.ui().result_text();
        shown.clear();
        for (const auto& line : history) shown += line + "\n";
        std::vector<std::string> words;
        for (const auto& line : history) {
          const auto line_words = testing::words_of(line);
          words.insert(words.end(), line_words.begin(), line_words.end());
        }
        return testing::words_found(recording.words, words) * 3 >= recording.words.size();
      },
      kDeadlineMs);
  ASSERT_TRUE(captioned) << "caption history:\n" << shown;
  const std::string box = program.ui().caption_box()->toPlainText().toStdString();
  EXPECT_NE(box.find(program.ui().result_text().front()), std::string::npos) << box;
  // Spanish lines differ from their English originals; at least one shows a
  // Spanish word from the recording's sentence.
  const auto shown_words = testing::words_of(shown);
  const std::vector<std::string> spanish_words = {"entonces", "para",  "considerar",
                                                  "hacer",    "ellos", "poder"};
  const bool spanish = testing::words_found(spanish_words, shown_words) > 0;
  EXPECT_TRUE(spanish) << shown;

  QTest::mouseClick(program.ui().start_stop_button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !program.ui().shows_stop_image(); }, kDeadlineMs));
}

}  // namespace
}  // namespace tolvira
