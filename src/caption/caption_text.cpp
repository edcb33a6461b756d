/*
 * Turns recognition results and prompts into the lines of a caption update, and keeps the history
 * shown above them. A JSON result becomes an ordered list of code and text pairs, from which
 * compose_translation_message picks up to two lines and decides whether each is final.
 * configure_text takes such lines, builds the list to display and stores the final ones. The
 * history is the only state kept between calls; the other functions work from their arguments
 * alone.
 */
#include "caption/caption_text.h"

#include <algorithm>
#include <stdexcept>

#include "caption/strings.h"
#include "storage/local_config.h"

namespace tolvira {
namespace {

// The translator's event type texts for the two recognition events.
constexpr std::string_view RECOGNIZED = "RECOGNIZED";
constexpr std::string_view RECOGNIZING = "RECOGNIZING";

// Returns a pointer into `result`, so it is valid only while that list lives unchanged. With
// duplicate codes the first entry wins; null means the code is absent.
const std::string* find_text(const CaptionResult& result, std::string_view code) {
  auto found = std::find_if(result.begin(), result.end(),
                            [code](const auto& entry) { return entry.first == code; });
  return found == result.end() ? nullptr : &found->second;
}

std::string join_with_comma(const std::vector<std::string>& items) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += ',';
    joined += items[i];
  }
  return joined;
}

}  // namespace

std::vector<std::string> CaptionText::configure_text(const CaptionLines& lines) {
  // The display copy is taken before the history changes. Otherwise a final line would appear
  // twice in this update, once from the history and once as the current line.
  std::vector<std::string> display(result_text_.begin(), result_text_.end());
  if (!result_text_.empty()) display.emplace_back();
  display.push_back(lines.line1);
  if (!lines.line2.empty()) display.push_back(lines.line2);
  if (display.size() > TEXT_QUEUE_SIZE) {
    // Drops the oldest lines: a full history of 20 plus a blank and two current lines makes 23, so
    // the first 3 go.
    display.erase(display.begin(), display.end() - TEXT_QUEUE_SIZE);
  }

  // The separator goes in front of a new final group, so the history never starts with one on its
  // first entry: "a" then "b" gives "a", "", "b".
  if ((lines.is_final_result1 || lines.is_final_result2) && !result_text_.empty()) {
    result_text_.emplace_back();
  }
  if (!lines.line1.empty() && lines.is_final_result1) result_text_.push_back(lines.line1);
  if (!lines.line2.empty() && lines.is_final_result2) result_text_.push_back(lines.line2);
  while (result_text_.size() > TEXT_QUEUE_SIZE) result_text_.pop_front();

  return display;
}

std::string join_caption_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

CaptionLines compose_init_text(std::string_view username, ChannelStatus channel_status,
                               const std::vector<std::string>& display_langs) {
  CaptionLines lines;
  // A follower of a channel needs no user name, so this prompt is skipped once a channel is
  // joined.
  if (username.empty() && channel_status != STATUS_JOINED_CHANNEL) {
    lines.line1 = LOGIN_OR_ACCOUNT;
  } else if (display_langs.empty()) {
    lines.line1 = SELECT_LANG;
  } else {
    lines.line1 = display_langs[0];
    if (display_langs.size() >= 2) lines.line2 = display_langs[1];
  }
  return lines;
}

bool is_recognition_event(std::string_view event_type) {
  return event_type == RECOGNIZED || event_type == RECOGNIZING;
}

CaptionLines compose_translation_message(std::string_view event_type, const CaptionResult& result,
                                         const std::vector<std::string>& display_langs,
                                         ChannelStatus channel_status) {
  const bool is_final = event_type == RECOGNIZED;
  CaptionLines lines{"", is_final, "", is_final};

  const std::vector<std::string> display_lang_codes = get_lang_simple_code(display_langs);
  std::vector<std::string> result_codes;
  result_codes.reserve(result.size());
  for (const auto& [code, text] : result) result_codes.push_back(code);
  const std::vector<std::string> result_langs = get_lang_from_code(result_codes);
  const bool following = channel_status == STATUS_JOINED_CHANNEL;

  if (display_lang_codes.empty()) {
    const std::string* original = find_text(result, LANG_ORIGINAL);
    if (original == nullptr) {
      throw std::out_of_range("the result has no \"original\" text");
    }
    lines.line1 = *original;
    return lines;
  }

  if (const std::string* text = find_text(result, display_lang_codes[0])) {
    lines.line1 = *text;
  } else if (following) {
    // The first line names the languages the channel offers.
    lines.line1 = display_langs[0] + NOT_AVAILABLE_IN_CHANNEL + join_with_comma(result_langs);
    // The notice is not recognised speech. Clearing the flag keeps configure_text from storing it
    // in the history on each final result.
    lines.is_final_result1 = false;
  }

  if (display_lang_codes.size() >= 2) {
    if (const std::string* text = find_text(result, display_lang_codes[1])) {
      lines.line2 = *text;
    } else if (following) {
      // The second line lists the result's own keys, codes and "original".
      lines.line2 = display_langs[1] + NOT_AVAILABLE_IN_CHANNEL + join_with_comma(result_codes);
      lines.is_final_result2 = false;
    }
  }
  return lines;
}

CaptionResult caption_result_from_json(const nlohmann::ordered_json& result) {
  // Checked first because items() also iterates arrays, with indexes as keys, so ["a"] would
  // otherwise pass as code "0" with text "a".
  if (!result.is_object()) {
    throw nlohmann::json::type_error::create(302, "a result map must be a JSON object", &result);
  }
  CaptionResult entries;
  entries.reserve(result.size());
  for (const auto& [code, text] : result.items()) {
    entries.emplace_back(code, text.get<std::string>());
  }
  return entries;
}

}  // namespace tolvira
