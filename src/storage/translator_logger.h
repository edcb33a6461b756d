// The program's one diagnostic log: the logger "translator", written to
// logs/translator.log (rotated at local midnight, 14 dated files kept) and to
// standard output.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>

#include "common/clock.h"

namespace tolvira {

inline constexpr const char* LOG_NAME = "translator";

// Sets the log up once, before any window exists. Creates "logs" (with parents)
// under `working_dir` and opens logs/translator.log for appending. A failure
// here throws; a failure while writing a line later is swallowed. `clock` drives
// the midnight rotation and must outlive the log.
void init_logging(const std::filesystem::path& working_dir = std::filesystem::current_path(),
                  const Clock* clock = nullptr);

// The logger "translator"; every call returns the same logger, from any thread.
// Before init_logging it is a logger at WARNING level that writes nowhere.
std::shared_ptr<spdlog::logger> get_logger();

}  // namespace tolvira
