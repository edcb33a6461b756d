// The translation queue: recognised text waits here for the Translator
// service. Final results always queue; an intermediate result queues only when
// nothing waits or runs and enough time has passed since the last delivered
// result (longer texts need a longer gap). One item at a time is handed to the
// translation worker; a reply newer than the last delivered one goes to the
// delivery function, older ones are dropped.
//
// Threads. offer, reset and close from any thread; the tasks on the
// translation worker. The queue's lock is a leaf: it may be taken while the
// session lock is held, and nothing else is ever taken under it. It is never
// held while the network or the delivery function is called.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/single_worker_executor.h"
#include "speech/session_services.h"
#include "speech/translator_events.h"

namespace tolvira {

class TranslationQueue {
 public:
  // Receives each translated result that is newer than the last delivered one.
  using Deliver = std::function<void(const std::string& event_type, const ResultMap& result)>;

  // `worker` runs the translation tasks; it and `services` must outlive the
  // queue's tasks.
  TranslationQueue(SessionServices& services, SingleWorkerExecutor& worker, Deliver deliver);

  TranslationQueue(const TranslationQueue&) = delete;
  TranslationQueue& operator=(const TranslationQueue&) = delete;

  // Offers one recognition result stamped `order_time`.
  void offer(const std::string& event_type, const std::string& text, double order_time);
  // Hands the first queued item, if any, to the translation worker.
  void translate_next();
  // The translation task (translation worker).
  void translate(const std::string& event_type, const std::string& text, double order_time);
  // A session ended: queued items are dropped and the last delivery forgotten.
  void reset();
  // The program is closing: queued items are dropped and tasks not yet begun
  // are skipped (nobody would see their results).
  void close();

  double latest_order_time() const;
  int running_task_cnt() const;

  // Code points of `text`, Han-script characters counted 4 times. Bytes that
  // are not UTF-8 count 1 each.
  static int calculate_len(std::string_view text);
  // Seconds an intermediate result of `text` needs since the last delivery.
  static int min_gap(std::string_view text);
  // The result map of a Translator-service reply; throws for a reply that is
  // not a list of objects holding "translations".
  static ResultMap format_http_result(const nlohmann::ordered_json& result_json);
  // A description of a Translator-service reply for the log, at most
  // `max_bytes` long: the target code and text of each translation, and of
  // anything else only its kind and member names. No other value of the reply
  // is copied, so a token or header that a peer echoes back never reaches the
  // log; strings are JSON-escaped, so the text holds no control characters.
  static std::string describe_reply(const nlohmann::ordered_json& reply, std::size_t max_bytes);
  // The part of a language code before its first "-".
  static std::string to_simple_lang_code(std::string_view lang_code);

 private:
  struct Item {
    std::string event_type;
    std::string text;
    double order_time = 0.0;
  };

  void translate_next_locked();
  // Whether `order_time` is newer than the last delivery; if so it becomes it.
  bool take_if_newer(double order_time);

  SessionServices& services_;
  SingleWorkerExecutor& worker_;
  Deliver deliver_;

  mutable std::mutex mutex_;
  std::deque<Item> items_;
  double latest_order_time_ = 0.0;
  int running_task_cnt_ = 0;
  bool closed_ = false;
};

}  // namespace tolvira
