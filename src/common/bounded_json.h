// Reading JSON that comes from outside the program (service replies, protocol
// frames, channel messages, stored values, requests to the local stack).
// A peer decides how deep its document nests and how long it is; the reader
// refuses a document past either limit before building it, so no later step
// (dump, copy, destruction) ever recurses deeper than the limit.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tolvira {

// Deeper than anything the services send (their deepest reply nests 5 levels).
inline constexpr std::size_t kMaxJsonDepth = 64;
// Larger than any reply, frame or message the system handles.
inline constexpr std::size_t kMaxJsonBytes = 8 * 1024 * 1024;

// Thrown for a document past the depth or size limit. It is a
// nlohmann::json::exception, so code that handles bad JSON handles it too.
class JsonLimitError : public nlohmann::json::exception {
 public:
  explicit JsonLimitError(const char* what_arg) : exception(600, what_arg) {}
};

// Parses `text`: throws nlohmann::json::parse_error for text that is not JSON
// and JsonLimitError for a document past the limits.
nlohmann::ordered_json parse_bounded_json(std::string_view text,
                                          std::size_t max_depth = kMaxJsonDepth,
                                          std::size_t max_bytes = kMaxJsonBytes);

// The same, but returns a discarded value (is_discarded()) instead of throwing.
nlohmann::ordered_json parse_bounded_json_or_discarded(std::string_view text,
                                                       std::size_t max_depth = kMaxJsonDepth,
                                                       std::size_t max_bytes = kMaxJsonBytes);

}  // namespace tolvira
