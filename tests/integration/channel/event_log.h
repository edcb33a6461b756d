// Records what a messaging client raises, from the client's thread, and lets a
// test wait for what it expects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "channel/messaging_client.h"

namespace tolvira::testing {

struct RecordedEvent {
  MessagingEvent event;
  MessagingEventInfo info;
};

// Events are only ever appended, so counts and waits cover the whole history since construction.
class EventLog {
 public:
  // The returned handler captures this, so the log must outlive any client that can still call it.
  MessagingClient::Handler handler() {
    return [this](MessagingEvent event, const MessagingEventInfo& info) {
      std::lock_guard lock(mutex_);
      events_.push_back({event, info});
      changed_.notify_all();
    };
  }

  // Returns a copy, which the caller can walk without the lock while further events arrive.
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::size_t count(MessagingEvent kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.event == kind ? 1 : 0;
    return n;
  }

  // The data of the group messages, in order.
  std::vector<std::string> group_data() const {
    std::lock_guard lock(mutex_);
    return group_data_of(events_);
  }
  // Takes no lock, so wait_group_data can use it while wait_for holds mutex_; group_data() there
  // would lock the same mutex twice.
  static std::vector<std::string> group_data_of(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      // A message without data becomes an empty string, so it still counts towards n.
      if (e.event == MessagingEvent::GROUP_MESSAGE) out.push_back(e.info.data.value_or(""));
    }
    return out;
  }
  // Waits until at least `n` group messages have arrived.
  bool wait_group_data(std::size_t n) const {
    return wait_for([&](const std::vector<RecordedEvent>& events) {
      return group_data_of(events).size() >= n;
    });
  }

  // Runs done with mutex_ held, so done must read only the vector it is given. Returns false if
  // done still fails at the timeout.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  // n is a total: with two already recorded, 2 returns at once and 3 waits for one more.
  bool wait_count(MessagingEvent kind, std::size_t n) const {
    return wait_for([&](const std::vector<RecordedEvent>& events) {
      std::size_t seen = 0;
      for (const auto& e : events) seen += e.event == kind ? 1 : 0;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

}  // namespace tolvira::testing
