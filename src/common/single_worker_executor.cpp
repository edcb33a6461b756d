/*
 * Runs queued tasks on one thread. submit() fills tasks_ and signals wake_; the loop in run()
 * takes tasks from the front and signals idle_ once the queue is empty, which close() and
 * wait_idle() wait for. The queue and the three flags are guarded by mutex_.
 */
#include "common/single_worker_executor.h"

#include <exception>
#include <utility>

#include "common/log_failure.h"
#include "common/translator_logger.h"

namespace tolvira {

SingleWorkerExecutor::SingleWorkerExecutor(std::string name)
    : name_(std::move(name)), worker_([this] { run(); }) {}

SingleWorkerExecutor::~SingleWorkerExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void SingleWorkerExecutor::submit(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && !closed_) {
      tasks_.push_back(std::move(task));
      wake_.notify_one();
      return;
    }
  }
  get_logger()->debug("{}: closed, task dropped", name_);
}

void SingleWorkerExecutor::close(Queued queued) {
  // Receives the dropped tasks under the lock but is destroyed only when close() returns, after
  // the lock declared below, so destructors of captured state run without mutex_ held.
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (queued == Queued::DROP) dropped.swap(tasks_);
  }
  if (!dropped.empty()) {
    get_logger()->debug("{}: closed, {} queued task(s) dropped", name_, dropped.size());
  }
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return tasks_.empty() && !running_task_; });
}

void SingleWorkerExecutor::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return tasks_.empty() && !running_task_; });
}

void SingleWorkerExecutor::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and everything submitted has run
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    // Set before the lock is released, because the queue may now be empty while its last task
    // still runs.
    running_task_ = true;
    lock.unlock();
    if (!log_failure_of("unknown failure", task)) get_logger()->error("{}: task failed", name_);
    task = nullptr;  // release captured state before reporting idle
    lock.lock();
    running_task_ = false;
    if (tasks_.empty()) idle_.notify_all();
  }
}

}  // namespace tolvira
