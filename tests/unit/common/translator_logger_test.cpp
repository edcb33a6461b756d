/*
 * Exercises the program's log from the shared logger down to the file: line format, escaping,
 * rotation at local midnight, pruning, the daily size cap and behaviour when writes fail. The
 * fixture supplies a fixed time zone, a manual clock and a temporary folder, so expected lines can
 * be compared byte for byte. A test usually prepares files, calls init_logging, logs, moves the
 * clock and logs again, because rotation shows up at the next line written. The cap test drives
 * the file sink directly in order to choose a small limit.
 */
#include "common/translator_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/rotating_file_sink.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tolvira {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A missing file and an empty one both read as an empty string, so tests that care about the
// difference check existence separately.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order. Sorting by name also puts the dated files in date
  // order, since month and day are zero-padded.
  std::sort(names.begin(), names.end());
  return names;
}

// Seconds since the epoch of a local date and time.
double local_time(int year, int month, int day, int hour, int minute, double second) {
  std::tm parts{};
  // std::tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = 0;
  // -1 lets mktime work out whether summer time applies on that date; a fixed 0 would shift the
  // May times by an hour.
  parts.tm_isdst = -1;
  // std::tm holds whole seconds, so the seconds are added afterwards with their fraction, as in
  // 7.123.
  return static_cast<double>(std::mktime(&parts)) + second;
}

void set_modification_time(const fs::path& file, double seconds) {
  // utimes takes the access time and the modification time, in that order. Both are set, and the
  // fraction of a second is dropped.
  timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

// Every test runs in a time zone whose midnight is not UTC midnight, with a
// clock that only moves when told to, and a fresh working folder.
class TranslatorLog : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    // Copied before setenv below, which may invalidate the pointer getenv returned. The separate
    // flag tells an unset TZ from an empty one, so TearDown can restore either.
    if (zone != nullptr) saved_zone_ = zone;
    had_zone_ = zone != nullptr;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // Set after the zone, because local_time converts through mktime, which depends on it.
    clock_.set(local_time(2024, 5, 1, 14, 3, 7.123));
  }

  void TearDown() override {
    // Logging stops while clock_ and dir_ are still alive: init_logging was given a pointer to the
    // clock and a folder that goes away with the fixture.
    shutdown_logging();
    if (had_zone_) {
      ::setenv("TZ", saved_zone_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  fs::path logs() const { return dir_.path() / "logs"; }
  fs::path current() const { return logs() / "translator.log"; }

  testing::TempDir dir_;
  ManualClock clock_;
  std::string saved_zone_;
  bool had_zone_ = false;
};

TEST_F(TranslatorLog, GetLoggerWorksBeforeInitAndIsAlwaysTheSameLogger) {
  auto logger = get_logger();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->name(), "translator");
  // The level is already warn before any set-up, so info and debug lines are dropped from the
  // start.
  EXPECT_EQ(logger->level(), spdlog::level::warn);
  EXPECT_NO_THROW(logger->warn("written nowhere before the log is set up"));
  std::shared_ptr<spdlog::logger> from_thread;
  std::thread([&] { from_thread = get_logger(); }).join();
  EXPECT_EQ(from_thread, logger);
}

TEST_F(TranslatorLog, InitCreatesTheFolderAndAnEmptyFileAndKeepsEarlierLines) {
  init_logging(dir_.path() / "nested", &clock_);
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "nested" / "logs" / "translator.log"));
  EXPECT_EQ(fs::file_size(dir_.path() / "nested" / "logs" / "translator.log"), 0u);

  fs::create_directories(logs());
  { std::ofstream(current()) << "2024-05-01 09:00:00,000 WARNING earlier run\n"; }
  // A second init in the same process moves the log to another folder, and the file already there
  // is appended to, not truncated.
  init_logging(dir_.path(), &clock_);
  get_logger()->warn("this run");
  EXPECT_EQ(read_file(current()),
            "2024-05-01 09:00:00,000 WARNING earlier run\n"
            "2024-05-01 14:03:07,123 WARNING this run\n");
}

TEST_F(TranslatorLog, FileLinesCarryTimeAndLevelStdoutTheBareMessageInfoNowhere) {
  init_logging(dir_.path(), &clock_);
  ::testing::internal::CaptureStdout();
  auto logger = get_logger();
  logger->info("an info line");
  logger->debug("a debug line");
  logger->warn("receiving callbacks.....RECOGNIZED");
  // 7.123 + 0.877 carries into the next whole second, so the later lines read 14:03:08,000.
  clock_.advance(0.877);
  logger->error("connection refused");
  logger->critical("refresh token expire.");
  std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(read_file(current()),
            "2024-05-01 14:03:07,123 WARNING receiving callbacks.....RECOGNIZED\n"
            "2024-05-01 14:03:08,000 ERROR connection refused\n"
            "2024-05-01 14:03:08,000 CRITICAL refresh token expire.\n");
  EXPECT_EQ(printed,
            "receiving callbacks.....RECOGNIZED\n"
            "connection refused\n"
            "refresh token expire.\n");
}

// Text from outside cannot forge a line or make one unbounded: each message is
// one line on every output, control characters escaped, long ones cut with a
// note of their length. The folder and the file are the user's alone.
TEST_F(TranslatorLog, EachMessageIsOneEscapedLineOfBoundedLength) {
  init_logging(dir_.path(), &clock_);
  ::testing::internal::CaptureStdout();
  // The two-byte character occupies the last byte within the limit and the first one past it. The
  // whole message is LOG_MAX_MESSAGE_BYTES + 5 bytes long: one byte short of the limit, then 2 and
  // 4 more.
  const std::string long_message = std::string(LOG_MAX_MESSAGE_BYTES - 1, 'a') + "\xC3\xA9tail";
  struct Case {
    std::string message;
    std::string written;
  };
  // The second case passes its length, 14, because it contains a zero byte that would otherwise
  // end the string early. Valid UTF-8 is written unchanged; the length in the cut note is that of
  // the original message, not of what was kept.
  const std::vector<Case> cases = {
      {"reply: ok\n2024-05-01 14:03:07,123 CRITICAL forged",
       "reply: ok\\n2024-05-01 14:03:07,123 CRITICAL forged"},
      {std::string("a\rb\tc\x1b[31md\x7f\0e", 14), "a\\rb\\tc\\x1b[31md\\x7f\\x00e"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},
      // Cut before the two-byte character that straddles the limit.
      {long_message, std::string(LOG_MAX_MESSAGE_BYTES - 1, 'a') + "...(" +
                         std::to_string(long_message.size()) + " bytes)"},
      {std::string(10'000'000, 'x'),
       std::string(LOG_MAX_MESSAGE_BYTES, 'x') + "...(10000000 bytes)"},
  };
  std::string expected_file;
  std::string expected_stdout;
  for (const auto& test_case : cases) {
    // Passed as an argument, not as the format string, so braces in a message would not be
    // interpreted.
    get_logger()->error("{}", test_case.message);
    expected_file += "2024-05-01 14:03:07,123 ERROR " + test_case.written + "\n";
    expected_stdout += test_case.written + "\n";
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected_stdout);
  EXPECT_EQ(read_file(current()), expected_file);
  for (const fs::path& created : {logs(), current()}) {
    struct stat info {};
    ASSERT_EQ(::stat(created.c_str(), &info), 0);
    // The mask 077 selects the permissions of group and others; none may be set.
    EXPECT_EQ(info.st_mode & 077, 0u) << created;
  }
}

TEST_F(TranslatorLog, RotatesAtLocalMidnightIntoTheDatedFileOfTheDayBefore) {
  fs::create_directories(logs());
  // A stale file of the same name is replaced by the rotation.
  { std::ofstream(logs() / "translator.log.2024-05-01") << "stale\n"; }
  // Half a second before midnight. The next clock setting is a quarter second after it, so the two
  // lines fall on different days although they are 0.75 seconds apart.
  clock_.set(local_time(2024, 5, 1, 23, 59, 59.5));
  init_logging(dir_.path(), &clock_);
  auto logger = get_logger();
  logger->warn("first day");
  clock_.set(local_time(2024, 5, 2, 0, 0, 0.25));
  logger->warn("second day");

  EXPECT_EQ(read_file(logs() / "translator.log.2024-05-01"),
            "2024-05-01 23:59:59,500 WARNING first day\n");
  EXPECT_EQ(read_file(current()), "2024-05-02 00:00:00,250 WARNING second day\n");

  // Days without lines leave no file; the next line rotates the second day's file.
  clock_.set(local_time(2024, 5, 5, 10, 0, 0));
  // Written on the 5th, this moves the file with the 2nd's line to the 2nd's name. Nothing appears
  // for the 3rd and 4th.
  logger->warn("fifth day");
  EXPECT_THAT(file_names(logs()), ElementsAre("translator.log", "translator.log.2024-05-01",
                                              "translator.log.2024-05-02"));
  EXPECT_EQ(read_file(current()), "2024-05-05 10:00:00,000 WARNING fifth day\n");
}

TEST_F(TranslatorLog, AFileFromAnEarlierDayIsRotatedAtTheFirstLineOfALaterRun) {
  fs::create_directories(logs());
  { std::ofstream(current()) << "2024-04-20 12:00:00,000 WARNING old run\n"; }
  // The rotation date comes from the file's modification time. Left alone, that would be the real
  // time of the test run, later than the simulated May 2024, and no rotation would be due.
  set_modification_time(current(), local_time(2024, 4, 20, 12, 0, 0));
  clock_.set(local_time(2024, 5, 1, 9, 0, 0));
  init_logging(dir_.path(), &clock_);
  // Opening alone rotates nothing.
  EXPECT_THAT(file_names(logs()), ElementsAre("translator.log"));
  get_logger()->warn("new run");
  EXPECT_EQ(read_file(logs() / "translator.log.2024-04-20"),
            "2024-04-20 12:00:00,000 WARNING old run\n");
  EXPECT_EQ(read_file(current()), "2024-05-01 09:00:00,000 WARNING new run\n");
}

TEST_F(TranslatorLog, KeepsTheFourteenNewestRotatedFiles) {
  fs::create_directories(logs());
  // Fourteen rotated files already exist, so the rotation of 30 April makes fifteen and the
  // oldest, 1 April, has to go. That leaves 2 to 14 April and 30 April.
  for (int day = 1; day <= 14; ++day) {
    char name[64];
    std::snprintf(name, sizeof(name), "translator.log.2024-04-%02d", day);
    std::ofstream(logs() / name) << "day " << day << "\n";
  }
  // Names that are not a dated rotation are left alone.
  for (const char* other : {"translator.log.old", "translator.log.2024-4-1", "notes.txt"}) {
    std::ofstream(logs() / other) << "keep\n";
  }
  clock_.set(local_time(2024, 4, 30, 22, 0, 0));
  init_logging(dir_.path(), &clock_);
  auto logger = get_logger();
  logger->warn("last of april");
  clock_.set(local_time(2024, 5, 1, 0, 0, 1));
  logger->warn("first of may");

  auto names = file_names(logs());
  std::vector<std::string> dated;
  for (const auto& name : names) {
    // The length test is needed as well as the prefix: "translator.log.2024-4-1" starts the same
    // way but is two characters shorter than a dated name.
    if (name.size() == std::string("translator.log.2024-04-01").size() &&
        name.rfind("translator.log.2024-", 0) == 0) {
      dated.push_back(name);
    }
  }
  ASSERT_EQ(dated.size(), 14u) << ::testing::PrintToString(names);
  EXPECT_EQ(dated.front(), "translator.log.2024-04-02");
  EXPECT_EQ(dated.back(), "translator.log.2024-04-30");
  for (const char* other : {"translator.log.old", "translator.log.2024-4-1", "notes.txt"}) {
    EXPECT_TRUE(fs::exists(logs() / other)) << other;
  }
}

TEST_F(TranslatorLog, WriteFailuresAreSwallowedAndLoseOnlyTheLine) {
  fs::create_directories(logs());
  // Every write to /dev/full fails as on a full disk.
  fs::create_symlink("/dev/full", current());
  init_logging(dir_.path(), &clock_);
  testing::LogCapture capture;
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(get_logger()->warn("disk is full"));
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "disk is full\n");
  // Exactly one warning: the failed write must not log a complaint of its own.
  EXPECT_EQ(capture.count(spdlog::level::warn), 1u);

  // The whole folder vanishes, so rotating, renaming and reopening all fail.
  // (The first rotation is due after the modification time of /dev/full, which
  // the symbolic link leads to; move well past it.)
  fs::remove_all(logs());
  // The device's modification time is real, so the simulated 2024 date is no use here; the clock
  // goes three days past the real present.
  clock_.set(SystemClock().now() + 3 * 86400.0);
  EXPECT_NO_THROW(get_logger()->error("lost line"));
  // The failed write must not bring the folder back by itself.
  EXPECT_FALSE(fs::exists(logs()));
  // Once the folder is back, the next line is written again.
  fs::create_directories(logs());
  get_logger()->error("written again");
  // The clock now follows the real date, so the time can be matched by shape alone.
  EXPECT_THAT(read_file(current()),
              ::testing::MatchesRegex("[-0-9]{10} [:0-9]{8},[0-9]{3} ERROR written again\n"));
}

TEST_F(TranslatorLog, ADaysFileStopsAtItsCapWithOneLineSayingSoUntilMidnight) {
  fs::create_directories(logs());
  // An earlier run of the same day left 40 bytes; they count.
  const std::string earlier = "2024-05-01 09:00:00,000 WARNING earlier\n";
  { std::ofstream(current()) << earlier; }
  // Dates the file to the simulated day. With its real modification time the rotation expected on
  // 2 May would not be due yet.
  set_modification_time(current(), local_time(2024, 5, 1, 9, 0, 0));
  const auto line = [](const char* time, const char* text) {
    return std::string("2024-05-") + time + " WARNING " + text + "\n";
  };
  // Room for the earlier line and two of these 39-byte lines.
  constexpr std::uint64_t cap = 40 + 2 * 39;
  auto sink = std::make_shared<MidnightRotatingFileSink>(current(), &clock_, 14, cap);
  spdlog::logger logger("capped", sink);
  for (const char* text : {"line 1", "line 2", "line 3", "line 4"}) logger.warn(text);
  const std::string note =
      " WARNING The log file reached its daily limit of 118 bytes; further lines are dropped "
      "until midnight.\n";
  EXPECT_EQ(read_file(current()), earlier + line("01 14:03:07,123", "line 1") +
                                      line("01 14:03:07,123", "line 2") +
                                      "2024-05-01 14:03:07,123" + note);

  // The next day starts a fresh file with the whole allowance: three lines fit.
  clock_.set(local_time(2024, 5, 2, 8, 0, 0));
  // Three lines take 117 of the 118 bytes; the fourth would reach 156, so the note stands in its
  // place.
  for (const char* text : {"line 5", "line 6", "line 7", "line 8"}) logger.warn(text);
  // The note is written beyond the cap, so the finished file is larger than the limit by one
  // timestamped note line.
  EXPECT_EQ(read_file(logs() / "translator.log.2024-05-01").size(), cap + 23 + note.size());
  EXPECT_EQ(read_file(current()),
            line("02 08:00:00,000", "line 5") + line("02 08:00:00,000", "line 6") +
                line("02 08:00:00,000", "line 7") + "2024-05-02 08:00:00,000" + note);
}

TEST_F(TranslatorLog, InitFailureReachesTheCaller) {
  { std::ofstream(dir_.path() / "logs") << "a file where the folder should be"; }
  // Unlike a failed write later on, a log that cannot be set up is reported by an exception.
  EXPECT_ANY_THROW(init_logging(dir_.path(), &clock_));
}

TEST_F(TranslatorLog, LinesFromManyThreadsNeverInterleave) {
  init_logging(dir_.path(), &clock_);
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) get_logger()->warn("thread {} line {} {}", t, i, "xxxxxxxx");
    });
  }
  for (auto& thread : threads) thread.join();
  ::testing::internal::GetCapturedStdout();
  std::istringstream lines(read_file(current()));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The pattern has to match the whole line, so text from two threads mixed in one line fails;
    // the count of 4 * 200 lines below catches lost ones.
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "2024-05-01 14:03:07,123 WARNING thread [0-3] line [0-9]+ xxxxxxxx"));
  }
  EXPECT_EQ(count, 800);
}

// Runs outside the fixture, in whatever zone the machine uses, so it checks ranges and shapes
// rather than exact local times.
TEST(LogLine, FormatAndMidnightHelpers) {
  EXPECT_STREQ(log_level_name(spdlog::level::warn), "WARNING");
  EXPECT_STREQ(log_level_name(spdlog::level::err), "ERROR");
  EXPECT_STREQ(log_level_name(spdlog::level::critical), "CRITICAL");
  EXPECT_STREQ(log_level_name(spdlog::level::info), "INFO");
  EXPECT_STREQ(log_level_name(spdlog::level::debug), "DEBUG");
  // The fraction .9996 must print as 999: milliseconds are cut off, not rounded up into the next
  // second.
  double now = 1'714'564'987.9996;
  double midnight = next_local_midnight(now);
  EXPECT_GT(midnight, now);
  // A day can last 25 hours when summer time ends, so 24 would be too tight a bound.
  EXPECT_LE(midnight - now, 25 * 3600.0);
  EXPECT_GT(next_local_midnight(midnight), midnight) << "strictly after a midnight";
  EXPECT_THAT(format_log_line(now, spdlog::level::err, "m"),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},999 "
                                      "ERROR m\n"));
}

}  // namespace
}  // namespace tolvira
