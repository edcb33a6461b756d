#include "audio/audio_capture.h"

#include <bit>
#include <cstring>
#include <exception>
#include <stdexcept>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "common/log_failure.h"
#include "common/translator_logger.h"

namespace tolvira::audio {

MicChoice retrieve_mic_channel(AudioCapture& capture, bool mic_enabled, bool loopback_mic_enabled) {
  MicChoice choice;
  if (mic_enabled) {
    choice.microphone = capture.default_microphone();
  }
  if (loopback_mic_enabled) {
    for (auto& device : capture.all_microphones(true)) {
      if (device.isloopback) {
        choice.loopback = std::move(device);
        break;
      }
    }
    if (!choice.loopback) {
      get_logger()->warn("do not find the loopback mic.");
    }
  }
  choice.channels = 2;
  if (choice.microphone) {
    choice.channels = std::min(choice.channels, capture.channel_count(*choice.microphone));
  }
  if (choice.loopback) {
    choice.channels = std::min(choice.channels, capture.channel_count(*choice.loopback));
  }
  return choice;
}

namespace {

// Samples per step of the conversion loops: a fixed count the compiler turns
// into vector instructions at every optimisation level that vectorises at all
// (a loop of unknown length needs a cost model that -O2 does not use).
constexpr std::size_t kStep = 16;

// On x86-64 the conversion loops are also built for AVX2 (twice the width),
// chosen when the program loads on a processor that has it. Not under
// ThreadSanitizer: the choice is made by a resolver that runs while the program
// is relocated, before that sanitizer's runtime is ready, and crashes there.
// Not on Windows either: its executables have no such resolvers (the AVX2 mix
// below is still chosen at run time there).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
#define TOLVIRA_AUDIO_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define TOLVIRA_AUDIO_LOOP
#endif

// Truncation toward zero after scaling by 32767, then the clamp. The scaled
// value is clamped in floating point first so the integer conversion never
// overflows; NaN becomes 0. Written without branches (each comparison picks a
// value) so that it vectorises.
inline std::int16_t scaled_to_pcm16(float scaled) {
  scaled = scaled == scaled ? scaled : 0.0F;  // NaN is the only value unequal to itself
  scaled = scaled < -32768.0F ? -32768.0F : scaled;
  scaled = scaled > 32767.0F ? 32767.0F : scaled;
  return static_cast<std::int16_t>(scaled);  // conversion truncates toward zero
}

inline std::int16_t sample_to_pcm16(float sample) {
  return scaled_to_pcm16(sample * 32767.0F);
}

// Converts `count` samples into little-endian 16-bit PCM at `bytes`.
TOLVIRA_AUDIO_LOOP void convert_samples(const float* samples, std::size_t count,
                                        std::uint8_t* bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::int16_t values[kStep];
    std::size_t i = 0;
    for (; i + kStep <= count; i += kStep) {
      for (std::size_t j = 0; j < kStep; ++j) values[j] = sample_to_pcm16(samples[i + j]);
      std::memcpy(bytes + 2 * i, values, sizeof values);
    }
    for (; i < count; ++i) {
      const std::int16_t value = sample_to_pcm16(samples[i]);
      std::memcpy(bytes + 2 * i, &value, sizeof value);
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const auto value = static_cast<std::uint16_t>(sample_to_pcm16(samples[i]));
      bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFFU);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8U);
    }
  }
}

// Mixes and converts in one pass: (a + b) / 2 * 32767 is (a + b) * 16383.5,
// the same value (halving is exact), and the mixed block is never stored.
TOLVIRA_AUDIO_LOOP void mix_convert_samples(const float* first, const float* second,
                                            std::size_t count, std::uint8_t* bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::int16_t values[kStep];
    std::size_t i = 0;
    for (; i + kStep <= count; i += kStep) {
      for (std::size_t j = 0; j < kStep; ++j) {
        values[j] = scaled_to_pcm16((first[i + j] + second[i + j]) * 16383.5F);
      }
      std::memcpy(bytes + 2 * i, values, sizeof values);
    }
    for (; i < count; ++i) {
      const std::int16_t value = scaled_to_pcm16((first[i] + second[i]) * 16383.5F);
      std::memcpy(bytes + 2 * i, &value, sizeof value);
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const auto value =
          static_cast<std::uint16_t>(scaled_to_pcm16((first[i] + second[i]) * 16383.5F));
      bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFFU);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8U);
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TOLVIRA_AUDIO_AVX2 1
// Eight mixed samples scaled, NaN made 0, clamped and truncated to integers.
__attribute__((target("avx2"))) inline __m256i mix_scale_8(const float* first,
                                                           const float* second) {
  __m256 value = _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(first), _mm256_loadu_ps(second)),
                               _mm256_set1_ps(16383.5F));
  value = _mm256_and_ps(value, _mm256_cmp_ps(value, value, _CMP_ORD_Q));  // NaN becomes 0
  value = _mm256_min_ps(_mm256_max_ps(value, _mm256_set1_ps(-32768.0F)), _mm256_set1_ps(32767.0F));
  return _mm256_cvttps_epi32(value);
}

// The recorder's one pass written with AVX2 instructions: the compiler turns
// the clamps of the loop above into selects after the conversion, about twice
// the instructions of a clamp in floating point, a truncating conversion and a
// saturating pack. The same bytes as mix_convert_samples for every input,
// which converts the tail of fewer than sixteen samples.
__attribute__((target("avx2"))) void mix_convert_samples_avx2(const float* first,
                                                              const float* second,
                                                              std::size_t count,
                                                              std::uint8_t* bytes) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    // The pack interleaves the two halves by 128-bit lane; the permute restores the order.
    const __m256i packed =
        _mm256_permute4x64_epi64(_mm256_packs_epi32(mix_scale_8(first + i, second + i),
                                                    mix_scale_8(first + i + 8, second + i + 8)),
                                 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + 2 * i), packed);
  }
  mix_convert_samples(first + i, second + i, count - i, bytes + 2 * i);
}
#endif
}  // namespace

void float_to_pcm16(std::span<const float> audio, std::vector<std::uint8_t>& out) {
  out.resize(audio.size() * 2);
  convert_samples(audio.data(), audio.size(), out.data());
}

std::vector<std::uint8_t> float_to_pcm16(std::span<const float> audio) {
  std::vector<std::uint8_t> out;
  float_to_pcm16(audio, out);
  return out;
}

void mix_blocks(std::span<const float> a, std::span<const float> b, std::vector<float>& out) {
  if (a.size() != b.size()) {
    throw std::invalid_argument("audio blocks to mix differ in length: " +
                                std::to_string(a.size()) + " and " + std::to_string(b.size()));
  }
  out.resize(a.size());
  const float* first = a.data();
  const float* second = b.data();
  float* mixed = out.data();
  const std::size_t count = a.size();
  std::size_t i = 0;
  // Each step goes through a local array: the output may not be assumed apart
  // from the inputs, and a check at run time is not vectorised at -O2.
  float values[kStep];
  for (; i + kStep <= count; i += kStep) {
    for (std::size_t j = 0; j < kStep; ++j) {
      values[j] = (first[i + j] + second[i + j]) * 0.5F;  // the same value as / 2
    }
    std::memcpy(mixed + i, values, sizeof values);
  }
  for (; i < count; ++i) mixed[i] = (first[i] + second[i]) * 0.5F;
}

void mix_to_pcm16(std::span<const float> a, std::span<const float> b,
                  std::vector<std::uint8_t>& out) {
  if (a.size() != b.size()) {
    throw std::invalid_argument("audio blocks to mix differ in length: " +
                                std::to_string(a.size()) + " and " + std::to_string(b.size()));
  }
  out.resize(a.size() * 2);
#ifdef TOLVIRA_AUDIO_AVX2
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2) {
    mix_convert_samples_avx2(a.data(), b.data(), a.size(), out.data());
    return;
  }
#endif
  mix_convert_samples(a.data(), b.data(), a.size(), out.data());
}

void internal_read_recorder(const PcmSink& sink, Recorder* mic_recorder,
                            Recorder* loopback_mic_recorder, const StatusPredicate& is_running) {
  if (mic_recorder == nullptr && loopback_mic_recorder == nullptr) {
    throw std::invalid_argument("the reading loop needs at least one recorder");
  }
  std::vector<std::uint8_t> pcm;
  while (is_running()) {
    std::vector<float> mic_block;
    std::vector<float> loopback_block;
    if (mic_recorder != nullptr) mic_block = mic_recorder->record(FRAME_BUF);
    if (loopback_mic_recorder != nullptr) loopback_block = loopback_mic_recorder->record(FRAME_BUF);
    if (mic_recorder != nullptr && loopback_mic_recorder != nullptr) {
      mix_to_pcm16(mic_block, loopback_block, pcm);
    } else {
      float_to_pcm16(mic_recorder != nullptr ? mic_block : loopback_block, pcm);
    }
    sink(pcm);
  }
}

void run_recorder(AudioCapture& capture, const PcmSink& sink,
                  const std::optional<AudioDevice>& microphone,
                  const std::optional<AudioDevice>& loopback, int channels,
                  const StatusPredicate& is_running) noexcept {
  const bool ended_normally = log_failure_of("recorder thread: unknown failure", [&] {
    // Declared microphone first so that, on every way out, the loopback recorder
    // is closed first.
    std::unique_ptr<Recorder> mic_recorder;
    std::unique_ptr<Recorder> loopback_recorder;
    if (microphone) mic_recorder = capture.open_recorder(*microphone, SAMPLE_RATE, channels);
    if (loopback) loopback_recorder = capture.open_recorder(*loopback, SAMPLE_RATE, channels);
    if (mic_recorder || loopback_recorder) {
      internal_read_recorder(sink, mic_recorder.get(), loopback_recorder.get(), is_running);
    }
    loopback_recorder.reset();
    mic_recorder.reset();
  });
  if (!ended_normally) get_logger()->error("recorder thread: capture ended");
}

RecorderThread read_recorder(AudioCapture& capture, PcmSink sink, const MicChoice& choice,
                             StatusPredicate is_running) {
  if (!sink) throw std::invalid_argument("read_recorder needs a sink");
  if (!is_running) throw std::invalid_argument("read_recorder needs a status test");
  return RecorderThread(std::thread(
      [&capture, sink = std::move(sink), microphone = choice.microphone, loopback = choice.loopback,
       channels = choice.channels, is_running = std::move(is_running)]() {
        run_recorder(capture, sink, microphone, loopback, channels, is_running);
      }));
}

}  // namespace tolvira::audio
