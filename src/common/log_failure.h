// The two-catch block at the top of every worker, job, handler and listener,
// written once.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "common/translator_logger.h"

namespace tolvira {

// The ERROR line a failure is logged with: a std::exception as `known_prefix`
// followed by its message, anything else as `unknown` (no line when empty).
struct FailureLines {
  std::string_view known_prefix;
  std::string_view unknown;
};

// Runs `work` at the top of a worker, job, handler or listener: what it throws
// goes no further and is logged at ERROR as `lines` says. Returns whether
// `work` ended normally, so a caller can add a line naming what failed.
template <typename Work>
bool log_failure_of(FailureLines lines, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (const std::exception& error) {
    try {
      get_logger()->error("{}{}", lines.known_prefix, error.what());
    } catch (...) {  // nothing is left to report a failing log with
    }
  } catch (...) {
    try {
      if (!lines.unknown.empty()) get_logger()->error("{}", lines.unknown);
    } catch (...) {  // as above
    }
  }
  return false;
}

// The same with a std::exception logged as its message alone, anything else
// as `unknown` (which names the unit: "<unit>: unknown failure in ...").
template <typename Work>
bool log_failure_of(std::string_view unknown, Work&& work) noexcept {
  return log_failure_of(FailureLines{{}, unknown}, std::forward<Work>(work));
}

}  // namespace tolvira
