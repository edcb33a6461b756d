#include "common/unicode_properties.h"

#include <algorithm>
#include <array>
#include <span>

namespace tolvira::unicode {
namespace {

// An inclusive range of code points.
struct CodePointRange {
  std::int32_t first;
  std::int32_t last;
};

#include "common/unicode_table.inc"

bool in_ranges(std::span<const CodePointRange> ranges, std::int32_t code_point) {
  // The first range that does not end before the code point.
  const auto found = std::lower_bound(
      ranges.begin(), ranges.end(), code_point,
      [](const CodePointRange& range, std::int32_t value) { return range.last < value; });
  return found != ranges.end() && found->first <= code_point;
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0U) == 0x80U;
}

// The range the first continuation byte must lie in after `lead`; the narrower
// ranges after E0, ED, F0 and F4 rule out overlong forms, surrogates and values
// above U+10FFFF.
std::pair<unsigned char, unsigned char> second_byte_range(unsigned char lead) {
  switch (lead) {
    case 0xE0:
      return {0xA0, 0xBF};
    case 0xED:
      return {0x80, 0x9F};
    case 0xF0:
      return {0x90, 0xBF};
    case 0xF4:
      return {0x80, 0x8F};
    default:
      return {0x80, 0xBF};
  }
}

// How many continuation bytes follow `lead`, or -1 for a byte no character
// starts with (a continuation byte, C0, C1, F5 to FF).
int continuation_count(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return -1;
}

}  // namespace

std::int32_t next_code_point(std::string_view text, std::size_t& offset) {
  const auto lead = static_cast<unsigned char>(text[offset++]);
  if (lead < 0x80) return lead;
  const int count = continuation_count(lead);
  if (count < 0) return kIllFormed;
  const auto [low, high] = second_byte_range(lead);
  std::int32_t value = lead & (0x3F >> count);
  for (int index = 0; index < count; ++index) {
    if (offset >= text.size()) return kIllFormed;
    const auto byte = static_cast<unsigned char>(text[offset]);
    const bool fits = index == 0 ? (byte >= low && byte <= high) : is_continuation(byte);
    if (!fits) return kIllFormed;
    value = (value << 6) | (byte & 0x3F);
    ++offset;
  }
  return value;
}

bool is_white_space(std::int32_t code_point) {
  return in_ranges(kWhiteSpaceRanges, code_point);
}

bool is_han(std::int32_t code_point) {
  return in_ranges(kHanRanges, code_point);
}

std::string_view table_unicode_version() {
  return kTableUnicodeVersion;
}

}  // namespace tolvira::unicode
