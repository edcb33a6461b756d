/*
 * Routes the program's log lines through one registered spdlog logger whose single sink,
 * LogRouter, passes them on to a changeable list of outputs. get_logger() creates that logger on
 * first use; init_logging() and shutdown_logging() swap the file and console outputs, while
 * attach_log_sink() and detach_log_sink() handle extra ones. Each line is sanitized once, before
 * any output sees it. The list is guarded by the router's mutex, so outputs can change while other
 * threads log.
 */
#include "common/translator_logger.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/rotating_file_sink.h"

namespace tolvira {
namespace {

// The logger's one permanent sink: it hands each line to the outputs attached
// at the moment, which may change while other threads log.
class LogRouter final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& original) override {
    // Every output gets the same safe line: escaped and of bounded length.
    const std::string safe =
        sanitize_log_message(std::string_view(original.payload.data(), original.payload.size()));
    // The copy's payload becomes a view into `safe`, so `safe` has to outlive the loop that passes
    // `msg` on.
    spdlog::details::log_msg msg = original;
    msg.payload = spdlog::string_view_t(safe.data(), safe.size());
    // Held while the outputs write, so an output must not log to this logger or change the list
    // from inside its own log().
    std::lock_guard guard(mutex_);
    for (const auto& output : outputs_) {
      if (!output->should_log(msg.level)) continue;
      try {
        output->log(msg);
      } catch (...) {
        // A failing output loses the line; the others still get it.
      }
    }
  }

  void flush() override {
    std::lock_guard guard(mutex_);
    for (const auto& output : outputs_) {
      try {
        output->flush();
      } catch (...) {
      }
    }
  }

  // Each output has its own line format.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void add(std::shared_ptr<spdlog::sinks::sink> output) {
    std::lock_guard guard(mutex_);
    outputs_.push_back(std::move(output));
  }

  void remove(const std::shared_ptr<spdlog::sinks::sink>& output) {
    std::lock_guard guard(mutex_);
    // Compares pointers: an output added twice loses both entries, and one that is not in the list
    // changes nothing.
    std::erase(outputs_, output);
  }

  void remove_if(const std::function<bool(const spdlog::sinks::sink&)>& predicate) {
    std::lock_guard guard(mutex_);
    std::erase_if(outputs_, [&](const auto& output) { return predicate(*output); });
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs_;
};

// The standard-output output: the bare message, one line at a time.
class ConsoleSink final : public spdlog::sinks::stdout_sink_mt {};

std::shared_ptr<LogRouter> router_of(const std::shared_ptr<spdlog::logger>& logger) {
  for (const auto& sink : logger->sinks()) {
    if (auto router = std::dynamic_pointer_cast<LogRouter>(sink)) return router;
  }
  return nullptr;
}

// Recognises the outputs of init_logging() by their type. ConsoleSink is a type of its own, so a
// plain spdlog stdout sink attached as an extra output does not match.
bool is_main_output(const spdlog::sinks::sink& output) {
  return dynamic_cast<const MidnightRotatingFileSink*>(&output) != nullptr ||
         dynamic_cast<const ConsoleSink*>(&output) != nullptr;
}

}  // namespace

std::string sanitize_log_message(std::string_view message) {
  std::size_t kept = message.size();
  if (kept > LOG_MAX_MESSAGE_BYTES) {
    kept = LOG_MAX_MESSAGE_BYTES;
    // Never cut inside a UTF-8 sequence: back up over continuation bytes.
    while (kept > 0 && (static_cast<unsigned char>(message[kept]) & 0xC0) == 0x80) --kept;
  }
  std::string out;
  out.reserve(kept + 32);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kept; ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      // Two hex digits, high half first: the byte 0x1B becomes \x1b.
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  // Gives the original size: 5000 printable ASCII bytes come out as the first 4096 followed by
  // "...(5000 bytes)". The limit counts bytes before escaping, so the finished line can be longer.
  if (kept < message.size()) out += "...(" + std::to_string(message.size()) + " bytes)";
  return out;
}

std::shared_ptr<spdlog::logger> get_logger() {
  if (auto logger = spdlog::get(LOG_NAME)) return logger;
  auto logger = std::make_shared<spdlog::logger>(LOG_NAME, std::make_shared<LogRouter>());
  logger->set_level(spdlog::level::warn);
  // Write failures are handled (and swallowed) by the outputs themselves.
  logger->set_error_handler([](const std::string&) {});
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
  }
  // Looks the name up again, so a thread that lost the race to register returns the winner's
  // logger and its own is discarded.
  return spdlog::get(LOG_NAME);
}

void init_logging(const std::filesystem::path& working_dir, const Clock* clock) {
  auto folder = std::filesystem::absolute(working_dir) / LOG_FOLDER;
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  // Built before the earlier outputs are removed, so if this throws, they stay attached.
  auto file_output = std::make_shared<MidnightRotatingFileSink>(
      folder / LOG_FILE, clock, LOG_BACKUP_COUNT, LOG_MAX_BYTES_PER_DAY);
  file_output->set_level(spdlog::level::warn);
  auto console_output = std::make_shared<ConsoleSink>();
  console_output->set_pattern("%v");
  console_output->set_level(spdlog::level::warn);

  auto logger = get_logger();
  logger->set_level(spdlog::level::warn);
  auto router = router_of(logger);
  if (!router) throw std::logic_error("the logger \"translator\" was created elsewhere");
  // Without this a second call would write each line twice; sinks of other types added through
  // attach_log_sink() stay.
  router->remove_if(is_main_output);
  router->add(std::move(file_output));
  router->add(std::move(console_output));
}

void shutdown_logging() {
  if (auto router = router_of(get_logger())) router->remove_if(is_main_output);
}

void attach_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (auto router = router_of(get_logger())) router->add(std::move(sink));
}

void detach_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  if (auto router = router_of(get_logger())) router->remove(sink);
}

}  // namespace tolvira
