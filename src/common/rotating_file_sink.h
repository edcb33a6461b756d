// A file output for spdlog that rotates at local midnight: when a line is due
// at or after the rotation time, the current file is renamed to
// <name>.YYYY-MM-DD (the day whose lines it holds), at most `backup_count`
// dated files are kept, and a new file is started. Whether rotation is due is
// tested on every line, with the time read from a Clock. A failure while
// writing, rotating, renaming, deleting or reopening loses the line and is
// never reported to the caller. A day's file is capped in bytes: past the cap
// the day's further lines are dropped, and one WARNING line says so.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"

namespace tolvira {

class MidnightRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t kDefaultBackupCount = 14;
  static constexpr std::uint64_t kDefaultMaxBytesPerDay = 32ull << 20;

  // Opens `file` for appending, creating it empty when absent; throws
  // std::system_error when it cannot be opened. The first rotation is due at
  // the first local midnight after the file's modification time when the file
  // already exists, else after the current time. `clock` (or, when null, the
  // system clock) must outlive the sink. A line that would take the file past
  // `max_bytes_per_day` (what it already holds counts) is dropped with every
  // later line of that day; the first dropped line leaves a WARNING line that
  // says so, the one line written past the cap.
  MidnightRotatingFileSink(std::filesystem::path file, const Clock* clock,
                           std::size_t backup_count = kDefaultBackupCount,
                           std::uint64_t max_bytes_per_day = kDefaultMaxBytesPerDay);
  ~MidnightRotatingFileSink() override;

  // Seconds since the epoch at which the next rotation is due.
  double rollover_at();

  const std::filesystem::path& file() const { return file_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
  };
  using File = std::unique_ptr<std::FILE, FileCloser>;

  void rotate(double now_seconds);
  void remove_old_backups();
  void open_file();
  // Writes `line` unless the day's cap is reached; notes the first drop.
  void write_capped(double now_seconds, const std::string& line);
  void write_line(const std::string& line);

  std::filesystem::path file_;
  std::size_t backup_count_;
  std::uint64_t max_bytes_per_day_;
  std::uint64_t written_today_ = 0;
  bool dropping_ = false;
  SystemClock system_clock_;
  const Clock& clock_;
  File stream_;
  double rollover_at_ = 0;
};

// "WARNING", "ERROR", "CRITICAL", "INFO", "DEBUG" (and "TRACE").
const char* log_level_name(spdlog::level::level_enum level);

// A file line: local date and time with milliseconds, level name, message.
// "2024-05-01 14:03:07,123 WARNING message\n"
std::string format_log_line(double time_seconds, spdlog::level::level_enum level,
                            std::string_view message);

// The first local midnight strictly after `time_seconds`.
double next_local_midnight(double time_seconds);

}  // namespace tolvira
