// The caption-delay benchmark's scoring: every delay it reports rests on these
// alignments, so a wrong pairing would make every figure wrong.
#include "word_alignment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvira::bench {
namespace {

using Words = std::vector<std::string>;
using Pairs = std::vector<std::optional<std::size_t>>;

TEST(NormaliseWords, LowerCaseWithoutPunctuation) {
  const struct {
    const char* text;
    Words words;
  } cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"Don't stop. Well-known\tthings\n", {"dont", "stop", "well", "known", "things"}},
      {" -- ... ", {}},
      {"", {}},
      {"Mister John DASHWOOD", {"mister", "john", "dashwood"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_words(c.text), c.words) << c.text;
}

TEST(AlignWords, MinimumEditDistanceAndPairs) {
  const Words reference{"he", "was", "not", "an", "ill", "disposed", "man"};
  const struct {
    Words hypothesis;
    std::size_t errors;
    Pairs pairs;
  } cases[] = {
      {{"he", "was", "not", "an", "ill", "disposed", "man"}, 0, {0, 1, 2, 3, 4, 5, 6}},
      // A substitution keeps its place.
      {{"he", "was", "not", "and", "ill", "disposed", "man"}, 1, {0, 1, 2, 3, 4, 5, 6}},
      // A deleted word: the words after it still pair with their own.
      {{"he", "was", "not", "ill", "disposed", "man"}, 1, {0, 1, 2, 4, 5, 6}},
      // An inserted word pairs with nothing (of two equal words, the first).
      {{"he", "was", "not", "an", "ill", "ill", "disposed", "man"},
       1,
       {0, 1, 2, 3, std::nullopt, 4, 5, 6}},
      // Two words heard as one: one of them is paired with it.
      {{"he", "wasnt", "an", "ill", "disposed", "man"}, 2, {0, 2, 3, 4, 5, 6}},
      {{}, 7, {}},
  };
  for (const auto& c : cases) {
    const auto alignment = align_words(reference, c.hypothesis);
    EXPECT_EQ(alignment.errors, c.errors) << ::testing::PrintToString(c.hypothesis);
    EXPECT_EQ(alignment.reference_of, c.pairs) << ::testing::PrintToString(c.hypothesis);
    EXPECT_EQ(alignment.reference_used, reference.size());
  }
}

TEST(AlignToPrefix, TheRestOfTheReferenceIsFree) {
  const Words reference{"he", "might", "even", "have", "been", "made", "amiable"};
  const struct {
    Words hypothesis;
    std::size_t errors;
    std::size_t used;
    Pairs pairs;
  } cases[] = {
      {{"he", "might"}, 0, 2, {0, 1}},
      {{"he", "mike"}, 1, 2, {0, 1}},
      // A word that is further on pairs there; the skipped one is an error.
      {{"he", "even"}, 1, 3, {0, 2}},
      {{}, 0, 0, {}},
      // Nothing fits: the misheard word stands for the first.
      {{"hello"}, 1, 1, {0}},
      // Extra words after the end of the reference.
      {{"he", "might", "even", "have", "been", "made", "amiable", "too"},
       1,
       7,
       {0, 1, 2, 3, 4, 5, 6, std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto alignment = align_to_prefix(reference, c.hypothesis);
    EXPECT_EQ(alignment.errors, c.errors) << ::testing::PrintToString(c.hypothesis);
    EXPECT_EQ(alignment.reference_used, c.used) << ::testing::PrintToString(c.hypothesis);
    EXPECT_EQ(alignment.reference_of, c.pairs) << ::testing::PrintToString(c.hypothesis);
  }
}

std::vector<ReferenceWord> timed(const Words& words) {
  std::vector<ReferenceWord> reference;
  for (std::size_t i = 0; i < words.size(); ++i) {
    reference.push_back({words[i], 1000.0 * static_cast<double>(i + 1)});
  }
  return reference;
}

TEST(ScorePlay, AWordCountsFromTheUpdateThatShowsItForGood) {
  // Word ends at 1000, 2000, 3000, 4000 ms.
  const auto reference = timed({"the", "cat", "sat", "down"});
  const std::vector<Phrase> phrases{
      {{{1100, "the"},
        {2100, "the cat"},
        {2400, "the cap"},  // cat shown wrong: it counts only from 2700
        {2700, "the cat"},
        {3500, "the cat sad"},  // sat never shown right until the final line
        {4200, "the cat sat"}}},
  };
  const auto score = score_play(reference, phrases);
  ASSERT_EQ(score.shown_ms.size(), 4u);
  EXPECT_EQ(score.shown_ms[0], std::optional<double>(1100));
  EXPECT_EQ(score.shown_ms[1], std::optional<double>(2700));
  EXPECT_EQ(score.shown_ms[2], std::optional<double>(4200));
  EXPECT_EQ(score.shown_ms[3], std::nullopt);  // never shown
  EXPECT_EQ(score.shown_by[1], std::make_optional(std::make_pair(std::size_t{0}, std::size_t{3})));
  // The final line's last paired word is "sat", whose sound ended at 3000.
  EXPECT_EQ(score.final_delay_ms, std::vector<double>{1200});
  EXPECT_EQ(score.errors, 1u);  // "down" left out
}

TEST(ScorePlay, LaterPhrasesAlignAfterTheEarlierFinalLines) {
  const auto reference = timed({"he", "was", "not", "an", "ill", "disposed", "man"});
  const std::vector<Phrase> phrases{
      {{{900, "he"}, {1800, "he was not"}, {2500, "he was not"}}},
      // Early: shown before the word's sound ended (negative delays are kept).
      {{{3900, "an"}, {4500, "and ill"}, {7600, "and ill disposed man"}}},
  };
  const auto score = score_play(reference, phrases);
  EXPECT_EQ(score.shown_ms[0], std::optional<double>(900));
  EXPECT_EQ(score.shown_ms[2], std::optional<double>(1800));
  EXPECT_EQ(score.shown_ms[3], std::nullopt);  // "an" was replaced by "and"
  EXPECT_EQ(score.shown_ms[4], std::optional<double>(4500));
  EXPECT_EQ(score.shown_ms[6], std::optional<double>(7600));
  EXPECT_EQ(score.final_delay_ms, (std::vector<double>{-500, 600}));
  EXPECT_EQ(score.errors, 1u);
}

TEST(ScorePlay, AWrongFinalLineCountsNoWord) {
  const auto reference = timed({"rather", "selfish"});
  const std::vector<Phrase> phrases{
      {{{1500, "rather"}, {2500, "rather selfish"}, {2900, "other"}}}};
  const auto score = score_play(reference, phrases);
  EXPECT_EQ(score.shown_ms[0], std::nullopt);
  EXPECT_EQ(score.shown_ms[1], std::nullopt);
  EXPECT_EQ(score.errors, 2u);
}

TEST(Percentile, NearestRank) {
  EXPECT_EQ(percentile({}, 0.5), 0.0);
  EXPECT_EQ(percentile({5}, 0.95), 5.0);
  EXPECT_EQ(percentile({4, 1, 3, 2, 5}, 0.5), 3.0);
  EXPECT_EQ(percentile({4, 1, 3, 2, 5}, 1.0), 5.0);
  EXPECT_EQ(percentile({-20, 10}, 0.0), -20.0);
}

}  // namespace
}  // namespace tolvira::bench
