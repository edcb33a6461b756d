/*
 * Cuts fuzz input into views that point into the caller's bytes, so those must outlive the pieces,
 * and aborts the process when a property fails.
 */
#include "fuzz/support/fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace tolvira::fuzzing {

std::pair<std::string_view, std::string_view> split_first_line(std::string_view text) {
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return {text, {}};
  return {text.substr(0, newline), text.substr(newline + 1)};
}

std::vector<std::string_view> split_records(std::string_view text) {
  static constexpr std::string_view kSeparator = "\n----\n";
  std::vector<std::string_view> records;
  while (true) {
    const std::size_t at = text.find(kSeparator);
    if (at == std::string_view::npos) {
      records.push_back(text);
      return records;
    }
    records.push_back(text.substr(0, at));
    // The separator takes both its newlines with it, so "a\n----\n----\nb" gives "a" and
    // "----\nb".
    text.remove_prefix(at + kSeparator.size());
  }
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

std::size_t pick(std::string_view text, std::size_t choices) {
  std::size_t sum = 0;
  // The unsigned cast keeps bytes above 127 from going negative; "ab" with 2 choices sums to 97 *
  // 31 + 98 = 3105 and picks 1.
  for (const char c : text) sum = sum * 31 + static_cast<unsigned char>(c);
  return choices == 0 ? 0 : sum % choices;
}

}  // namespace tolvira::fuzzing
