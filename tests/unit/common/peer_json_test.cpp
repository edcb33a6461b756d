/*
 * Pins down, character by character, the JSON text that to_peer_json writes: separators, number
 * forms and escapes. A table of values with their expected text covers the layout. Separate tests
 * check that doubles and whole documents survive being read back, and that values with no JSON
 * text throw PeerJsonError.
 */
#include "common/peer_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;

// The name becomes the suffix of the generated test's name, so it must be unique in the table and
// made of letters and digits.
struct PeerJsonCase {
  const char* name;
  Json value;
  std::string expected;
};

class PeerJsonTest : public ::testing::TestWithParam<PeerJsonCase> {};

TEST_P(PeerJsonTest, WritesTheFixedLayout) {
  EXPECT_EQ(to_peer_json(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layout, PeerJsonTest,
    ::testing::Values(
        PeerJsonCase{"MembersInInsertionOrder",
                     Json{{"group", "g"}, {"code", "c"}, {"user_id", "u"}, {"platform", "windows"}},
                     R"({"group": "g", "code": "c", "user_id": "u", "platform": "windows"})"},
        PeerJsonCase{"EmptyObject", Json::object(), "{}"},
        PeerJsonCase{"EmptyArray", Json::array(), "[]"},
        PeerJsonCase{"NestedArrayOfObjects", Json::array({Json{{"text", "hi"}}, 1, nullptr, true}),
                     R"([{"text": "hi"}, 1, null, true])"},
        PeerJsonCase{"NestedObject", Json{{"session", Json{{"start", 1.5}, {"current", 2.25}}}},
                     R"({"session": {"start": 1.5, "current": 2.25}})"},
        PeerJsonCase{"IntegersStayIntegers",
                     Json{{"a", 5}, {"b", -7}, {"c", 18446744073709551615ULL}},
                     R"({"a": 5, "b": -7, "c": 18446744073709551615})"},
        PeerJsonCase{"WholeDoubleKeepsFraction", Json(5.0), "5.0"},
        PeerJsonCase{"EpochSecondsKeepAllDigits", Json(1700000000.123456), "1700000000.123456"},
        PeerJsonCase{"LargeWholeDouble", Json(1700000000.0), "1700000000.0"},
        PeerJsonCase{"ShortestRoundTrip", Json(0.1), "0.1"},
        PeerJsonCase{"SmallFixed", Json(0.0001), "0.0001"},
        PeerJsonCase{"SmallExponent", Json(0.00001), "1e-05"},
        PeerJsonCase{"LargeExponent", Json(1e16), "1e+16"},
        PeerJsonCase{"LargeExponentWithDigits", Json(1.25e22), "1.25e+22"},
        PeerJsonCase{"NegativeZero", Json(-0.0), "-0.0"},
        PeerJsonCase{"NegativeFraction", Json(-2.5), "-2.5"},
        PeerJsonCase{"ShortEscapes", Json("q\"b\\n\nr\rt\tb\bf\f/"), R"("q\"b\\n\nr\rt\tb\bf\f/")"},
        PeerJsonCase{"OtherControlCharacters", Json(std::string("a\x01z\x1f", 4)),
                     R"("a\u0001z\u001f")"},
        PeerJsonCase{"NonAsciiLowerCaseHex", Json("caf\u00e9 \u4f60\u597d"),
                     R"("caf\u00e9 \u4f60\u597d")"},
        PeerJsonCase{"BeyondBmpAsSurrogatePair", Json("\U0001F600"), R"("\ud83d\ude00")"},
        PeerJsonCase{"NonAsciiKeysEscapedToo", Json{{"\u00fc", "x"}}, R"({"\u00fc": "x"})"},
        PeerJsonCase{"DeleteIsAscii", Json("\x7f"), "\"\x7f\""}),
    [](const ::testing::TestParamInfo<PeerJsonCase>& info) {
      return std::string(info.param.name);
    });

TEST(PeerJson, EveryDoubleReadsBackToTheSameValue) {
  // The values include the smallest and largest doubles and sums that need 17 digits.
  // 9007199254740993.0 is already rounded to ...992 by the compiler, so the text has to match that
  // stored value.
  for (double value : {0.1 + 0.2, 1.0 / 3.0, 123456789.987654321, 2.2250738585072014e-308,
                       1.7976931348623157e308, 5e-324, 1e15 + 0.5, 9007199254740993.0}) {
    const std::string text = format_peer_double(value);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    // A point or an exponent must be present, or a reader would take the text for an integer.
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

TEST(PeerJson, RefusesValuesWithoutJsonText) {
  EXPECT_THROW(to_peer_json(Json(std::numeric_limits<double>::quiet_NaN())), PeerJsonError);
  EXPECT_THROW(to_peer_json(Json{{"x", std::numeric_limits<double>::infinity()}}), PeerJsonError);
  // Invalid UTF-8: a lone continuation byte, a truncated sequence, an encoded surrogate and an
  // overlong form.
  for (const char* bad : {"\x80", "abc\xe4\xbd", "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_THROW(to_peer_json(Json(std::string(bad))), PeerJsonError) << bad;
  }
  // Binary values exist in the library's data model but have no form in JSON text.
  EXPECT_THROW(to_peer_json(Json::binary({1, 2})), PeerJsonError);
}

TEST(PeerJson, OutputParsesBackToTheSameDocument) {
  const Json value = Json::parse(
      R"({"z": [1, 2.5, "\u00e9\ud83d\ude00"], "a": {"nested": null, "t": false}, "m": "x\ty"})");
  // Objects of ordered_json compare member by member in order, so a writer that sorted z, a, m
  // would fail here.
  EXPECT_EQ(Json::parse(to_peer_json(value)), value);
}

}  // namespace
}  // namespace tolvira
