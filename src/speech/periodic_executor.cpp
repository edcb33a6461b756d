/*
 * Keeps interval jobs as shared entries and runs the due ones in passes about a second apart.
 * run_pending() collects due entries under mutex_, then releases it and calls each job, so a job
 * can add or clear entries. run_mutex_ stays held for the whole pass and is not recursive, so a
 * job must not call run_pending() itself.
 */
#include "speech/periodic_executor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/log_failure.h"
#include "common/translator_logger.h"

namespace tolvira {

JobRegistry::JobRegistry(const Clock& clock) : clock_(clock) {}

void JobRegistry::every(int interval_seconds, const std::string& tag, Job job) {
  if (interval_seconds < 1) throw std::invalid_argument("job interval must be at least 1 second");
  if (!job) throw std::invalid_argument("job without a function");
  auto entry = std::make_shared<Entry>();
  entry->interval_seconds = interval_seconds;
  entry->tag = tag;
  entry->job = std::move(job);
  entry->next_run = clock_.now() + interval_seconds;
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(entry));
}

void JobRegistry::clear(const std::string& tag) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : jobs_) {
    // A pass under way may hold this entry in its own due list, where erasing it from jobs_ has no
    // effect; the flag is what makes that pass skip it. A job already running is not waited for.
    if (entry->tag == tag) entry->removed = true;
  }
  std::erase_if(jobs_, [](const auto& entry) { return entry->removed; });
}

void JobRegistry::run_pending() {
  std::lock_guard run_lock(run_mutex_);
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lock(mutex_);
    const double now = clock_.now();
    for (const auto& entry : jobs_) {
      if (now >= entry->next_run) due.push_back(entry);
    }
    // Jobs due at the same time keep their registration order.
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a->next_run < b->next_run; });
  }
  for (const auto& entry : due) {
    {
      std::lock_guard lock(mutex_);
      if (entry->removed) continue;  // cleared by an earlier job of this tick
    }
    // `job` is never changed after registration, so it is read without the lock;
    // the shared_ptr keeps it alive even if the job clears its own tag.
    if (!log_failure_of("unknown failure", entry->job)) {
      get_logger()->error("periodic_executor: job \"{}\" failed", entry->tag);
    }
    std::lock_guard lock(mutex_);
    // Counted from the end of the run, so missed intervals are not made up: a 30-second job due at
    // 130 that ends at 132 is next due at 162.
    entry->next_run = clock_.now() + entry->interval_seconds;
  }
}

std::size_t JobRegistry::count(const std::string& tag) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(jobs_.begin(), jobs_.end(), [&](const auto& e) { return e->tag == tag; }));
}

std::size_t JobRegistry::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

JobRunner::JobRunner(JobRegistry& registry)
    : registry_(registry), thread_([this](std::stop_token stop) { schedule_run(stop); }) {}

JobRunner::~JobRunner() {
  thread_.request_stop();  // wakes the wait below through its stop callback
  if (thread_.joinable()) thread_.join();
}

void JobRunner::schedule_run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    log_failure_of("unknown failure", [&] { registry_.run_pending(); });
    // The lock guards no data; the condition variable needs one to wait on. The second starts
    // after the pass, so a pass of 0.4 seconds puts the next one about 1.4 seconds after its
    // start.
    std::unique_lock lock(wait_mutex_);
    // Returns early only when a stop is requested.
    wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
  }
}

}  // namespace tolvira
