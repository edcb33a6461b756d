// A listening session over the real speech engine and the local service stack,
// ended at every stage of the recogniser's connection and from every origin: it
// always reaches STATUS_STOP with one stopped event and one last report, and the
// next start works.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "server/stack/service_stack.h"
#include "service/http_request.h"
#include "speech/http_session_services.h"
#include "speech/periodic_executor.h"
#include "speech/translation_rest_api.h"
#include "support/eventually.h"
#include "support/running_stack.h"
#include "support/session_doubles.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;
using server::SpeechConnectionRecord;
using server::SpeechFault;
using SpeechService = server::ScriptedSpeechService;
using testing::RunningStack;

constexpr const char* kEmail = "listener@example.com";
constexpr const char* kPassword = "correct horse";

// The program's pieces around one Translator that uses the real recogniser.
class TranslatorRig {
 public:
  // The account has 60 minutes and the manual clock is never advanced, so neither the time limit
  // nor the 5-second report comes into play. Each report counted in this file is therefore the
  // last one of a session.
  TranslatorRig() {
    stack.accounts().add_user(kEmail, kPassword, 60.0);
    const Json tokens = Json::parse(client.login(kEmail, kPassword));
    store.storage().save_token(tokens.at("access").get<std::string>(),
                               tokens.at("refresh").get<std::string>());
    make_translator();
  }
  // The Translator goes first: its destructor may still send a last report, which needs the
  // running stack, and its callback uses mutex and events, which are destroyed before it in the
  // normal member order.
  ~TranslatorRig() {
    translator.reset();
    stack.stop();
  }
  TranslatorRig(const TranslatorRig&) = delete;
  TranslatorRig& operator=(const TranslatorRig&) = delete;

  // Used by the constructor and again after the close case has destroyed the first Translator. The
  // new one shares the store, the job registry and events with the old, so event counts carry on
  // across both.
  void make_translator() {
    translator = std::make_unique<Translator>(
        store.storage(), services, jobs, clock, capture, speechsdk::make_speech_recognizer,
        TranslatorOptions{store.dir() / "transcripts", stack.speech_endpoint()});
    translator->add_callback([this](const std::string& type, const TranslatorPayload&) {
      std::lock_guard lock(mutex);
      events.push_back(type);
    });
  }

  // Counts over the whole life of the rig, not per session; a second session's stop event brings
  // the count to 2.
  long count(const std::string& type) {
    std::lock_guard lock(mutex);
    return std::count(events.begin(), events.end(), type);
  }
  std::size_t reports() { return stack.requests_to("/billing/report_session/").size(); }
  // The speech service's connections from `first` on.
  std::vector<SpeechConnectionRecord> connections_from(std::size_t first) {
    auto all = speech().connections();
    // Without this check, an index past the end would form an invalid iterator below.
    if (first >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
  }
  SpeechService& speech() { return stack.speech(); }

  testing::TempDir server_dir;
  testing::TestStore store;
  ManualClock clock{1'700'000'000.5};
  RunningStack running{clock, server_dir.path()};
  testing::TestStack& stack = running.stack;
  ServiceClient client{store.storage(), clock, running.endpoints()};
  HttpSessionServices services{client, store.storage()};
  JobRegistry jobs{clock};
  testing::SyntheticCapture capture;
  std::unique_ptr<Translator> translator;
  std::mutex mutex;
  std::vector<std::string> events;
};

// One stage at which a session is ended. arrange queues the faults before the start, as the
// recogniser may connect at once. reached is polled until it returns true, so it runs many times
// and has to tolerate that.
struct StopPoint {
  std::string name;
  std::function<void(TranslatorRig&)> arrange;  // before the start
  // After the start: until the stop point is reached.
  std::function<bool(TranslatorRig&)> reached;
};

enum class Origin { user, job_reason, channel_join, close };

std::string name_of(Origin origin) {
  switch (origin) {
    case Origin::user:
      return "user";
    case Origin::job_reason:
      return "job reason";
    case Origin::channel_join:
      return "channel join";
    case Origin::close:
      return "close";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::vector<StopPoint> stop_points() {
  return {
      {"before the connection", [](TranslatorRig&) {}, [](TranslatorRig&) { return true; }},
      {"upgrade held", [](TranslatorRig& s) { s.speech().add_fault(SpeechFault::hold_upgrade); },
       [](TranslatorRig& s) {
         auto c = s.connections_from(0);
         return !c.empty() && c.back().held;
       }},
      {"upgrade answered slowly",
       [](TranslatorRig& s) { s.speech().add_fault(SpeechFault::slow_upgrade, 2000); },
       [](TranslatorRig& s) { return !s.connections_from(0).empty(); }},
      {"retrying",
       [](TranslatorRig& s) {
         // Two faults in a row: the first connection is closed, and the retry is held so that it
         // cannot turn into a running session before the stop.
         s.speech().add_fault(SpeechFault::close_upgrade);
         s.speech().add_fault(SpeechFault::hold_upgrade);
       },
       [](TranslatorRig& s) { return !s.connections_from(0).empty(); }},
      {"running", [](TranslatorRig&) {},
       [](TranslatorRig& s) { return s.count(EVENT_TYPE_SESSION_START) == 1; }},
      {"reconnecting",
       [](TranslatorRig& s) { s.speech().add_fault(SpeechFault::drop_connection, 3200); },
       [](TranslatorRig& s) {
         // The hold is queued only once the session has started on its first connection, so that
         // it meets the reconnection and not the first upgrade. Polls in this state may queue it
         // more than once; clear_faults() drops what is left before the next start.
         if (s.count(EVENT_TYPE_SESSION_START) == 1 && s.connections_from(0).size() == 1) {
           s.speech().add_fault(SpeechFault::hold_upgrade);  // for the reconnection
         }
         auto c = s.connections_from(0);
         return c.size() == 2 && c[1].held;
       }},
      {"after the service gave up",
       [](TranslatorRig& s) {
         // Enough refused upgrades to make the recogniser give up, so the session has already
         // reached STATUS_STOP when the origin acts on it.
         for (int i = 0; i < 5; ++i) s.speech().add_fault(SpeechFault::close_upgrade);
       },
       [](TranslatorRig& s) { return s.translator->get_status() == STATUS_STOP; }},
  };
}

// Seven stop points times four origins give 28 combinations. Each has a rig of its own, so its
// counts start at zero and no fault leaks into the next. A failed ASSERT ends the whole test, and
// SCOPED_TRACE names the combination.
TEST(SpeechStopIntegrationTest, EveryStopPointAndOriginEndsTheSessionOnceAndAllowsANewStart) {
  for (const auto& point : stop_points()) {
    for (Origin origin : {Origin::user, Origin::job_reason, Origin::channel_join, Origin::close}) {
      SCOPED_TRACE(point.name + " / " + name_of(origin));
      TranslatorRig s;
      point.arrange(s);
      // The start succeeds even where the upgrade is held or refused: it does not wait for the
      // connection, which is what lets a stop arrive before there is one.
      ASSERT_TRUE(s.translator->start_translation());
      ASSERT_TRUE(testing::eventually([&] { return point.reached(s); }));

      switch (origin) {
        case Origin::user:
          s.translator->stop_translation();
          break;
        // Stopping from another thread checks that the call is not tied to the thread that started
        // the session. join() makes sure it has returned before the checks below.
        case Origin::job_reason:
          // A job on the job runner's thread ends the session with its reason.
          std::thread([&] { s.translator->stop_translation(REASON_TIME_USED_UP); }).join();
          break;
        case Origin::channel_join:
          // Joining a channel stops listening from the settings window's thread.
          std::thread([&] {
            // After the service gave up, the status is no longer STATUS_RUNNING and nothing is
            // called. At the held upgrades it must already be STATUS_RUNNING, or the wait for
            // STATUS_STOP below would fail.
            if (s.translator->get_status() == STATUS_RUNNING) s.translator->stop_translation();
          }).join();
          break;
        case Origin::close:
          // The program closes: the Translator goes with the session still live.
          s.translator.reset();
          EXPECT_EQ(s.reports(), 1U);  // the last report went out before the exit
          // Forgets the first session's report, so that the count of 1 below belongs to the second
          // session alone.
          s.stack.clear_requests();
          s.speech().clear_faults();
          s.make_translator();
          ASSERT_TRUE(s.translator->start_translation());
          ASSERT_TRUE(testing::eventually([&] { return s.count(EVENT_TYPE_SESSION_START) >= 1; }));
          s.translator->stop_translation();
          ASSERT_TRUE(
              testing::eventually([&] { return s.translator->get_status() == STATUS_STOP; }));
          s.translator->wait_idle();
          EXPECT_EQ(s.reports(), 1U);
          // The shared checks below expect one Translator and an uncleared request list, so this
          // case does its own and skips them.
          continue;
      }

      ASSERT_TRUE(testing::eventually([&] { return s.translator->get_status() == STATUS_STOP; }));
      // Status and event are waited for separately, as one may show before the other. wait_idle()
      // then lets the worker send the last report before it is counted.
      ASSERT_TRUE(testing::eventually([&] { return s.count(EVENT_TYPE_SESSION_STOP) == 1; }));
      s.translator->wait_idle();
      EXPECT_EQ(s.reports(), 1U);  // the last report; no job ran
      EXPECT_EQ(s.jobs.size(), 0U);
      // A session ended by the service yields one cancel event, and a later stop with a reason
      // adds no error event. For "job reason", "upgrade held" thus expects 0 cancels and 1 error,
      // while "after the service gave up" expects 1 and 0.
      const bool service_ended = point.name == "after the service gave up";
      EXPECT_EQ(s.count(EVENT_TYPE_SESSION_CANCEL), service_ended ? 1 : 0);
      EXPECT_EQ(s.count(EVENT_TYPE_RUNTIME_ERROR),
                origin == Origin::job_reason && !service_ended ? 1 : 0);

      // The next start reaches the service and runs.
      s.speech().clear_faults();
      // The count differs by stop point, for example 1 at "running" and 0 at "upgrade held", so
      // the new start is measured against it.
      const auto before = s.count(EVENT_TYPE_SESSION_START);
      ASSERT_TRUE(s.translator->start_translation());
      ASSERT_TRUE(
          testing::eventually([&] { return s.count(EVENT_TYPE_SESSION_START) == before + 1; }));
      EXPECT_EQ(s.translator->get_status(), STATUS_RUNNING);
      s.translator->stop_translation();
      ASSERT_TRUE(testing::eventually([&] { return s.translator->get_status() == STATUS_STOP; }));
      ASSERT_TRUE(testing::eventually([&] { return s.count(EVENT_TYPE_SESSION_STOP) == 2; }));
      s.translator->wait_idle();
      // One last report for each of the two sessions, as the requests were not cleared in between.
      EXPECT_EQ(s.reports(), 2U);
    }
  }
}

}  // namespace
}  // namespace tolvira
