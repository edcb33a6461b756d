// Puts a channel manager into the states that opening or joining a channel
// would make, for the tests of the manager and of its callers without a network.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "channel/messaging_client.h"
#include "channel/pubsub_client.h"

namespace tolvira {

// The one test peer of the channel manager: puts it into the states that opening
// or joining a channel would make, optionally with a messaging client of the
// test's own, and does what a client's own stop does to it.
struct PubSubManagerTestPeer {
  // The status, and with `with_channel` the id, code and group of a channel.
  static void set_status(PubSubManager& manager, ChannelStatus status, bool with_channel = false,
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
  // A running channel with `client`, stamped now.
  static void set_running(PubSubManager& manager, ChannelStatus status,
                          std::unique_ptr<MessagingClient> client) {
    set_status(manager, status, true, std::move(client));
    std::lock_guard lock(manager.mutex_);
    manager.status_timestamp_ = manager.clock_.now();
  }
  // What the messaging client's stopped event does: the status alone goes back.
  static void client_stopped(PubSubManager& manager) {
    std::lock_guard lock(manager.mutex_);
    manager.status_ = STATUS_INIT;
  }
};

}  // namespace tolvira
