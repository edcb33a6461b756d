// Collects the lines written to the "translator" logger while it lives, as
// "<level>: <message>" lines, so tests can check the log texts.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/translator_logger.h"

namespace tolvira::testing {

// Registers as an ordinary spdlog sink: LogCapture adds it to the shared logger, sink_it_ stores
// each record that reaches it, and lines() hands out a copy.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // base_sink holds this same mutex while it calls sink_it_, so a test can read while another
    // thread logs.
    std::lock_guard lock(this->mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                 spdlog::level::to_string_view(msg.level).size()) +
                     ": " + std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LineSink>()) { get_logger()->sinks().push_back(sink_); }
  ~LogCapture() {
    auto& sinks = get_logger()->sinks();
    // shared_ptr compares by address, so only this capture's sink goes and the logger keeps its
    // others.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // A copy would share sink_, and the first destructor would detach it for both.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() { return sink_->lines(); }
  bool contains(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  std::shared_ptr<LineSink> sink_;
};

}  // namespace tolvira::testing
