// Local recognition end to end at the protocol level: the LibriVox recordings
// of pocketsphinx-testdata streamed by our speech client over WebSocket to the
// stack's speech service, which recognises them with PocketSphinx. The words
// are checked against the transcription with a generous bound: this checks the
// wiring (audio in, hypotheses, phrases with their ticks, turn end), not the
// model's accuracy.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/clock.h"
#include "recordings.h"
#include "server/speech/local_recognizer.h"
#include "server/stack/service_stack.h"
#include "service/http_request.h"
#include "speech/sdk/speech_sdk.h"
#include "support/running_stack.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;
using namespace speechsdk;

constexpr auto kDeadline = std::chrono::seconds(120);
constexpr std::uint64_t kTicksPerSample = 625;

struct Event {
  std::string kind;  // started, recognizing, recognized, canceled, stopped
  std::string text;
  std::string language;
  std::uint64_t offset_ticks = 0;
  std::uint64_t duration_ticks = 0;
  CancellationErrorCode error = CancellationErrorCode::NoError;
};

Event named(std::string kind, std::string text = {}) {
  Event event;
  event.kind = std::move(kind);
  event.text = std::move(text);
  return event;
}

class Events {
 public:
  void connect(SpeechRecognizer& recognizer) {
    recognizer.session_started.connect([this](const SessionEventArgs&) { add(named("started")); });
    recognizer.session_stopped.connect([this](const SessionEventArgs&) { add(named("stopped")); });
    recognizer.recognizing.connect(
        [this](const RecognitionEventArgs& e) { add(from("recognizing", e.result)); });
    recognizer.recognized.connect(
        [this](const RecognitionEventArgs& e) { add(from("recognized", e.result)); });
    recognizer.canceled.connect([this](const CanceledEventArgs& e) {
      Event event = named("canceled", e.error_details);
      event.error = e.error_code;
      add(event);
    });
  }

  bool wait_for(const std::string& kind, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] {
      return static_cast<std::size_t>(std::count_if(
                 events_.begin(), events_.end(), [&](const Event& e) { return e.kind == kind; })) >=
             count;
    });
  }

  std::vector<Event> of(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<Event> found;
    for (const auto& event : events_) {
      if (event.kind == kind) found.push_back(event);
    }
    return found;
  }

  std::vector<Event> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  static Event from(const std::string& kind, const RecognitionResult& result) {
    Event event = named(kind, result.text);
    event.language = result.language;
    event.offset_ticks = result.offset_ticks;
    event.duration_ticks = result.duration_ticks;
    return event;
  }
  void add(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// The stack with a recogniser, started on a free port.
struct StartedStack {
  StartedStack(const Clock& clock, server::StackOptions options)
      : stack(clock, std::move(options)) {
    stack.start();
  }
  server::ServiceStack stack;
};

class LocalRecognitionTest : public ::testing::Test {
 protected:
  // One engine for the whole program: its model takes a while to load.
  static void SetUpTestSuite() { engine_ = std::make_shared<server::PocketSphinxEngine>(); }
  static void TearDownTestSuite() { engine_.reset(); }

  LocalRecognitionTest() {
    stack.accounts().add_user("listener@example.com", "correct horse", 60.0);
    const Json tokens = Json::parse(client.login("listener@example.com", "correct horse"));
    store.storage().save_token(tokens.at("access").get<std::string>(),
                               tokens.at("refresh").get<std::string>());
    const auto token = client.request_transcribe_token(0);
    speech_token = token.token.value_or("");
  }

  static server::StackOptions options(const std::filesystem::path& dir) {
    auto options = testing::RunningStack::options(dir);
    options.speech.engine = engine_;
    return options;
  }

  std::shared_ptr<SpeechRecognizer> make(const std::vector<std::string>& languages) {
    auto config =
        SpeechConfig::from_authorization_token(speech_token, "local", stack.speech_endpoint());
    std::optional<AutoDetectSourceLanguageConfig> detection;
    if (languages.size() > 1) {
      config.set_property(PropertyId::SpeechServiceConnection_LanguageIdMode, "Continuous");
      detection = AutoDetectSourceLanguageConfig::from_languages(languages);
    } else {
      config.set_speech_recognition_language(languages.front());
    }
    auto recognizer =
        make_speech_recognizer(config, AudioConfig::from_stream_input(stream), detection);
    events.connect(*recognizer);
    return recognizer;
  }

  // Writes samples as the recorder would, a tenth of a second at a time.
  void push(const std::vector<std::int16_t>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
      std::vector<std::uint8_t> bytes;
      for (std::size_t i = at; i < std::min(samples.size(), at + 1600); ++i) {
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
      }
      stream->write(bytes);
    }
    pushed_samples += samples.size();
  }
  void push_silence(double seconds) {
    push(std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 16'000), 0));
  }

  static inline std::shared_ptr<server::PocketSphinxEngine> engine_;
  testing::TempDir server_dir;
  testing::TestStore store;
  SystemClock clock;
  StartedStack running{clock, options(server_dir.path())};
  server::ServiceStack& stack = running.stack;
  ServiceClient client{store.storage(), clock,
                       ServiceEndpoints{stack.base_url(), stack.translator_url()}};
  std::string speech_token;
  std::shared_ptr<PushAudioInputStream> stream =
      PushAudioInputStream::create(AudioStreamFormat::get_wave_format_pcm(16'000, 16, 1));
  std::uint64_t pushed_samples = 0;
  Events events;
};

TEST_F(LocalRecognitionTest, RecordingsAreRecognisedWithHypothesesPhrasesAndTheirTicks) {
  const auto recordings = testing::librivox_recordings();
  ASSERT_FALSE(recordings.empty()) << "pocketsphinx-testdata is missing: run scripts/setup";
  ASSERT_FALSE(speech_token.empty());

  auto recognizer = make({"en-US"});
  recognizer->start_continuous_recognition_async();
  ASSERT_TRUE(events.wait_for("started"));
  std::vector<std::string> expected;
  for (const auto& recording : recordings) {
    push(recording.samples);
    push_silence(1.0);  // a pause ends the phrase
    expected.insert(expected.end(), recording.words.begin(), recording.words.end());
  }
  // The client paces its audio, so the phrases come over several seconds; a
  // stop would drop audio not yet sent. Each recording ends in a pause.
  events.wait_for("recognized", recordings.size());
  // Stopping ends the turn: the phrase of any speech still going on, then turn.end.
  recognizer->stop_continuous_recognition_async();
  ASSERT_TRUE(events.wait_for("stopped"));

  EXPECT_TRUE(events.of("canceled").empty()) << events.of("canceled").front().text;
  const auto phrases = events.of("recognized");
  ASSERT_GE(phrases.size(), recordings.size() - 2) << "too few phrases";
  EXPECT_FALSE(events.of("recognizing").empty()) << "no hypothesis while speech went on";

  // Generous: half of the transcription's words are found.
  std::vector<std::string> found;
  for (const auto& phrase : phrases) {
    const auto words = testing::words_of(phrase.text);
    found.insert(found.end(), words.begin(), words.end());
    EXPECT_TRUE(phrase.language.empty()) << "no language identification was asked for";
  }
  const auto hits = testing::words_found(expected, found);
  EXPECT_GE(hits * 2, expected.size()) << hits << " of " << expected.size() << " words found";

  // Phrases follow each other in time and lie inside the audio sent.
  std::uint64_t previous_end = 0;
  for (const auto& phrase : phrases) {
    EXPECT_GT(phrase.duration_ticks, 0U) << phrase.text;
    EXPECT_GE(phrase.offset_ticks + phrase.duration_ticks / 2, previous_end) << phrase.text;
    previous_end = phrase.offset_ticks + phrase.duration_ticks;
  }
  EXPECT_LE(previous_end, pushed_samples * kTicksPerSample);
  // Each phrase was preceded by hypotheses of the same stretch of audio.
  const auto all = events.all();
  const auto first_hypothesis =
      std::find_if(all.begin(), all.end(), [](const Event& e) { return e.kind == "recognizing"; });
  const auto first_phrase =
      std::find_if(all.begin(), all.end(), [](const Event& e) { return e.kind == "recognized"; });
  EXPECT_LT(first_hypothesis - all.begin(), first_phrase - all.begin());
}

struct LanguageCase {
  std::vector<std::string> languages;
  bool recognised;  // else the session is canceled as a bad request
};

class LocalRecognitionLanguageTest : public LocalRecognitionTest,
                                     public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(LocalRecognitionLanguageTest, OnlyEnglishIsRecognisedAndOtherLanguagesAreRefusedHonestly) {
  const auto recordings = testing::librivox_recordings();
  ASSERT_FALSE(recordings.empty()) << "pocketsphinx-testdata is missing: run scripts/setup";
  const auto& param = GetParam();
  auto recognizer = make(param.languages);
  recognizer->start_continuous_recognition_async();
  push(recordings.back().samples);
  push_silence(1.0);
  if (param.recognised) {
    ASSERT_TRUE(events.wait_for("recognized"));
    const auto phrase = events.of("recognized").front();
    EXPECT_FALSE(phrase.text.empty());
    // Under language identification the phrase names the language recognised.
    EXPECT_EQ(phrase.language, param.languages.size() > 1 ? "en-US" : "");
    recognizer->stop_continuous_recognition_async();
    ASSERT_TRUE(events.wait_for("stopped"));
    EXPECT_TRUE(events.of("canceled").empty());
  } else {
    ASSERT_TRUE(events.wait_for("canceled"));
    const auto canceled = events.of("canceled").front();
    EXPECT_EQ(canceled.error, CancellationErrorCode::BadRequest);
    EXPECT_NE(canceled.text.find("recognises only en-US"), std::string::npos) << canceled.text;
    EXPECT_NE(canceled.text.find(param.languages.front()), std::string::npos) << canceled.text;
    // No text was made up for the refused language.
    EXPECT_TRUE(events.of("recognized").empty());
    EXPECT_TRUE(events.of("recognizing").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, LocalRecognitionLanguageTest,
                         ::testing::Values(LanguageCase{{"de-DE"}, false},
                                           LanguageCase{{"zh-CN", "ja-JP"}, false},
                                           LanguageCase{{"en-us"}, true},
                                           LanguageCase{{"fr-FR", "en-US"}, true}));

}  // namespace
}  // namespace tolvira
