#include "common/bounded_json.h"

namespace tolvira {

nlohmann::ordered_json parse_bounded_json(std::string_view text, std::size_t max_depth,
                                          std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    throw JsonLimitError("JSON document larger than the limit");
  }
  // The parser itself keeps its nesting on a heap stack; the callback sees, for
  // every value, how many containers enclose it (0 for the top level), and
  // stops the read at a container that would be one level past the limit.
  const auto limit = static_cast<int>(max_depth);
  nlohmann::ordered_json::parser_callback_t check =
      [limit](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
        using Event = nlohmann::ordered_json::parse_event_t;
        if ((event == Event::object_start || event == Event::array_start) && depth >= limit) {
          throw JsonLimitError("JSON document nested deeper than the limit");
        }
        return true;
      };
  return nlohmann::ordered_json::parse(text.begin(), text.end(), check);
}

nlohmann::ordered_json parse_bounded_json_or_discarded(std::string_view text, std::size_t max_depth,
                                                       std::size_t max_bytes) {
  try {
    return parse_bounded_json(text, max_depth, max_bytes);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  }
}

}  // namespace tolvira
