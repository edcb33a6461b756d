// Splitting one fuzz input into the pieces a target needs. The layout is
// readable so that hand-made seeds stay readable: an optional first line picks
// what the target does, and records are separated by a line of four dashes.
//
//   billing
//   ----
//   {"code": "token_not_valid"}
//   ----
//   {"access": "new"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvira::fuzzing {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first '\n' and the text after it ("" when there is none).
std::pair<std::string_view, std::string_view> split_first_line(std::string_view text);

// The records of `text`, split at every "\n----\n". Always at least one record.
std::vector<std::string_view> split_records(std::string_view text);

// Stops the process with `what` on stderr unless `condition` holds: a broken
// property is a finding, reported the way libFuzzer reports a crash.
void check(bool condition, const char* what);

// A small number taken from `text` (for choices the first line does not name).
std::size_t pick(std::string_view text, std::size_t choices);

}  // namespace tolvira::fuzzing
