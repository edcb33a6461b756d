/*
 * Writes log lines to one file per local day, keeping a running byte count against a daily cap.
 * Each line first passes the rotation test, then a reopening attempt if no stream is open, and
 * then the cap. Rotation closes the file, renames it by date, prunes old backups and resets the
 * day's state before opening anew. Stream, byte count, drop flag and rotation time are shared by
 * these steps and guarded by the base sink's mutex, which spdlog holds while it calls sink_it_ and
 * flush_.
 */
#include "common/rotating_file_sink.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <system_error>
#include <vector>

#include "common/file_io.h"

namespace tolvira {
namespace {

std::tm local_tm(std::time_t seconds) {
  return local_time_parts(seconds);
}

std::string local_date(double time_seconds) {
  std::tm parts = local_tm(static_cast<std::time_t>(std::floor(time_seconds)));
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &parts);
  return text;
}

// "YYYY-MM-DD": four digits, dash, two digits, dash, two digits.
bool is_date_text(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

}  // namespace

const char* log_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

std::string format_log_line(double time_seconds, spdlog::level::level_enum level,
                            std::string_view message) {
  // Whole microseconds first, so 0.123 stored as 0.12299999 still shows ",123".
  auto microseconds = static_cast<long long>(std::llround(time_seconds * 1e6));
  long long whole = microseconds / 1'000'000;
  long long fraction = microseconds % 1'000'000;
  // Division truncates toward zero, so times before the epoch need a borrow: -0.5 s becomes second
  // -1 with 500000 microseconds.
  if (fraction < 0) {
    fraction += 1'000'000;
    whole -= 1;
  }
  // Truncates rather than rounds, so the result stays within 0 to 999 and never has to carry into
  // the second already split off.
  int milliseconds = static_cast<int>(fraction / 1000);
  std::tm parts = local_tm(static_cast<std::time_t>(whole));
  char stamp[64];
  std::size_t length = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &parts);
  std::string line(stamp, length);
  char milliseconds_text[8];
  std::snprintf(milliseconds_text, sizeof(milliseconds_text), ",%03d", milliseconds);
  line += milliseconds_text;
  line += ' ';
  line += log_level_name(level);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

double next_local_midnight(double time_seconds) {
  std::tm parts = local_tm(static_cast<std::time_t>(std::floor(time_seconds)));
  parts.tm_hour = 0;
  parts.tm_min = 0;
  parts.tm_sec = 0;
  // Day 32 of January is fine here: mktime normalizes it to 1 February.
  parts.tm_mday += 1;
  parts.tm_isdst = -1;  // let mktime decide across a daylight-saving change
  return static_cast<double>(std::mktime(&parts));
}

MidnightRotatingFileSink::MidnightRotatingFileSink(std::filesystem::path file, const Clock* clock,
                                                   std::size_t backup_count,
                                                   std::uint64_t max_bytes_per_day)
    : file_(std::move(file)),
      backup_count_(backup_count),
      max_bytes_per_day_(max_bytes_per_day),
      clock_(clock != nullptr ? *clock : system_clock_) {
  // Must be read before open_file(), which creates a missing file and so would give it a
  // modification time from the system rather than from clock_.
  const double period_start = modified_seconds(file_).value_or(clock_.now());
  rollover_at_ = next_local_midnight(period_start);
  open_file();
  if (!stream_) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open log file " + file_.string());
  }
}

MidnightRotatingFileSink::~MidnightRotatingFileSink() = default;

double MidnightRotatingFileSink::rollover_at() {
  // Takes the same non-recursive mutex that is held during sink_it_, so calling this from inside
  // the sink would deadlock.
  std::lock_guard guard(mutex_);
  return rollover_at_;
}

void MidnightRotatingFileSink::open_file() {
  // Readable by the user alone, whatever the umask: the log can hold e-mail
  // addresses and reply texts.
  const int fd = open_private_append(file_);
  if (fd < 0) {
    stream_.reset();
    return;
  }
  // On success the stream owns the descriptor and fclose closes both; on failure the descriptor
  // must be closed by hand.
  stream_.reset(::fdopen(fd, "ab"));
  if (!stream_) {
    ::close(fd);
    return;
  }
  // What the file already holds (an earlier run of the same day) counts.
  std::error_code ignored;
  const auto size = std::filesystem::file_size(file_, ignored);
  written_today_ = ignored ? 0 : size;
}

void MidnightRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  try {
    double now = clock_.now();
    if (now >= rollover_at_) rotate(now);
    // A file that could not be opened is tried again at the next line.
    if (!stream_) open_file();
    if (!stream_) return;
    write_capped(now, format_log_line(now, msg.level,
                                      std::string_view(msg.payload.data(), msg.payload.size())));
  } catch (...) {
    // Writing a log line never fails the code that logs.
  }
}

void MidnightRotatingFileSink::write_capped(double now_seconds, const std::string& line) {
  if (dropping_) return;
  // A line that lands exactly on the cap is still written: with a cap of 100 and 90 bytes held, 10
  // more fit but 11 start the dropping.
  if (written_today_ + line.size() > max_bytes_per_day_) {
    dropping_ = true;
    write_line(format_log_line(now_seconds, spdlog::level::warn,
                               "The log file reached its daily limit of " +
                                   std::to_string(max_bytes_per_day_) +
                                   " bytes; further lines are dropped until midnight."));
    return;
  }
  write_line(line);
}

void MidnightRotatingFileSink::write_line(const std::string& line) {
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), stream_.get());
  // Counts the bytes fwrite accepted, which may be fewer than the line holds.
  written_today_ += written;
  std::fflush(stream_.get());
  // A failed write (a full disk) loses this line; clear the error so the
  // next line is tried afresh.
  std::clearerr(stream_.get());
}

void MidnightRotatingFileSink::flush_() {
  if (stream_) std::fflush(stream_.get());
}

void MidnightRotatingFileSink::rotate(double now_seconds) {
  // Closed before the rename, since Windows generally refuses to rename an open file.
  stream_.reset();
  // The file holds the lines of the day before the rotation time.
  std::filesystem::path rotated = file_;
  rotated += '.';
  // One second before midnight falls on the day that ended: a rotation due 2 May 00:00 names the
  // file for 1 May, even if the next line arrives days later.
  rotated += local_date(rollover_at_ - 1.0);
  std::error_code ignored;
  if (std::filesystem::exists(file_, ignored)) {
    std::filesystem::remove(rotated, ignored);
    std::filesystem::rename(file_, rotated, ignored);
  }
  remove_old_backups();
  // Counted from now, not from the old rotation time, so several idle days cause one rotation
  // instead of one per day.
  rollover_at_ = next_local_midnight(now_seconds);
  dropping_ = false;
  written_today_ = 0;
  open_file();
}

void MidnightRotatingFileSink::remove_old_backups() {
  std::error_code error;
  const std::string prefix = file_.filename().string() + ".";
  std::vector<std::filesystem::path> backups;
  // A bare file name has an empty parent path, which directory_iterator cannot open; "." stands
  // for the current folder.
  std::filesystem::path folder = file_.parent_path().empty() ? "." : file_.parent_path();
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0 &&
        is_date_text(std::string_view(name).substr(std::min(prefix.size(), name.size())))) {
      backups.push_back(it->path());
    }
  }
  if (backups.size() <= backup_count_) return;
  // The paths differ only in their YYYY-MM-DD ending, so text order is date order and the oldest
  // come first.
  std::sort(backups.begin(), backups.end());
  // With 16 backups and a limit of 14, only indexes 0 and 1 pass the test and are deleted.
  for (std::size_t i = 0; i + backup_count_ < backups.size(); ++i) {
    std::filesystem::remove(backups[i], error);
  }
}

}  // namespace tolvira
