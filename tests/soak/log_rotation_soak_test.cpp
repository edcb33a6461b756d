// Thirty days of log lines through the midnight rotation, driven by a test
// clock: afterwards exactly the fourteen newest days are kept, each in the file
// named after it with every line of that day and no other, the current file
// holds the last day, and the process holds no more descriptors or memory than
// after the first few days.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/translator_logger.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace tolvira {
namespace {

namespace fs = std::filesystem;

// Seconds since the epoch of local midnight starting the given day (days past
// the month's end roll over, as mktime does).
double local_midnight(int year, int month, int day) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_isdst = -1;
  return static_cast<double>(std::mktime(&parts));
}

std::string local_date(double seconds) {
  const auto whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  localtime_r(&whole, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A zone whose midnight is not UTC midnight and whose clocks go back inside
// the thirty days (27 October 2024), so one of the days is 25 hours long.
// Standard output sent to /dev/null while the object lives: the log repeats
// every line there, and sixty thousand of them would bury the test's report.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

class ZoneForTest {
 public:
  ZoneForTest() {
    if (const char* zone = std::getenv("TZ")) saved_ = zone;
    had_ = std::getenv("TZ") != nullptr;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  ~ZoneForTest() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneForTest(const ZoneForTest&) = delete;
  ZoneForTest& operator=(const ZoneForTest&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(LogRotationSoak, ThirtyMidnightsKeepTheFourteenNewestDaysWithEveryLine) {
  const ZoneForTest zone;
  const QuietStdout quiet;
  testing::TempDir dir;
  ManualClock clock{local_midnight(2024, 10, 10) + 8 * 3600.0};
  init_logging(dir.path(), &clock);
  const auto logger = get_logger();

  constexpr int kDays = 30;
  constexpr int kLinesPerDay = 2000;
  // Day 20 has no line at all, so it leaves no file.
  constexpr int kSilentDay = 20;
  std::map<std::string, int> lines_per_date;
  std::size_t handles_after_warm_up = 0;
  std::size_t memory_after_warm_up = 0;
  for (int day = 0; day < kDays; ++day) {
    const double midnight = local_midnight(2024, 10, 10 + day);
    const double next_midnight = local_midnight(2024, 10, 11 + day);
    if (day != kSilentDay) {
      // Lines spread over the whole day, the first right at midnight and the
      // last a moment before the next one.
      for (int i = 0; i < kLinesPerDay; ++i) {
        clock.set(midnight + (next_midnight - midnight - 0.001) * i / (kLinesPerDay - 1));
        logger->warn("day {} line {}", day, i);
      }
      lines_per_date[local_date(midnight)] = kLinesPerDay;
    }
    if (day == 3) {
      handles_after_warm_up = testing::open_handle_count();
      memory_after_warm_up = testing::resident_bytes();
    }
  }
  const fs::path logs = dir.path() / "logs";
  EXPECT_LE(testing::open_handle_count(), handles_after_warm_up);
  EXPECT_LE(testing::resident_bytes(), memory_after_warm_up + 8U * 1024U * 1024U);

  std::vector<std::string> rotated;
  for (const auto& entry : fs::directory_iterator(logs)) {
    const std::string name = entry.path().filename().string();
    if (name != "translator.log") rotated.push_back(name);
  }
  std::sort(rotated.begin(), rotated.end());
  // The fourteen newest of the finished days that had lines (the last day is
  // still the current file); the silent day falls among them and has no file.
  std::vector<std::string> expected;
  for (const auto& [date, count] : lines_per_date) {
    if (date != local_date(local_midnight(2024, 10, 10 + kDays - 1))) expected.push_back(date);
  }
  expected.erase(expected.begin(), expected.end() - 14);
  std::vector<std::string> expected_names;
  for (const auto& date : expected) expected_names.push_back("translator.log." + date);
  EXPECT_EQ(rotated, expected_names);

  // Every kept file holds all lines of its day and only those.
  const auto check_file = [&](const fs::path& file, const std::string& date) {
    SCOPED_TRACE(file.filename().string());
    const auto lines = lines_of(file);
    EXPECT_EQ(static_cast<int>(lines.size()), lines_per_date[date]);
    for (const auto& line : lines) {
      if (line.rfind(date + " ", 0) != 0) {
        ADD_FAILURE() << "a line of another day: " << line;
        break;
      }
    }
  };
  for (const auto& date : expected) check_file(logs / ("translator.log." + date), date);
  check_file(logs / "translator.log", local_date(local_midnight(2024, 10, 10 + kDays - 1)));
  shutdown_logging();
}

}  // namespace
}  // namespace tolvira
