// The channel manager: the state of the one channel that the user hosts or
// follows, its messaging client and the channel listeners.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "channel/messaging_client.h"
#include "common/clock.h"

namespace tolvira {

enum ChannelStatus : int {
  STATUS_INIT = 0,
  STATUS_STARTING = 1,
  STATUS_STARTED_CHANNEL = 2,
  STATUS_JOINING = 3,
  STATUS_JOINED_CHANNEL = 4,
};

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

class PubSubManager {
 public:
  // `clock` stamps status changes and must outlive the manager.
  explicit PubSubManager(const Clock& clock);
  ~PubSubManager();

  PubSubManager(const PubSubManager&) = delete;
  PubSubManager& operator=(const PubSubManager&) = delete;

  // Registered at start-up, before any channel exists; never removed.
  void add_callbacks(ChannelCallback callback);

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

  const Clock& clock_;
  mutable std::mutex mutex_;  // the channel lock: every field below but callbacks_
  std::unique_ptr<MessagingClient> client_;
  std::optional<std::string> code_;
  std::optional<nlohmann::ordered_json> channel_id_;
  std::optional<std::string> message_group_;
  std::vector<std::string> group_follower_;
  double status_timestamp_;
  ChannelStatus status_ = STATUS_INIT;
  std::vector<ChannelCallback> callbacks_;
};

}  // namespace tolvira
