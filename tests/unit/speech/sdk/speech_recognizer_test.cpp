// The speech recogniser against the local speech service on 127.0.0.1: real
// WebSocket connections, real protocol frames, a scripted recogniser.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/translator_logger.h"
#include "protocol/speech_protocol.h"
#include "server/http/server.h"
#include "speech/sdk/speech_sdk.h"
#include "speech/sdk/websocket_engine.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/server/scripted_speech_service.h"

namespace tolvira::speechsdk {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using server::ScriptedText;
using server::SpeechConnectionRecord;
using server::SpeechFault;
using SpeechService = server::ScriptedSpeechService;

// The speech service behind the stack's own HTTP server on 127.0.0.1, without
// the account service: the test decides which tokens are valid.
class LocalSpeechServer {
 public:
  // The service is attached before the server starts, so its routes are in place for the first
  // connection. The service is only borrowed and has to outlive this object.
  explicit LocalSpeechServer(SpeechService& service) {
    service.attach(server_);
    server_.start();
  }
  std::string endpoint() const { return "ws://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  server::StackServer server_;
};

// Collects the recogniser's events as lines, in order.
class EventLog {
 public:
  // The handlers keep a pointer to this log, so the log must outlive the recogniser's events.
  // Session ids go into a set of their own because they differ from run to run, which leaves lines
  // that tests can compare as plain text.
  void connect(SpeechRecognizer& recognizer) {
    recognizer.session_started.connect(
        [this](const SessionEventArgs& e) { add("started", e.session_id); });
    recognizer.session_stopped.connect(
        [this](const SessionEventArgs& e) { add("stopped", e.session_id); });
    recognizer.recognizing.connect([this](const RecognitionEventArgs& e) {
      add("recognizing " + e.result.text + lang(e), e.session_id);
    });
    recognizer.recognized.connect([this](const RecognitionEventArgs& e) {
      add("recognized " + e.result.text + lang(e), e.session_id);
    });
    recognizer.canceled.connect([this](const CanceledEventArgs& e) {
      add(std::string("canceled ") + to_string(e.error_code), e.session_id);
    });
  }
  // Looks through the whole history for an exact match, so a line raised before the call returns
  // at once. To wait for a repeat of a line, use wait_count(). The result is false on timeout.
  bool wait_for(const std::string& line, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until `line` has been raised `times` times.
  bool wait_count(const std::string& line, long times,
                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, timeout, [&] { return std::count(lines_.begin(), lines_.end(), line) >= times; });
  }
  std::set<std::string> session_ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  // Adds the language only when the result names one, so sessions with a single language give
  // lines without a suffix.
  static std::string lang(const RecognitionEventArgs& e) {
    return e.result.language.empty() ? "" : " [" + e.result.language + "]";
  }
  void add(std::string line, const std::string& id) {
    // Setting this environment variable prints each event with a steady-clock time in seconds,
    // which helps to see where a session stalls.
    if (std::getenv("SPEECH_TEST_TRACE") != nullptr) {
      std::fprintf(
          stderr, "%.3f %s\n",
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count(),
          line.c_str());
    }
    {
      // The lock ends with this block, before the notification, so a woken waiter does not have to
      // wait for the mutex again.
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      ids_.insert(id);
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::set<std::string> ids_;
};

// `seconds` of a 440 Hz tone as 48 kHz two-channel 16-bit PCM, block by block.
void push_tone(PushAudioInputStream& stream, double seconds) {
  // Rounds down to whole blocks of 1024 frames: 1.2 s is 56.25 blocks, so 56 are written. At 16
  // kHz mono that makes about 38,229 bytes. The blocks go out without pauses, faster than real
  // time.
  const int blocks = static_cast<int>(seconds * 48000 / 1024);
  std::vector<std::uint8_t> block(4096);
  // Static, so the phase runs on across blocks and calls and the tone has no jump where they meet.
  static int frame_counter = 0;
  for (int b = 0; b < blocks; ++b) {
    for (int f = 0; f < 1024; ++f, ++frame_counter) {
      auto value =
          static_cast<std::int16_t>(8000 * std::sin(frame_counter * 2 * M_PI * 440 / 48000));
      for (int c = 0; c < 2; ++c) {
        // Samples are little-endian, low byte first, and a frame is 4 bytes: channel 1 of frame 1
        // fills bytes 6 and 7. Both channels get the same value, so mixing them to mono leaves the
        // tone unchanged.
        block[static_cast<std::size_t>(f * 4 + c * 2)] = static_cast<std::uint8_t>(value & 0xFF);
        block[static_cast<std::size_t>(f * 4 + c * 2 + 1)] =
            static_cast<std::uint8_t>((static_cast<std::uint16_t>(value) >> 8) & 0xFF);
      }
    }
    stream.write(block);
  }
}

class SpeechRecognizerTest : public ::testing::Test {
 protected:
  // The service calls this check while it handles connections, outside the test's thread, hence
  // the lock. It uses the mutex and the token set, which are therefore declared before the
  // service.
  SpeechRecognizerTest()
      : service_([this](const std::string& token) {
          std::lock_guard lock(tokens_mutex_);
          return valid_tokens_.count(token) > 0;
        }),
        server_(service_) {
    service_.set_audio_bytes_per_text(16000);  // half a second of 16 kHz audio per text
    stream_ = PushAudioInputStream::create(AudioStreamFormat::get_wave_format_pcm(48000, 16, 2));
  }

  void allow_token(const std::string& token) {
    std::lock_guard lock(tokens_mutex_);
    valid_tokens_.insert(token);
  }

  std::shared_ptr<SpeechRecognizer> make(const std::string& token,
                                         std::vector<std::string> languages = {"en-US"}) {
    // Expects at least one language, since front() on an empty list is undefined. One language is
    // set directly on the configuration; with several, language detection takes its place and runs
    // in continuous mode.
    auto config = SpeechConfig::from_authorization_token(token, "local", server_.endpoint());
    auto audio = AudioConfig::from_stream_input(stream_);
    std::optional<AutoDetectSourceLanguageConfig> detection;
    if (languages.size() > 1) {
      config.set_property(PropertyId::SpeechServiceConnection_LanguageIdMode, "Continuous");
      detection = AutoDetectSourceLanguageConfig::from_languages(languages);
    } else {
      config.set_speech_recognition_language(languages.front());
    }
    auto recognizer = make_speech_recognizer(config, audio, detection);
    // Connected before the caller can start the recogniser, so no event is missed.
    events_.connect(*recognizer);
    return recognizer;
  }

  // The order of these members matters: the token check needs the first two, and the server uses
  // the service. Destruction runs the other way, so the server goes before the service and the
  // service before the tokens.
  std::mutex tokens_mutex_;
  std::set<std::string> valid_tokens_;
  SpeechService service_;
  LocalSpeechServer server_;
  std::shared_ptr<PushAudioInputStream> stream_;
  EventLog events_;
};

TEST_F(SpeechRecognizerTest, SingleLanguageSessionFramesBothWaysAndRaisesEventsInOrder) {
  allow_token("token-1");
  service_.set_texts({{"hello there world", ""}, {"second phrase", ""}});
  testing::LogCapture log(true);
  auto recognizer = make("token-1");
  recognizer->start_continuous_recognition_async();
  ASSERT_TRUE(events_.wait_for("started"));
  // About 38,229 bytes reach the service, enough for two texts at 16,000 bytes each but not for a
  // third.
  push_tone(*stream_, 1.2);
  ASSERT_TRUE(events_.wait_for("recognized second phrase"));
  recognizer->stop_continuous_recognition_async();
  ASSERT_TRUE(events_.wait_for("stopped"));

  // Each phrase first comes as an interim result without its last word and then in full. The exact
  // comparison also rules out extra events.
  const std::vector<std::string> expected = {"started",
                                             "recognizing hello there",
                                             "recognized hello there world",
                                             "recognizing second",
                                             "recognized second phrase",
                                             "stopped"};
  EXPECT_EQ(events_.lines(), expected);
  // One id in the set means that all events of the session carried the same one.
  ASSERT_EQ(events_.session_ids().size(), 1U);
  EXPECT_EQ(events_.session_ids().begin()->size(), 32U);

  // The client's stopped event says nothing about what the server has noticed yet, so the record
  // is read only after the server has seen the close.
  ASSERT_TRUE(
      service_.wait_until([](const auto& c) { return c.size() == 1 && c[0].closed_by_client; }));
  auto record = service_.connections().at(0);
  EXPECT_EQ(record.target,
            std::string(protocol::kConversationPath) + "?language=en-US&format=simple");
  EXPECT_EQ(record.token, "token-1");
  EXPECT_EQ(record.connection_id.size(), 32U);
  EXPECT_EQ(record.wav_headers, 1);
  EXPECT_EQ(record.bad_frames, 0);
  // 1.2 s at 16 kHz mono is 38 400 bytes; the resampler holds back a few samples.
  EXPECT_GT(record.audio_bytes, 38000U);
  EXPECT_LE(record.audio_bytes, 38400U);
  ASSERT_GE(record.text_messages.size(), 2U);
  EXPECT_EQ(record.text_messages[0].first, "speech.config");
  EXPECT_EQ(record.text_messages[1].first, "speech.context");
  auto context = nlohmann::json::parse(record.text_messages[1].second);
  EXPECT_EQ(context["phraseDetection"]["language"], "en-US");
  // With one language there is nothing to detect, so the context must not ask for detection.
  EXPECT_FALSE(context.contains("languageId"));
  EXPECT_FALSE(log.contains("token-1")) << testing::describe(log.lines());
}

TEST_F(SpeechRecognizerTest, LanguageIdentificationSendsTheLocalesAndReportsTheDetectedOne) {
  allow_token("token-1");
  service_.set_texts({{"good morning", ""}, {"ni hao", "zh-CN"}});
  auto recognizer = make("token-1", {"en-US", "zh-CN", "ja-JP"});
  recognizer->start_continuous_recognition_async();
  push_tone(*stream_, 1.2);
  // The second phrase is awaited first; the first is then found in the log's history. Its script
  // names no language, yet it is reported as en-US, the first locale in the list.
  ASSERT_TRUE(events_.wait_for("recognized ni hao [zh-CN]"));
  EXPECT_TRUE(events_.wait_for("recognized good morning [en-US]"));

  auto record = service_.connections().at(0);
  // Detection uses another path than a session with one language, and the query still names the
  // first locale.
  EXPECT_EQ(record.target, std::string(protocol::kUniversalPath) +
                               "?language=en-US&format=simple&lidEnabled=true");
  auto context = nlohmann::json::parse(record.text_messages.at(1).second);
  EXPECT_EQ(context["languageId"]["languages"],
            (std::vector<std::string>{"en-US", "zh-CN", "ja-JP"}));
  EXPECT_EQ(context["languageId"]["mode"], "DetectContinuous");
  EXPECT_EQ(context["phraseDetection"]["mode"], "Conversation");
  recognizer->stop_continuous_recognition_async();
  EXPECT_TRUE(events_.wait_for("stopped"));
}

TEST_F(SpeechRecognizerTest, DroppedConnectionIsResumedWithTheNewestTokenAndUnrecognisedAudio) {
  allow_token("token-1");
  allow_token("token-2");
  service_.set_texts({{"before the drop", ""}, {"after the drop", ""}});
  // The first 16,000 bytes produce the first text, so 8,000 bytes have gone out without a result
  // when the connection drops. They have to be sent again: the roughly 14,229 bytes after the drop
  // would not be enough for the second text.
  service_.add_fault(SpeechFault::drop_connection, 24000);  // after the first phrase and a half
  auto recognizer = make("token-1");
  recognizer->start_continuous_recognition_async();
  ASSERT_TRUE(events_.wait_for("started"));
  // Set while the first connection is open, so the new token can only show on the next one.
  recognizer->set_authorization_token("token-2");
  EXPECT_EQ(recognizer->authorization_token(), "token-2");
  push_tone(*stream_, 1.2);
  ASSERT_TRUE(events_.wait_for("recognized after the drop"));

  auto connections = service_.connections();
  ASSERT_EQ(connections.size(), 2U);
  EXPECT_EQ(connections[0].token, "token-1");  // the open connection kept its token
  EXPECT_EQ(connections[1].token, "token-2");
  EXPECT_EQ(connections[1].text_messages.at(0).first, "speech.config");
  EXPECT_EQ(connections[1].wav_headers, 1);
  // The second connection got the audio from the end of the first phrase on.
  EXPECT_GE(connections[1].audio_bytes, 16000U);
  recognizer->stop_continuous_recognition_async();
  ASSERT_TRUE(events_.wait_for("stopped"));
  auto lines = events_.lines();
  // The reconnection stays hidden from the caller: no second started event, and no phrase reported
  // twice.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "started"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "recognized before the drop"), 1);
}

TEST_F(SpeechRecognizerTest, TurnEndStartsANewTurnWithANewRequestId) {
  allow_token("token-1");
  service_.set_texts({{"first turn", ""}, {"second turn", ""}});
  service_.add_fault(SpeechFault::end_turn);
  auto recognizer = make("token-1");
  recognizer->start_continuous_recognition_async();
  push_tone(*stream_, 1.2);
  ASSERT_TRUE(events_.wait_for("recognized second turn"));
  auto record = service_.connections().at(0);
  // Both turns share one connection. Each has its own request id and begins its audio with a WAV
  // header, hence two headers below.
  ASSERT_EQ(record.turn_request_ids.size(), 2U);
  EXPECT_NE(record.turn_request_ids[0], record.turn_request_ids[1]);
  EXPECT_EQ(record.wav_headers, 2);
  EXPECT_EQ(record.bad_frames, 0);
  recognizer->stop_continuous_recognition_async();
  EXPECT_TRUE(events_.wait_for("stopped"));
}

TEST_F(SpeechRecognizerTest, RefusedTokenCancelsWithAnAuthenticationFailure) {
  // No token was allowed, so the service refuses this one. The session never starts, and the list
  // below therefore has no started event.
  auto recognizer = make("not-a-token");
  recognizer->start_continuous_recognition_async();
  ASSERT_TRUE(events_.wait_for("stopped"));
  EXPECT_EQ(events_.lines(),
            (std::vector<std::string>{"canceled AuthenticationFailure", "stopped"}));
}

TEST_F(SpeechRecognizerTest, ServiceEndingTheSessionCancelsThenStops) {
  allow_token("token-1");
  service_.add_fault(SpeechFault::end_session, 1000);
  auto recognizer = make("token-1");
  recognizer->start_continuous_recognition_async();
  // 0.2 s rounds down to 9 blocks, about 6,144 bytes: past the 1,000 at which the session ends,
  // but short of the 16,000 a text needs, so no phrase appears among the events.
  push_tone(*stream_, 0.2);
  ASSERT_TRUE(events_.wait_for("stopped"));
  EXPECT_EQ(events_.lines(),
            (std::vector<std::string>{"started", "canceled ServiceError", "stopped"}));
}

TEST_F(SpeechRecognizerTest, UnreachableServiceCancelsWithAConnectionFailure) {
  // A port that was just free: nothing listens there.
  net::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto port = probe.local_endpoint().port();
  probe.close();
  auto config = SpeechConfig::from_authorization_token("t", "local",
                                                       "ws://127.0.0.1:" + std::to_string(port));
  // Built without make(), which would point the recogniser at the running server.
  auto recognizer =
      std::make_shared<SpeechRecognizer>(config, AudioConfig::from_stream_input(stream_));
  events_.connect(*recognizer);
  recognizer->start_continuous_recognition_async();
  ASSERT_TRUE(events_.wait_for("stopped"));
  EXPECT_EQ(events_.lines(), (std::vector<std::string>{"canceled ConnectionFailure", "stopped"}));
}

// A stop asked for at any stage of the connection ends the session with exactly
// one stopped event (canceled first only when the engine had already given up),
// and the same recogniser starts again afterwards.
TEST_F(SpeechRecognizerTest, StopAtAnyConnectionStageRaisesStoppedOnceAndAllowsANewStart) {
  allow_token("token-1");
  struct StopPoint {
    std::string name;
    std::function<void(SpeechService&)> arrange;  // faults before the start
    // Whether the stop point has been reached: connections of this case and the log.
    std::function<bool(const std::vector<SpeechConnectionRecord>&, testing::LogCapture&, EventLog&)>
        reached;
    std::vector<std::string> expected;  // events of the first session
  };
  // For the case that stops straight after the start, without waiting for any stage.
  const auto always = [](const auto&, auto&, auto&) { return true; };
  const std::vector<StopPoint> points = {
      {"before the connection", [](SpeechService&) {}, always, {"stopped"}},
      {"upgrade held",
       [](SpeechService& s) { s.add_fault(SpeechFault::hold_upgrade); },
       [](const auto& c, auto&, auto&) { return !c.empty() && c[0].held; },
       {"stopped"}},
      {"upgrade answered slowly",
       [](SpeechService& s) { s.add_fault(SpeechFault::slow_upgrade, 3000); },
       [](const auto& c, auto&, auto&) { return !c.empty(); },
       {"stopped"}},
      {"waiting to retry",
       [](SpeechService& s) { s.add_fault(SpeechFault::close_upgrade); },
       [](const auto&, testing::LogCapture& log, auto&) {
         // Waiting for a retry raises no event, so the log is what shows that this stage has been
         // reached.
         return log.contains("connection failed");
       },
       {"stopped"}},
      {"running",
       [](SpeechService&) {},
       [](const auto&, auto&, EventLog& e) { return !e.lines().empty(); },
       {"started", "stopped"}},
      {"reconnecting",
       [](SpeechService& s) { s.add_fault(SpeechFault::drop_connection, 1000); },
       [](const auto& c, auto&, auto&) { return c.size() == 2 && c[1].held; },
       {"started", "stopped"}},
      {"after giving up",
       [](SpeechService& s) {
         // One fault for the first attempt and one for the single retry allowed below. When both
         // have failed, the engine gives up.
         s.add_fault(SpeechFault::close_upgrade);
         s.add_fault(SpeechFault::close_upgrade);
       },
       [](const auto&, auto&, EventLog& e) { return e.lines().size() == 2; },
       {"canceled ConnectionFailure", "stopped"}},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    // A fresh capture for each case, so that a "connection failed" from an earlier one cannot
    // count as this one's stop point.
    testing::LogCapture log;
    // The retry is logged at INFO.
    const auto level = get_logger()->level();
    get_logger()->set_level(spdlog::level::debug);
    // A failed ASSERT returns from the test at once; the destructor puts the logger's level back
    // in that case too.
    struct RestoreLevel {
      spdlog::level::level_enum level;
      ~RestoreLevel() { get_logger()->set_level(level); }
    } restore{level};
    EventLog events;
    // The service keeps the connections of all cases, so this count marks where the ones of this
    // case begin.
    const auto first_connection = service_.connections().size();
    point.arrange(service_);
    WebSocketEngineOptions options;
    options.endpoint = server_.endpoint();
    options.token = "token-1";
    options.stream = stream_;
    options.max_reconnect_attempts = 1;
    // With a delay of 60 s the recogniser is still waiting when the stop comes, and the stop has
    // to cut that wait short: the test allows only 30 s for the stopped event. The cases that need
    // the retry to happen use 10 ms.
    options.reconnect_delay = point.name == "after giving up" ? std::chrono::milliseconds(10)
                                                              : std::chrono::milliseconds(60000);
    if (point.name == "reconnecting") options.reconnect_delay = std::chrono::milliseconds(10);
    auto recognizer = std::make_shared<SpeechRecognizer>(make_websocket_engine(options));
    events.connect(*recognizer);
    recognizer->start_continuous_recognition_async();
    if (point.name == "reconnecting") {
      ASSERT_TRUE(events.wait_for("started"));
      // Added only after the session has started, otherwise the first connection would take it. It
      // also has to be there before the tone, whose 6,144 bytes pass the 1,000 that trigger the
      // drop.
      service_.add_fault(SpeechFault::hold_upgrade);  // taken by the reconnection
      push_tone(*stream_, 0.2);
    }
    ASSERT_TRUE(testing::eventually([&] {
      auto all = service_.connections();
      // Cut down to this case's connections, so that c[0] and c[1] in the table are its first and
      // second.
      std::vector<SpeechConnectionRecord> mine(
          all.begin() + static_cast<std::ptrdiff_t>(first_connection), all.end());
      return point.reached(mine, log, events);
    }));
    recognizer->stop_continuous_recognition_async();
    ASSERT_TRUE(events.wait_for("stopped"));
    EXPECT_EQ(events.lines(), point.expected);

    // The same recogniser starts again and stops again, with one more of each.
    recognizer->start_continuous_recognition_async();
    // Some cases have already raised started once, and for those wait_for() would return at once
    // on the old line. Counting waits for the new one: the second in the "running" case, the first
    // in the "upgrade held" case.
    ASSERT_TRUE(events.wait_count(
        "started", 1 + std::count(point.expected.begin(), point.expected.end(), "started")));
    recognizer->stop_continuous_recognition_async();
    ASSERT_TRUE(events.wait_count("stopped", 2));
    auto expected = point.expected;
    // The second session must add exactly one pair, so "running" ends with started, stopped,
    // started, stopped.
    expected.insert(expected.end(), {"started", "stopped"});
    EXPECT_EQ(events.lines(), expected);
  }
}

// For tests that need engine options which make() does not offer. The log is connected before the
// recogniser is returned and must outlive it.
std::shared_ptr<SpeechRecognizer> engine_recognizer(WebSocketEngineOptions options,
                                                    EventLog& events) {
  auto recognizer = std::make_shared<SpeechRecognizer>(make_websocket_engine(std::move(options)));
  events.connect(*recognizer);
  return recognizer;
}

// A service that stops answering while audio goes out to it counts as a
// dropped connection: the recogniser connects again.
TEST_F(SpeechRecognizerTest, ServiceThatStopsAnsweringIsTreatedAsADroppedConnection) {
  allow_token("token-1");
  service_.add_fault(SpeechFault::stop_answering, 0);
  WebSocketEngineOptions options;
  options.endpoint = server_.endpoint();
  options.token = "token-1";
  options.stream = stream_;
  // Short, so that the silence is noticed quickly; the short reconnect delay then brings the
  // second connection soon after.
  options.idle_timeout = std::chrono::milliseconds(300);
  options.reconnect_delay = std::chrono::milliseconds(10);
  EventLog events;
  auto recognizer = engine_recognizer(options, events);
  recognizer->start_continuous_recognition_async();
  ASSERT_TRUE(events.wait_for("started"));
  // 23 blocks, about 15,701 bytes, stay just below the 16,000 needed for a recognised text, even
  // if the second connection gets all of them again.
  push_tone(*stream_, 0.5);
  ASSERT_TRUE(service_.wait_until([](const auto& c) { return c.size() == 2 && c[1].accepted; }));
  recognizer->stop_continuous_recognition_async();
  ASSERT_TRUE(events.wait_for("stopped"));
  // Neither a canceled event nor a second started: the silence is handled inside the session.
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"started", "stopped"}));
}

// Audio waiting for a connection is kept only up to its limit: the oldest goes,
// and one WARNING tells how much.
TEST_F(SpeechRecognizerTest, AudioWaitingForAConnectionIsBoundedAndTheDropLoggedOnce) {
  allow_token("token-1");
  service_.add_fault(SpeechFault::hold_upgrade);
  WebSocketEngineOptions options;
  options.endpoint = server_.endpoint();
  options.token = "token-1";
  options.stream = stream_;
  options.max_pending_audio_bytes = 16000;  // half a second of 16 kHz mono
  testing::LogCapture log;
  EventLog events;
  auto recognizer = engine_recognizer(options, events);
  recognizer->start_continuous_recognition_async();
  // The tone is pushed only once the upgrade is held, so none of it can be sent and all of it
  // counts against the limit.
  ASSERT_TRUE(service_.wait_until([](const auto& c) { return c.size() == 1 && c[0].held; }));
  // 93 blocks make about 63,488 bytes. With 16,000 kept, 47,488 are dropped, which at 32,000 bytes
  // a second is 1.48 s, the 1.5 s in the message below.
  push_tone(*stream_, 2.0);
  recognizer->stop_continuous_recognition_async();
  ASSERT_TRUE(events.wait_for("stopped"));
  std::vector<std::string> warnings;
  for (const auto& message : log.messages(spdlog::level::warn)) {
    // Other warnings may occur as well, so only those about dropped audio are counted. A single
    // one means the loss is added up, not reported block by block.
    if (message.find("dropped") != std::string::npos) warnings.push_back(message);
  }
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0],
            "speech recogniser: dropped 1.5 s of audio that waited too long to be sent");
}

}  // namespace
}  // namespace tolvira::speechsdk
