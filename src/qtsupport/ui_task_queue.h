// Hands work from any thread to the thread of the UI, in the order it was posted.
//
// The tasks wait in a queue guarded by our own mutex; Qt is only asked, by
// method name and without arguments, to drain the queue on the owner's thread.
// So the hand-over of each task (and of what it captured) is ordered by a lock
// that thread checkers see, not only by Qt's event queue, whose locking is
// internal to Qt.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

namespace tolvira {

class UiTaskQueue : public QObject {
  Q_OBJECT

 public:
  // Tasks run on `owner`'s thread; the queue is a child of `owner` and is
  // destroyed with it (tasks not run by then are dropped).
  explicit UiTaskQueue(QObject* owner);

  // Safe from any thread. A task that throws is logged at ERROR.
  void post(std::function<void()> task);

 private:
  Q_INVOKABLE void drain();

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool drain_requested_ = false;
};

}  // namespace tolvira
