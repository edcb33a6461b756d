// The top of every worker, job, handler and listener: what the work throws goes
// no further and is logged as the caller words it.
#include "common/log_failure.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace tolvira {
namespace {

TEST(LogFailureOf, LogsWhatTheWorkThrowsAsTheCallerWordsItAndTellsWhetherItEnded) {
  struct Case {
    const char* name;
    // First the prefix for an error's message, then the whole line for a throw that is not a
    // std::exception. An empty prefix logs the message alone; an empty second line logs nothing,
    // though the call still returns false.
    FailureLines lines;
    std::function<void()> work;
    bool ended_normally;
    std::vector<std::string> logged;
  };
  const auto throws_error = [] { throw std::runtime_error("disk full"); };
  // An int has no what(), so the log can hold just the caller's fallback line.
  const auto throws_other = [] { throw 42; };
  const std::vector<Case> cases = {
      {"nothing thrown", {"job: ", "job: unknown failure"}, [] {}, true, {}},
      {"an error, with a prefix",
       {"job: ", "job: unknown failure"},
       throws_error,
       false,
       {"job: disk full"}},
      {"an error, its message alone",
       {{}, "job: unknown failure"},
       throws_error,
       false,
       {"disk full"}},
      {"anything else",
       {"job: ", "job: unknown failure"},
       throws_other,
       false,
       {"job: unknown failure"}},
      {"anything else, no line asked for", {}, throws_other, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case keeps one case's lines out of the next comparison.
    testing::LogCapture log;
    EXPECT_EQ(log_failure_of(c.lines, c.work), c.ended_normally);
    EXPECT_EQ(log.messages(spdlog::level::err), c.logged) << testing::describe(log.lines());
    // The total must equal the number of error lines, so an extra captured line at another level
    // fails the case too.
    EXPECT_EQ(log.lines().size(), c.logged.size()) << testing::describe(log.lines());
  }
}

}  // namespace
}  // namespace tolvira
