#include "speech/translation_queue.h"

#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include "storage/local_config.h"
#include "storage/translator_logger.h"

namespace tolvira {

TranslationQueue::TranslationQueue(SessionServices& services, SingleWorkerExecutor& worker,
                                   Deliver deliver)
    : services_(services), worker_(worker), deliver_(std::move(deliver)) {}

int TranslationQueue::calculate_len(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  int weighted = 0;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    weighted += 1;
    if (c >= 0) {
      UErrorCode status = U_ZERO_ERROR;
      if (uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status)) weighted += 3;
    }
  }
  return weighted;
}

int TranslationQueue::min_gap(std::string_view text) {
  return calculate_len(text) / 60 + 1;
}

std::string TranslationQueue::to_simple_lang_code(std::string_view lang_code) {
  return std::string(lang_code.substr(0, lang_code.find('-')));
}

ResultMap TranslationQueue::format_http_result(const nlohmann::ordered_json& result_json) {
  get_logger()->debug("http result {}", result_json.dump());
  if (!result_json.is_array()) {
    throw std::runtime_error("translation reply is not a list: " + result_json.dump());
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
  try {
    const nlohmann::ordered_json reply = services_.translate_v2(text);
    if (reply.is_object() && reply.value("result", "") == "OK") {
      ResultMap result = format_http_result(reply.at("translation"));
      result[LANG_ORIGINAL] = text;
      if (take_if_newer(order_time)) deliver_(event_type, result);
    }
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
  } catch (...) {
    get_logger()->error("translation_queue: unknown failure in a translation task");
  }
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
