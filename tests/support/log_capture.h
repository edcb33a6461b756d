// Captures the lines given to the logger "translator" while the object lives,
// with their level, so tests can assert on what was logged ("exactly one ERROR
// line", "no token in the log"). Lines from every thread are captured.
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvira::testing {

struct CapturedLine {
  spdlog::level::level_enum level;
  std::string message;
};

class LogCapture {
 public:
  // With `all_levels`, the logger's level is lowered for the object's lifetime
  // so INFO and DEBUG lines are captured too (the program's own outputs still
  // drop them); use it to check that a secret appears on no line at all.
  explicit LogCapture(bool all_levels = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // The messages at exactly `level`, in order.
  std::vector<std::string> messages(spdlog::level::level_enum level) const;
  std::size_t count(spdlog::level::level_enum level) const;
  // True when some captured line contains `text`.
  bool contains(std::string_view text) const;
  // True when a line at exactly `level` reads exactly `message`.
  bool has(spdlog::level::level_enum level, std::string_view message) const;
  void clear();

  // Waits until `done` holds for the captured lines or `timeout` passes; returns
  // whether it holds. For lines logged on other threads.
  bool wait_for(const std::function<bool(const std::vector<CapturedLine>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `n` lines at `level` were captured.
  bool wait_for_count(spdlog::level::level_enum level, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  bool all_levels_;
  spdlog::level::level_enum previous_level_;
};

// Formats captured lines as "LEVEL message" for failure messages.
std::string describe(const std::vector<CapturedLine>& lines);

}  // namespace tolvira::testing
