// The caption text without a window: what the box shows and what the history
// keeps for a sequence of updates, the prompt, and the lines a result gives.
#include "caption/caption_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "caption/strings.h"

namespace tolvira {
namespace {

using Lines = std::vector<std::string>;

// One update and what must hold right after it. Steps depend on each other: the history a step
// expects is the starting point of the next, so inserting, removing or moving a step changes the
// expectations of those that follow.
struct Step {
  const char* what;
  // In order: first line, whether it is final, second line, whether it is final. The flags belong
  // to the lines separately, so one update can have a final line and an intermediate one.
  CaptionLines update;
  Lines shown;
  Lines history;
};

// Runs the steps on one CaptionText and checks the box and history after each.
void run_sequence(const std::vector<Step>& steps) {
  // A single object lives through the whole sequence, because carrying history from step to step
  // is what is being checked.
  CaptionText text;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // This call both returns the box's lines and updates the history, so it has to come before the
    // history check and run just once per step.
    EXPECT_EQ(text.configure_text(step.update), step.shown);
    // Copied into a vector so that it can be compared with the expected lines whatever container
    // the history uses.
    EXPECT_EQ(Lines(text.history().begin(), text.history().end()), step.history);
  }
}

TEST(CaptionText, SequencesOfIntermediateFinalAndMessageLines) {
  // Final lines enter the history, with an empty string as separator once it holds something: B
  // alone gives {B}, and C then gives {B, "", C}. Intermediate lines are shown below the same kind
  // of separator but leave the history as it was, so the next update replaces them. In the last
  // step the box ends with two blanks, the separator and the empty first line, while the history
  // gains only the separator.
  run_sequence({
      {"intermediate A on an empty history", {"A", false, "", false}, {"A"}, {}},
      {"final B: no separator before the first entry", {"B", true, "", true}, {"B"}, {"B"}},
      {"intermediate C below the history", {"C", false, "", false}, {"B", "", "C"}, {"B"}},
      {"final C", {"C", true, "", true}, {"B", "", "C"}, {"B", "", "C"}},
      {"final result with two lines",
       {"D", true, "E", true},
       {"B", "", "C", "", "D", "E"},
       {"B", "", "C", "", "D", "E"}},
      {"a message is a current line only",
       {"Service unavailable, Please try again later", false, "", false},
       {"B", "", "C", "", "D", "E", "", "Service unavailable, Please try again later"},
       {"B", "", "C", "", "D", "E"}},
      {"the next update replaces the message",
       {"F", false, "", false},
       {"B", "", "C", "", "D", "E", "", "F"},
       {"B", "", "C", "", "D", "E"}},
      {"a final with both lines empty adds only a separator",
       {"", true, "", true},
       {"B", "", "C", "", "D", "E", "", ""},
       {"B", "", "C", "", "D", "E", ""}},
  });
}

TEST(CaptionText, EmptyLinesAreShownOnlyInTheFirstPlace) {
  // An empty first line takes up a row in the box but is not kept in the history: the final {"",
  // "B"} shows two rows and stores only B. In the last step C is final and D is not, so both are
  // shown below B, yet only the separator and C are stored.
  run_sequence({
      {"an empty second line is not shown", {"A", false, "", false}, {"A"}, {}},
      {"an empty first line is a blank line", {"", false, "B", false}, {"", "B"}, {}},
      {"a final empty first line keeps the second", {"", true, "B", true}, {"", "B"}, {"B"}},
      {"only the final flag of a line lets it in",
       {"C", true, "D", false},
       {"B", "", "C", "D"},
       {"B", "", "C"}},
  });
}

TEST(CaptionText, HistoryAndDisplayKeepTheLastTwentyEntries) {
  CaptionText text;
  // The empty second line adds no entry although it is flagged final, so each update after the
  // first adds exactly two: a separator and its text.
  for (int i = 1; i <= 30; ++i) text.configure_text({"final " + std::to_string(i), true, "", true});

  // 30 finals make 59 entries with their separators; the newest 20 stay, so the
  // history begins with a separator.
  Lines expected_history;
  // Ten finals with a separator before each fill the 20 places: "", "final 21" up to "", "final
  // 30".
  for (int i = 21; i <= 30; ++i) {
    expected_history.emplace_back();
    expected_history.push_back("final " + std::to_string(i));
  }
  ASSERT_EQ(text.history().size(), TEXT_QUEUE_SIZE);
  EXPECT_EQ(Lines(text.history().begin(), text.history().end()), expected_history);

  // History, blank line and two current lines are 23 lines; the box shows the last 20.
  const Lines shown = text.configure_text({"now 1", false, "now 2", false});
  ASSERT_EQ(shown.size(), TEXT_QUEUE_SIZE);
  // Three of the 23 lines must go, and they go from the top: "", "final 21" and "". The box
  // therefore begins with "final 22", and 17 history lines plus the three new ones make 20.
  Lines expected_shown(expected_history.begin() + 3, expected_history.end());
  expected_shown.insert(expected_shown.end(), {"", "now 1", "now 2"});
  EXPECT_EQ(shown, expected_shown);
  // Trimming the box does not trim the history, and the two intermediate lines were not added to
  // it.
  EXPECT_EQ(text.history().size(), TEXT_QUEUE_SIZE);
}

TEST(CaptionText, JoinsLinesWithoutATrailingBreak) {
  EXPECT_EQ(join_caption_lines({"a", "", "b"}), "a\n\nb");
  // A single blank line and no lines at all give the same empty text.
  EXPECT_EQ(join_caption_lines({""}), "");
  EXPECT_EQ(join_caption_lines({}), "");
}

// Without a username the login prompt wins over chosen languages, unless a channel has been
// joined; joining or hosting is not enough. With a username, an empty language list asks for a
// choice, and otherwise the first two names are shown. Both flags are false throughout, so a
// prompt never enters the history.
TEST(CaptionPrompt, DependsOnAccountChannelAndDisplayLanguages) {
  struct Case {
    const char* what;
    std::string username;
    ChannelStatus status;
    Lines display_langs;
    CaptionLines expected;
  };
  const std::vector<Case> cases = {
      {"no user, no channel",
       "",
       STATUS_INIT,
       {"original", "English"},
       {LOGIN_OR_ACCOUNT, false, "", false}},
      {"no user, hosting is not following",
       "",
       STATUS_STARTED_CHANNEL,
       {"English"},
       {LOGIN_OR_ACCOUNT, false, "", false}},
      {"no user, still joining",
       "",
       STATUS_JOINING,
       {"English"},
       {LOGIN_OR_ACCOUNT, false, "", false}},
      {"no user but following a channel",
       "",
       STATUS_JOINED_CHANNEL,
       {"Chinese", "English"},
       {"Chinese", false, "English", false}},
      {"user, no display language", "ann", STATUS_INIT, {}, {SELECT_LANG, false, "", false}},
      {"user, one display language",
       "ann",
       STATUS_INIT,
       {"original"},
       {"original", false, "", false}},
      {"user, two display languages",
       "ann",
       STATUS_INIT,
       {"original", "English"},
       {"original", false, "English", false}},
      {"user, three names: the third is not shown",
       "ann",
       STATUS_INIT,
       {"German", "French", "Italian"},
       {"German", false, "French", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compose_init_text(c.username, c.status, c.display_langs), c.expected);
  }
}

TEST(CaptionResultLines, PickedByTheDisplayLanguages) {
  struct Case {
    const char* what;
    const char* event_type;
    CaptionResult result;
    Lines display_langs;
    ChannelStatus status;
    CaptionLines expected;
  };
  // Results are keyed by codes such as "en", while display languages are names such as "English";
  // "original" is the same in both.
  const CaptionResult translated = {{"en", "Hello"}, {"zh", "你好"}, {"original", "Hallo"}};
  const CaptionResult channel_result = {{"en", "Hello"}, {"original", "Hallo"}};
  const std::string not_available = NOT_AVAILABLE_IN_CHANNEL;
  // A missing language gives an empty line that keeps the event's final flag, except in a joined
  // channel, where it gives a message. That message is not final even for RECOGNIZED, so it stays
  // out of the history. The first line's message lists the offered languages by name, the second's
  // by code. The last case shows the order: original, zh, en in the result becomes Chinese,
  // English, original.
  const std::vector<Case> cases = {
      {"original only",
       "RECOGNIZED",
       {{"original", "Hallo"}},
       {"original"},
       STATUS_INIT,
       {"Hallo", true, "", true}},
      {"intermediate lines are not final",
       "RECOGNIZING",
       translated,
       {"English", "original"},
       STATUS_INIT,
       {"Hello", false, "Hallo", false}},
      {"two languages in display order",
       "RECOGNIZED",
       translated,
       {"Chinese", "English"},
       STATUS_INIT,
       {"你好", true, "Hello", true}},
      {"a third language is ignored",
       "RECOGNIZED",
       translated,
       {"original", "Chinese", "English"},
       STATUS_INIT,
       {"Hallo", true, "你好", true}},
      {"no display language shows the original",
       "RECOGNIZED",
       translated,
       {},
       STATUS_INIT,
       {"Hallo", true, "", true}},
      {"missing languages without a channel stay empty",
       "RECOGNIZED",
       channel_result,
       {"Chinese", "Japanese"},
       STATUS_INIT,
       {"", true, "", true}},
      {"missing languages while hosting stay empty",
       "RECOGNIZED",
       channel_result,
       {"Chinese", "Japanese"},
       STATUS_STARTED_CHANNEL,
       {"", true, "", true}},
      {"missing languages in a followed channel name what it offers",
       "RECOGNIZED",
       channel_result,
       {"Chinese", "Japanese"},
       STATUS_JOINED_CHANNEL,
       {"Chinese" + not_available + "English,original", false,
        "Japanese" + not_available + "en,original", false}},
      {"only the missing line becomes a message",
       "RECOGNIZED",
       channel_result,
       {"English", "Japanese"},
       STATUS_JOINED_CHANNEL,
       {"Hello", true, "Japanese" + not_available + "en,original", false}},
      {"the first message lists names, original last",
       "RECOGNIZING",
       {{"original", "Hallo"}, {"zh", "你好"}, {"en", "Hello"}},
       {"German"},
       STATUS_JOINED_CHANNEL,
       {"German" + not_available + "Chinese,English,original", false, "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compose_translation_message(c.event_type, c.result, c.display_langs, c.status),
              c.expected);
  }
}

TEST(CaptionResultLines, NoDisplayLanguageAndNoOriginalFails) {
  // An empty language list falls back to the original text. This result has only "en", so the
  // fallback itself is missing and the call throws instead of returning an empty line.
  EXPECT_THROW(compose_translation_message("RECOGNIZED", {{"en", "Hello"}}, {}, STATUS_INIT),
               std::out_of_range);
}

TEST(CaptionResultLines, OnlyRecognitionEventsCarryLines) {
  EXPECT_TRUE(is_recognition_event("RECOGNIZED"));
  EXPECT_TRUE(is_recognition_event("RECOGNIZING"));
  // The lower-case "recognized" is here because the match is case-sensitive.
  for (const char* other :
       {"SESSION_START", "SESSION_STOP", "SESSION_CANCEL", "RUNTIME_ERROR", "recognized", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(is_recognition_event(other));
  }
}

TEST(CaptionResultLines, ResultMapFromJsonKeepsMemberOrder) {
  // Parsed as ordered_json because the plain json type sorts its members by key, which would put
  // "en" before "zh". The order matters: messages about missing languages list the offered ones in
  // the result's order, apart from the original.
  const auto json = nlohmann::ordered_json::parse(R"({"zh": "你好", "en": "Hi", "original": "x"})");
  EXPECT_EQ(caption_result_from_json(json),
            (CaptionResult{{"zh", "你好"}, {"en", "Hi"}, {"original", "x"}}));
  // A value that is not a string, or a document that is not an object, throws instead of being
  // converted or skipped.
  EXPECT_THROW(caption_result_from_json(nlohmann::ordered_json::parse(R"({"en": 5})")),
               nlohmann::json::exception);
  EXPECT_THROW(caption_result_from_json(nlohmann::ordered_json::parse(R"(["en", "Hi"])")),
               nlohmann::json::exception);
}

}  // namespace
}  // namespace tolvira
