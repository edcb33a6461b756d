// The time seam: every rule that depends on the time of day or on elapsed time
// reads the time through a Clock, so tests can drive it without sleeping.
#pragma once

#include <atomic>
#include <chrono>

namespace tolvira {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch, with a fraction.
  virtual double now() const = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override {
    using std::chrono::duration;
    return duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

// A clock that stands still until told to move; safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start_seconds = 1'700'000'000.0) : now_seconds_(start_seconds) {}
  double now() const override { return now_seconds_.load(); }
  void set(double seconds) { now_seconds_.store(seconds); }
  void advance(double seconds) {
    double current = now_seconds_.load();
    while (!now_seconds_.compare_exchange_weak(current, current + seconds)) {
    }
  }

 private:
  std::atomic<double> now_seconds_;
};

}  // namespace tolvira
