// The two-catch block at the top of every worker, job, handler and listener,
// written once.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "common/translator_logger.h"

namespace tolvira {

// Runs `work` at the top of a worker, job, handler or listener: what it throws
// goes no further and is logged at ERROR, a std::exception as its message,
// anything else as `unknown` (which names the unit: "<unit>: unknown failure
// in ..."). Returns whether `work` ended normally.
template <typename Work>
bool log_failure_of(std::string_view unknown, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (const std::exception& error) {
    try {
      get_logger()->error("{}", error.what());
    } catch (...) {  // nothing is left to report a failing log with
    }
  } catch (...) {
    try {
      get_logger()->error("{}", unknown);
    } catch (...) {  // as above
    }
  }
  return false;
}

}  // namespace tolvira
