// A bounded pool of threads for work that blocks (password hashing, SQLite
// writes, decoding, Apertium, outbound HTTPS), so that it never runs on the
// threads that serve the sockets. Threads are started as work arrives, up to
// `max_threads`, and end after `idle_limit` without work; at most `max_queued`
// tasks wait for a thread.
// A task offered past that is refused (try_post returns false) and the caller
// answers that the service is busy: nothing queues without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace tolvira::server {

class WorkerPool {
 public:
  // `log` receives what a task threw (tasks are caught at the top); may be empty.
  WorkerPool(std::string name, std::size_t max_threads, std::size_t max_queued,
             std::function<void(const std::string&)> log = {},
             std::chrono::milliseconds idle_limit = std::chrono::seconds(2));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a thread of the pool; false (and `task` dropped) when every
  // thread is busy and the queue is full, or the pool has stopped.
  bool try_post(std::function<void()> task);
  // Lets the running tasks finish, drops the queued ones and joins the threads;
  // tasks are refused until reopen().
  void stop();
  void reopen();

  // Threads running now.
  std::size_t threads() const;

 private:
  struct Worker {
    std::jthread thread;
    // Set by the thread as it ends on its own; it is joined by the next try_post().
    bool done = false;
  };
  void run(const std::stop_token& stop, Worker& self);
  // Under mutex_: joins the threads that have ended.
  void reap();

  const std::string name_;
  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const std::function<void(const std::string&)> log_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mutex_;
  std::condition_variable_any work_ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
  std::list<Worker> workers_;
  std::size_t running_ = 0;
};

}  // namespace tolvira::server
