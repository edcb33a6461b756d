/*
 * Splits caption lines into words, fills a table of edit costs against the spoken words and walks
 * it back to pair the two. Scoring aligns every update of a phrase behind the final lines already
 * collected, then looks back from the last update to find when each word settled. The collected
 * final lines are the state that links phrases, so phrases must come in spoken order. One more
 * alignment over all of them gives the total error count.
 */
#include "word_alignment.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tolvira::bench {
namespace {

// cost[i][j]: edits between the first i reference words and the first j
// hypothesis words.
using Table = std::vector<std::vector<std::size_t>>;

// The last column of row i holds the cost of fitting the whole hypothesis to the first i reference
// words, so one table serves both the full and the prefix alignment.
Table edit_table(const std::vector<std::string>& reference,
                 const std::vector<std::string>& hypothesis) {
  // The extra row and column stand for an empty side, where the cost is simply the number of words
  // on the other side.
  Table cost(reference.size() + 1, std::vector<std::size_t>(hypothesis.size() + 1, 0));
  for (std::size_t i = 0; i <= reference.size(); ++i) cost[i][0] = i;
  for (std::size_t j = 0; j <= hypothesis.size(); ++j) cost[0][j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
      const std::size_t pair = cost[i - 1][j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
      cost[i][j] = std::min({pair, cost[i - 1][j] + 1, cost[i][j - 1] + 1});
    }
  }
  return cost;
}

// Walks back from (used, all hypothesis words), preferring a pair over a skip.
Alignment trace_back(const Table& cost, const std::vector<std::string>& reference,
                     const std::vector<std::string>& hypothesis, std::size_t used) {
  Alignment alignment;
  alignment.reference_of.assign(hypothesis.size(), std::nullopt);
  alignment.errors = cost[used][hypothesis.size()];
  alignment.reference_used = used;
  std::size_t i = used;
  std::size_t j = hypothesis.size();
  // Once one side runs out, leftover hypothesis words stay unpaired and leftover reference words
  // are omissions; both are already in errors.
  while (i > 0 && j > 0) {
    // Must match the cost formula in edit_table, or the walk would leave the path whose cost was
    // reported.
    const std::size_t pair = cost[i - 1][j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
    if (cost[i][j] == pair) {
      alignment.reference_of[j - 1] = i - 1;
      --i;
      --j;
    } else if (cost[i][j] == cost[i][j - 1] + 1) {
      --j;  // an inserted word
    } else {
      --i;  // a reference word left out
    }
  }
  return alignment;
}

}  // namespace

std::vector<std::string> normalise_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has unspecified contents, so it is cleared before the next word.
    word.clear();
  };
  for (const char c : text) {
    // The cctype functions are undefined for negative char values.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isspace(byte) != 0 || c == '-') {
      flush();
    } else if (std::isalnum(byte) != 0 || byte >= 0x80) {
      word.push_back(static_cast<char>(std::tolower(byte)));
    }
  }
  // The last word may have no separator after it.
  flush();
  return words;
}

Alignment align_words(const std::vector<std::string>& reference,
                      const std::vector<std::string>& hypothesis) {
  return trace_back(edit_table(reference, hypothesis), reference, hypothesis, reference.size());
}

Alignment align_to_prefix(const std::vector<std::string>& reference,
                          const std::vector<std::string>& hypothesis) {
  const Table cost = edit_table(reference, hypothesis);
  std::size_t best = 0;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    // For "he mike" against "he might even", prefixes of 0 to 3 words cost 2, 1, 1 and 2; <= moves
    // best from 1 to 2.
    if (cost[i][hypothesis.size()] <= cost[best][hypothesis.size()]) best = i;
  }
  return trace_back(cost, reference, hypothesis, best);
}

namespace {

std::vector<std::string> words_of(const std::vector<ReferenceWord>& reference) {
  std::vector<std::string> words;
  words.reserve(reference.size());
  for (const auto& word : reference) words.push_back(word.word);
  return words;
}

// Which reference words the update's own words show (exact matches only),
// after `before` words of earlier final lines.
std::vector<bool> shown_by(const std::vector<std::string>& reference,
                           const std::vector<std::string>& before, const std::string& line,
                           std::optional<std::size_t>* last_paired) {
  std::vector<std::string> hypothesis = before;
  const auto own = normalise_words(line);
  hypothesis.insert(hypothesis.end(), own.begin(), own.end());
  const Alignment alignment = align_to_prefix(reference, hypothesis);
  std::vector<bool> shown(reference.size(), false);
  // Earlier words only anchor the alignment; their pairs are not reported.
  for (std::size_t j = before.size(); j < hypothesis.size(); ++j) {
    const auto paired = alignment.reference_of[j];
    if (!paired) continue;
    // Pairs rise with j, so the furthest one remains, substitutions included.
    if (last_paired != nullptr) *last_paired = *paired;
    if (reference[*paired] == hypothesis[j]) shown[*paired] = true;
  }
  return shown;
}

}  // namespace

PlayScore score_play(const std::vector<ReferenceWord>& reference,
                     const std::vector<Phrase>& phrases) {
  const auto words = words_of(reference);
  PlayScore score;
  score.shown_ms.assign(reference.size(), std::nullopt);
  score.shown_by.assign(reference.size(), std::nullopt);
  std::vector<std::string> finals;  // the words of the final lines so far
  for (std::size_t p = 0; p < phrases.size(); ++p) {
    const auto& phrase = phrases[p];
    // The code below calls back() on the updates, which needs at least one.
    if (phrase.updates.empty()) continue;
    std::vector<std::vector<bool>> shown;
    std::optional<std::size_t> last_paired;
    for (std::size_t u = 0; u < phrase.updates.size(); ++u) {
      const bool final_update = u + 1 == phrase.updates.size();
      shown.push_back(
          shown_by(words, finals, phrase.updates[u].line, final_update ? &last_paired : nullptr));
    }
    const auto& final_shown = shown.back();
    for (std::size_t i = 0; i < words.size(); ++i) {
      // A word credited to an earlier phrase keeps its first time.
      if (!final_shown[i] || score.shown_ms[i]) continue;
      // With shown values no, yes, no, yes, yes, yes, first goes from 5 back to 3.
      std::size_t first = shown.size() - 1;
      while (first > 0 && shown[first - 1][i]) --first;
      score.shown_ms[i] = phrase.updates[first].time_ms;
      score.shown_by[i] = std::make_pair(p, first);
    }
    if (last_paired) {
      // Negative when the line came before the sound ended: 2500 - 3000 gives -500.
      score.final_delay_ms.push_back(phrase.updates.back().time_ms -
                                     reference[*last_paired].end_ms);
    }
    // Added only after scoring, so a phrase is not aligned behind its own words.
    const auto own = normalise_words(phrase.updates.back().line);
    finals.insert(finals.end(), own.begin(), own.end());
  }
  score.errors = align_words(words, finals).errors;
  return score;
}

double percentile(std::vector<double> values, double fraction) {
  // Also keeps size() - 1 from wrapping around.
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  // Five values at 0.95 give 3.8, rounded to index 4, the largest.
  const double rank = std::round(fraction * static_cast<double>(values.size() - 1));
  const auto at = static_cast<std::size_t>(std::clamp(rank, 0.0, double(values.size() - 1)));
  return values[at];
}

}  // namespace tolvira::bench
