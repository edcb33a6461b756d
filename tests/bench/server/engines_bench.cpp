// The local engines' speed: PocketSphinx decoding the LibriVox recordings
// (real-time factor = decode time / audio time, reported as the counter
// "real_time_factor") and an Apertium translation per request, direct
// (English to Spanish) and through Spanish (English to French), with the
// median and p99 of the requests' latencies as counters.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "recordings.h"
#include "server/speech/local_recognizer.h"
#include "server/translation/apertium_translator.h"

namespace {

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

using tolvira::server::ApertiumTranslator;
using tolvira::server::PocketSphinxEngine;

void BM_RecogniseLibriVox(benchmark::State& state) {
  static const auto recordings = tolvira::testing::librivox_recordings();
  static PocketSphinxEngine engine;
  if (recordings.empty()) {
    state.SkipWithError("pocketsphinx-testdata is missing");
    return;
  }
  double audio_seconds = 0;
  double decode_seconds = 0;
  double decode_cpu_seconds = 0;
  for (auto _ : state) {
    for (const auto& recording : recordings) {
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = thread_cpu_seconds();
      auto stream = engine.start_turn();
      // As the service feeds it: a tenth of a second at a time.
      for (std::size_t at = 0; at < recording.samples.size(); at += 1600) {
        const auto count = std::min<std::size_t>(1600, recording.samples.size() - at);
        benchmark::DoNotOptimize(stream->feed({recording.samples.data() + at, count}));
      }
      benchmark::DoNotOptimize(stream->finish());
      decode_seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      decode_cpu_seconds += thread_cpu_seconds() - cpu_start;
      audio_seconds += static_cast<double>(recording.samples.size()) / 16'000.0;
    }
  }
  // Wall-clock time depends on what else the machine runs; CPU time does not.
  state.counters["asr_rtf"] = decode_seconds / audio_seconds;
  state.counters["cpu_real_time_factor"] = decode_cpu_seconds / audio_seconds;
  state.counters["audio_seconds"] = audio_seconds;
}
BENCHMARK(BM_RecogniseLibriVox)->Unit(benchmark::kMillisecond)->Iterations(1);

ApertiumTranslator& translator() {
  static ApertiumTranslator engine;
  return engine;
}

const std::vector<std::string> kSentences = {
    "Good morning to everyone here.",
    "The weather is nice today and we are going to the park.",
    "He was not an ill disposed young man.",
    "Could you tell me where the railway station is?",
};

// `key` names the p99 figure in bench-results.json (the direct pair is the
// headline figure; the pivoted pair is printed beside it).
void BM_Translate(benchmark::State& state, const char* to, const char* key) {
  translator().translate("Warm up.", "en", to);  // starts the pipelines
  std::size_t i = 0;
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(translator().translate(kSentences[i++ % kSentences.size()], "en", to));
    latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
  state.counters[key] = latencies_ms[latencies_ms.size() * 99 / 100];
}
BENCHMARK_CAPTURE(BM_Translate, english_to_spanish, "es", "translate_p99_ms")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(BM_Translate, english_to_french_through_spanish, "fr", "p99_ms")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
