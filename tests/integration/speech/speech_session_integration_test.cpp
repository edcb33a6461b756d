// A listening session against the local service stack over real HTTP: the
// speech token fetched with the session start, a report every 5 seconds while
// a manual clock drives the job registry, translated results through the test
// translator, and the account running out of time stopping the session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "server/stack/service_stack.h"
#include "service/http_request.h"
#include "speech/http_session_services.h"
#include "speech/periodic_executor.h"
#include "speech/translation_rest_api.h"
#include "support/log_capture.h"
#include "support/running_stack.h"
#include "support/session_doubles.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kEmail = "listener@example.com";
constexpr const char* kPassword = "correct horse";

using testing::RunningStack;

// The recogniser here is a double whose callbacks the test fires itself, and time moves only
// through tick_for(), so a test decides when a report falls due and when the recogniser's session
// ends.
class SpeechSessionIntegrationTest : public ::testing::Test {
 protected:
  SpeechSessionIntegrationTest() {
    stack.accounts().add_user(kEmail, kPassword, 0.5);  // 30 seconds of listening
    const Json tokens = Json::parse(client.login(kEmail, kPassword));
    store.storage().save_token(tokens.at("access").get<std::string>(),
                               tokens.at("refresh").get<std::string>());
    // Events can arrive from the translation worker as well as from the test's own thread inside
    // tick_for(), so received is touched only under mutex.
    translator.add_callback([this](const std::string& type, const TranslatorPayload& payload) {
      std::lock_guard lock(mutex);
      received.emplace_back(type, payload);
    });
  }

  // The order matters. The recogniser double does not end by itself, so session_stopped()
  // completes the stop, unless no recogniser was ever built. wait_idle() then lets the worker
  // finish while the stack can still answer it. mutex and received are declared after translator
  // and so destroyed before it: no callback may be pending once this body ends.
  ~SpeechSessionIntegrationTest() override {
    translator.stop_translation();
    if (!recognizers.built().empty()) recognizers.last().session_stopped();
    translator.wait_idle();
    stack.stop();
  }

  // Moves one second at a time and runs the due jobs after each step, on the calling thread. A job
  // due every 5 seconds thus meets each of its moments: 20 ticks give reports at 5, 10, 15 and 20
  // seconds.
  void tick_for(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.advance(1.0);
      jobs.run_pending();
    }
  }

  // Returns a copy, so a test can walk the events while the worker may still append to the
  // original.
  std::vector<std::pair<std::string, TranslatorPayload>> events() {
    std::lock_guard lock(mutex);
    return received;
  }

  std::vector<Json> request_bodies(const std::string& path) {
    std::vector<Json> bodies;
    for (const auto& request : stack.requests_to(path)) {
      bodies.push_back(Json::parse(request.body));
    }
    return bodies;
  }

  // Members are built in this order and destroyed in reverse. stack is a reference into running,
  // and translator is given most of the objects above it, so moving a member up or down can leave
  // another using something not yet built.
  testing::TempDir server_dir;
  testing::TestStore store;
  testing::LogCapture log;
  // The half second shows that fractions survive the trip through JSON. Such values are exact in a
  // double, so the tests can compare start + 5.0 * n for equality.
  ManualClock clock{1'700'000'000.5};
  RunningStack running{clock, server_dir.path()};
  testing::TestStack& stack = running.stack;
  ServiceClient client{store.storage(), clock, running.endpoints()};
  HttpSessionServices services{client, store.storage()};
  JobRegistry jobs{clock};
  testing::SyntheticCapture capture;
  testing::RecognizerRecorder recognizers;
  Translator translator{store.storage(),
                        services,
                        jobs,
                        clock,
                        capture,
                        recognizers.factory(),
                        TranslatorOptions{store.dir() / "transcripts", ""}};

  std::mutex mutex;
  std::vector<std::pair<std::string, TranslatorPayload>> received;
};

TEST_F(SpeechSessionIntegrationTest, SessionIsReportedEveryFiveSecondsUntilTheTimeIsUsedUp) {
  const double start = clock.now();
  ASSERT_TRUE(translator.start_translation());
  ASSERT_EQ(translator.get_status(), STATUS_RUNNING);

  // The start's token request carries the session start, and its answer reaches
  // the recogniser's configuration.
  const auto token_requests = stack.requests_to("/billing/get_transcribe_token/");
  ASSERT_EQ(token_requests.size(), 1u);
  EXPECT_EQ(token_requests[0].method, "GET");
  EXPECT_EQ(Json::parse(token_requests[0].body), (Json{{"session_start", start}}));
  ASSERT_EQ(recognizers.built().size(), 1u);
  EXPECT_EQ(recognizers.built()[0].region, "local");
  EXPECT_FALSE(recognizers.built()[0].token.empty());

  tick_for(20);
  auto reports = request_bodies("/billing/report_session/");
  ASSERT_EQ(reports.size(), 4u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // Report i = 0 carries start + 5 and i = 3 carries start + 20. ordered_json compares objects
    // with their key order, so "start" must come before "current".
    EXPECT_EQ(reports[i],
              (Json{{"session", {{"start", start}, {"current", start + 5.0 * (i + 1)}}}}));
  }
  EXPECT_DOUBLE_EQ(stack.accounts().billing(kEmail).used_sec, 20.0);
  EXPECT_EQ(translator.get_status(), STATUS_RUNNING);

  // At 30 s the account has no time left: the report is answered "over due.".
  tick_for(10);
  // The session stays in STATUS_STOPPING because the recogniser has been told to stop but has not
  // yet confirmed it; STATUS_STOP follows only after session_stopped() below.
  EXPECT_EQ(translator.get_status(), STATUS_STOPPING);
  EXPECT_EQ(jobs.size(), 0u);
  const auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().first, EVENT_TYPE_RUNTIME_ERROR);
  EXPECT_EQ(std::get<std::string>(all.back().second), "The time has been used up");
  EXPECT_EQ(recognizers.last().stop_count(), 1);

  // One last report follows from the translation worker; its "over due." shows nothing.
  translator.wait_idle();
  reports = request_bodies("/billing/report_session/");
  // Four reports up to 20 s, those at 25 s and 30 s, and the worker's last one make seven.
  ASSERT_EQ(reports.size(), 7u);
  EXPECT_EQ(reports.back()["session"]["start"], start);
  recognizers.last().session_stopped();
  EXPECT_EQ(translator.get_status(), STATUS_STOP);
  // Counted again after the last report, since a second "over due." answer must not add a second
  // error event.
  std::size_t reasons = 0;
  for (const auto& [type, payload] : events()) reasons += type == EVENT_TYPE_RUNTIME_ERROR ? 1 : 0;
  EXPECT_EQ(reasons, 1u);

  // No token of the session reached the log.
  for (const auto& token : stack.issued_tokens()) {
    EXPECT_FALSE(log.contains(token));
  }

  // A new start is refused by the account service before anything changes.
  EXPECT_THROW(translator.start_translation(), FeeError);
  EXPECT_EQ(translator.get_status(), STATUS_STOP);
  EXPECT_EQ(jobs.size(), 0u);
}

TEST_F(SpeechSessionIntegrationTest, RecognisedTextIsTranslatedThroughTheService) {
  // Saved before the start, so that the session translates into these two languages.
  store.storage().save_display_languages({"English", "Chinese"});
  ASSERT_TRUE(translator.start_translation());
  recognizers.last().recognized("guten Tag");
  translator.wait_idle();

  const auto all = events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, EVENT_TYPE_RECOGNIZED);
  const auto& map = std::get<ResultMap>(all[0].second);
  // Copied into a vector of pairs so that the comparison also checks the order of the entries,
  // with the original text last.
  const std::vector<std::pair<std::string, std::string>> entries(map.begin(), map.end());
  EXPECT_EQ(entries,
            (std::vector<std::pair<std::string, std::string>>{
                {"en", "[en] guten Tag"}, {"zh", "[zh] guten Tag"}, {"original", "guten Tag"}}));

  const auto stem = translator.transcripts_handler();
  ASSERT_TRUE(stem.has_value());
  // Opened in binary so that the line ending is compared byte for byte. The whole file is read, so
  // a second line would fail the test too.
  std::ifstream zh(translator.transcript_writer().transcript_path(*stem, "zh"), std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(zh)), std::istreambuf_iterator<char>());
  EXPECT_EQ(line, "[zh] guten Tag\r\n");
}

}  // namespace
}  // namespace tolvira
