// Collects the lines written to the program's logger while it exists.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/translator_logger.h"

namespace tolvira::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// The base class takes mutex_ before it calls sink_it_, which therefore must not lock it again;
// lines() is called from outside and takes it itself.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    // The payload is a view that is valid only during this call, so its characters are copied into
    // a string.
    lines_.push_back({message.level, std::string(message.payload.data(), message.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

class CapturedLog {
 public:
  CapturedLog() : logger_(get_logger()), sink_(std::make_shared<LineSink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~CapturedLog() {
    // Only this object's own sink is taken out, and the logger's others stay. The sink list has no
    // lock, so create and destroy a CapturedLog while no other thread is logging.
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> texts;
    for (const auto& line : sink_->lines()) {
      if (line.level == level) texts.push_back(line.text);
    }
    return texts;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<LineSink> sink_;
};

}  // namespace tolvira::testing
