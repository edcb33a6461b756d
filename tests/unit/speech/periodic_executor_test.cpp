/*
 * Drives a job registry with a clock that moves only when a test advances it, so due times can be
 * compared exactly and no test sleeps through an interval. Jobs are registered under a tag with an
 * interval in seconds, and they run inside run_pending(), on the thread that calls it, once the
 * clock has reached their due time. The cases cover timing, clearing by tag, changes made from
 * within a job or from another thread, and jobs that throw. The last one hands the registry to a
 * runner that makes those calls from its own thread.
 */
#include "speech/periodic_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace tolvira {
namespace {

class JobRegistryTest : public ::testing::Test {
 protected:
  // Moves the clock forward one second at a time, running pending jobs at
  // every step as the runner would.
  void tick_for(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.advance(1.0);
      registry.run_pending();
    }
  }

  // The registry reads this clock, so the clock is declared first and destroyed last.
  ManualClock clock{1'700'000'000.0};
  JobRegistry registry{clock};
  std::vector<std::string> runs;
};

TEST_F(JobRegistryTest, JobsRunAtTheirIntervalsMeasuredFromRegistration) {
  const double start = clock.now();
  std::vector<double> report_times;
  std::vector<double> token_times;
  registry.every(5, "report_session", [&] { report_times.push_back(clock.now() - start); });
  registry.every(30, "update_token", [&] { token_times.push_back(clock.now() - start); });

  registry.run_pending();  // nothing is due at registration time
  EXPECT_TRUE(report_times.empty());

  // A job is due at the very second its interval ends: 60 s give 60 / 5 = 12 reports and 60 / 30 =
  // 2 token runs.
  tick_for(60);
  EXPECT_EQ(report_times, (std::vector<double>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60}));
  EXPECT_EQ(token_times, (std::vector<double>{30, 60}));
}

TEST_F(JobRegistryTest, NextDueTimeCountsFromTheActualRun) {
  std::vector<double> times;
  const double start = clock.now();
  registry.every(5, "t", [&] { times.push_back(clock.now() - start); });
  // Running at 7 moves the next due time to 7 + 5 = 12; counting from the planned 5 would give 10,
  // and the call at 11 would then run the job.
  clock.advance(7.0);  // the runner was late
  registry.run_pending();
  clock.advance(4.0);
  registry.run_pending();  // 11: only 4 s after the run
  clock.advance(1.0);
  registry.run_pending();  // 12
  EXPECT_EQ(times, (std::vector<double>{7, 12}));
}

TEST_F(JobRegistryTest, ClearingATagLeavesJobsOfOtherTags) {
  struct Case {
    std::string cleared;
    std::string kept;
    std::size_t kept_count;
  };
  // Two jobs share the report tag, so one case shows that clearing removes both of them and the
  // other that both survive.
  for (const Case& c :
       {Case{"report_session", "update_token", 1}, Case{"update_token", "report_session", 2}}) {
    SCOPED_TRACE(c.cleared);
    ManualClock local_clock;
    JobRegistry local{local_clock};
    std::vector<std::string> ran;
    local.every(1, "report_session", [&] { ran.push_back("report_session"); });
    local.every(1, "report_session", [&] { ran.push_back("report_session"); });
    local.every(1, "update_token", [&] { ran.push_back("update_token"); });

    local.clear(c.cleared);
    EXPECT_EQ(local.count(c.cleared), 0u);
    EXPECT_EQ(local.count(c.kept), c.kept_count);

    local_clock.advance(1.0);
    local.run_pending();
    // Without this check, the loop below would pass on an empty list.
    ASSERT_FALSE(ran.empty());
    for (const auto& tag : ran) EXPECT_EQ(tag, c.kept);

    local.clear("no such tag");
    EXPECT_EQ(local.size(), c.kept_count);
  }
}

TEST_F(JobRegistryTest, JobThatClearsItsOwnAndTheOtherTagEndsBothForGood) {
  int reports = 0;
  int token_checks = 0;
  // Clearing from within a job would deadlock if run_pending() held a non-recursive mutex while
  // the job ran.
  registry.every(5, "report_session", [&] {
    ++reports;
    // Stopping the session from inside the job: removes both jobs, its own included.
    registry.clear("report_session");
    registry.clear("update_token");
  });
  registry.every(5, "update_token", [&] { ++token_checks; });

  tick_for(5);
  EXPECT_EQ(reports, 1);
  // Both were due in the same tick; the one cleared by the first does not run.
  EXPECT_EQ(token_checks, 0);
  EXPECT_EQ(registry.size(), 0u);

  tick_for(60);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(token_checks, 0);
}

TEST_F(JobRegistryTest, JobMayRegisterNewJobsWhileRunning) {
  int inner_runs = 0;
  bool registered = false;
  // The outer job is due every second, so the flag keeps it from adding a second inner job.
  // Registered at second 1, the inner job runs at 3 and 5, which makes two runs by second 5.
  registry.every(1, "outer", [&] {
    if (!registered) {
      registered = true;
      registry.every(2, "inner", [&] { ++inner_runs; });
    }
  });
  tick_for(1);
  EXPECT_EQ(registry.count("inner"), 1u);
  tick_for(4);
  EXPECT_EQ(inner_runs, 2);
}

TEST_F(JobRegistryTest, FailingJobStaysRegisteredAndOthersStillRun) {
  int failures = 0;
  int others = 0;
  registry.every(1, "failing", [&] {
    ++failures;
    throw std::runtime_error("no answer");
  });
  registry.every(1, "other", [&] { ++others; });
  // The exception must end inside run_pending(): if it escaped, it would leave tick_for() and fail
  // the test.
  tick_for(3);
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(others, 3);
  EXPECT_EQ(registry.count("failing"), 1u);
}

TEST_F(JobRegistryTest, RejectsIntervalsBelowOneSecondAndEmptyJobs) {
  EXPECT_THROW(registry.every(0, "t", [] {}), std::invalid_argument);
  EXPECT_THROW(registry.every(5, "t", JobRegistry::Job{}), std::invalid_argument);
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(JobRegistryTest, RegisterAndClearFromOtherThreadsWhileJobsRun) {
  std::mutex mutex;
  int runs_seen = 0;
  registry.every(1, "steady", [&] {
    std::lock_guard lock(mutex);
    ++runs_seen;
  });
  // The thread's last step is a clear, so no "churn" job is left after the join, however the two
  // threads interleave. Only the test's thread advances the clock, one second for each pass, which
  // makes exactly 200 steady runs.
  std::thread churn([&] {
    for (int i = 0; i < 500; ++i) {
      registry.every(1, "churn", [] {});
      registry.clear("churn");
    }
  });
  for (int i = 0; i < 200; ++i) {
    clock.advance(1.0);
    registry.run_pending();
  }
  churn.join();
  EXPECT_EQ(registry.count("churn"), 0u);
  EXPECT_EQ(registry.count("steady"), 1u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(runs_seen, 200);
}

TEST(JobRunner, RunsDueJobsOnItsOwnThreadAndStopsPromptlyOnDestruction) {
  ManualClock clock;
  JobRegistry registry{clock};
  std::mutex mutex;
  std::condition_variable ran_cv;
  std::thread::id job_thread;
  int runs = 0;
  registry.every(1, "t", [&] {
    std::lock_guard lock(mutex);
    job_thread = std::this_thread::get_id();
    ++runs;
    ran_cv.notify_all();
  });
  {
    JobRunner runner{registry};
    clock.advance(1.0);
    // Declared after the runner, so the lock is released before the runner's destructor runs. A
    // job waiting for the mutex at that moment can then finish, and the runner can stop.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ran_cv.wait_for(lock, std::chrono::seconds(30), [&] { return runs >= 1; }));
    EXPECT_NE(job_thread, std::this_thread::get_id());
  }
  // Reaching this line means destruction interrupted the one-second wait and joined.
}

}  // namespace
}  // namespace tolvira
