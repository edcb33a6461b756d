/*
 * Looks the shared logger up in spdlog's registry, registering one without sinks when none is
 * there.
 */
#include "storage/translator_logger.h"

namespace tolvira {

void init_logging(const std::filesystem::path&, const Clock*) {}

std::shared_ptr<spdlog::logger> get_logger() {
  if (auto logger = spdlog::get(LOG_NAME)) return logger;
  auto logger = std::make_shared<spdlog::logger>(LOG_NAME);
  logger->set_level(spdlog::level::warn);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
  }
  // Looked up again so that a thread losing the registration race returns the registered logger,
  // not its own.
  return spdlog::get(LOG_NAME);
}

}  // namespace tolvira
