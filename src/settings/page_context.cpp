/*
 * Runs each task on a thread of its own and keeps the thread until a later start finds it
 * finished.
 */
#include "settings/page_context.h"

#include <string>

#include "common/log_failure.h"

namespace tolvira {

void PageContext::start_worker(const char* name, std::function<void()> body) {
  // Erasing a Worker joins its jthread, so only those whose done flag is set are dropped and the
  // caller hardly waits.
  std::erase_if(workers_, [](const Worker& worker) { return worker.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(
      Worker{std::jthread([name, body = std::move(body), done] {
               const std::string what = name;
               log_failure_of(
                   FailureLines{what + " failed: ", what + " failed with an unknown error"}, body);
               done->store(true);
             }),
             done});
}

}  // namespace tolvira
