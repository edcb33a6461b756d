// Gathers the packets a capture API hands out (any number of frames each, in
// the device's own channel count) into blocks of a fixed number of frames in
// the session's channel count, the blocks the reading loop mixes and converts.
// WASAPI delivers packets of its engine period (about 10 ms, 480 frames at
// 48 kHz), which is not a whole share of a 1024-frame block.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tolvira::audio {

class PacketBlocks {
 public:
  // Packets arrive with `device_channels` samples per frame; blocks leave with
  // `channels`. Throws std::invalid_argument unless both are above 0.
  PacketBlocks(int device_channels, int channels);

  // Appends one packet of interleaved frames, remixed to the session's channel
  // count: the same count is copied; one channel is the mean of the device's;
  // fewer keep the device's first channels (front left and right come first in
  // every Windows channel layout); more repeat the device's last channel. Throws
  // std::invalid_argument when `samples` is not a whole number of frames.
  void append(std::span<const float> samples);
  // Appends `frames` frames of silence (a packet the device marked silent, or
  // time in which a loopback stream delivered nothing).
  void append_silence(std::size_t frames);

  // Frames gathered and not yet taken.
  std::size_t frames_buffered() const { return (samples_.size() - taken_) / channels_; }
  // Moves the oldest `frames` frames into `block` (frames * channels values)
  // when that many are gathered; otherwise leaves both alone and answers false.
  bool take(std::size_t frames, std::vector<float>& block);

 private:
  std::size_t device_channels_;
  std::size_t channels_;
  std::vector<float> samples_;  // in the session's channel count
  std::size_t taken_ = 0;       // samples at the front already handed out
};

}  // namespace tolvira::audio
