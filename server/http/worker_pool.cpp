/*
 * Runs posted tasks on threads that start on demand and end when idle. try_post puts a task into
 * one shared queue and starts a Worker when no idle thread is left for it; each Worker loops in
 * run, taking tasks from the front. The queue, the counters and the worker list change only under
 * mutex_, while tasks and the log function run outside it.
 */
#include "server/http/worker_pool.h"

#include <exception>

namespace tolvira::server {

WorkerPool::WorkerPool(std::string name, std::size_t max_threads, std::size_t max_queued,
                       std::function<void(const std::string&)> log,
                       std::chrono::milliseconds idle_limit)
    : name_(std::move(name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      max_queued_(max_queued),
      log_(std::move(log)),
      idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() {
  stop();
}

bool WorkerPool::try_post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopped_) return false;
  reap();
  // Tasks already waiting are taken by the idle threads first.
  const std::size_t free_threads = idle_ > queue_.size() ? idle_ - queue_.size() : 0;
  // With 3 idle threads and 2 waiting tasks one thread is free, so the task is just queued. With 2
  // and 2 none is, and a thread is started if max_threads_ allows.
  if (free_threads == 0 && running_ < max_threads_) {
    Worker& worker = workers_.emplace_back();
    ++running_;
    worker.thread =
        std::jthread([this, &worker](const std::stop_token& stop) { run(stop, worker); });
  } else if (free_threads == 0 && queue_.size() >= max_queued_) {
    return false;
  }
  queue_.push_back(std::move(task));
  lock.unlock();
  work_ready_.notify_one();
  return true;
}

void WorkerPool::reap() {
  // Erasing joins the thread. done is set under mutex_, so a thread seen as done has already
  // released it and the join cannot deadlock.
  std::erase_if(workers_, [](const Worker& worker) { return worker.done; });
}

void WorkerPool::stop() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.thread.request_stop();
  work_ready_.notify_all();
  // Joined without mutex_, which the ending threads still need in run. Swapping the lists kept
  // their Worker references valid.
  workers.clear();  // joins
  std::lock_guard lock(mutex_);
  running_ = 0;
}

void WorkerPool::reopen() {
  std::lock_guard lock(mutex_);
  stopped_ = false;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void WorkerPool::run(const std::stop_token& stop, Worker& self) {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      const bool has_work =
          work_ready_.wait_for(lock, stop, idle_limit_, [this] { return !queue_.empty(); });
      --idle_;
      if (!has_work) {
        // Idle for the limit: the thread ends, unless stop() is joining it.
        if (!stop.stop_requested()) {
          self.done = true;
          --running_;
        }
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& failure) {
      if (log_) log_(name_ + ": a task failed: " + failure.what());
    } catch (...) {
      if (log_) log_(name_ + ": a task failed");
    }
  }
}

}  // namespace tolvira::server
