// Transcript routing: the final results of a running session go to one
// transcript file per shown language, plus the original text when it is not
// shown. Each session gets its own file stem.
//
// Threads. Any; the files are written on the transcript writer's worker. The
// router's lock is a leaf and is never held while the writer or the settings
// store is called.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "speech/transcripts.h"
#include "speech/translator_events.h"

namespace tolvira {

class TranscriptRouter {
 public:
  // `clock` must outlive the router.
  TranscriptRouter(const Clock& clock, std::filesystem::path root);

  TranscriptRouter(const TranscriptRouter&) = delete;
  TranscriptRouter& operator=(const TranscriptRouter&) = delete;

  // A new session: its stem, which later results are written under. Throws
  // when the transcript folder cannot be created.
  void begin_session();
  // The listener: writes the final result maps in the shown languages
  // `display_languages` (as stored); other events are ignored.
  void route(const std::string& event_type, const TranslatorPayload& payload,
             const std::vector<std::string>& display_languages);

  std::optional<std::string> transcripts_handler() const;
  TranscriptWriter& writer() { return writer_; }
  // Waits until every line handed over so far is written.
  void wait_idle() { writer_.wait_idle(); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> stem_;
  TranscriptWriter writer_;
};

}  // namespace tolvira
