// The program's own Unicode table and UTF-8 reader, checked against ICU: every
// code point for the two properties, and every split of ill-formed text.
#include "common/unicode_properties.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolvira::unicode {
namespace {

TEST(UnicodeTable, AgreesWithIcuOnEveryCodePoint) {
  int white_space_count = 0;
  int han_count = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const bool icu_white_space = u_isUWhiteSpace(c) != 0;
    UErrorCode status = U_ZERO_ERROR;
    const bool icu_han = uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status);
    ASSERT_EQ(is_white_space(c), icu_white_space) << "U+" << std::hex << c;
    ASSERT_EQ(is_han(c), icu_han) << "U+" << std::hex << c;
    white_space_count += icu_white_space ? 1 : 0;
    han_count += icu_han ? 1 : 0;
  }
  // ICU itself answered: Unicode 15 has 25 White_Space and nearly 100 000 Han code points.
  EXPECT_EQ(white_space_count, 25);
  EXPECT_GT(han_count, 90000);
  EXPECT_FALSE(is_white_space(kIllFormed));
  EXPECT_FALSE(is_han(kIllFormed));
}

TEST(UnicodeTable, WasMadeFromThisIcusUnicodeVersion) {
  UVersionInfo version{};
  u_getUnicodeVersion(version);
  const std::string icu_version = std::to_string(version[0]) + "." + std::to_string(version[1]);
  EXPECT_EQ(table_unicode_version(), icu_version)
      << "regenerate with: cmake --build --preset debug --target unicode_table";
}

// The code points and the offsets after each, as this reader splits `text`.
std::vector<std::pair<std::int32_t, std::size_t>> our_split(const std::string& text) {
  std::vector<std::pair<std::int32_t, std::size_t>> steps;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::int32_t c = next_code_point(text, offset);
    steps.emplace_back(c, offset);
  }
  return steps;
}

// The same split by ICU's U8_NEXT (which gives a negative value for ill-formed text).
std::vector<std::pair<std::int32_t, std::size_t>> icu_split(const std::string& text) {
  std::vector<std::pair<std::int32_t, std::size_t>> steps;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    steps.emplace_back(c < 0 ? kIllFormed : c, static_cast<std::size_t>(offset));
  }
  return steps;
}

std::string hex(const std::string& text) {
  std::string out;
  for (const char byte : text) {
    constexpr std::array<char, 16> kDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                           '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    const auto value = static_cast<unsigned char>(byte);
    out += {kDigits[value >> 4U], kDigits[value & 0xFU], ' '};
  }
  return out;
}

TEST(Utf8Reader, ReadsEveryCodePointAsIcuDoes) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    std::array<std::uint8_t, 4> bytes{};
    std::int32_t length = 0;
    UBool error = 0;
    U8_APPEND(bytes.data(), length, 4, c, error);
    const std::string text(reinterpret_cast<const char*>(bytes.data()),
                           static_cast<std::size_t>(length));
    // Surrogates have no UTF-8 form: ICU refuses them.
    if (error != 0) {
      ASSERT_TRUE(c >= 0xD800 && c <= 0xDFFF) << c;
      continue;
    }
    std::size_t offset = 0;
    ASSERT_EQ(next_code_point(text, offset), c) << hex(text);
    ASSERT_EQ(offset, text.size()) << hex(text);
  }
}

TEST(Utf8Reader, SplitsEveryBytePairAsIcuDoes) {
  // Every pair of bytes, alone and followed by a byte that is ASCII, the
  // lowest or highest continuation byte, or no continuation.
  for (std::uint32_t value = 0; value < (1U << 16U); ++value) {
    const std::string pair{static_cast<char>(value >> 8U), static_cast<char>(value)};
    ASSERT_EQ(our_split(pair), icu_split(pair)) << hex(pair);
    for (const char third : {'\x41', '\x80', '\xBF', '\xC0'}) {
      const std::string text = pair + third;
      ASSERT_EQ(our_split(text), icu_split(text)) << hex(text);
    }
  }
}

TEST(Utf8Reader, SplitsFourByteStringsOfBoundaryBytesAsIcuDoes) {
  // The bytes where a sequence's rules change: ASCII's end, the narrower second
  // byte ranges after E0, ED, F0 and F4, the leads that start nothing.
  constexpr std::array<unsigned char, 20> kBoundaries{0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                                      0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                                      0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (const auto first : kBoundaries) {
    for (const auto second : kBoundaries) {
      for (const auto third : kBoundaries) {
        for (const auto fourth : kBoundaries) {
          const std::string text{static_cast<char>(first), static_cast<char>(second),
                                 static_cast<char>(third), static_cast<char>(fourth)};
          ASSERT_EQ(our_split(text), icu_split(text)) << hex(text);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvira::unicode
