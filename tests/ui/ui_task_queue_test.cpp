// The hand-over of work from other threads to the UI thread.
#include "qtsupport/ui_task_queue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.h"

namespace tolvira {
namespace {

// Tasks of different threads may interleave freely, but those of one thread must keep their
// posting order. The posters only queue work, so the results are written by this thread alone and
// need no lock.
TEST(UiTaskQueueTest, TasksFromSeveralThreadsRunOnTheOwnersThreadEachThreadInOrder) {
  QObject owner;
  UiTaskQueue queue(&owner);
  constexpr int kThreads = 4;
  constexpr int kTasks = 200;
  // Written only by tasks, which must all run on this (the owner's) thread.
  std::vector<std::pair<int, int>> ran;
  bool all_on_owner_thread = true;

  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable moves on while the workers
    // run.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        queue.post([&, t, i] {
          all_on_owner_thread = all_on_owner_thread && QThread::currentThread() == owner.thread();
          ran.emplace_back(t, i);
        });
      }
    });
  }
  // Joining here means all 800 tasks are queued before the first one is run below.
  workers.clear();  // joins
  EXPECT_TRUE(ran.empty()) << "a task ran on its poster's thread";

  QCoreApplication::sendPostedEvents();

  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kTasks));
  EXPECT_TRUE(all_on_owner_thread);
  // Holds, for each thread, the task number that has to come next.
  std::vector<int> next(kThreads, 0);
  for (const auto& [t, i] : ran) {
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t << " out of order";
    next[static_cast<std::size_t>(t)] = i + 1;
  }
}

TEST(UiTaskQueueTest, AFailingTaskIsLoggedAndTheRestStillRun) {
  testing::LogCapture log;
  QObject owner;
  UiTaskQueue queue(&owner);
  std::vector<int> ran;
  // Joined at once, so all three tasks are waiting, with the failing one in the middle, before the
  // queue is drained.
  std::jthread([&] {
    queue.post([&] { ran.push_back(1); });
    queue.post([] { throw std::runtime_error("widget gone"); });
    queue.post([&] { ran.push_back(3); });
  }).join();

  QCoreApplication::sendPostedEvents();

  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  ASSERT_EQ(log.messages(spdlog::level::err).size(), 1u);
  EXPECT_NE(log.messages(spdlog::level::err).front().find("widget gone"), std::string::npos);
}

// Task 3 is posted while task 1 runs and lines up behind the waiting task 2. Run on the spot, it
// would give 1, 3, 2.
TEST(UiTaskQueueTest, TasksPostedWhileDrainingRunInTheNextPass) {
  QObject owner;
  UiTaskQueue queue(&owner);
  std::vector<int> ran;
  queue.post([&] {
    ran.push_back(1);
    queue.post([&] { ran.push_back(3); });
  });
  queue.post([&] { ran.push_back(2); });

  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents();

  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(UiTaskQueueTest, TasksStillWaitingWhenTheOwnerGoesAreDropped) {
  // The way the windows hold their queue: as a member that is also a Qt child.
  struct Owner : QObject {
    // As a member the queue is destroyed before the QObject base, and so leaves the child list
    // before the base deletes its children.
    UiTaskQueue queue{this};
  };
  auto owner = std::make_unique<Owner>();
  // The count shows whether the task ran, and the use count whether its captured copy is gone.
  auto witness = std::make_shared<int>(0);
  owner->queue.post([witness] { ++*witness; });
  owner.reset();

  QCoreApplication::sendPostedEvents();

  EXPECT_EQ(*witness, 0);
  EXPECT_EQ(witness.use_count(), 1) << "the dropped task was not destroyed";
}

}  // namespace
}  // namespace tolvira
