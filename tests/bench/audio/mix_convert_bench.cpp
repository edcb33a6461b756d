// Cost of one recorder pass's processing: mixing two 2-channel blocks of 1024
// frames and converting the mix to 16-bit PCM, next to a plain copy of the same
// captured bytes. A pass has about 21.3 ms of real time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "speech/audio/audio_capture.h"

namespace {

using tolvira::audio::FRAME_BUF;

std::vector<float> random_block(unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(-1.0F, 1.0F);
  std::vector<float> block(FRAME_BUF * 2);
  for (auto& sample : block) sample = distribution(generator);
  return block;
}

void BM_MixAndConvertTwoChannelBlock(benchmark::State& state) {
  const auto mic = random_block(1);
  const auto loopback = random_block(2);
  std::vector<float> mixed;
  std::vector<std::uint8_t> pcm;
  for (auto _ : state) {
    tolvira::audio::mix_blocks(mic, loopback, mixed);
    tolvira::audio::float_to_pcm16(mixed, pcm);
    benchmark::DoNotOptimize(pcm.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * mic.size() *
                          sizeof(float));
}
BENCHMARK(BM_MixAndConvertTwoChannelBlock);

void BM_PlainCopyOfTheSameBytes(benchmark::State& state) {
  const auto mic = random_block(1);
  const auto loopback = random_block(2);
  std::vector<float> copy(mic.size() * 2);
  for (auto _ : state) {
    std::memcpy(copy.data(), mic.data(), mic.size() * sizeof(float));
    std::memcpy(copy.data() + mic.size(), loopback.data(), loopback.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * mic.size() *
                          sizeof(float));
}
BENCHMARK(BM_PlainCopyOfTheSameBytes);

}  // namespace

BENCHMARK_MAIN();
