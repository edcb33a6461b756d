// Each service dying in the middle of a listening session, over the real
// recogniser, the real job registry and the local service stack on 127.0.0.1:
// the session ends or goes on as it should, the failure is one ERROR line (or
// one per failed request), the next start works, and no thread or descriptor
// is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "server/stack/service_stack.h"
#include "service/http_request.h"
#include "speech/http_session_services.h"
#include "speech/periodic_executor.h"
#include "speech/translation_rest_api.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process_probe.h"
#include "support/running_stack.h"
#include "support/session_doubles.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;
using server::Fault;
using server::SpeechFault;

// The program's pieces around one Translator with the real recogniser; the
// speech service says a phrase for every fifth of a second of audio.
class TranslatorRig {
 public:
  TranslatorRig() {
    stack.accounts().add_user("listener@example.com", "correct horse", 60.0);
    const Json tokens = Json::parse(client.login("listener@example.com", "correct horse"));
    store.storage().save_token(tokens.at("access").get<std::string>(),
                               tokens.at("refresh").get<std::string>());
    store.storage().save_display_languages({"English", "Chinese"});
    stack.speech().set_texts({{"guten Tag", ""}});
    stack.speech().set_repeat_texts(true);
    stack.speech().set_audio_bytes_per_text(6400);
    translator.add_callback([this](const std::string& type, const TranslatorPayload&) {
      std::lock_guard lock(mutex);
      events.push_back(type);
    });
  }
  ~TranslatorRig() {
    translator.stop_translation();
    translator.wait_idle();
    stack.stop();
  }
  TranslatorRig(const TranslatorRig&) = delete;
  TranslatorRig& operator=(const TranslatorRig&) = delete;

  long count(const std::string& type) {
    std::lock_guard lock(mutex);
    return std::count(events.begin(), events.end(), type);
  }
  // Moves the test clock on by `seconds`, running the jobs that fall due.
  void tick_for(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.advance(1.0);
      jobs.run_pending();
    }
  }
  // Polls `ready` while the test clock moves on 10 ms per poll, so results
  // recognised one after another carry later order times (no job runs).
  bool until(const std::function<bool()>& ready) {
    return testing::eventually([&] {
      clock.advance(0.01);
      return ready();
    });
  }
  std::size_t reports() { return stack.requests_to("/billing/report_session/").size(); }
  std::size_t errors_with(const std::string& text) {
    std::size_t n = 0;
    for (const auto& message : log.messages(spdlog::level::err)) {
      if (message.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  void stop() {
    translator.stop_translation();
    ASSERT_TRUE(testing::eventually([&] { return translator.get_status() == STATUS_STOP; }));
    translator.wait_idle();
  }

  testing::LogCapture log;
  testing::TempDir server_dir;
  testing::TestStore store;
  ManualClock clock{1'700'000'000.5};
  testing::RunningStack running{clock, server_dir.path()};
  testing::TestStack& stack = running.stack;
  ServiceClient client{store.storage(), clock, running.endpoints()};
  HttpSessionServices services{client, store.storage()};
  JobRegistry jobs{clock};
  testing::SyntheticCapture capture;
  // Before the Translator, so they outlive it: the recogniser's thread may
  // hand over the last held event after the session reads as stopped, until
  // the Translator's destruction joins it.
  std::mutex mutex;
  std::vector<std::string> events;
  Translator translator{store.storage(),
                        services,
                        jobs,
                        clock,
                        capture,
                        speechsdk::make_speech_recognizer,
                        TranslatorOptions{store.dir() / "transcripts", stack.speech_endpoint()}};
};

struct ServiceDeath {
  std::string name;
  // Before the session starts.
  std::function<void(TranslatorRig&)> arrange;
  // Breaks the service while the session runs.
  std::function<void(TranslatorRig&)> kill;
  // Waits until the broken service has shown in the session; checks the outcome.
  std::function<void(TranslatorRig&)> check;
  // Mends the service for the next start.
  std::function<void(TranslatorRig&)> mend;
};

std::vector<ServiceDeath> service_deaths() {
  return {
      {"speech service",
       // A second of audio into the session the connection is cut...
       [](TranslatorRig& s) { s.stack.speech().add_fault(SpeechFault::drop_connection, 32'000); },
       // ...and every reconnection is refused: the service is gone.
       [](TranslatorRig& s) {
         for (int i = 0; i < 8; ++i) s.stack.speech().add_fault(SpeechFault::close_upgrade);
       },
       [](TranslatorRig& s) {
         // The session ends by itself, canceled, as the service gave up.
         ASSERT_TRUE(testing::eventually([&] { return s.count(EVENT_TYPE_SESSION_CANCEL) == 1; }));
         EXPECT_EQ(s.translator.get_status(), STATUS_STOP);
         // The recogniser's end is a WARNING line with the reason.
         std::size_t canceled = 0;
         for (const auto& message : s.log.messages(spdlog::level::warn)) {
           if (message.rfind("speech recogniser canceled: ConnectionFailure", 0) == 0) ++canceled;
         }
         EXPECT_EQ(canceled, 1u) << testing::describe(s.log.lines());
         // The session's jobs went with it: no report for a session that is over.
         EXPECT_EQ(s.jobs.size(), 0u);
       },
       [](TranslatorRig& s) { s.stack.speech().clear_faults(); }},
      {"translator", [](TranslatorRig&) {},
       [](TranslatorRig& s) {
         Fault gone =
             Fault::drop_connection(s.stack.translator_url().substr(s.stack.base_url().size()));
         gone.times = 1'000'000;
         s.stack.faults().add(gone);
       },
       [](TranslatorRig& s) {
         // Each translation fails with its ERROR line; listening goes on.
         ASSERT_TRUE(testing::eventually(
             [&] { return s.errors_with("/translator/translate failed") >= 2; }));
         EXPECT_EQ(s.translator.get_status(), STATUS_RUNNING);
         const long delivered = s.count(EVENT_TYPE_RECOGNIZED);
         s.stack.faults().clear();
         ASSERT_TRUE(s.until([&] { return s.count(EVENT_TYPE_RECOGNIZED) > delivered + 1; }));
       },
       [](TranslatorRig& s) { s.stack.faults().clear(); }},
      {"account service", [](TranslatorRig&) {},
       [](TranslatorRig& s) {
         Fault gone = Fault::drop_connection("/billing/report_session/");
         gone.times = 3;
         s.stack.faults().add(gone);
       },
       [](TranslatorRig& s) {
         // Three reports fail, each with its ERROR line; the session goes on and
         // the fourth report reaches the service.
         const std::size_t before = s.reports();
         s.tick_for(15);
         EXPECT_EQ(s.errors_with("/billing/report_session/ failed"), 3u);
         EXPECT_EQ(s.translator.get_status(), STATUS_RUNNING);
         s.tick_for(5);
         EXPECT_EQ(s.reports(), before + 4);
         EXPECT_EQ(s.stack.faults().pending(), 0u);
       },
       [](TranslatorRig& s) { s.stack.faults().clear(); }},
  };
}

TEST(ServiceFaults, EachServiceDyingMidSessionEndsOrKeepsTheSessionAndTheNextStartWorks) {
  for (const auto& death : service_deaths()) {
    SCOPED_TRACE(death.name);
    TranslatorRig s;
    // A first session warms up the pools and caches the baseline should include.
    ASSERT_TRUE(s.translator.start_translation());
    ASSERT_TRUE(s.until([&] { return s.count(EVENT_TYPE_RECOGNIZED) >= 1; }))
        << testing::describe(s.log.lines());
    s.stop();
    const std::size_t threads_before = testing::thread_count();
    const std::size_t handles_before = testing::open_handle_count();

    const long started = s.count(EVENT_TYPE_SESSION_START);
    death.arrange(s);
    ASSERT_TRUE(s.translator.start_translation());
    ASSERT_TRUE(
        testing::eventually([&] { return s.count(EVENT_TYPE_SESSION_START) == started + 1; }));
    death.kill(s);
    death.check(s);
    if (HasFatalFailure()) return;
    s.stop();
    death.mend(s);

    // The next session reaches the services and is translated again.
    const long recognized = s.count(EVENT_TYPE_RECOGNIZED);
    ASSERT_TRUE(s.translator.start_translation());
    ASSERT_TRUE(s.until([&] { return s.count(EVENT_TYPE_RECOGNIZED) > recognized; }));
    s.stop();

    // Connection threads of the stack end a moment after their client is gone.
    EXPECT_TRUE(testing::eventually([&] { return testing::thread_count() <= threads_before; }))
        << testing::thread_count() << " threads, " << threads_before << " before";
    EXPECT_TRUE(testing::eventually([&] { return testing::open_handle_count() <= handles_before; }))
        << testing::open_handle_count() << " handles, " << handles_before << " before";
  }
}

}  // namespace
}  // namespace tolvira
