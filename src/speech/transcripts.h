// Transcript files: every final result of a session is appended, one line per
// result, to one UTF-8 file per language in the folder "transcripts":
//   transcripts/transcripts-<%Y-%m-%d-%H%M%S>-<code>.txt
// All file work runs on the transcript writer, one worker thread, so lines of
// different results never interleave and each file gets its lines in order.
#pragma once

#include <filesystem>
#include <string>

#include "common/clock.h"
#include "common/single_worker_executor.h"

namespace tolvira {

// The folder of the transcript files, relative to the working directory.
inline constexpr const char* TRANSCRIPTS_ROOT = "transcripts";

// "transcripts-" followed by the local date and time of `seconds_since_epoch`
// as "%Y-%m-%d-%H%M%S", e.g. "transcripts-2024-05-01-093015".
std::string format_transcripts_stem(double seconds_since_epoch);

// The text as written to a file: every line feed not already preceded by a
// carriage return becomes carriage return and line feed, and the line ends with
// carriage return and line feed.
std::string to_transcript_line(const std::string& text);

class TranscriptWriter {
 public:
  // `clock` gives the start time of a stem and must outlive the writer.
  explicit TranscriptWriter(const Clock& clock,
                            std::filesystem::path root = std::filesystem::path(TRANSCRIPTS_ROOT));
  // Writes the lines already handed over, then ends the worker.
  ~TranscriptWriter() = default;

  TranscriptWriter(const TranscriptWriter&) = delete;
  TranscriptWriter& operator=(const TranscriptWriter&) = delete;

  // A new stem for the current local time. Creates the folder first when it is
  // missing; a failure to create it (no permission, a file in the way) throws
  // std::filesystem::filesystem_error.
  std::string generate_transcripts_handler() const;

  // Hands one line to the writer and returns at once.
  void write_transcripts_async(const std::string& transcripts_handler, const std::string& lang_code,
                               const std::string& output);

  // Appends one line to the stem's file for `lang_code`, creating the folder and
  // the file when missing. Throws std::invalid_argument for a stem or code that
  // is not a plain file-name part (letters, digits, "-" and "_"), and
  // std::system_error when the file cannot be opened or written.
  void write_transcripts_block(const std::string& transcripts_handler, const std::string& lang_code,
                               const std::string& output) const;

  // The file of one stem and language.
  std::filesystem::path transcript_path(const std::string& transcripts_handler,
                                        const std::string& lang_code) const;

  // Waits until every line handed over so far is written (for tests and shutdown).
  void wait_idle() { executor_.wait_idle(); }

  const std::filesystem::path& root() const { return root_; }

 private:
  const Clock& clock_;
  std::filesystem::path root_;
  SingleWorkerExecutor executor_{"transcripts"};  // last: drained before the rest goes
};

}  // namespace tolvira
