// A Translator over a real settings store in a temporary folder, a job
// registry driven by a manual clock, and scripted services, recogniser and
// devices. The second listener (standing in for the caption controller) records
// every event it receives.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "speech/periodic_executor.h"
#include "speech/translation_rest_api.h"
#include "support/log_capture.h"
#include "support/session_doubles.h"
#include "support/test_store.h"

namespace tolvira::testing {

struct ReceivedEvent {
  std::string type;
  TranslatorPayload payload;
  int status_seen = -1;  // the Translator's status while the listener ran

  const ResultMap& map() const { return std::get<ResultMap>(payload); }
};

class TranslatorTest : public ::testing::Test {
 protected:
  TranslatorTest() {
    translator.add_callback([this](const std::string& type, const TranslatorPayload& payload) {
      const int status = translator.get_status();
      {
        std::lock_guard lock(events_mutex);
        received.push_back({type, payload, status});
      }
      events_cv.notify_all();
    });
  }

  ~TranslatorTest() override {
    // Let every recorder thread end before the devices go.
    translator.stop_translation();
    for (const auto& built : recognizers.built()) built.script->session_stopped();
    translator.wait_idle();
  }

  LocalStorage& storage() { return store.storage(); }

  void start_session() {
    ASSERT_TRUE(translator.start_translation());
    ASSERT_EQ(translator.get_status(), STATUS_RUNNING);
  }

  // Stops and lets the recogniser report its end, as the speech service would.
  void stop_session(const std::string& reason = "") {
    translator.stop_translation(reason);
    recognizers.last().session_stopped();
    ASSERT_EQ(translator.get_status(), STATUS_STOP);
  }

  // Moves the clock one second at a time, running due jobs at every step.
  void tick_for(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.advance(1.0);
      jobs.run_pending();
    }
  }

  void clear_events() {
    std::lock_guard lock(events_mutex);
    received.clear();
  }
  std::vector<ReceivedEvent> events() {
    std::lock_guard lock(events_mutex);
    return received;
  }
  std::vector<ReceivedEvent> events_of(const std::string& type) {
    std::vector<ReceivedEvent> matching;
    for (auto& event : events()) {
      if (event.type == type) matching.push_back(std::move(event));
    }
    return matching;
  }
  bool wait_for_events(const std::string& type, std::size_t count) {
    std::unique_lock lock(events_mutex);
    return wait_for(events_cv, lock, [&] {
      std::size_t n = 0;
      for (const auto& event : received) n += event.type == type ? 1 : 0;
      return n >= count;
    });
  }

  std::filesystem::path transcripts_dir() const { return store.dir() / "transcripts"; }
  std::string transcript(const std::string& code) {
    translator.wait_idle();
    const auto stem = translator.transcripts_handler();
    if (!stem) return "";
    std::ifstream in(translator.transcript_writer().transcript_path(*stem, code), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  TestStore store;
  LogCapture log;
  ManualClock clock{1'700'000'000.25};
  JobRegistry jobs{clock};
  ScriptedServices services;
  SyntheticCapture capture;
  RecognizerRecorder recognizers;

  std::mutex events_mutex;
  std::condition_variable events_cv;
  std::vector<ReceivedEvent> received;

  Translator translator{storage(),
                        services,
                        jobs,
                        clock,
                        capture,
                        recognizers.factory(),
                        TranslatorOptions{store.dir() / "transcripts", ""}};
};

}  // namespace tolvira::testing
