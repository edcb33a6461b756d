/*
 * Posted tasks collect in a locked deque, and one queued drain on the owner's thread runs the
 * whole batch outside the lock.
 */
#include "qtsupport/ui_task_queue.h"

#include <exception>
#include <utility>

#include "common/log_failure.h"
#include "common/translator_logger.h"

namespace tolvira {

UiTaskQueue::UiTaskQueue(QObject* owner) : QObject(owner) {}

void UiTaskQueue::post(std::function<void()> task) {
  bool request_drain = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    request_drain = !std::exchange(drain_requested_, true);
  }
  if (request_drain) QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
}

void UiTaskQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    // Reset under the same lock as the swap, so a task posted later, even by a running task,
    // requests another drain.
    drain_requested_ = false;
  }
  for (auto& task : batch) {
    log_failure_of(FailureLines{"UI update failed: ", "UI update failed with an unknown error"},
                   task);
  }
}

}  // namespace tolvira
