// How long the recogniser's threads spend offering results to the translation
// queue, and what the weighted length of a text costs.
#include <benchmark/benchmark.h>

#include <string>

#include "common/clock.h"
#include "speech/periodic_executor.h"
#include "speech/translation_rest_api.h"
#include "support/session_doubles.h"
#include "support/test_store.h"

namespace tolvira {
namespace {

// A typical intermediate caption: a sentence of about 150 characters.
const std::string kEnglish =
    "so what we are going to look at today is how the new release changes the way "
    "captions are shown while somebody is still speaking in the meeting";
const std::string kChinese =
    "今天我们要讨论的是新版本如何改变字幕在会议中有人仍在讲话时的显示方式，以及翻译的延迟。";
const std::string kMixed = "我们在 Tolvira 1.0 里用 48 kHz 的音频，然后 translation 会稍后显示。";

void BM_CalculateLen(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(Translator::calculate_len(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_CalculateLen, english, kEnglish);
BENCHMARK_CAPTURE(BM_CalculateLen, chinese, kChinese);
BENCHMARK_CAPTURE(BM_CalculateLen, mixed, kMixed);

// A running session with scripted services, recogniser and devices.
struct TranslatorRig {
  TranslatorRig() {
    store.storage().save_display_languages({"English", "Chinese"});
    if (!translator.start_translation()) throw std::runtime_error("session did not start");
  }
  ~TranslatorRig() {
    translator.stop_translation();
    recognizers.last().session_stopped();
    translator.wait_idle();
  }
  testing::TestStore store;
  ManualClock clock;
  JobRegistry jobs{clock};
  testing::ScriptedServices services;
  testing::SyntheticCapture capture;
  testing::RecognizerRecorder recognizers;
  Translator translator{store.storage(),
                        services,
                        jobs,
                        clock,
                        capture,
                        recognizers.factory(),
                        TranslatorOptions{store.dir() / "transcripts", ""}};
};

// The common case while somebody speaks: an intermediate result inside its gap,
// dropped by the throttle.
void BM_QueueTranslateThrottledIntermediate(benchmark::State& state) {
  TranslatorRig session;
  const double order_time = session.clock.now();
  session.translator.queue_translate(EVENT_TYPE_RECOGNIZED, kEnglish, order_time);
  session.translator.wait_idle();
  for (auto _ : state) {
    session.translator.queue_translate(EVENT_TYPE_RECOGNIZING, kEnglish, order_time + 0.5);
  }
}
BENCHMARK(BM_QueueTranslateThrottledIntermediate);

// A final result handed to the translation worker (the caller's side only; the
// worker's backlog is drained outside the timing every 64 offers).
void BM_QueueTranslateFinal(benchmark::State& state) {
  TranslatorRig session;
  double order_time = session.clock.now();
  int pending = 0;
  for (auto _ : state) {
    session.translator.queue_translate(EVENT_TYPE_RECOGNIZED, kEnglish, order_time += 1.0);
    if (++pending == 64) {
      state.PauseTiming();
      session.translator.wait_idle();
      pending = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_QueueTranslateFinal);

}  // namespace
}  // namespace tolvira

BENCHMARK_MAIN();
