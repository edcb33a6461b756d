/*
 * Records log lines in memory through a spdlog sink that is attached to the logger on construction
 * and detached on destruction. Logging threads append under the sink's mutex and wake waiters
 * through a condition variable. The queries work on a copy of the lines, while the waiting calls
 * test the live list under the lock.
 */
#include "support/log_capture.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/rotating_file_sink.h"
#include "common/translator_logger.h"

namespace tolvira::testing {

class LogCapture::Sink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard guard(mutex_);
      // The payload is a view into the logger's buffer, so the text is copied. It is the bare
      // message, which is why the pattern and formatter setters do nothing.
      lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    changed_.notify_all();
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::vector<CapturedLine> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }
  bool wait_for(const std::function<bool(const std::vector<CapturedLine>&)>& done,
                std::chrono::milliseconds timeout) const {
    std::unique_lock guard(mutex_);
    // `done` runs with the mutex held, so it must not call lines() or clear() or log to the
    // captured logger, which would deadlock. It is tested before the first wait, so lines captured
    // earlier count.
    return changed_.wait_for(guard, timeout, [&] { return done(lines_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedLine> lines_;
};

// The level is saved before it is lowered. Captures with `all_levels` that overlap must end in
// reverse order, or the wrong level is restored.
LogCapture::LogCapture(bool all_levels)
    : sink_(std::make_shared<Sink>()),
      all_levels_(all_levels),
      previous_level_(get_logger()->level()) {
  sink_->set_level(spdlog::level::trace);
  attach_log_sink(sink_);
  if (all_levels_) get_logger()->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  if (all_levels_) get_logger()->set_level(previous_level_);
  detach_log_sink(sink_);
}

std::vector<CapturedLine> LogCapture::lines() const {
  return sink_->lines();
}

std::vector<std::string> LogCapture::messages(spdlog::level::level_enum level) const {
  std::vector<std::string> found;
  for (const auto& line : sink_->lines()) {
    if (line.level == level) found.push_back(line.message);
  }
  return found;
}

std::size_t LogCapture::count(spdlog::level::level_enum level) const {
  return messages(level).size();
}

bool LogCapture::contains(std::string_view text) const {
  // One copy serves the whole search, so lines arriving meanwhile can't invalidate the iterators.
  auto all = sink_->lines();
  return std::any_of(all.begin(), all.end(), [&](const CapturedLine& line) {
    return line.message.find(text) != std::string::npos;
  });
}

bool LogCapture::has(spdlog::level::level_enum level, std::string_view message) const {
  const auto all = messages(level);
  return std::find(all.begin(), all.end(), message) != all.end();
}

void LogCapture::clear() {
  sink_->clear();
}

bool LogCapture::wait_for(const std::function<bool(const std::vector<CapturedLine>&)>& done,
                          std::chrono::milliseconds timeout) const {
  return sink_->wait_for(done, timeout);
}

bool LogCapture::wait_for_count(spdlog::level::level_enum level, std::size_t n,
                                std::chrono::milliseconds timeout) const {
  // Counts from the construction or the last clear(), not from this call; `n` of 0 returns true at
  // once.
  return wait_for(
      [&](const std::vector<CapturedLine>& lines) {
        return static_cast<std::size_t>(std::count_if(
                   lines.begin(), lines.end(), [&](const auto& l) { return l.level == level; })) >=
               n;
      },
      timeout);
}

std::string describe(const std::vector<CapturedLine>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += log_level_name(line.level);
    text += ' ';
    text += line.message;
    text += '\n';
  }
  return text;
}

}  // namespace tolvira::testing
