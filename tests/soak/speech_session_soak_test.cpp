// 200 listening sessions started and stopped at random moments over the real
// recogniser and the local service stack: afterwards the process holds no more
// threads, file handles or memory than after the first few.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "common/clock.h"
#include "server/stack/service_stack.h"
#include "service/http_request.h"
#include "speech/http_session_services.h"
#include "speech/periodic_executor.h"
#include "speech/translation_rest_api.h"
#include "support/eventually.h"
#include "support/process_probe.h"
#include "support/running_stack.h"
#include "support/session_doubles.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;

// The stack and the translator run inside this one process, so the counts taken below cover both
// sides. The translator is declared after the storage, services, jobs, clock and capture it is
// given, so it is destroyed before them.
TEST(SpeechSessionSoak, TwoHundredStartsAndStopsAtRandomMomentsLeaveNothingBehind) {
  testing::TempDir server_dir;
  testing::TestStore store;
  ManualClock clock{1'700'000'000.5};
  testing::RunningStack running{clock, server_dir.path()};
  testing::TestStack& stack = running.stack;
  stack.accounts().add_user("soak@example.com", "correct horse", 600.0);
  ServiceClient client{store.storage(), clock, running.endpoints()};
  const Json tokens = Json::parse(client.login("soak@example.com", "correct horse"));
  // The login goes through the client directly, so the test stores both tokens itself before any
  // session starts.
  store.storage().save_token(tokens.at("access").get<std::string>(),
                             tokens.at("refresh").get<std::string>());
  HttpSessionServices services{client, store.storage()};
  JobRegistry jobs{clock};
  testing::SyntheticCapture capture;
  Translator translator(store.storage(), services, jobs, clock, capture,
                        speechsdk::make_speech_recognizer,
                        TranslatorOptions{store.dir() / "transcripts", stack.speech_endpoint()});

  // The fixed seed gives the same random sequence on every run; thread scheduling still varies.
  std::mt19937 random(20261216);
  // Both ends are included: a pause of 0 asks for the stop straight after the start.
  std::uniform_int_distribution<int> pause_ms(0, 40);
  // An ASSERT inside a lambda leaves only the lambda, not the test. Waiting for STATUS_STOP keeps
  // one cycle's session from running into the next start.
  const auto cycle = [&] {
    ASSERT_TRUE(translator.start_translation());
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    translator.stop_translation();
    ASSERT_TRUE(testing::eventually([&] { return translator.get_status() == STATUS_STOP; }));
  };

  // Warm-up: lazily made pools, caches and allocator arenas settle first.
  for (int i = 0; i < 20; ++i) cycle();
  // The baseline is taken only when idle: work left from the last warm-up session would raise it
  // and could hide a leak of the same size.
  translator.wait_idle();
  const auto threads_before = testing::thread_count();
  const auto handles_before = testing::open_handle_count();
  const auto memory_before = testing::resident_bytes();

  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    cycle();
    // Ends the test at the first failed cycle, since the ASSERTs in the lambda cannot do it.
    if (HasFatalFailure()) return;
  }
  translator.wait_idle();

  // Connection threads of the stack end a moment after their client is gone.
  EXPECT_TRUE(testing::eventually([&] { return testing::thread_count() <= threads_before; }))
      << testing::thread_count() << " threads, " << threads_before << " before";
  EXPECT_TRUE(testing::eventually([&] { return testing::open_handle_count() <= handles_before; }))
      << testing::open_handle_count() << " handles, " << handles_before << " before";
  // Resident memory is noisy, hence the margin: 32 MiB over 200 sessions is about 164 KiB each, so
  // smaller leaks pass.
  EXPECT_LE(testing::resident_bytes(), memory_before + 32U * 1024U * 1024U)
      << testing::resident_bytes() << " bytes resident, " << memory_before << " before";
}

}  // namespace
}  // namespace tolvira
