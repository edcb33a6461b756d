// What the caption box shows: the history of final lines, the current line or
// lines below it, and the choice of lines for the user's display languages.
// Free of Qt so it can be tested without a display; the caption window binds it
// to its text box.
#pragma once

#include <cstddef>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel/channel_status.h"

namespace tolvira {

// The most history entries kept, and the most lines the box shows.
inline constexpr std::size_t TEXT_QUEUE_SIZE = 20;

// One update of the box: one or two lines and whether each is final. An empty
// `line2` is not shown; an empty `line1` is shown as a blank line.
struct CaptionLines {
  std::string line1;
  bool is_final_result1 = false;
  std::string line2;
  bool is_final_result2 = false;

  bool operator==(const CaptionLines&) const = default;
};

// A result map in its order: language code ("en", ..., or "original") to text.
using CaptionResult = std::vector<std::pair<std::string, std::string>>;

class CaptionText {
 public:
  // Builds the lines to show for `lines` below the current history, then adds
  // the final lines to the history. Returns the lines to show, at most
  // TEXT_QUEUE_SIZE, oldest first.
  std::vector<std::string> configure_text(const CaptionLines& lines);

  // Final lines and blank separators, oldest first; at most TEXT_QUEUE_SIZE.
  const std::deque<std::string>& history() const { return result_text_; }

 private:
  std::deque<std::string> result_text_;
};

// The box's text for a display list: the lines joined with "\n", none after the last.
std::string join_caption_lines(const std::vector<std::string>& lines);

// The prompt for the stored user name, the channel status and the stored
// display language names (as stored, "original" included).
CaptionLines compose_init_text(std::string_view username, ChannelStatus channel_status,
                               const std::vector<std::string>& display_langs);

// True for the two recognition event types, "RECOGNIZED" and "RECOGNIZING".
bool is_recognition_event(std::string_view event_type);

// The lines that the display languages pick from a recognition result.
// `event_type` must be a recognition event ("RECOGNIZED" makes the lines final).
// Throws std::out_of_range when no display language is stored and the result has
// no "original" text.
CaptionLines compose_translation_message(std::string_view event_type, const CaptionResult& result,
                                         const std::vector<std::string>& display_langs,
                                         ChannelStatus channel_status);

// A result map read from JSON (a channel message's "result"): an object whose
// members are texts, kept in member order. Throws nlohmann::json::exception for
// anything else.
CaptionResult caption_result_from_json(const nlohmann::ordered_json& result);

}  // namespace tolvira
