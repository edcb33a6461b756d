// Turns the session's interleaved 16-bit PCM (48 kHz, one or two channels)
// into the 16 kHz mono 16-bit PCM the speech service takes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct SpeexResamplerState_;

namespace tolvira::speechsdk {

class MonoResampler {
 public:
  // Throws std::invalid_argument for rates or channel counts it cannot serve.
  MonoResampler(std::uint32_t input_rate, std::uint32_t output_rate, int channels);

  // Appends the converted audio of `pcm` to `out` as little-endian bytes. Bytes
  // of an incomplete frame at the end are kept for the next call.
  void process(std::span<const std::uint8_t> pcm, std::string& out);

 private:
  struct Deleter {
    void operator()(SpeexResamplerState_* state) const noexcept;
  };
  std::unique_ptr<SpeexResamplerState_, Deleter> state_;
  int channels_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::int16_t> mono_;
  std::vector<std::int16_t> resampled_;
};

}  // namespace tolvira::speechsdk
