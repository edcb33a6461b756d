// Cost of one recorder pass's processing: mixing two 2-channel blocks of 1024
// frames and converting the mix to 16-bit PCM (in one pass, as the recorder
// thread does, and in two steps), next to a plain copy of the same
// captured bytes. A pass has about 21.3 ms of real time.
//
// recorder_pass_ratio: the pass's time over the copy's, measured side by side
// (alternating batches in one benchmark), so the ratio holds on a busy machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "audio/audio_capture.h"

namespace {

using tolvira::audio::FRAME_BUF;
using Clock = std::chrono::steady_clock;

std::vector<float> random_block(unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(-1.0F, 1.0F);
  std::vector<float> block(FRAME_BUF * 2);
  for (auto& sample : block) sample = distribution(generator);
  return block;
}

struct Blocks {
  std::vector<float> mic = random_block(1);
  std::vector<float> loopback = random_block(2);
  std::vector<float> mixed;
  std::vector<std::uint8_t> pcm;
  std::vector<float> copy = std::vector<float>(mic.size() * 2);

  // What the recorder thread does with a block from each device.
  void pass() {
    tolvira::audio::mix_to_pcm16(mic, loopback, pcm);
    benchmark::DoNotOptimize(pcm.data());
    benchmark::ClobberMemory();
  }
  void two_steps() {
    tolvira::audio::mix_blocks(mic, loopback, mixed);
    tolvira::audio::float_to_pcm16(mixed, pcm);
    benchmark::DoNotOptimize(pcm.data());
    benchmark::ClobberMemory();
  }
  void plain_copy() {
    std::memcpy(copy.data(), mic.data(), mic.size() * sizeof(float));
    std::memcpy(copy.data() + mic.size(), loopback.data(), loopback.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  std::int64_t bytes() const { return static_cast<std::int64_t>(2 * mic.size() * sizeof(float)); }
};

void BM_MixAndConvertTwoChannelBlock(benchmark::State& state) {
  Blocks blocks;
  for (auto _ : state) blocks.pass();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blocks.bytes());
}
BENCHMARK(BM_MixAndConvertTwoChannelBlock);

void BM_MixThenConvertInTwoSteps(benchmark::State& state) {
  Blocks blocks;
  for (auto _ : state) blocks.two_steps();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blocks.bytes());
}
BENCHMARK(BM_MixThenConvertInTwoSteps);

void BM_PlainCopyOfTheSameBytes(benchmark::State& state) {
  Blocks blocks;
  for (auto _ : state) blocks.plain_copy();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blocks.bytes());
}
BENCHMARK(BM_PlainCopyOfTheSameBytes);

// Batches of passes and batches of copies, alternating; the ratio of the
// medians of their batch times.
void BM_RecorderPassRatio(benchmark::State& state) {
  constexpr int kBatch = 64;
  Blocks blocks;
  std::vector<double> pass_times;
  std::vector<double> copy_times;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) blocks.pass();
    auto middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) blocks.plain_copy();
    auto end = Clock::now();
    pass_times.push_back(std::chrono::duration<double>(middle - start).count());
    copy_times.push_back(std::chrono::duration<double>(end - middle).count());
  }
  auto median = [](std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  if (!pass_times.empty()) {
    const double pass = median(pass_times);
    const double copy = median(copy_times);
    state.counters["recorder_pass_ratio"] = copy > 0 ? pass / copy : 0.0;
    state.counters["pass_us"] = pass / kBatch * 1e6;
    state.counters["copy_us"] = copy / kBatch * 1e6;
  }
}
BENCHMARK(BM_RecorderPassRatio)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
