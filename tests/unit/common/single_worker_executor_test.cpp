#include "common/single_worker_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace tolvira {
namespace {

TEST(SingleWorkerExecutor, RunsTasksOneAtATimeInSubmissionOrderOnOneThread) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    SingleWorkerExecutor executor("test");
    for (int i = 0; i < 200; ++i) {
      executor.submit([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        running.fetch_sub(1);
      });
    }
  }
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(SingleWorkerExecutor, FailingTaskIsContainedAndLaterTasksStillRun) {
  testing::LogCapture log;
  std::vector<int> ran;
  {
    SingleWorkerExecutor executor("test");
    executor.submit([&] { ran.push_back(1); });
    executor.submit([] { throw std::runtime_error("boom"); });
    executor.submit([] { throw 42; });
    executor.submit([&] { ran.push_back(2); });
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // Each failure: what was thrown, then the line naming the executor.
  EXPECT_EQ(log.messages(spdlog::level::err),
            (std::vector<std::string>{"boom", "test: task failed", "unknown failure",
                                      "test: task failed"}));
}

TEST(SingleWorkerExecutor, DestructionDrainsTasksQueuedBehindASlowOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  std::thread releaser;
  {
    SingleWorkerExecutor executor("test");
    executor.submit([&] {
      released.wait();
      ++done;
    });
    for (int i = 0; i < 10; ++i) executor.submit([&] { ++done; });
    // The destructor must wait for the blocked task and the ten behind it.
    releaser = std::thread([&] { release.set_value(); });
  }
  releaser.join();
  EXPECT_EQ(done.load(), 11);
}

TEST(SingleWorkerExecutor, SubmitDoesNotWaitForARunningTask) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SingleWorkerExecutor executor("test");
  std::atomic<bool> second_ran{false};
  executor.submit([&] { released.wait(); });
  executor.submit([&] { second_ran = true; });  // returns although the first task blocks
  EXPECT_FALSE(second_ran.load());
  release.set_value();
  executor.wait_idle();
  EXPECT_TRUE(second_ran.load());
}

// close(): the task running at the call finishes; the tasks queued behind it
// run or are dropped as asked; every later submit is dropped with a DEBUG line,
// also after the executor went idle.
TEST(SingleWorkerExecutor, CloseFinishesTheRunningTaskAndRunsOrDropsTheQueuedOnes) {
  struct Case {
    SingleWorkerExecutor::Queued queued;
    std::vector<int> ran;
  };
  const Case cases[] = {{SingleWorkerExecutor::Queued::RUN, {1, 2, 3}},
                        {SingleWorkerExecutor::Queued::DROP, {1}}};
  for (const auto& c : cases) {
    testing::LogCapture log(true);
    std::vector<int> ran;
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    SingleWorkerExecutor executor("test_executor");
    executor.submit([&] {
      started.set_value();
      released.wait();
      ran.push_back(1);
    });
    executor.submit([&] { ran.push_back(2); });
    executor.submit([&] { ran.push_back(3); });
    started.get_future().wait();
    // With DROP the running task ends only once close() has dropped the others.
    std::thread releaser([&] {
      if (c.queued == SingleWorkerExecutor::Queued::DROP) {
        log.wait_for([](const std::vector<testing::CapturedLine>& lines) {
          for (const auto& line : lines) {
            if (line.message == "test_executor: closed, 2 queued task(s) dropped") return true;
          }
          return false;
        });
      }
      release.set_value();
    });
    executor.close(c.queued);
    releaser.join();
    EXPECT_EQ(ran, c.ran);

    executor.submit([&] { ran.push_back(4); });
    executor.close(c.queued);  // a second close only waits
    executor.wait_idle();
    EXPECT_EQ(ran, c.ran);
    EXPECT_TRUE(log.contains("test_executor: closed, task dropped"));
  }
}

}  // namespace
}  // namespace tolvira
