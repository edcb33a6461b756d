/*
 * Checks the channel manager's own state without a network: what a new manager holds, what stop()
 * clears, how followers are counted and how listeners are called. The manager is put into a
 * running state through its test peer, with a client that only counts its stops, and the public
 * getters then show what stop() left behind. Listeners are driven through notify(), which calls
 * them on the caller's thread. The last two tests use real threads, for dropping a subscription
 * during a notification and for several stops at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel/pubsub_client.h"
#include "common/clock.h"
#include "support/channel_manager_peer.h"

namespace tolvira {

namespace {

// The manager takes over the client, so the count lives in a shared counter that the test can
// still read whatever becomes of the client.
class RecordingClient : public MessagingClient {
 public:
  explicit RecordingClient(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {}
  void register_handler(Handler) override {}
  void start() override {}
  void join_group(const std::string&) override {}
  void leave_group(const std::string&) override {}
  void send_event(const std::string&, const std::string&) override {}
  void send_to_group(const std::string&, const std::string&) override {}
  void stop() override { ++*stops_; }

 private:
  std::shared_ptr<std::atomic<int>> stops_;
};

// The timestamp comes from the clock that is passed in, here 1000.5, so the test does not depend
// on real time.
TEST(PubSubManager, NewManagerIsIdleAndStampedWithItsCreationTime) {
  ManualClock clock(1'000.5);
  PubSubManager manager(clock);
  EXPECT_EQ(manager.get_status(), STATUS_INIT);
  EXPECT_DOUBLE_EQ(manager.get_timestamp(), 1'000.5);
  EXPECT_FALSE(manager.get_code());
  EXPECT_FALSE(manager.get_channel_id());
  EXPECT_FALSE(manager.get_message_group());
  EXPECT_EQ(manager.get_follower_count(), 0u);
}

// Every state other than idle must end the same way. The timestamp goes back to 0.0, not to the
// clock's 50.0, and the optional fields become empty.
TEST(PubSubManager, StopResetsEveryFieldAndStopsTheClientOnceInEachRunningState) {
  for (ChannelStatus status :
       {STATUS_STARTING, STATUS_STARTED_CHANNEL, STATUS_JOINING, STATUS_JOINED_CHANNEL}) {
    SCOPED_TRACE(static_cast<int>(status));
    ManualClock clock(50.0);
    PubSubManager manager(clock);
    auto stops = std::make_shared<std::atomic<int>>(0);
    PubSubManagerTestPeer::set_running(manager, status, std::make_unique<RecordingClient>(stops));
    // Gives the follower set something to lose; without it the later count of 0 would hold even if
    // stop() left the set alone.
    manager.add_group_follower("u1");

    manager.stop();

    EXPECT_EQ(manager.get_status(), STATUS_INIT);
    EXPECT_EQ(manager.get_timestamp(), 0.0);
    EXPECT_FALSE(manager.get_code());
    EXPECT_FALSE(manager.get_channel_id());
    EXPECT_FALSE(manager.get_message_group());
    EXPECT_EQ(manager.get_follower_count(), 0u);
    EXPECT_EQ(stops->load(), 1);

    manager.stop();  // already idle: nothing more is stopped
    EXPECT_EQ(stops->load(), 1);
  }
}

// The client may be null while a channel is still starting, so stop() has to clear the fields
// without relying on one.
TEST(PubSubManager, StopWhileStartingWithoutAClientResetsFields) {
  ManualClock clock;
  PubSubManager manager(clock);
  PubSubManagerTestPeer::set_running(manager, STATUS_STARTING, nullptr);
  manager.stop();
  EXPECT_EQ(manager.get_status(), STATUS_INIT);
  EXPECT_FALSE(manager.get_message_group());
  EXPECT_EQ(manager.get_timestamp(), 0.0);
}

// Once the client has ended by itself, stop() finds nothing to stop and clears nothing: code, id,
// group, follower and timestamp 77.0 stay readable. Callers therefore cannot take a filled field
// as a sign of an open channel and have to look at the status.
TEST(PubSubManager, StopAfterTheClientStoppedByItselfKeepsTheStaleFields) {
  ManualClock clock(77.0);
  PubSubManager manager(clock);
  auto stops = std::make_shared<std::atomic<int>>(0);
  PubSubManagerTestPeer::set_running(manager, STATUS_JOINED_CHANNEL,
                                     std::make_unique<RecordingClient>(stops));
  manager.add_group_follower("u1");
  PubSubManagerTestPeer::client_stopped(manager);

  manager.stop();

  EXPECT_EQ(manager.get_status(), STATUS_INIT);
  EXPECT_EQ(manager.get_code(), std::optional<std::string>("4711"));
  EXPECT_EQ(manager.get_channel_id(), std::optional<nlohmann::ordered_json>(12345));
  EXPECT_EQ(manager.get_message_group(), std::optional<std::string>("group-a"));
  EXPECT_EQ(manager.get_follower_count(), 1u);
  EXPECT_DOUBLE_EQ(manager.get_timestamp(), 77.0);
  EXPECT_EQ(stops->load(), 0);
}

TEST(PubSubManager, FollowersAreCountedOncePerDistinctId) {
  ManualClock clock;
  PubSubManager manager(clock);
  // Six calls with three distinct ids: the repeated a and b change nothing, so the count is 3.
  for (const char* id : {"a", "b", "a", "c", "b", "a"}) manager.add_group_follower(id);
  EXPECT_EQ(manager.get_follower_count(), 3u);
}

// Registrations are not merged, so a listener added twice runs twice per event, each time at its
// own place in the order.
TEST(PubSubManager, ListenersRunInRegistrationOrderAndTwiceWhenRegisteredTwice) {
  ManualClock clock;
  PubSubManager manager(clock);
  std::vector<std::string> calls;
  // The event is written as its number, which ties the expected lines to the enumerator values 4
  // for GROUP_MESSAGE and 0 for CONNECTED; "-" marks an event without data.
  auto first = [&](ChannelEvent event, const std::optional<std::string>& data) {
    calls.push_back("first:" + std::to_string(static_cast<int>(event)) + ":" + data.value_or("-"));
  };
  auto second = [&](ChannelEvent, const std::optional<std::string>&) { calls.push_back("second"); };
  manager.add_callbacks(first);
  manager.add_callbacks(second);
  manager.add_callbacks(first);

  manager.notify(ChannelEvent::GROUP_MESSAGE, std::string("hello"));
  manager.notify(ChannelEvent::CONNECTED);

  const std::vector<std::string> expected = {"first:4:hello", "second", "first:4:hello",
                                             "first:0:-",     "second", "first:0:-"};
  EXPECT_EQ(calls, expected);
}

// Of four notifications, the kept listener hears three: two through the first handle and one after
// the move, which carries the registration along. The dropped one hears only the first.
TEST(PubSubManager, ASubscribedListenerIsNotCalledOnceItsSubscriptionIsGone) {
  ManualClock clock;
  PubSubManager manager(clock);
  int kept_calls = 0;
  int dropped_calls = 0;
  int self_dropping_calls = 0;
  ChannelSubscription kept = manager.subscribe([&](ChannelEvent, const auto&) { ++kept_calls; });
  std::optional<ChannelSubscription> dropped =
      manager.subscribe([&](ChannelEvent, const auto&) { ++dropped_calls; });
  ChannelSubscription self_dropping;
  // The handle is declared before it is assigned because the listener captures it. Resetting it
  // from inside its own call must return at once; waiting there for the call to end would never
  // finish.
  self_dropping = manager.subscribe([&](ChannelEvent, const auto&) {
    ++self_dropping_calls;
    self_dropping.reset();
  });

  manager.notify(ChannelEvent::CONNECTED);
  dropped.reset();
  manager.notify(ChannelEvent::CONNECTED);
  ChannelSubscription moved = std::move(kept);
  manager.notify(ChannelEvent::CONNECTED);
  moved.reset();
  manager.notify(ChannelEvent::CONNECTED);

  EXPECT_EQ(kept_calls, 3);
  EXPECT_EQ(dropped_calls, 1);
  EXPECT_EQ(self_dropping_calls, 1);
}

// Dropping a subscription while its listener runs on another thread returns
// only once that call has returned, so the listener's owner may go at once.
TEST(PubSubManager, DroppingASubscriptionWaitsForTheNotificationUnderWay) {
  ManualClock clock;
  PubSubManager manager(clock);
  std::promise<void> entered;
  std::promise<void> dropping;
  // Holds the listener inside its call until the other thread is about to drop the subscription,
  // so the drop is sure to meet a notification under way.
  std::shared_future<void> drop_begun = dropping.get_future().share();
  std::atomic<bool> call_returned{false};
  std::optional<ChannelSubscription> subscription =
      manager.subscribe([&](ChannelEvent, const auto&) {
        entered.set_value();
        drop_begun.wait();
        // Gives reset() time to return early if it did not wait; call_returned would then still be
        // false when the dropping thread reads it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        call_returned = true;
      });
  std::thread notifier([&] { manager.notify(ChannelEvent::GROUP_MESSAGE, std::string("m")); });
  // The drop may start only once the listener is running; an earlier one could remove it before it
  // was ever called.
  entered.get_future().wait();
  bool returned_at_drop = false;
  std::thread dropper([&] {
    dropping.set_value();
    subscription.reset();
    // A plain bool is enough, as it is read only after this thread has been joined.
    returned_at_drop = call_returned.load();
  });
  dropper.join();
  notifier.join();
  EXPECT_TRUE(returned_at_drop);
}

// Eight threads race to stop one hosting manager. Only one of them may take the client and stop
// it; the others must find the manager already idle or being stopped.
TEST(PubSubManager, ConcurrentStopsStopTheClientExactlyOnce) {
  ManualClock clock;
  PubSubManager manager(clock);
  auto stops = std::make_shared<std::atomic<int>>(0);
  PubSubManagerTestPeer::set_running(manager, STATUS_STARTED_CHANNEL,
                                     std::make_unique<RecordingClient>(stops));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { manager.stop(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stops->load(), 1);
  EXPECT_EQ(manager.get_status(), STATUS_INIT);
}

}  // namespace
}  // namespace tolvira
