/*
 * Converts 16-bit little-endian PCM, delivered in chunks of any length, to mono at the output
 * rate. Each call joins its bytes to the leftover of the last one, averages the channels of whole
 * frames, resamples the result and appends it to the caller's string. The leftover bytes and the
 * filter's history live in the object, so one object serves one stream, with chunks in order and
 * no concurrent calls.
 */
#include "speech/sdk/resampler.h"

#include <speex/speex_resampler.h>

#include <stdexcept>

namespace tolvira::speechsdk {

void MonoResampler::Deleter::operator()(SpeexResamplerState_* state) const noexcept {
  speex_resampler_destroy(state);
}

MonoResampler::MonoResampler(std::uint32_t input_rate, std::uint32_t output_rate, int channels)
    : channels_(channels) {
  if (input_rate == 0 || output_rate == 0 || channels < 1 || channels > 8) {
    throw std::invalid_argument("cannot resample " + std::to_string(channels) + " channels from " +
                                std::to_string(input_rate) + " Hz to " +
                                std::to_string(output_rate) + " Hz");
  }
  int error = 0;
  // Quality 5 is speexdsp's default for voice: ample for recognition.
  state_.reset(speex_resampler_init(1, input_rate, output_rate, 5, &error));
  if (!state_) {
    throw std::runtime_error(std::string("cannot create the resampler: ") +
                             speex_resampler_strerror(error));
  }
  // Skips the filter's initial delay, so the output does not open with padding zeros. This has to
  // happen before the first samples are processed.
  speex_resampler_skip_zeros(state_.get());
}

void MonoResampler::process(std::span<const std::uint8_t> pcm, std::string& out) {
  pending_.insert(pending_.end(), pcm.begin(), pcm.end());
  const std::size_t frame_bytes = 2U * static_cast<std::size_t>(channels_);
  // Rounds down to whole frames: 7 bytes of stereo hold one 4-byte frame, and 3 bytes wait in
  // pending_.
  const std::size_t frames = pending_.size() / frame_bytes;
  if (frames == 0) return;

  // Down-mix: the average of the channels of each frame.
  mono_.resize(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    int sum = 0;
    for (int channel = 0; channel < channels_; ++channel) {
      std::size_t at = frame * frame_bytes + 2U * static_cast<std::size_t>(channel);
      // The low byte comes first, and the cast to a signed type restores the sign: bytes FE FF
      // give 0xFFFE, which is -2.
      sum += static_cast<std::int16_t>(
          static_cast<std::uint16_t>(pending_[at] | (pending_[at + 1] << 8U)));
    }
    mono_[frame] = static_cast<std::int16_t>(sum / channels_);
  }
  pending_.erase(pending_.begin(),
                 pending_.begin() + static_cast<std::ptrdiff_t>(frames * frame_bytes));

  std::uint32_t rate_in = 0;
  std::uint32_t rate_out = 0;
  speex_resampler_get_rate(state_.get(), &rate_in, &rate_out);
  // Room for the expected output plus 16 spare samples: 480 frames from 48 kHz to 16 kHz give 160
  // + 16 = 176.
  resampled_.resize(frames * rate_out / rate_in + 16);
  spx_uint32_t consumed = static_cast<spx_uint32_t>(frames);
  // Goes in as the buffer's capacity and comes back as the number of samples written, which is
  // what the loop below relies on.
  spx_uint32_t produced = static_cast<spx_uint32_t>(resampled_.size());
  int error = speex_resampler_process_int(state_.get(), 0, mono_.data(), &consumed,
                                          resampled_.data(), &produced);
  if (error != RESAMPLER_ERR_SUCCESS) {
    throw std::runtime_error(std::string("resampling failed: ") + speex_resampler_strerror(error));
  }
  out.reserve(out.size() + produced * 2U);
  for (spx_uint32_t i = 0; i < produced; ++i) {
    auto value = static_cast<std::uint16_t>(resampled_[i]);
    out.push_back(static_cast<char>(value & 0xFFU));
    out.push_back(static_cast<char>(value >> 8U));
  }
}

}  // namespace tolvira::speechsdk
