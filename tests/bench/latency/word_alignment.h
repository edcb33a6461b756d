// Scoring of caption lines against the words that were spoken: normalising a
// line to words, aligning words by minimum edit distance, and the moment each
// spoken word appeared on screen for good.
//
// A clip play is the reference (its words, each with the wall-clock time its
// sound ended) and the phrases the recogniser made of it, in order; a phrase is
// the caption updates of one utterance, its intermediate lines and last its
// final line. Each update's line is aligned, after the final lines of the
// phrases before it, to the best-fitting beginning of the reference; a
// reference word is shown by an update when a word of that line equals it
// exactly. A word counts when its phrase's final line shows it; its time is the
// first update from which every update of the phrase up to the final line shows
// it. A word first shown wrong and corrected later is late, not early.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvira::bench {

// Lower case, punctuation removed, split at white space. A hyphen separates
// words; other punctuation (apostrophes too) is dropped inside a word, so
// "Don't, Well-known." gives {"dont", "well", "known"}.
std::vector<std::string> normalise_words(std::string_view text);

struct Alignment {
  // For each hypothesis word, the reference word it is paired with (a match or
  // a substitution), or absent for an inserted word.
  std::vector<std::optional<std::size_t>> reference_of;
  // Substitutions + deletions + insertions over the aligned reference words.
  std::size_t errors = 0;
  // How many reference words (from the first) the hypothesis was aligned to.
  std::size_t reference_used = 0;
};

// Minimum edit distance between the whole reference and the hypothesis.
Alignment align_words(const std::vector<std::string>& reference,
                      const std::vector<std::string>& hypothesis);
// The same against the beginning of the reference that fits the hypothesis
// best: reference words after the aligned part cost nothing. Among equally
// good beginnings the longest is taken, so a misheard last word is paired with
// the word it stands for rather than counted as an extra one.
Alignment align_to_prefix(const std::vector<std::string>& reference,
                          const std::vector<std::string>& hypothesis);

struct CaptionUpdate {
  double time_ms = 0;  // when the update ran on the UI thread
  std::string line;    // the current caption line it showed
};

// One utterance: its intermediate updates, then its final update (last).
struct Phrase {
  std::vector<CaptionUpdate> updates;
};

struct ReferenceWord {
  std::string word;   // normalised
  double end_ms = 0;  // when its sound ended, on the same clock as the updates
};

struct PlayScore {
  // Per reference word: when it appeared for good, or absent when its phrase's
  // final line did not show it.
  std::vector<std::optional<double>> shown_ms;
  // The same word's update: (phrase, update) indices into the phrases given.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> shown_by;
  // Per phrase with at least one word paired to the reference: its final
  // update's time less the end of the last reference word its final line was
  // paired with.
  std::vector<double> final_delay_ms;
  // Edit distance between the reference and all final lines joined.
  std::size_t errors = 0;
};

PlayScore score_play(const std::vector<ReferenceWord>& reference,
                     const std::vector<Phrase>& phrases);

// The value at `fraction` (0..1) of the sorted values, nearest rank; 0 when empty.
double percentile(std::vector<double> values, double fraction);

}  // namespace tolvira::bench
