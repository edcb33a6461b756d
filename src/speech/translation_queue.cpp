#include "speech/translation_queue.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/log_failure.h"
#include "common/translator_logger.h"
#include "common/unicode_properties.h"
#include "storage/local_config.h"

namespace tolvira {

TranslationQueue::TranslationQueue(SessionServices& services, SingleWorkerExecutor& worker,
                                   Deliver deliver)
    : services_(services), worker_(worker), deliver_(std::move(deliver)) {}

int TranslationQueue::calculate_len(std::string_view text) {
  std::size_t offset = 0;
  int weighted = 0;
  while (offset < text.size()) {
    // An ill-formed sequence counts as one character, never as Han.
    const std::int32_t c = unicode::next_code_point(text, offset);
    weighted += unicode::is_han(c) ? 4 : 1;
  }
  return weighted;
}

int TranslationQueue::min_gap(std::string_view text) {
  return calculate_len(text) / 60 + 1;
}

std::string TranslationQueue::to_simple_lang_code(std::string_view lang_code) {
  return std::string(lang_code.substr(0, lang_code.find('-')));
}

namespace {

// Longest description of a reply carried by the error raised for a reply that
// is not a list.
constexpr std::size_t kReplyInErrorBytes = 256;

// Appends `text` as a JSON string, never more than `budget` bytes of it.
void append_quoted(std::string& out, const std::string& text, std::size_t budget) {
  // A cut inside a multi-byte character becomes U+FFFD instead of failing.
  const nlohmann::ordered_json value = text.substr(0, budget);
  out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Cuts `text` to at most `max_bytes`, never inside a UTF-8 character, and
// marks the cut.
std::string cut(std::string text, std::size_t max_bytes) {
  constexpr std::string_view kMark = "...";
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes > kMark.size() ? max_bytes - kMark.size() : 0;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  if (max_bytes >= kMark.size()) text += kMark;
  return text;
}

// "an object", "a number", ...
std::string kind_of(const nlohmann::ordered_json& value) {
  const std::string name = value.type_name();
  const bool vowel = name.find_first_of("aeiou") == 0;
  return (vowel ? "an " : "a ") + name;
}

}  // namespace

std::string TranslationQueue::describe_reply(const nlohmann::ordered_json& reply,
                                             std::size_t max_bytes) {
  std::string out;
  // Stops adding once the budget is used, so a huge reply costs no more than
  // a short one.
  const auto full = [&] { return out.size() > max_bytes; };
  if (!reply.is_array()) {
    out = kind_of(reply);
    if (reply.is_object()) {
      out += " with members";
      for (auto member = reply.begin(); member != reply.end() && !full(); ++member) {
        out += ' ';
        append_quoted(out, member.key(), max_bytes);
      }
    }
    return cut(std::move(out), max_bytes);
  }
  out = "[";
  for (const auto& item : reply) {
    if (full()) break;
    const auto translations = item.is_object() ? item.find("translations") : item.end();
    if (!item.is_object() || translations == item.end() || !translations->is_array()) {
      out += "(" + kind_of(item) + ") ";
      continue;
    }
    for (const auto& translation : *translations) {
      if (full()) break;
      const auto to = translation.is_object() ? translation.find("to") : translation.end();
      const auto text = translation.is_object() ? translation.find("text") : translation.end();
      if (to == translation.end() || !to->is_string() || text == translation.end() ||
          !text->is_string()) {
        out += "(no text) ";
        continue;
      }
      append_quoted(out, to->get_ref<const std::string&>(), max_bytes);
      out += ": ";
      append_quoted(out, text->get_ref<const std::string&>(), max_bytes);
      out += ' ';
    }
  }
  if (out.back() == ' ') out.pop_back();
  out += ']';
  return cut(std::move(out), max_bytes);
}

ResultMap TranslationQueue::format_http_result(const nlohmann::ordered_json& result_json) {
  // The description is built only when the DEBUG line is written, and never
  // longer than a log line carries.
  if (const auto logger = get_logger(); logger->should_log(spdlog::level::debug)) {
    logger->debug("http result {}", describe_reply(result_json, LOG_MAX_MESSAGE_BYTES));
  }
  if (!result_json.is_array()) {
    throw std::runtime_error("translation reply is not a list: " +
                             describe_reply(result_json, kReplyInErrorBytes));
  }
  ResultMap result;
  for (const auto& item : result_json) {
    for (const auto& translation : item.at("translations")) {
      result[to_simple_lang_code(translation.at("to").get<std::string>())] =
          translation.at("text").get<std::string>();
    }
  }
  return result;
}

void TranslationQueue::offer(const std::string& event_type, const std::string& text,
                             double order_time) {
  const int gap = min_gap(text);
  std::lock_guard lock(mutex_);
  if (event_type == EVENT_TYPE_RECOGNIZED) {
    items_.push_back({event_type, text, order_time});
  } else if (items_.empty() && running_task_cnt_ < 1 && order_time - latest_order_time_ > gap) {
    items_.push_back({event_type, text, order_time});
  } else {
    get_logger()->debug("intermidate result, ignore. {} {} {}", items_.size(), running_task_cnt_,
                        gap);
  }
  translate_next_locked();
}

void TranslationQueue::translate_next() {
  std::lock_guard lock(mutex_);
  translate_next_locked();
}

void TranslationQueue::translate_next_locked() {
  if (items_.empty()) return;
  Item item = std::move(items_.front());
  items_.pop_front();
  // The executor's submit never blocks, so it is safe under the lock; handing
  // over under it keeps items in queue order.
  worker_.submit(
      [this, item = std::move(item)] { translate(item.event_type, item.text, item.order_time); });
}

void TranslationQueue::reset() {
  std::lock_guard lock(mutex_);
  items_.clear();
  latest_order_time_ = 0.0;
}

void TranslationQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
}

bool TranslationQueue::take_if_newer(double order_time) {
  std::lock_guard lock(mutex_);
  if (order_time <= latest_order_time_) return false;
  latest_order_time_ = order_time;
  return true;
}

void TranslationQueue::translate(const std::string& event_type, const std::string& text,
                                 double order_time) {
  {
    std::lock_guard lock(mutex_);
    // At the program's exit nobody would see the translation: skip it rather
    // than hold the exit for its request.
    if (closed_) return;
    ++running_task_cnt_;
  }
  log_failure_of("translation_queue: unknown failure in a translation task", [&] {
    const nlohmann::ordered_json reply = services_.translate_v2(text);
    if (reply.is_object() && reply.value("result", "") == "OK") {
      ResultMap result = format_http_result(reply.at("translation"));
      result[LANG_ORIGINAL] = text;
      if (take_if_newer(order_time)) deliver_(event_type, result);
    }
  });
  std::lock_guard lock(mutex_);
  --running_task_cnt_;
  translate_next_locked();
}

double TranslationQueue::latest_order_time() const {
  std::lock_guard lock(mutex_);
  return latest_order_time_;
}

int TranslationQueue::running_task_cnt() const {
  std::lock_guard lock(mutex_);
  return running_task_cnt_;
}

}  // namespace tolvira
