// The program's one diagnostic log: the logger "translator" at level WARNING,
// written to logs/translator.log (rotated at local midnight, 14 dated files
// kept, at most LOG_MAX_BYTES_PER_DAY a day) and to standard output (the bare
// message).
#pragma once

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/clock.h"

namespace tolvira {

inline constexpr const char* LOG_NAME = "translator";
inline constexpr const char* LOG_FOLDER = "logs";
inline constexpr const char* LOG_FILE = "translator.log";
inline constexpr std::size_t LOG_BACKUP_COUNT = 14;
// The most one day's file holds; past it the day's lines are dropped (a peer
// that floods the program with messages cannot fill the disk).
inline constexpr std::uint64_t LOG_MAX_BYTES_PER_DAY = 32ull << 20;
// The longest message one log line carries; the rest is replaced by a note of
// the message's full length.
inline constexpr std::size_t LOG_MAX_MESSAGE_BYTES = 4096;

// `message` as one safe log line: control characters escaped (\n, \r, \t,
// \xNN), so text from outside cannot start a line of its own, and cut after
// LOG_MAX_MESSAGE_BYTES (at a character boundary) with "...(N bytes)".
std::string sanitize_log_message(std::string_view message);

// Sets the log up once, before any window exists. Creates "logs" (with parents)
// under `working_dir` and opens logs/translator.log for appending. A failure
// here throws; a failure while writing a line later is swallowed. `clock` drives
// the midnight rotation and the time stamps, and must outlive the log (null:
// the system clock). Calling it again replaces the outputs of the earlier call.
void init_logging(const std::filesystem::path& working_dir = std::filesystem::current_path(),
                  const Clock* clock = nullptr);

// Detaches and closes the outputs that init_logging attached; the logger stays
// and writes nowhere (tests use this before their clock or folder goes away).
void shutdown_logging();

// The logger "translator"; every call returns the same logger, from any thread.
// Before init_logging it is a logger at WARNING level that writes nowhere.
std::shared_ptr<spdlog::logger> get_logger();

// Adds or removes an extra output of the logger, safely while other threads
// log. Tests capture lines this way (tests/support/log_capture.h).
void attach_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void detach_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace tolvira
