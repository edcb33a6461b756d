// One registered listener that can be removed while another thread is calling
// it: remove() waits for the calls under way (except those of the calling
// thread, so a listener may remove itself), and no call starts after it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tolvira {

template <typename... Args>
class ListenerSlot {
 public:
  using Callback = std::function<void(Args...)>;

  explicit ListenerSlot(Callback callback) : callback_(std::move(callback)) {}

  ListenerSlot(const ListenerSlot&) = delete;
  ListenerSlot& operator=(const ListenerSlot&) = delete;

  // Calls the listener unless it was removed; its failure reaches the caller.
  void call(Args... args) {
    {
      std::lock_guard lock(mutex_);
      if (removed_) return;
      callers_.push_back(std::this_thread::get_id());
    }
    const Leave leave{*this};
    callback_(std::forward<Args>(args)...);
  }

  // No call starts after this returns, and every call of another thread that
  // was under way has returned.
  void remove() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    removed_ = true;
    idle_.wait(lock, [&] {
      return std::all_of(callers_.begin(), callers_.end(),
                         [self](std::thread::id caller) { return caller == self; });
    });
  }

 private:
  // Marks the end of one call, also when the listener throws.
  struct Leave {
    ListenerSlot& slot;
    ~Leave() {
      std::lock_guard lock(slot.mutex_);
      const auto found =
          std::find(slot.callers_.begin(), slot.callers_.end(), std::this_thread::get_id());
      if (found != slot.callers_.end()) slot.callers_.erase(found);
      slot.idle_.notify_all();
    }
  };

  const Callback callback_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::thread::id> callers_;
  bool removed_ = false;
};

}  // namespace tolvira
