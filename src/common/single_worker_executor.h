// One worker thread running submitted tasks one at a time, in submission order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tolvira {

class SingleWorkerExecutor {
 public:
  using Task = std::function<void()>;
  // What close() does with the tasks queued behind the running one.
  enum class Queued { RUN, DROP };

  // `name` prefixes the ERROR detail line written when a task throws.
  explicit SingleWorkerExecutor(std::string name);
  // Runs every task already submitted, then joins the worker.
  ~SingleWorkerExecutor();

  SingleWorkerExecutor(const SingleWorkerExecutor&) = delete;
  SingleWorkerExecutor& operator=(const SingleWorkerExecutor&) = delete;

  // Queues a task; never blocks on a running task. A task submitted after
  // close() or while the executor is being destroyed is dropped, with a DEBUG line.
  void submit(Task task);

  // Refuses every later task, then runs (RUN) or drops (DROP) the tasks still
  // queued and waits for the running one to finish. The worker stays until
  // destruction. Must not be called from the worker itself; calling it again
  // only waits for the worker to become idle.
  void close(Queued queued);

  // Blocks until every task submitted before this call has finished. Must not
  // be called from the worker itself.
  void wait_idle();

  const std::string& name() const { return name_; }

 private:
  void run();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Task> tasks_;
  bool running_task_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  std::thread worker_;
};

}  // namespace tolvira
