#include "timed_player.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace tolvira::bench {
namespace {

struct SimpleDeleter {
  void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};

[[noreturn]] void fail(const char* what, int error) {
  throw std::runtime_error(std::string("playback: ") + what + ": " + pa_strerror(error));
}

}  // namespace

void TimedPlayer::play(const std::vector<std::int16_t>& samples, int rate,
                       const std::atomic<bool>& stop) {
  rate_ = rate;
  points_.clear();
  const pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(rate), 1};
  // A target buffer of a second: a writer held up on a busy machine does not
  // leave gaps in the speech (the timing information accounts for the buffer).
  const std::uint32_t piece = static_cast<std::uint32_t>(rate / 50);  // 20 ms
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(rate * 2);  // a second
  attributes.prebuf = piece * 2 * 2;                          // start playing after 40 ms
  attributes.minreq = piece * 2;
  attributes.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  std::unique_ptr<pa_simple, SimpleDeleter> stream(
      pa_simple_new(nullptr, "tolvira-bench", PA_STREAM_PLAYBACK, nullptr, "caption delay speech",
                    &format, nullptr, &attributes, &error));
  if (!stream) fail("cannot open a stream", error);
  std::uint64_t written = 0;
  while (written < samples.size() && !stop) {
    const std::size_t count = std::min<std::size_t>(piece, samples.size() - written);
    if (pa_simple_write(stream.get(), samples.data() + written, count * 2, &error) < 0) {
      fail("write failed", error);
    }
    written += count;
    const pa_usec_t latency = pa_simple_get_latency(stream.get(), &error);
    if (latency == static_cast<pa_usec_t>(-1)) fail("no timing information", error);
    points_.push_back({Clock::now(), written, std::chrono::microseconds(latency)});
  }
  if (!stop && pa_simple_drain(stream.get(), &error) < 0) fail("drain failed", error);
}

TimedPlayer::Clock::time_point TimedPlayer::at_point(const TimingPoint& point,
                                                     std::uint64_t index) const {
  const auto behind = std::chrono::duration<double>(
      (static_cast<double>(point.written) - static_cast<double>(index)) / rate_);
  return point.at + point.latency - std::chrono::duration_cast<Clock::duration>(behind);
}

TimedPlayer::Clock::time_point TimedPlayer::played_at(std::uint64_t index) const {
  if (points_.empty()) throw std::logic_error("played_at before play");
  // First from the report just after the sample was written...
  auto written =
      std::lower_bound(points_.begin(), points_.end(), index + 1,
                       [](const TimingPoint& p, std::uint64_t n) { return p.written < n; });
  if (written == points_.end()) --written;
  const auto estimate = at_point(*written, index);
  // ...then from the report nearest the time it played: until the stream has
  // started, and while its buffer fills, the early reports are less exact.
  auto near = std::lower_bound(points_.begin(), points_.end(), estimate,
                               [](const TimingPoint& p, Clock::time_point t) { return p.at < t; });
  if (near == points_.end() || near->written < index) return estimate;
  return at_point(*near, index);
}

}  // namespace tolvira::bench
