// The translation queue with its throttle, the result maps, the recognition
// handler, and the transcript lines each display-language choice produces.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/translator_logger.h"
#include "service/http_request.h"
#include "support/log_capture.h"
#include "translator_test_fixture.h"

namespace tolvira {
namespace {

using testing::OrderedJson;
using testing::ScriptedServices;
using testing::TranslationGate;
using testing::TranslatorTest;

// Works on whole strings, so a unit of several bytes such as one Han character is repeated intact.
std::string repeat(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

// The weighted length later decides how long an intermediate result must wait, so the cases sit on
// both sides of 60.
TEST(CalculateLen, CountsCodePointsWithHanCharactersFourTimes) {
  struct Case {
    std::string text;
    int weighted;
  };
  // Han characters count 4 and other code points 1: 14 Han characters and "abc" give 14 * 4 + 3 =
  // 59, while 15 Han characters give 60. In "Grüße, 世界。" the first 7 code points and the full stop
  // count one each, plus 8 for the two Han characters, 16 in all. The last literal is split
  // because "ab" would otherwise be read as further digits of the hex escape.
  const std::vector<Case> cases = {
      {"", 0},
      {repeat("a", 59), 59},
      {repeat("a", 60), 60},
      {repeat("汉", 15), 60},
      {repeat("汉", 14) + "abc", 59},
      {repeat("a", 120), 120},
      {"日本語です", 3 * 4 + 2},  // kana are not Han
      {"Grüße, 世界。", 7 + 2 * 4 + 1},
      {"\xF0\xA0\x80\x80", 4},  // U+20000, Han outside the basic plane
      {"\xFF\xFE"
       "ab",
       4},  // bytes that are not UTF-8 count one each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Translator::calculate_len(c.text), c.weighted);
  }
}

TEST(FormatHttpResult, KeysBySimpleCodeInReplyOrder) {
  struct Case {
    std::string reply;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // Keys lose everything after the first hyphen, so "zh-Hans" and "zh-Hant" share the key "zh" and
  // a reply with both keeps one entry.
  const std::vector<Case> cases = {
      {R"([{"translations": [{"text": "Hello", "to": "en"}, {"text": "你好", "to": "zh-Hans"}]}])",
       {{"en", "Hello"}, {"zh", "你好"}}},
      {R"([{"translations": [{"text": "你好", "to": "zh-Hans"}, {"text": "Hello", "to": "en"}]}])",
       {{"zh", "你好"}, {"en", "Hello"}}},
      // A later entry with the same key replaces the value and keeps the place.
      {R"([{"translations": [{"text": "a", "to": "zh-Hans"}, {"text": "b", "to": "en"},
           {"text": "c", "to": "zh-Hant"}]}])",
       {{"zh", "c"}, {"en", "b"}}},
      {R"([{"translations": []}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const ResultMap result = Translator::format_http_result(OrderedJson::parse(c.reply));
    // Copied into a vector so that the comparison covers the order of the entries as well as their
    // content.
    std::vector<std::pair<std::string, std::string>> entries(result.begin(), result.end());
    EXPECT_EQ(entries, c.expected);
  }
  // Four wrong shapes: an object in place of the list, a list item that is a number, a text that
  // is not a string, and a bare string. The kind of exception differs by shape, so only the
  // throwing itself is checked.
  for (const char* bad : {R"({"error": {"code": 401000, "message": "expired"}})", "[1]",
                          R"([{"translations": [{"text": 5, "to": "en"}]}])", "\"text\""}) {
    SCOPED_TRACE(bad);
    EXPECT_ANY_THROW(Translator::format_http_result(OrderedJson::parse(bad)));
  }
  EXPECT_EQ(Translator::to_simple_lang_code("zh-Hans"), "zh");
  EXPECT_EQ(Translator::to_simple_lang_code("sr-Latn-RS"), "sr");
  EXPECT_EQ(Translator::to_simple_lang_code("en"), "en");
}

class TranslationQueueTest : public TranslatorTest {
 protected:
  // Two target languages other than the original are chosen before the session starts, so results
  // offered in these tests need a translation.
  void SetUp() override {
    storage().save_display_languages({"English", "Chinese"});
    start_session();
  }

  // Offers one result at `order_time` and waits until its task, if any, is done.
  void offer(const char* type, const std::string& text, double order_time) {
    translator.queue_translate(type, text, order_time);
    translator.wait_idle();
  }
  // Reads the original text of each delivered event, in delivery order, so a test can tell which
  // results got through. It is meant for result events only, as at throws when the map has no
  // "original" entry.
  std::vector<std::string> delivered_texts(const std::string& type) {
    std::vector<std::string> texts;
    for (const auto& event : events_of(type)) texts.push_back(event.map().at("original"));
    return texts;
  }
};

// What a reply looks like in the log: only the target codes and texts, escaped,
// never longer than asked; anything else of the reply only by kind and names.
TEST(DescribeReply, ShowsCodesAndTextsOnlyEscapedAndBounded) {
  struct Case {
    std::string reply;
    std::size_t max_bytes;
    std::string expected;
  };
  // Control characters come out as visible escapes, which keeps the description on one line. In
  // the 16-byte case the opening [\"de\": \" takes 8 bytes, two ü take 4 and the dots 3, 15 in
  // all; a third ü would need 17, so the cut comes before it.
  const std::vector<Case> cases = {
      {R"([{"translations": [{"text": "Hello", "to": "en"}, {"text": "你好", "to": "zh-Hans"}]}])",
       200, R"(["en": "Hello" "zh-Hans": "你好"])"},
      // Members nobody reads (here an echoed header) are left out.
      {R"([{"translations": [{"text": "a\nb\u0007", "to": "en"}],
           "echo": {"Authorization": "Bearer s3cr3t"}}])",
       200, R"(["en": "a\nb\u0007"])"},
      {R"({"error": {"code": 401000, "message": "token s3cr3t expired"}})", 200,
       R"(an object with members "error")"},
      {R"([1, {"translations": [{"text": 5, "to": "en"}]}])", 200, "[(a number) (no text)]"},
      {"[]", 200, "[]"},
      {"\"s3cr3t\"", 200, "a string"},
      // Cut at the limit, never inside a character.
      {R"([{"translations": [{"text": "üüüüüüüüüü", "to": "de"}]}])", 16, R"(["de": "üü...)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(TranslationQueue::describe_reply(OrderedJson::parse(c.reply), c.max_bytes),
              c.expected);
  }
  // A reply of many megabytes is described within the limit.
  OrderedJson huge = OrderedJson::array();
  // Each text alone is more than twice the limit and all of them together are about 10 million
  // bytes, so the bound must hold for one long text and for many entries.
  for (int i = 0; i < 1000; ++i) {
    huge.push_back({{"translations", {{{"text", std::string(10'000, 'x')}, {"to", "en"}}}}});
  }
  EXPECT_LE(TranslationQueue::describe_reply(huge, 4096).size(), 4096u);
}

// The reply's DEBUG line and the failure of a reply that is not a list carry
// that bounded description, not the reply itself.
TEST(FormatHttpResult, LogsAndFailsWithTheBoundedDescriptionOnly) {
  // Must exist before the call under test, and must take every level, or the DEBUG line would not
  // be seen.
  const tolvira::testing::LogCapture capture(/*all_levels=*/true);
  const std::string long_text(100'000, 'x');
  // The "access" member sits beside the translations in an otherwise valid reply, so it would show
  // up if the reply were logged whole.
  const OrderedJson reply = OrderedJson::parse(R"([{"translations": [{"text": ")" + long_text +
                                               R"(", "to": "en"}], "access": "s3cr3t"}])");
  // Only the description is bounded: the result still holds all 100,000 characters.
  EXPECT_EQ(Translator::format_http_result(reply).at("en"), long_text);
  const auto debug = capture.messages(spdlog::level::debug);
  ASSERT_EQ(debug.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the line begins with this prefix.
  EXPECT_EQ(debug.front().rfind(R"(http result ["en": "xxx)", 0), 0u)
      << debug.front().substr(0, 80);
  // The 64 bytes leave room for the words in front of the description.
  EXPECT_LE(debug.front().size(), LOG_MAX_MESSAGE_BYTES + 64);
  EXPECT_FALSE(capture.contains("s3cr3t"));

  const OrderedJson error =
      OrderedJson::parse(R"({"error": {"message": "s3cr3t )" + long_text + R"("}, "other": 1})");
  // Caught by hand because the text of the message matters here, not just the type of the
  // exception.
  try {
    Translator::format_http_result(error);
    ADD_FAILURE() << "an object is not a translation reply";
  } catch (const std::runtime_error& failure) {
    // The message names the members in reply order and leaves out their values, both the
    // secret-looking text and its length.
    EXPECT_STREQ(failure.what(),
                 R"(translation reply is not a list: an object with members "error" "other")");
  }
}

// An intermediate result is translated only when its order time lies further after the last
// delivery than a gap that grows with the weighted length of the text.
TEST_F(TranslationQueueTest, IntermediateResultsNeedTheirGapSinceTheLastDelivery) {
  struct Case {
    std::string text;
    double seconds_after_last;
    bool translated;
  };
  // The rows fit a gap of 1 s plus 1 s for each full 60 of weighted length, and the time passed
  // must be greater than the gap. So 59 passes after 1.01 s, 60 fails at exactly 2.0 s but passes
  // at 2.01 s, and 120 fails at 2.9 s.
  const std::vector<Case> cases = {
      {"short", 1.0, false},                                          // exactly the gap: dropped
      {"short", 1.5, true},           {repeat("a", 60), 1.5, false},  // weighted 60: a gap of 2
      {repeat("a", 60), 2.5, true},   {repeat("汉", 15), 2.0, false},
      {repeat("汉", 15), 2.01, true}, {repeat("汉", 14) + "abc", 1.01, true},
      {repeat("a", 120), 2.9, false}, {repeat("a", 120), 3.01, true},  // weighted 120: a gap of 3
  };
  const double base = clock.now();
  // A final result sets the starting point, since it is delivered without regard to the gap.
  offer(EVENT_TYPE_RECOGNIZED, "delivered", base);
  ASSERT_EQ(translator.latest_order_time(), base);
  double last = base;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t before = services.translations().size();
    offer(EVENT_TYPE_RECOGNIZING, cases[i].text, last + cases[i].seconds_after_last);
    EXPECT_EQ(services.translations().size(), before + (cases[i].translated ? 1 : 0));
    // Only a delivery moves the reference time. The first row is dropped at base + 1.0, so the
    // second row's 1.5 s still counts from base.
    if (cases[i].translated) last += cases[i].seconds_after_last;
    // Exact comparison of doubles works because both sides come from the same addition.
    EXPECT_EQ(translator.latest_order_time(), last);
  }
}

TEST_F(TranslationQueueTest, FirstIntermediateOfASessionIsTranslatedAtOnce) {
  // No delivery has been made yet in this session, so there is no gap to wait for.
  offer(EVENT_TYPE_RECOGNIZING, "hello", clock.now());
  EXPECT_EQ(delivered_texts(EVENT_TYPE_RECOGNIZING), (std::vector<std::string>{"hello"}));

  // After a stop and a new start the last delivery no longer counts.
  offer(EVENT_TYPE_RECOGNIZED, "hello world", clock.now() + 0.5);
  stop_session();
  start_session();
  // Only 0.1 s after the final result above, which is less than the 1 s gap for a short text. It
  // gets through only because stopping cleared the time of the last delivery.
  offer(EVENT_TYPE_RECOGNIZING, "again", clock.now() + 0.6);
  EXPECT_EQ(delivered_texts(EVENT_TYPE_RECOGNIZING), (std::vector<std::string>{"hello", "again"}));
}

// The first translation is held inside the scripted reply so that the queue is busy for as long as
// the test needs. Intermediates offered meanwhile are dropped at once, while finals queue up.
TEST_F(TranslationQueueTest, RunningTaskBlocksIntermediatesButFinalsFollowInOrder) {
  TranslationGate gate;
  services.translate_reply = [&](const std::string& text) {
    // Only the text "held" waits at the gate; the later finals run through as soon as they get
    // their turn.
    if (text == "held") gate.pass();
    return ScriptedServices::translation_reply({{"en", "en:" + text}, {"zh-Hans", "zh:" + text}});
  };
  const double t = clock.now();
  translator.queue_translate(EVENT_TYPE_RECOGNIZED, "held", t);
  // Without this wait the test could go on before the first task has reached the service.
  ASSERT_TRUE(gate.wait_until_waiting(1));
  ASSERT_EQ(translator.running_task_cnt(), 1);

  // However old the last delivery is, an intermediate waits for no running task.
  translator.queue_translate(EVENT_TYPE_RECOGNIZING, "dropped", t + 100.0);
  translator.queue_translate(EVENT_TYPE_RECOGNIZED, "one", t + 101.0);
  translator.queue_translate(EVENT_TYPE_RECOGNIZED, "two", t + 102.0);
  translator.queue_translate(EVENT_TYPE_RECOGNIZED, "three", t + 103.0);
  gate.release();
  translator.wait_idle();

  // The service saw no request for "dropped": it was turned away when offered, not after being
  // translated. The delivery order is checked separately below.
  EXPECT_EQ(services.translations(), (std::vector<std::string>{"held", "one", "two", "three"}));
  EXPECT_EQ(delivered_texts(EVENT_TYPE_RECOGNIZED),
            (std::vector<std::string>{"held", "one", "two", "three"}));
  EXPECT_TRUE(events_of(EVENT_TYPE_RECOGNIZING).empty());
  EXPECT_EQ(translator.running_task_cnt(), 0);
}

// All three finals are sent to the service, as finals are not throttled; the comparison with the
// last delivery happens afterwards. The order time must be strictly newer, so t + 1 and a second t
// + 2 are both discarded after t + 2.
TEST_F(TranslationQueueTest, ResultNotNewerThanTheLastDeliveryReachesNoListener) {
  const double t = clock.now();
  offer(EVENT_TYPE_RECOGNIZED, "newer", t + 2.0);
  offer(EVENT_TYPE_RECOGNIZED, "older", t + 1.0);
  offer(EVENT_TYPE_RECOGNIZED, "same time", t + 2.0);
  EXPECT_EQ(services.translations().size(), 3u);
  EXPECT_EQ(delivered_texts(EVENT_TYPE_RECOGNIZED), (std::vector<std::string>{"newer"}));
}

TEST_F(TranslationQueueTest, ResultMapHoldsTranslationsInReplyOrderThenOriginal) {
  services.translate_reply = [](const std::string&) {
    return ScriptedServices::translation_reply({{"en", "T in English"}, {"zh-Hans", "T 中文"}});
  };
  offer(EVENT_TYPE_RECOGNIZED, "T", clock.now());
  const auto finals = events_of(EVENT_TYPE_RECOGNIZED);
  ASSERT_EQ(finals.size(), 1u);
  // The listener's map keeps insertion order, which the copy makes visible: "zh-Hans" is shortened
  // to "zh", and the original text comes after the translations.
  const std::vector<std::pair<std::string, std::string>> entries(finals[0].map().begin(),
                                                                 finals[0].map().end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                         {"en", "T in English"}, {"zh", "T 中文"}, {"original", "T"}}));
}

// Each case makes one translation fail in its own way, then offers a normal one. A failure must
// deliver nothing and still give back the running slot.
TEST_F(TranslationQueueTest, FailedTasksNeverJamTheQueue) {
  struct Case {
    std::string name;
    std::function<OrderedJson(const std::string&)> reply;
    bool logs_error;
  };
  // The case "no token" comes back as an ordinary answer with an "Err" result and is dropped
  // without an error in the log. The "service error object" claims success but holds an object
  // where a list of translations is expected, so it fails while being read and is logged.
  const std::vector<Case> cases = {
      {"over due", [](const std::string&) -> OrderedJson { throw FeeError(); }, true},
      {"token refused", [](const std::string&) -> OrderedJson { throw TokenError(); }, true},
      {"no token",
       [](const std::string&) {
         return OrderedJson{{"result", "Err"}, {"reason", "no token."}};
       },
       false},
      {"service error object",
       [](const std::string&) {
         return OrderedJson{{"result", "OK"}, {"translation", {{"error", {{"code", 401000}}}}}};
       },
       true},
      {"not JSON", [](const std::string&) -> OrderedJson { return OrderedJson::parse("<html>"); },
       true},
  };
  // Every offer is 10 s after the one before, far more than the 1 s gap these short texts need, so
  // only the failure can explain a missing result.
  double t = clock.now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    clear_events();
    services.translate_reply = c.reply;
    offer(EVENT_TYPE_RECOGNIZING, "fails", t += 10.0);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(log.count(spdlog::level::err), c.logs_error ? 1u : 0u)
        << testing::describe(log.lines());
    // The count must drop back even when the task threw. If it stayed at 1, later intermediates
    // would be refused, since they are not taken while a task runs.
    EXPECT_EQ(translator.running_task_cnt(), 0);

    // Brings back the default replies, so the next offer shows whether the queue itself has
    // recovered.
    services.reset_replies();
    offer(EVENT_TYPE_RECOGNIZING, "works", t += 10.0);
    EXPECT_EQ(delivered_texts(EVENT_TYPE_RECOGNIZING), (std::vector<std::string>{"works"}));
  }
}

TEST_F(TranslationQueueTest, StopClearsTheOrderTimeAndLateTranslationsAreDropped) {
  TranslationGate gate;
  services.translate_reply = [&](const std::string& text) {
    gate.pass();
    return ScriptedServices::translation_reply({{"en", text}});
  };
  translator.queue_translate(EVENT_TYPE_RECOGNIZED, "under way", clock.now());
  // The stop must come while the translation is inside the service call, so the test waits until
  // the task stands at the gate.
  ASSERT_TRUE(gate.wait_until_waiting(1));
  // Returns while the gate is still closed, so stopping does not wait for the task under way. The
  // order time is cleared at once, and the late reply then finds that its session is gone.
  translator.stop_translation();
  EXPECT_EQ(translator.latest_order_time(), 0.0);
  gate.release();
  translator.wait_idle();
  EXPECT_TRUE(events_of(EVENT_TYPE_RECOGNIZED).empty());
  EXPECT_EQ(translator.running_task_cnt(), 0);
  // The dropped result leaves no trace in the transcript either, although its translation
  // succeeded.
  EXPECT_EQ(transcript("original"), "");
}

TEST_F(TranslatorTest, RecognitionHandlerRoutesByDisplayLanguages) {
  struct Case {
    std::vector<std::string> display;
    bool translated;
  };
  // Only a choice of "original" alone skips the service; any other language in the list means a
  // request, even with "original" beside it.
  const std::vector<Case> cases = {
      {{"original"}, false},
      {{"original", "Chinese"}, true},
      {{"Chinese"}, true},
  };
  start_session();
  auto& engine = recognizers.last();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display.size());
    clear_events();
    const std::size_t requests = services.translations().size();
    // The choice is changed while the session runs and takes effect on the next result.
    storage().save_display_languages(c.display);
    // Moves the time well past the gap, so the throttle cannot drop the translated cases.
    clock.advance(10.0);
    engine.recognizing("  spoken text ");
    translator.wait_idle();
    EXPECT_EQ(services.translations().size(), requests + (c.translated ? 1 : 0));
    const auto results = events_of(EVENT_TYPE_RECOGNIZING);
    // Both paths end in exactly one event for each result; they differ in what its map holds.
    ASSERT_EQ(results.size(), 1u);
    if (!c.translated) {
      // Untranslated, untrimmed, alone in the map.
      EXPECT_EQ(results[0].map().size(), 1u);
      EXPECT_EQ(results[0].map().at("original"), "  spoken text ");
    } else {
      // The "zh:" prefix comes from the scripted service. The blanks behind it show that the text
      // is also sent untrimmed.
      EXPECT_EQ(results[0].map().at("zh"), "zh:  spoken text ");
    }
  }

  // Blank texts are neither delivered nor translated.
  clear_events();
  const std::size_t requests = services.translations().size();
  // The last entry is U+3000, the ideographic space, which counts as blank too. Finals are used
  // because they are not throttled, so blankness alone explains that nothing happens.
  for (const char* blank : {"", "   ", "\t\n", "\xE3\x80\x80"}) {
    engine.recognized(blank);
  }
  translator.wait_idle();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(services.translations().size(), requests);
}

TEST_F(TranslatorTest, OriginalOnlyPassesEveryIntermediateWithoutThrottle) {
  storage().save_display_languages({"original"});
  start_session();
  // The clock stands still between these five calls, so a throttled path would let through only
  // the first. The events are counted without waiting, as untranslated results are delivered
  // within the call.
  for (int i = 0; i < 5; ++i) recognizers.last().recognizing("word " + std::to_string(i));
  EXPECT_EQ(events_of(EVENT_TYPE_RECOGNIZING).size(), 5u);
  EXPECT_TRUE(services.translations().empty());
}

TEST_F(TranslatorTest, TranscriptLinesForEachDisplayLanguageChoice) {
  struct Case {
    std::string name;
    std::vector<std::string> display;
    std::vector<std::pair<std::string, std::string>> map;
    std::vector<std::pair<std::string, std::string>> files;  // code, expected content
  };
  // In each of these cases the original line is written, even when only English and Chinese are
  // displayed. A translation is written when its language is chosen and the map has an entry for
  // it. The empty strings stand for files that must hold nothing.
  const std::vector<Case> cases = {
      {"original only",
       {"original"},
       {{"original", "Bonjour à tous"}},
       {{"original", "Bonjour à tous\r\n"}, {"en", ""}, {"zh", ""}}},
      {"English and Chinese",
       {"English", "Chinese"},
       {{"en", "Hello"}, {"zh", "你好"}, {"original", "Hallo"}},
       {{"en", "Hello\r\n"}, {"zh", "你好\r\n"}, {"original", "Hallo\r\n"}}},
      {"original and Chinese",
       {"original", "Chinese"},
       {{"zh", "你好"}, {"original", "hello"}},
       {{"original", "hello\r\n"}, {"zh", "你好\r\n"}, {"en", ""}}},
      {"Chinese missing from the map",
       {"English", "Chinese"},
       {{"en", "Hello"}, {"original", "Hallo"}},
       {{"en", "Hello\r\n"}, {"zh", ""}, {"original", "Hallo\r\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage().save_display_languages(c.display);
    clock.advance(60.0);  // a new stem per case
    start_session();
    ResultMap map;
    // Filled one by one in the order of the list, as the map remembers insertion order.
    for (const auto& [code, text] : c.map) map[code] = text;
    translator.call_callbacks(EVENT_TYPE_RECOGNIZING, map);  // never written
    // Called directly, without the queue or the service, so the case alone decides what the map
    // holds. The exact contents below also show that the intermediate call above wrote no line,
    // since it carried the same map.
    translator.call_callbacks(EVENT_TYPE_RECOGNIZED, map);
    for (const auto& [code, content] : c.files) EXPECT_EQ(transcript(code), content) << code;
    stop_session();
  }
}

// The display languages are read once for each result and handed to every
// listener with it; a change made between two results of one session applies
// to the next result, on the untranslated and the translated path alike, and
// the transcripts follow the same reading.
TEST_F(TranslatorTest, ResultListenersShareOneReadingOfTheDisplayLanguagesPerResult) {
  struct Heard {
    std::string type;
    std::vector<std::string> display;
  };
  // Shared with the listener, which the fixture's Translator outlives this body with.
  struct Record {
    // Guards the list because translated results can reach the listener on another thread than the
    // test's.
    std::mutex mutex;
    std::vector<Heard> heard;
  };
  // The listener captures this pointer by value, so the record lives on even if an event arrives
  // after the test body has returned. The two references below only shorten the names.
  const auto record = std::make_shared<Record>();
  std::mutex& heard_mutex = record->mutex;
  std::vector<Heard>& heard = record->heard;
  translator.add_result_callback([record](const std::string& type, const TranslatorPayload&,
                                          const std::vector<std::string>& display) {
    std::lock_guard lock(record->mutex);
    record->heard.push_back({type, display});
  });
  struct Case {
    std::string name;
    std::vector<std::string> display;
    std::vector<std::string> written;  // codes whose transcript holds the line
    std::vector<std::string> not_written;
  };
  // The first and last rows make the same choice, which shows that switching back works as well as
  // switching away.
  const std::vector<Case> cases = {
      {"original only", {"original"}, {"original"}, {"zh"}},
      {"English and Chinese", {"English", "Chinese"}, {"zh", "original"}, {"en"}},
      {"original and Chinese", {"original", "Chinese"}, {"original", "zh"}, {}},
      {"original only again", {"original"}, {"original"}, {"zh"}},
  };
  start_session();
  auto& engine = recognizers.last();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    {
      // The lock is given up before the engine raises its event. The untranslated path calls the
      // listener on this same thread, and locking a std::mutex twice there would deadlock.
      std::lock_guard lock(heard_mutex);
      heard.clear();
    }
    storage().save_display_languages(c.display);
    // Each final must have a newer order time than the last delivery, or it would be discarded.
    clock.advance(10.0);
    const std::string text = "line " + std::to_string(i);
    engine.recognized(text);
    translator.wait_idle();
    {
      std::lock_guard lock(heard_mutex);
      // One result must reach the listener once, with the languages that were stored when it was
      // raised.
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].type, EVENT_TYPE_RECOGNIZED);
      EXPECT_EQ(heard[0].display, c.display);
    }
    for (const auto& code : c.written) {
      // All four results share one session and therefore the same files, so each check looks for
      // its own numbered line and not for the whole content. Matching up to the line end lets a
      // prefix such as "zh:" stand in front.
      EXPECT_NE(transcript(code).find(text + "\r\n"), std::string::npos) << code;
    }
    for (const auto& code : c.not_written) {
      EXPECT_EQ(transcript(code).find(text + "\r\n"), std::string::npos) << code;
    }
  }
  // Other events carry no languages.
  {
    // Drops the last result, so that only events caused by the stop remain to be checked.
    std::lock_guard lock(heard_mutex);
    heard.clear();
  }
  // Runs without the lock held, as the listener takes it for each event that the stop raises.
  stop_session("stopped for the test");
  std::lock_guard lock(heard_mutex);
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(heard.empty());
  for (const auto& event : heard) {
    EXPECT_NE(event.type, EVENT_TYPE_RECOGNIZED);
    EXPECT_TRUE(event.display.empty()) << event.type;
  }
}

}  // namespace
}  // namespace tolvira
