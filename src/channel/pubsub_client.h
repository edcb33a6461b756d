// The channel manager: the state of the one channel that the user hosts or
// follows, its messaging client and the channel listeners.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel_status.h"
#include "channel/messaging_client.h"
#include "common/clock.h"
#include "common/listener_slot.h"

namespace tolvira {

class ServiceClient;
class LocalStorage;

enum class ChannelEvent {
  CONNECTED,
  DISCONNECTED,
  STOPPED,
  SERVER_MESSAGE,
  GROUP_MESSAGE,
  REJOIN_GROUP_FAILED,
};

// A channel listener: the event and, for the two message kinds, the message text.
using ChannelCallback = std::function<void(ChannelEvent, const std::optional<std::string>&)>;

class PubSubManager;

// Unregisters its listener when destroyed; a listener that captures an object
// keeps one of these in that object.
class ChannelSubscription {
 public:
  ChannelSubscription() = default;
  ChannelSubscription(PubSubManager* manager, std::uint64_t id) : manager_(manager), id_(id) {}
  ~ChannelSubscription() { reset(); }
  ChannelSubscription(ChannelSubscription&& other) noexcept
      : manager_(std::exchange(other.manager_, nullptr)), id_(other.id_) {}
  ChannelSubscription& operator=(ChannelSubscription&& other) noexcept {
    if (this != &other) {
      reset();
      manager_ = std::exchange(other.manager_, nullptr);
      id_ = other.id_;
    }
    return *this;
  }
  ChannelSubscription(const ChannelSubscription&) = delete;
  ChannelSubscription& operator=(const ChannelSubscription&) = delete;
  // Unregisters now and waits for a notification under way on another thread.
  void reset();

 private:
  PubSubManager* manager_ = nullptr;
  std::uint64_t id_ = 0;
};

class PubSubManager {
 public:
  // `clock` stamps status changes and must outlive the manager. A manager made
  // this way can hold channel state but cannot open or join channels.
  explicit PubSubManager(const Clock& clock);
  // The manager of the program: opens and joins channels through `service`,
  // keeps names and channel entries in `storage` and connects with clients
  // made by `factory`. All must outlive the manager.
  PubSubManager(const Clock& clock, ServiceClient& service, LocalStorage& storage,
                MessagingClientFactory factory);
  ~PubSubManager();

  PubSubManager(const PubSubManager&) = delete;
  PubSubManager& operator=(const PubSubManager&) = delete;

  // Registered at start-up, before any channel exists; never removed.
  void add_callbacks(ChannelCallback callback);
  // Registers a listener for as long as the returned subscription lives.
  [[nodiscard]] ChannelSubscription subscribe(ChannelCallback callback);

  // Opens a channel as its host. False when not in STATUS_INIT; failures pass
  // to the caller after the manager is back in STATUS_INIT.
  bool start_channel();
  // Joins another user's channel: (true, "") when joined, (false, reason) when
  // refused or not in STATUS_INIT; failures pass on after STATUS_INIT.
  std::pair<bool, std::string> join_channel(const std::string& channel_id, const std::string& code);
  // Creates, wires and starts the messaging client for `pubsub_client_token`
  // (the client access URL) and makes it the manager's client.
  void _init_client(const std::string& pubsub_client_token);
  void _join_group(const std::string& group_name);
  void _leave_group(const std::string& group_name);
  // Sends `msg` as text into the channel's group.
  void send_msg(const std::string& msg);

  ChannelStatus get_status() const;
  double get_timestamp() const;
  // The channel id as the account service gave it (a JSON value) or as the user entered it.
  std::optional<nlohmann::ordered_json> get_channel_id() const;
  std::optional<std::string> get_code() const;
  std::optional<std::string> get_message_group() const;
  std::size_t get_follower_count() const;

  // Appends `follower` unless an equal id is already listed.
  void add_group_follower(const std::string& follower);

  // Leaves the channel locally: resets every field and stops the messaging
  // client (outside the lock). Does nothing in STATUS_INIT.
  void stop();

  // Passes a notification to every listener in registration order. Called by
  // the messaging client's handlers on the client's thread.
  void notify(ChannelEvent event, const std::optional<std::string>& data = std::nullopt);

 private:
  // Tests reach states that only the channel operations can otherwise make.
  friend struct PubSubManagerTestPeer;
  friend class ChannelSubscription;

  // An event of the client made as `generation`; `source` tells whether that
  // client is still the current one.
  void on_client_event(std::uint64_t generation, const MessagingClient* source,
                       MessagingEvent event, const MessagingEventInfo& info);
  std::shared_ptr<MessagingClient> current_client() const;
  std::string choose_user_name();
  // Back to STATUS_INIT after a failed open or join; stops the client the
  // operation started, if any.
  void fail_operation(bool client_started);

  const Clock& clock_;
  ServiceClient* service_ = nullptr;
  LocalStorage* storage_ = nullptr;
  MessagingClientFactory factory_;
  mutable std::mutex mutex_;  // the channel lock: every field below but the listeners
  std::shared_ptr<MessagingClient> client_;
  // Clients stop() let go, kept until their connection has ended: stop() runs
  // on the UI thread and does not wait for a close handshake. The next client
  // made (on a worker) or the manager's end drops them.
  std::vector<std::shared_ptr<MessagingClient>> stopping_clients_;
  // Counts the clients made; events of an older client than the newest change nothing.
  std::uint64_t client_generation_ = 0;
  std::optional<std::string> code_;
  std::optional<nlohmann::ordered_json> channel_id_;
  std::optional<std::string> message_group_;
  std::vector<std::string> group_follower_;
  double status_timestamp_;
  ChannelStatus status_ = STATUS_INIT;
  // The listeners with their registration ids, under the listener lock
  // (registration and the copy a notification takes).
  using Listener = ListenerSlot<ChannelEvent, const std::optional<std::string>&>;
  struct Listeners {
    mutable std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> entries;
    std::uint64_t next_id = 1;
  };
  Listeners listeners_;
};

}  // namespace tolvira
