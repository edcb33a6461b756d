// The job registry (interval jobs under tags) and the job runner, the background
// thread that runs the due jobs once a second for the whole run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace tolvira {

// Interval jobs, each under one tag. Safe to use from any thread, also from
// inside a running job: the registry's mutex is never held while a job runs.
class JobRegistry {
 public:
  using Job = std::function<void()>;

  // `clock` decides when a job is due and must outlive the registry.
  explicit JobRegistry(const Clock& clock);

  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Registers `job` to run every `interval_seconds` (at least 1) under `tag`.
  // Its first run is due one interval from now.
  void every(int interval_seconds, const std::string& tag, Job job);

  // Removes every job carrying `tag`; jobs of other tags stay. A job removed
  // while a tick is under way does not run later in that tick.
  void clear(const std::string& tag);

  // Runs every due job, earliest due first, one after the other on the calling
  // thread, and sets each one's next due time to one interval after its run.
  // A job that throws is logged at ERROR and stays registered. Calls from
  // several threads are taken one at a time.
  void run_pending();

  // Number of registered jobs carrying `tag`.
  std::size_t count(const std::string& tag) const;
  // Number of registered jobs.
  std::size_t size() const;

 private:
  struct Entry {
    int interval_seconds = 1;
    std::string tag;
    Job job;
    double next_run = 0.0;
    bool removed = false;
  };

  const Clock& clock_;
  mutable std::mutex mutex_;  // guards jobs_ and every Entry's fields but `job`
  std::vector<std::shared_ptr<Entry>> jobs_;
  std::mutex run_mutex_;  // one run_pending at a time
};

// The runner thread: runs the registry's due jobs, then waits one second, until
// it is destroyed. Destruction wakes the wait at once and joins; a job already
// running is finished first.
class JobRunner {
 public:
  // `registry` must outlive the runner. The thread starts at once.
  explicit JobRunner(JobRegistry& registry);
  ~JobRunner();

  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

 private:
  void schedule_run(std::stop_token stop);

  JobRegistry& registry_;
  std::mutex wait_mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: started after, and stopped before, the members above
};

}  // namespace tolvira
