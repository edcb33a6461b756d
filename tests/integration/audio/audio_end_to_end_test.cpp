// Audio in, captions out, with nothing faked but the cloud: a tone played into
// the PulseAudio null sink "cap" is captured from its monitor together with the
// null source "mic", mixed and converted by the recorder thread, streamed by our
// recogniser over WebSocket to the local service stack's speech service (its
// scripted recogniser answers with given texts as audio arrives), and the
// Translator's listeners receive those texts, translated through the stack's
// test translator when a second display language is chosen.
//
// scripts/test starts the private PulseAudio daemon and exports PULSE_SERVER;
// without it the tests are skipped.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "audio/pulse_audio_capture.h"
#include "common/clock.h"
#include "server/stack/service_stack.h"
#include "service/http_request.h"
#include "speech/http_session_services.h"
#include "speech/periodic_executor.h"
#include "speech/translation_rest_api.h"
#include "support/log_capture.h"
#include "support/running_stack.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

extern char** environ;

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;
using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kEmail = "speaker@example.com";
constexpr const char* kPassword = "correct horse";
// Half a second of the 16 kHz mono audio the recogniser sends, per scripted text.
constexpr std::uint64_t kBytesPerText = 16'000;
constexpr auto kDeadline = std::chrono::seconds(30);

bool have_pulse_server() {
  const char* server = std::getenv("PULSE_SERVER");
  return server != nullptr && *server != '\0';
}

// A 16-bit stereo WAV file at 48 kHz holding a 440 Hz tone at half of full scale.
void write_tone(const std::filesystem::path& path, double seconds) {
  constexpr std::uint32_t kRate = 48'000;
  constexpr std::uint16_t kChannels = 2;
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  const std::uint32_t data_bytes = frames * kChannels * 2;
  std::ofstream out(path, std::ios::binary);
  auto put = [&out](auto value) {
    for (std::size_t i = 0; i < sizeof(value); ++i) {
      out.put(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
    }
  };
  out.write("RIFF", 4);
  put(std::uint32_t{36 + data_bytes});
  out.write("WAVEfmt ", 8);
  put(std::uint32_t{16});
  put(std::uint16_t{1});  // PCM
  put(kChannels);
  put(kRate);
  put(std::uint32_t{kRate * kChannels * 2});
  put(std::uint16_t{kChannels * 2});
  put(std::uint16_t{16});
  out.write("data", 4);
  put(data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double value = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / kRate);
    const auto sample = static_cast<std::int16_t>(value * 32767.0);
    for (int c = 0; c < kChannels; ++c) put(static_cast<std::uint16_t>(sample));
  }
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

std::string original_of(const TranslatorPayload& payload) {
  const auto& map = std::get<ResultMap>(payload);
  const auto it = map.find("original");
  return it == map.end() ? std::string() : it->second;
}

using testing::RunningStack;

class AudioEndToEndTest : public ::testing::Test {
 protected:
  AudioEndToEndTest() {
    stack.accounts().add_user(kEmail, kPassword, 60.0);
    const Json tokens = Json::parse(client.login(kEmail, kPassword));
    store.storage().save_token(tokens.at("access").get<std::string>(),
                               tokens.at("refresh").get<std::string>());
    store.storage().save_audio_source(1, 1);
    stack.speech().set_audio_bytes_per_text(kBytesPerText);
    translator.add_callback([this](const std::string& type, const TranslatorPayload& payload) {
      {
        std::lock_guard lock(mutex);
        received.emplace_back(type, payload);
      }
      arrived.notify_all();
    });
  }

  void SetUp() override {
    if (!have_pulse_server()) {
      GTEST_SKIP() << "PULSE_SERVER is not set: run through scripts/test, which starts a private "
                      "PulseAudio daemon with the null sink 'cap' and the null source 'mic'";
    }
  }

  ~AudioEndToEndTest() override {
    translator.stop_translation();
    // A session still running ends with the recogniser's stopped event.
    if (translator.get_status() != STATUS_STOP) wait_for_event(EVENT_TYPE_SESSION_STOP, 1);
    translator.wait_idle();
    stack.stop();
  }

  std::size_t count_locked(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& event : received) n += event.first == type ? 1 : 0;
    return n;
  }

  // Waits until `n` events of `type` have reached the listeners.
  bool wait_for_event(const std::string& type, std::size_t n) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, kDeadline, [&] { return count_locked(type) >= n; });
  }

  std::vector<std::pair<std::string, TranslatorPayload>> events() {
    std::lock_guard lock(mutex);
    return received;
  }

  std::vector<TranslatorPayload> payloads(const std::string& type) {
    std::vector<TranslatorPayload> found;
    for (const auto& [event_type, payload] : events()) {
      if (event_type == type) found.push_back(payload);
    }
    return found;
  }

  testing::TempDir server_dir;
  testing::TestStore store;
  testing::ScopedWorkingDir working_dir{store.dir()};
  testing::LogCapture log{true};
  // Real time: results are ordered by the time they arrive, as in a real session
  // (the token-refresh and report jobs never run, nothing calls run_pending).
  SystemClock clock;
  RunningStack running{clock, server_dir.path()};
  testing::TestStack& stack = running.stack;
  ServiceClient client{store.storage(), clock, running.endpoints()};
  HttpSessionServices services{client, store.storage()};
  JobRegistry jobs{clock};
  audio::PulseAudioCapture capture;
  // What the listener records; declared before the translator so they outlive
  // its threads, which may still be notifying when a wait has returned.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, TranslatorPayload>> received;
  // The real recogniser (the default factory) against the stack's speech service.
  Translator translator{store.storage(),
                        services,
                        jobs,
                        clock,
                        capture,
                        speechsdk::make_speech_recognizer,
                        TranslatorOptions{store.dir() / "transcripts", stack.speech_endpoint()}};
};

TEST_F(AudioEndToEndTest, PlayedAudioIsCapturedStreamedAndTheScriptedTextsReachTheListeners) {
  stack.speech().set_texts({{"hello from the null sink", ""}, {"captions arrive in order", ""}});
  ASSERT_TRUE(translator.start_translation());
  ASSERT_EQ(translator.get_status(), STATUS_RUNNING);

  // The recorder thread's blocks reach the service before the tone is played,
  // so the monitor's recorder is open and hears it.
  ASSERT_TRUE(stack.speech().wait_until(
      [](const auto& connections) {
        return !connections.empty() && connections.back().accepted &&
               connections.back().audio_bytes > 0;
      },
      kDeadline))
      << "no audio reached the speech service";
  const auto tone = store.dir() / "tone.wav";
  write_tone(tone, 1.5);
  ASSERT_EQ(run_program({"paplay", "-d", "cap", tone.string()}), 0) << "paplay failed";
  // Half-scale tone averaged with the silent microphone: about a quarter of full
  // scale arrives; silence alone would stay at 0.
  EXPECT_TRUE(stack.speech().wait_until(
      [](const auto& connections) { return connections.back().peak_sample > 4000; }, kDeadline))
      << "the played tone did not reach the speech service (peak "
      << stack.speech().connections().back().peak_sample << ")";

  ASSERT_TRUE(wait_for_event(EVENT_TYPE_RECOGNIZED, 2)) << testing::describe(log.lines());
  translator.wait_idle();

  const auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().first, EVENT_TYPE_SESSION_START);
  std::vector<std::string> recognized;
  for (const auto& payload : payloads(EVENT_TYPE_RECOGNIZED)) {
    recognized.push_back(original_of(payload));
  }
  EXPECT_EQ(recognized,
            (std::vector<std::string>{"hello from the null sink", "captions arrive in order"}));
  // What the service saw: one connection in the single-language form with the
  // account's speech token, a WAV header, then well-formed audio frames.
  const auto connection = stack.speech().connections().back();
  EXPECT_NE(connection.target.find("language=en-US"), std::string::npos) << connection.target;
  EXPECT_EQ(connection.target.find("languageId"), std::string::npos);
  EXPECT_EQ(connection.wav_headers, 1);
  EXPECT_EQ(connection.bad_frames, 0);
  EXPECT_TRUE(stack.accounts().is_valid_speech_token(connection.token));

  // A stop ends the session: the stopped event comes and the status returns to STOP.
  translator.stop_translation();
  ASSERT_TRUE(wait_for_event(EVENT_TYPE_SESSION_STOP, 1));
  EXPECT_EQ(translator.get_status(), STATUS_STOP);
  EXPECT_EQ(payloads(EVENT_TYPE_SESSION_CANCEL).size(), 0u);

  // The final texts were written to the session's transcript.
  translator.wait_idle();
  const auto stem = translator.transcripts_handler();
  ASSERT_TRUE(stem.has_value());
  std::ifstream original(translator.transcript_writer().transcript_path(*stem, "original"),
                         std::ios::binary);
  const std::string transcript((std::istreambuf_iterator<char>(original)),
                               std::istreambuf_iterator<char>());
  EXPECT_EQ(transcript, "hello from the null sink\r\ncaptions arrive in order\r\n");

  // No token handed out during the session appears on any log line.
  for (const auto& token : stack.issued_tokens()) {
    EXPECT_FALSE(log.contains(token));
  }
}

TEST_F(AudioEndToEndTest, SeveralSourceLanguagesAreIdentifiedAndResultsTranslated) {
  store.storage().save_source_languages({"English", "German"});
  store.storage().save_display_languages({"English", "Chinese"});
  stack.speech().set_texts({{"guten Tag zusammen", "de-DE"}});
  ASSERT_TRUE(translator.start_translation());
  ASSERT_TRUE(wait_for_event(EVENT_TYPE_RECOGNIZED, 1)) << testing::describe(log.lines());
  translator.wait_idle();

  const auto recognized = payloads(EVENT_TYPE_RECOGNIZED);
  ASSERT_EQ(recognized.size(), 1u);
  const auto& map = std::get<ResultMap>(recognized.front());
  EXPECT_EQ(Entries(map.begin(), map.end()), (Entries{{"en", "[en] guten Tag zusammen"},
                                                      {"zh", "[zh] guten Tag zusammen"},
                                                      {"original", "guten Tag zusammen"}}));

  // The turn asked for identification among both locales, in the chosen order.
  const auto connection = stack.speech().connections().back();
  Json context;
  for (const auto& [path, body] : connection.text_messages) {
    if (path == "speech.context") context = Json::parse(body);
  }
  ASSERT_TRUE(context.contains("languageId")) << context.dump();
  EXPECT_EQ(context["languageId"]["languages"], (Json{"en-US", "de-DE"}));
  EXPECT_EQ(connection.bad_frames, 0);
}

}  // namespace
}  // namespace tolvira
