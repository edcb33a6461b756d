#include "channel/pubsub_client.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "storage/translator_logger.h"

namespace tolvira {

PubSubManager::PubSubManager(const Clock& clock) : clock_(clock), status_timestamp_(clock.now()) {}

PubSubManager::~PubSubManager() {
  std::unique_ptr<MessagingClient> client;
  {
    std::lock_guard lock(mutex_);
    client = std::move(client_);
  }
  if (client) {
    try {
      client->stop();
    } catch (const std::exception& error) {
      get_logger()->error("{}", error.what());
    }
  }
}

void PubSubManager::add_callbacks(ChannelCallback callback) {
  callbacks_.push_back(std::move(callback));
}

ChannelStatus PubSubManager::get_status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

double PubSubManager::get_timestamp() const {
  std::lock_guard lock(mutex_);
  return status_timestamp_;
}

std::optional<nlohmann::ordered_json> PubSubManager::get_channel_id() const {
  std::lock_guard lock(mutex_);
  return channel_id_;
}

std::optional<std::string> PubSubManager::get_code() const {
  std::lock_guard lock(mutex_);
  return code_;
}

std::optional<std::string> PubSubManager::get_message_group() const {
  std::lock_guard lock(mutex_);
  return message_group_;
}

std::size_t PubSubManager::get_follower_count() const {
  std::lock_guard lock(mutex_);
  return group_follower_.size();
}

void PubSubManager::add_group_follower(const std::string& follower) {
  std::lock_guard lock(mutex_);
  if (std::find(group_follower_.begin(), group_follower_.end(), follower) ==
      group_follower_.end()) {
    group_follower_.push_back(follower);
  }
}

void PubSubManager::stop() {
  std::unique_ptr<MessagingClient> client;
  {
    std::lock_guard lock(mutex_);
    if (status_ == STATUS_INIT) return;
    status_ = STATUS_INIT;
    client = std::move(client_);
    code_.reset();
    channel_id_.reset();
    message_group_.reset();
    group_follower_.clear();
    status_timestamp_ = 0;
  }
  // The client may report back into the manager on this thread, so it is
  // stopped only after the lock is released.
  if (client) client->stop();
}

void PubSubManager::notify(ChannelEvent event, const std::optional<std::string>& data) {
  for (const auto& callback : callbacks_) callback(event, data);
}

}  // namespace tolvira
