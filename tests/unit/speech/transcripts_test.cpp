/*
 * Tests the writer that appends session lines to text files, one file for each stem and language
 * code. A test first asks for a stem, which also creates the folder, then hands lines over for
 * writing in the background and calls wait_idle before it reads the files back. Time comes from a
 * manual clock, so the stems are predictable. Lines that fail in the background are dropped
 * without stopping later ones, whereas a direct blocking write reports a refused name by throwing.
 */
#include "speech/transcripts.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "support/temp_dir.h"

namespace tolvira {
namespace {

namespace fs = std::filesystem;

// Turns local calendar fields into seconds since the epoch. std::tm counts years from 1900 and
// months from 0, so May 2024 becomes 124 and 4. With tm_isdst at -1 mktime works out daylight
// saving itself, so the expected stems hold in whatever time zone the tests run.
double local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

// Binary mode keeps "\r\n" as it is on disk, so the tests compare exact bytes. A file that cannot
// be opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The order of the members matters: the writer takes its folder from dir and follows the clock, so
// it is built last and destroyed first.
class TranscriptWriterTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // The extra 0.75 s shows that the stem cuts fractions off and does not round: 15.75 becomes 15.
  ManualClock clock{local_time(2024, 5, 1, 9, 30, 15) + 0.75};
  TranscriptWriter writer{clock, dir.path() / "transcripts"};
};

TEST_F(TranscriptWriterTest, StemIsTheLocalStartTimeAndTheFolderIsCreatedOnDemand) {
  ASSERT_FALSE(fs::exists(dir.path() / "transcripts"));
  const std::string stem = writer.generate_transcripts_handler();
  EXPECT_EQ(stem, "transcripts-2024-05-01-093015");
  EXPECT_TRUE(fs::is_directory(dir.path() / "transcripts"));
  EXPECT_EQ(writer.transcript_path(stem, "original"),
            dir.path() / "transcripts" / "transcripts-2024-05-01-093015-original.txt");

  // Single-digit fields are padded; the folder already existing is fine.
  clock.set(local_time(2025, 1, 2, 3, 4, 5));
  EXPECT_EQ(writer.generate_transcripts_handler(), "transcripts-2025-01-02-030405");
}

TEST_F(TranscriptWriterTest, FolderThatCannotBeCreatedFailsTheStem) {
  // The temporary stream closes at the end of this statement, leaving a plain file under the name
  // the folder needs.
  std::ofstream(dir.path() / "transcripts") << "a file in the way";
  EXPECT_THROW(writer.generate_transcripts_handler(), fs::filesystem_error);
}

TEST_F(TranscriptWriterTest, LinesAreUtf8WithCrlfEndsAndAppendInOrder) {
  const std::string stem = writer.generate_transcripts_handler();
  writer.write_transcripts_async(stem, "original", "Hello there.");
  writer.write_transcripts_async(stem, "zh", "你好，世界。");
  // Every line break ends up as "\r\n": a lone "\n" is widened, while the "\r\n" in the next call
  // is not doubled. The empty text after that still produces a line of its own, just "\r\n".
  writer.write_transcripts_async(stem, "original", "two\nlines");
  writer.write_transcripts_async(stem, "original", "kept\r\nas is");
  writer.write_transcripts_async(stem, "original", "");
  // The writes happen in the background, so reading before the writer is idle could miss lines.
  writer.wait_idle();

  EXPECT_EQ(read_bytes(writer.transcript_path(stem, "original")),
            "Hello there.\r\ntwo\r\nlines\r\nkept\r\nas is\r\n\r\n");
  // UTF-8 without a byte-order mark: exactly the bytes of the text.
  EXPECT_EQ(read_bytes(writer.transcript_path(stem, "zh")),
            "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82\r\n");
}

TEST_F(TranscriptWriterTest, ManyLinesKeepTheirHandOverOrder) {
  const std::string stem = writer.generate_transcripts_handler();
  std::string expected;
  // 300 quick calls make it likely that lines pile up; the file must still show them in call
  // order.
  for (int i = 0; i < 300; ++i) {
    writer.write_transcripts_async(stem, "en", "line " + std::to_string(i));
    expected += "line " + std::to_string(i) + "\r\n";
  }
  writer.wait_idle();
  EXPECT_EQ(read_bytes(writer.transcript_path(stem, "en")), expected);
}

TEST_F(TranscriptWriterTest, NextSessionOneMinuteLaterWritesNewFilesBesideTheOld) {
  const std::string first = writer.generate_transcripts_handler();
  writer.write_transcripts_async(first, "original", "first session");
  // The stem is exact to the second, so the extra minute turns 093015 into 093115 and the second
  // session gets its own file.
  clock.advance(60.0);
  const std::string second = writer.generate_transcripts_handler();
  ASSERT_NE(first, second);
  writer.write_transcripts_async(second, "original", "second session");
  writer.wait_idle();
  EXPECT_EQ(read_bytes(writer.transcript_path(first, "original")), "first session\r\n");
  EXPECT_EQ(read_bytes(writer.transcript_path(second, "original")), "second session\r\n");
}

TEST_F(TranscriptWriterTest, RefusesNamePartsThatWouldLeaveTheFolder) {
  const std::string stem = writer.generate_transcripts_handler();
  // The code becomes part of a file name, so path separators, ".." and an empty code are all
  // refused.
  for (const std::string code : {"../escape", "a/b", "", ".."}) {
    SCOPED_TRACE(code);
    EXPECT_THROW(writer.write_transcripts_block(stem, code, "text"), std::invalid_argument);
  }
  EXPECT_THROW(writer.write_transcripts_block("../stem", "en", "text"), std::invalid_argument);
  // The only entry beside the test's root must be the transcripts folder, which shows that
  // "../escape" and "../stem" left no file there; the next check shows that nothing was written
  // inside it either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(dir.path() / "transcripts"));
}

TEST_F(TranscriptWriterTest, FailedLineIsLostButTheWriterGoesOn) {
  const std::string stem = writer.generate_transcripts_handler();
  // A folder where the file should be: opening it for appending fails.
  fs::create_directory(writer.transcript_path(stem, "en"));
  writer.write_transcripts_async(stem, "en", "lost");
  // The name that makes a blocking write throw does not throw at the caller here: the failure
  // stays in the background and costs only this line.
  writer.write_transcripts_async(stem, "../bad", "refused");
  writer.write_transcripts_async(stem, "original", "still written");
  writer.wait_idle();
  EXPECT_TRUE(fs::is_directory(writer.transcript_path(stem, "en")));
  EXPECT_EQ(read_bytes(writer.transcript_path(stem, "original")), "still written\r\n");
}

TEST_F(TranscriptWriterTest, FolderRemovedDuringTheSessionIsMadeAgain) {
  const std::string stem = writer.generate_transcripts_handler();
  // fs::remove deletes only an empty folder, so this has to come before the first line is written.
  fs::remove(dir.path() / "transcripts");
  writer.write_transcripts_async(stem, "original", "not lost");
  writer.wait_idle();
  EXPECT_EQ(read_bytes(writer.transcript_path(stem, "original")), "not lost\r\n");
}

}  // namespace
}  // namespace tolvira
