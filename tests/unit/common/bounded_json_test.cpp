/*
 * Checks a JSON parser that bounds nesting depth and text length. Text at the default depth
 * parses, text past a limit throws, and the discarding variant turns the same failures into a
 * discarded value. The two builders make nested text of a requested depth, so the boundary cases
 * follow kMaxJsonDepth if it changes.
 */
#include "common/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvira {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  std::string text;
  // Each pass opens one object as the value of the one before: depth 2 gives {"a": {"a": 1}}.
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a": )";
  return text + "1" + std::string(depth, '}');
}

TEST(BoundedJson, ReadsDocumentsWithinTheLimitsInOrder) {
  const auto value = parse_bounded_json(R"({"b": 1, "a": [true, {"c": null}]})");
  // "b" stays ahead of "a", so the result must keep insertion order rather than sort its keys.
  EXPECT_EQ(value.dump(), R"({"b":1,"a":[true,{"c":null}]})");
  EXPECT_NO_THROW(parse_bounded_json(nested_arrays(kMaxJsonDepth)));
  EXPECT_NO_THROW(parse_bounded_json(nested_objects(kMaxJsonDepth)));
}

TEST(BoundedJson, RefusesDocumentsPastTheLimits) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_depth;
    std::size_t max_bytes;
  };
  const Case cases[] = {
      {"one level too deep", nested_arrays(kMaxJsonDepth + 1), kMaxJsonDepth, kMaxJsonBytes},
      {"a hundred thousand levels", nested_arrays(100'000), kMaxJsonDepth, kMaxJsonBytes},
      {"deep objects", nested_objects(9), 8, kMaxJsonBytes},
      {"too long", R"({"text": "0123456789"})", kMaxJsonDepth, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse_bounded_json(c.text, c.max_depth, c.max_bytes), JsonLimitError);
    // EXPECT_THROW accepts derived types, so this holds JsonLimitError to being catchable as the
    // library's own exception.
    EXPECT_THROW(parse_bounded_json(c.text, c.max_depth, c.max_bytes), nlohmann::json::exception);
    EXPECT_TRUE(parse_bounded_json_or_discarded(c.text, c.max_depth, c.max_bytes).is_discarded());
  }
}

TEST(BoundedJson, BadTextIsAParseErrorOrDiscarded) {
  for (const char* text : {"", "<html>", "{\"a\": 1", "[1,]"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_bounded_json(text), nlohmann::json::parse_error);
    EXPECT_TRUE(parse_bounded_json_or_discarded(text).is_discarded());
  }
}

}  // namespace
}  // namespace tolvira
