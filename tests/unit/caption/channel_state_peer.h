// Puts a channel manager into the states that opening or joining a channel
// would make, for the caption controller's tests without a network.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "channel/messaging_client.h"
#include "channel/pubsub_client.h"

namespace tolvira {

// Puts a manager into the states that opening or joining a channel would make,
// optionally with a messaging client of the test's own.
struct PubSubManagerTestPeer {
  static void set_status(PubSubManager& manager, ChannelStatus status, bool with_channel,
                         std::shared_ptr<MessagingClient> client = nullptr) {
    std::lock_guard lock(manager.mutex_);
    manager.status_ = status;
    if (with_channel) {
      manager.code_ = "4711";
      manager.channel_id_ = nlohmann::ordered_json(12345);
      manager.message_group_ = "group-a";
    }
    if (client) manager.client_ = std::move(client);
  }
};

}  // namespace tolvira
