// A PCM sink for the recorder tests: keeps every byte the recorder thread hands
// it, so a test can take them, count them and wait for more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/audio_capture.h"

namespace tolvira::testing {

class PcmCollector {
 public:
  // The sink to hand to the recorder; it refers to this collector, which must
  // outlive the recorder thread.
  audio::PcmSink sink() {
    return [this](std::span<const std::uint8_t> pcm) {
      std::lock_guard lock(mutex_);
      buffer_.insert(buffer_.end(), pcm.begin(), pcm.end());
      written_ += pcm.size();
      ++blocks_;
      changed_.notify_all();
    };
  }
  // Every byte received since the last take.
  std::vector<std::uint8_t> take_available() {
    std::lock_guard lock(mutex_);
    return std::exchange(buffer_, {});
  }
  std::uint64_t bytes_written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::uint64_t blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  // Waits until more than `bytes` bytes were ever written or `deadline` passes.
  bool wait_beyond(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return written_ > bytes; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t blocks_ = 0;
};

}  // namespace tolvira::testing
