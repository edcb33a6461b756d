/*
 * Checks the speech SDK layer from its configuration objects up to the recogniser that raises
 * events. The configuration tests look at which values are kept and which arguments are refused
 * with std::invalid_argument. The stream test runs a writer thread against a reading test thread
 * and relies on close coming after the last write. The recogniser test puts a hand-driven engine
 * under the recogniser: requests travel down to the engine, and events come back up through the
 * sink that the engine was given, to the connected handlers.
 */
#include "speech/sdk/speech_sdk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "build_config.h"

namespace tolvira::speechsdk {
namespace {

TEST(SpeechConfig, HoldsTokenRegionPropertiesAndEndpoint) {
  auto config = SpeechConfig::from_authorization_token("tok", "westus");
  EXPECT_EQ(config.authorization_token(), "tok");
  EXPECT_EQ(config.region(), "westus");
  // A property that was not set reads as an empty string, so callers need no separate check for
  // presence.
  EXPECT_EQ(config.get_property(PropertyId::SpeechServiceConnection_LanguageIdMode), "");
  EXPECT_EQ(config.speech_recognition_language(), "");
  // Without an endpoint argument the configuration falls back to the endpoint constant of the
  // build.
  EXPECT_EQ(config.get_property(PropertyId::SpeechServiceConnection_Endpoint),
            build_config::kSpeechEndpoint);

  config.set_property(PropertyId::SpeechServiceConnection_LanguageIdMode, "Continuous");
  config.set_speech_recognition_language("en-US");
  EXPECT_EQ(config.get_property(PropertyId::SpeechServiceConnection_LanguageIdMode), "Continuous");
  // The language setter and the property are two views of one value: what
  // set_speech_recognition_language stores is read back here under RecoLanguage.
  EXPECT_EQ(config.get_property(PropertyId::SpeechServiceConnection_RecoLanguage), "en-US");

  // The {region} placeholder in an endpoint is replaced by the region, so "eastasia" ends up
  // inside the host name. An endpoint without the placeholder, like the local one below, is kept
  // as given whatever the region is.
  auto cloud =
      SpeechConfig::from_authorization_token("tok", "eastasia", "wss://{region}.stt.example.test");
  EXPECT_EQ(cloud.endpoint(), "wss://eastasia.stt.example.test");
  auto local = SpeechConfig::from_authorization_token("tok", "x", "ws://127.0.0.1:9");
  EXPECT_EQ(local.endpoint(), "ws://127.0.0.1:9");
}

TEST(SpeechConfig, RefusesRegionsThatAreNotOneHostLabel) {
  // The region becomes part of a host name, so it must be a single DNS label. The list covers an
  // empty label, a hyphen at either end, a dot, characters that would change the host, port or
  // path, a space and a trailing newline. The last entry has 64 characters, one more than the 63 a
  // label may have.
  for (const char* region :
       {"", "-westus", "westus-", "west.us", "evil.example:443/x", "a b", "westus\n",
        "0123456789012345678901234567890123456789012345678901234567890123"}) {
    SCOPED_TRACE(region);
    EXPECT_FALSE(is_usable_region(region));
    // The factory applies the same rule as is_usable_region, so a refused region yields no
    // configuration at all.
    EXPECT_THROW(
        SpeechConfig::from_authorization_token("tok", region, "wss://{region}.stt.example.test"),
        std::invalid_argument);
  }
  // Letters, digits, an inner hyphen, capitals and a label of one character are all accepted.
  for (const char* region : {"westus", "east-asia2", "W"}) {
    SCOPED_TRACE(region);
    EXPECT_TRUE(is_usable_region(region));
  }
}

TEST(AudioFormatsAndConfigs, ValidateTheirArguments) {
  auto format = AudioStreamFormat::get_wave_format_pcm(48000, 16, 2);
  EXPECT_EQ(format.samples_per_second(), 48000U);
  EXPECT_EQ(format.channels(), 2);
  // One block holds one sample for each channel: 2 channels of 16 bits are 2 * 2 = 4 bytes.
  EXPECT_EQ(format.block_align(), 4U);
  // Each of these three calls spoils one argument only: the sample width, the channel count or the
  // sample rate.
  EXPECT_THROW(AudioStreamFormat::get_wave_format_pcm(48000, 8, 2), std::invalid_argument);
  EXPECT_THROW(AudioStreamFormat::get_wave_format_pcm(48000, 16, 0), std::invalid_argument);
  EXPECT_THROW(AudioStreamFormat::get_wave_format_pcm(0, 16, 1), std::invalid_argument);

  EXPECT_THROW(AudioConfig::from_stream_input(nullptr), std::invalid_argument);
  auto languages = AutoDetectSourceLanguageConfig::from_languages({"en-US", "zh-CN"});
  EXPECT_EQ(languages.languages(), (std::vector<std::string>{"en-US", "zh-CN"}));
  EXPECT_THROW(AutoDetectSourceLanguageConfig::from_languages({}), std::invalid_argument);
}

TEST(PushAudioInputStream, BuffersAcrossThreadsUntilTakenAndIgnoresWritesAfterClose) {
  auto stream = PushAudioInputStream::create(AudioStreamFormat::get_wave_format_pcm(48000, 16, 1));
  // Atomic because the callback may run on the writer thread.
  std::atomic<int> notified{0};
  stream->set_data_callback([&] { ++notified; });

  std::thread writer([&] {
    for (std::uint8_t i = 0; i < 100; ++i) {
      // Each write carries the pair i and i + 1. The largest value is 100, so the cast back to a
      // byte loses nothing.
      const std::uint8_t bytes[] = {i, static_cast<std::uint8_t>(i + 1)};
      stream->write(bytes);
    }
    stream->close();
  });
  std::vector<std::uint8_t> received;
  // The deadline bounds the whole loop, not a single wait, so a stream that fails to close ends
  // the test instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    auto chunk = stream->wait_and_take(deadline);
    received.insert(received.end(), chunk.begin(), chunk.end());
    if (stream->closed()) {
      // The writer may add bytes and close between the take above and the closed check. Close
      // follows the last write, so one more take after seeing it closed collects everything left;
      // leaving the loop without it could lose the tail.
      auto rest = stream->take_available();
      received.insert(received.end(), rest.begin(), rest.end());
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  writer.join();
  ASSERT_EQ(received.size(), 200U);
  // Pairs must arrive unbroken and in order however the chunks were cut: for i = 7, bytes 14 and
  // 15 hold 7 and 8.
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(received[i * 2], i);
    EXPECT_EQ(received[i * 2 + 1], i + 1);
  }
  EXPECT_EQ(notified.load(), 101);  // 100 writes and the close

  const std::uint8_t late[] = {1, 2};
  // A write after close is dropped without an error: nothing can be taken, and the byte count
  // stays at 100 * 2 = 200.
  stream->write(late);
  EXPECT_TRUE(stream->take_available().empty());
  EXPECT_EQ(stream->bytes_written(), 200U);
}

// An engine driven by hand: records requests and raises events on request.
class ScriptedEngine final : public RecognitionEngine {
 public:
  RecognitionEventSink* sink = nullptr;
  int starts = 0;
  int stops = 0;
  std::string token = "first";

  // Keeps only the address of the sink, so the bound object must outlive its use by the test.
  void bind(RecognitionEventSink& bound) override { sink = &bound; }
  void start_continuous_recognition() override { ++starts; }
  void stop_continuous_recognition() override { ++stops; }
  std::string authorization_token() const override { return token; }
  void set_authorization_token(std::string new_token) override { token = std::move(new_token); }
};

TEST(SpeechRecognizer, ForwardsRequestsToItsEngineAndRaisesEventsToEveryHandlerInOrder) {
  auto engine = std::make_unique<ScriptedEngine>();
  // The raw pointer is taken before ownership moves into the recogniser. It stays usable as long
  // as the recogniser keeps the engine, which here lasts to the end of the test.
  auto* scripted = engine.get();
  SpeechRecognizer recognizer(std::move(engine));
  // The recogniser binds its sink while it is constructed, before any request is made.
  ASSERT_NE(scripted->sink, nullptr);

  std::vector<std::string> seen;
  recognizer.session_started.connect(
      [&](const SessionEventArgs& e) { seen.push_back("started " + e.session_id); });
  recognizer.recognizing.connect(
      [&](const RecognitionEventArgs& e) { seen.push_back("recognizing " + e.result.text); });
  recognizer.recognized.connect([&](const RecognitionEventArgs& e) {
    seen.push_back("recognized " + e.result.text + " " + e.result.language);
  });
  // A second handler on the same event: both must run, in the order they were connected, so
  // "second" follows the first handler's entry.
  recognizer.recognized.connect([&](const RecognitionEventArgs&) { seen.push_back("second"); });
  recognizer.canceled.connect([&](const CanceledEventArgs& e) {
    seen.push_back(std::string("canceled ") + to_string(e.error_code));
  });
  recognizer.session_stopped.connect(
      [&](const SessionEventArgs& e) { seen.push_back("stopped " + e.session_id); });

  recognizer.start_continuous_recognition_async();
  EXPECT_EQ(scripted->starts, 1);
  // The engine raises events by calling the sink directly on this thread, so the handlers fill
  // seen without any locking.
  scripted->sink->on_session_started({"S1"});
  RecognitionEventArgs hypothesis{"S1", {ResultReason::RecognizingSpeech, "hel", "", 0, 0, "{}"}};
  scripted->sink->on_recognizing(hypothesis);
  RecognitionEventArgs phrase{"S1", {ResultReason::RecognizedSpeech, "hello", "en-US", 0, 0, "{}"}};
  scripted->sink->on_recognized(phrase);
  CanceledEventArgs cancel{
      "S1", CancellationReason::Error, CancellationErrorCode::AuthenticationFailure, "refused", {}};
  scripted->sink->on_canceled(cancel);
  scripted->sink->on_session_stopped({"S1"});

  const std::vector<std::string> expected = {"started S1",
                                             "recognizing hel",
                                             "recognized hello en-US",
                                             "second",
                                             "canceled AuthenticationFailure",
                                             "stopped S1"};
  EXPECT_EQ(seen, expected);

  // The recogniser passes token reads and writes on to the engine, so a changed token is seen in
  // the engine at once.
  EXPECT_EQ(recognizer.authorization_token(), "first");
  recognizer.set_authorization_token("second");
  EXPECT_EQ(scripted->token, "second");
  recognizer.stop_continuous_recognition_async();
  EXPECT_EQ(scripted->stops, 1);

  EXPECT_EQ(to_string(cancel),
            "CanceledEventArgs(session_id=S1, reason=Error, error_code=AuthenticationFailure, "
            "error_details=refused)");
  EXPECT_EQ(to_string(SessionEventArgs{"S1"}), "SessionEventArgs(session_id=S1)");
}

}  // namespace
}  // namespace tolvira::speechsdk
