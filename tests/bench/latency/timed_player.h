// Plays 16-bit mono audio through a PulseAudio playback stream of its own and
// keeps the stream's timing information, so every sample maps to the moment
// the sink played it (and its monitor source saw it) on the steady clock.
//
// After each write of a short piece the stream's latency is asked for (Pulse
// interpolates it from the server's timing reports): the last sample written
// is played `latency` after that moment, and sample s `(written - s) / rate`
// earlier. The stream starts playing after 40 ms of audio and buffers up to a
// second, so a writer held up on a busy machine leaves no gap in the speech.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tolvira::bench {

class TimedPlayer {
 public:
  using Clock = std::chrono::steady_clock;

  struct TimingPoint {
    Clock::time_point at;
    std::uint64_t written = 0;  // samples written so far
    std::chrono::microseconds latency{0};
  };

  // Plays `samples` at `rate` on the default sink (PULSE_SERVER chooses the
  // server); blocks until the last sample has been played, or until `stop`
  // turns true. Throws when the stream cannot be opened or written.
  void play(const std::vector<std::int16_t>& samples, int rate, const std::atomic<bool>& stop);

  // When sample `index` was played; call after play(). The timing report
  // taken nearest the moment it played is used.
  Clock::time_point played_at(std::uint64_t index) const;

 private:
  Clock::time_point at_point(const TimingPoint& point, std::uint64_t index) const;

  int rate_ = 0;
  std::vector<TimingPoint> points_;
};

}  // namespace tolvira::bench
