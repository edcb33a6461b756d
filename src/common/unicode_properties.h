// The two Unicode character properties the program asks about (White_Space and
// the Han script) and a UTF-8 reader. The properties come from a small table
// generated from ICU's data (unicode_table.inc, made by
// tools/unicode_table_generator.cpp), so the program needs no Unicode library
// at run time on any platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvira::unicode {

// What next_code_point gives for an ill-formed sequence.
inline constexpr std::int32_t kIllFormed = -1;

// Reads the code point that starts at `offset` in `text` (offset < size) and
// moves `offset` past it. An ill-formed sequence (a stray continuation byte, a
// truncated or overlong sequence, a surrogate, a value above U+10FFFF) gives
// kIllFormed and moves past its maximal ill-formed part only, so the next read
// starts at the first byte that could begin a character; this is how ICU's
// U8_NEXT and the WHATWG decoder split such text.
std::int32_t next_code_point(std::string_view text, std::size_t& offset);

// Unicode's White_Space property.
bool is_white_space(std::int32_t code_point);

// True when the code point's Script property is Han.
bool is_han(std::int32_t code_point);

// The version of the Unicode data the table was made from, e.g. "15.0".
std::string_view table_unicode_version();

}  // namespace tolvira::unicode
