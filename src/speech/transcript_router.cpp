/*
 * Turns each final result into one line per displayed language, handed to the writer under the
 * stem that begin_session stored; before the first session, results are dropped.
 */
#include "speech/transcript_router.h"

#include <utility>
#include <vector>

#include "storage/local_config.h"

namespace tolvira {

TranscriptRouter::TranscriptRouter(const Clock& clock, std::filesystem::path root)
    : writer_(clock, std::move(root)) {}

void TranscriptRouter::begin_session() {
  // Taken before the lock because it creates the folder; if it throws, the previous stem stays in
  // use.
  std::string stem = writer_.generate_transcripts_handler();
  std::lock_guard lock(mutex_);
  stem_ = std::move(stem);
}

std::optional<std::string> TranscriptRouter::transcripts_handler() const {
  std::lock_guard lock(mutex_);
  return stem_;
}

void TranscriptRouter::route(const std::string& event_type, const TranslatorPayload& payload,
                             const std::vector<std::string>& display_languages) {
  if (event_type != EVENT_TYPE_RECOGNIZED) return;
  const auto* result = std::get_if<ResultMap>(&payload);
  if (result == nullptr) return;
  // This copy serves the whole result, so a session beginning meanwhile cannot split its lines
  // between two stems.
  const std::optional<std::string> stem = transcripts_handler();
  if (!stem) return;

  const std::vector<std::string> codes = get_lang_simple_code(display_languages);
  bool original_displayed = false;
  for (const auto& code : codes) {
    if (code == LANG_ORIGINAL) original_displayed = true;
    const auto found = result->find(code);
    if (found != result->end()) writer_.write_transcripts_async(*stem, code, found->second);
  }
  // With only "en" displayed, a result holding both gets an "en" line above and its original here.
  if (!original_displayed) {
    const auto found = result->find(LANG_ORIGINAL);
    if (found != result->end())
      writer_.write_transcripts_async(*stem, LANG_ORIGINAL, found->second);
  }
}

}  // namespace tolvira
