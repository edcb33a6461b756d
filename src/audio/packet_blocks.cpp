/*
 * Packets are remixed on arrival, so the buffer holds samples in the session's channel count alone
 * and take() is a plain copy. A read offset, taken_, marks what has been handed out; it stays a
 * multiple of channels_ and never passes the end of the buffer, which keeps the subtractions of
 * sizes from wrapping.
 */
#include "audio/packet_blocks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tolvira::audio {

PacketBlocks::PacketBlocks(int device_channels, int channels)
    : device_channels_(static_cast<std::size_t>(device_channels)),
      channels_(static_cast<std::size_t>(channels)) {
  // Both counts are used as divisors later, so zero must not get past here.
  if (device_channels <= 0 || channels <= 0) {
    throw std::invalid_argument("cannot gather " + std::to_string(device_channels) +
                                "-channel packets into " + std::to_string(channels) +
                                "-channel blocks");
  }
}

void PacketBlocks::append(std::span<const float> samples) {
  if (samples.size() % device_channels_ != 0) {
    throw std::invalid_argument("a packet of " + std::to_string(samples.size()) +
                                " samples is not a whole number of " +
                                std::to_string(device_channels_) + "-channel frames");
  }
  const std::size_t frames = samples.size() / device_channels_;
  if (device_channels_ == channels_) {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    return;
  }
  samples_.reserve(samples_.size() + frames * channels_);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const auto in = samples.subspan(frame * device_channels_, device_channels_);
    if (channels_ == 1) {
      float sum = 0.0F;
      for (float sample : in) sum += sample;
      samples_.push_back(sum / static_cast<float>(device_channels_));
      continue;
    }
    for (std::size_t channel = 0; channel < channels_; ++channel) {
      // Two device channels into four give 0, 1, 1, 1; six into two give 0, 1.
      samples_.push_back(in[std::min(channel, device_channels_ - 1)]);
    }
  }
}

void PacketBlocks::append_silence(std::size_t frames) {
  samples_.resize(samples_.size() + frames * channels_, 0.0F);
}

bool PacketBlocks::take(std::size_t frames, std::vector<float>& block) {
  const std::size_t count = frames * channels_;
  // A shortfall changes nothing, so the caller can append more and ask again: two mono packets of
  // 480 make 960, too few for 1024; a third makes 1440 and leaves 416.
  if (samples_.size() - taken_ < count) return false;
  const auto first = samples_.begin() + static_cast<std::ptrdiff_t>(taken_);
  block.assign(first, first + static_cast<std::ptrdiff_t>(count));
  taken_ += count;
  // What is left is less than a block or two: moving it to the front is cheap
  // and keeps the buffer from growing.
  if (taken_ == samples_.size() || taken_ >= samples_.size() / 2) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
  }
  return true;
}

}  // namespace tolvira::audio
