/*
 * Turns a JSON value into ASCII text with a fixed layout by walking it recursively and appending
 * to one output string. Keys and string values share the same path, which decodes UTF-8 one code
 * point at a time and escapes what cannot stand as it is. Floating-point numbers are taken apart
 * into digits and exponent and laid out again by hand. A value without a JSON form throws out of
 * the whole walk, so the caller gets either complete text or none.
 */
#include "common/peer_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tolvira {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

void append_unicode_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence starting at `index`; advances `index` past it.
std::uint32_t decode_utf8(std::string_view text, std::size_t& index) {
  const auto lead = static_cast<unsigned char>(text[index]);
  std::size_t length = 0;
  std::uint32_t code_point = 0;
  if (lead < 0x80) {
    ++index;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    // Bytes of the form 10xxxxxx only continue a sequence, and 0xF8 and above never occur in
    // UTF-8.
    throw PeerJsonError("text is not valid UTF-8");
  }
  // Tested before the loop reads ahead, so a sequence cut off by the end of the text throws
  // instead of reading past it.
  if (index + length > text.size()) throw PeerJsonError("text is not valid UTF-8");
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[index + i]);
    if ((next & 0xC0) != 0x80) throw PeerJsonError("text is not valid UTF-8");
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. The bytes C0
  // 80 decode to 0, below 0x80 for length 2, so this overlong form is refused, as are surrogates.
  static constexpr std::array<std::uint32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < kSmallest[length] || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    throw PeerJsonError("text is not valid UTF-8");
  }
  index += length;
  return code_point;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t index = 0;
  while (index < text.size()) {
    const std::uint32_t code_point = decode_utf8(text, index);
    switch (code_point) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (code_point < 0x20) {
          append_unicode_escape(out, code_point);
        } else if (code_point < 0x80) {
          out += static_cast<char>(code_point);
        } else if (code_point < 0x10000) {
          append_unicode_escape(out, code_point);
        } else {
          // Surrogate pair: U+1F600 gives offset 0xF600, whose upper bits 0x3D make D83D and lower
          // ten bits 0x200 make DE00.
          const std::uint32_t offset = code_point - 0x10000;
          append_unicode_escape(out, 0xD800 + (offset >> 10));
          append_unicode_escape(out, 0xDC00 + (offset & 0x3FF));
        }
    }
  }
  out += '"';
}

void append_value(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      break;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Type::number_float:
      out += format_peer_double(value.get<double>());
      break;
    case Type::string:
      append_string(out, value.get_ref<const std::string&>());
      break;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_value(out, element);
      }
      out += ']';
      break;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_string(out, key);
        out += ": ";
        append_value(out, member);
      }
      out += '}';
      break;
    }
    case Type::binary:
    case Type::discarded:
      throw PeerJsonError("value has no JSON text");
  }
}

}  // namespace

std::string format_peer_double(double value) {
  if (!std::isfinite(value)) throw PeerJsonError("number is not finite");
  // The shortest scientific form gives the significant digits and the exponent.
  std::array<char, 64> buffer{};
  // Without a precision argument, to_chars yields the fewest digits that read back to the same
  // double, independent of the locale.
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::scientific);
  if (error != std::errc()) throw PeerJsonError("number cannot be written");
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t exponent_at = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, exponent_at);
  // The exponent text carries a sign, as in "+03", which atoi accepts; the std::string copy
  // supplies the terminating null it needs.
  const int exponent = std::atoi(std::string(scientific.substr(exponent_at + 1)).c_str());

  std::string result;
  if (!mantissa.empty() && mantissa.front() == '-') {
    result += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }

  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      result += "0.";
      // 0.00012 arrives as 1.2e-04: three zeros, then the digits "12".
      result.append(static_cast<std::size_t>(-exponent - 1), '0');
      result += digits;
    } else {
      // 1234.5 has digits "12345" and exponent 3, so four digits precede the point. For 5.0 the
      // single digit fills the integer part and ".0" is added.
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= integer_digits) {
        result += digits;
        result.append(integer_digits - digits.size(), '0');
        result += ".0";
      } else {
        result += digits.substr(0, integer_digits);
        result += '.';
        result += digits.substr(integer_digits);
      }
    }
    return result;
  }
  result += digits.substr(0, 1);
  if (digits.size() > 1) {
    result += '.';
    result += digits.substr(1);
  }
  result += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent has at least two digits: 0.00001 becomes "1e-05", while 1e100 keeps all three.
  if (magnitude < 10) result += '0';
  result += std::to_string(magnitude);
  return result;
}

std::string to_peer_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace tolvira
