// The channels of the account service's /message/ endpoints: a host opens a
// channel (numeric id, short numeric code, messaging group, client access URL
// with the send and join roles of that group), followers join with the id and
// code (a client access URL that may only join and leave the group), and the
// host stops it. The service side publishes a join command into the group when
// a follower's join request is granted, and the stop command when the host
// stops the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "server/messaging/messaging_backend.h"

namespace tolvira::server {

struct ChannelOptions {
  // Distinct followers one channel accepts; past it joins are refused.
  std::size_t max_followers = 100;
};

class ChannelRegistry {
 public:
  // `backend` must outlive the registry.
  ChannelRegistry(MessagingBackend& backend, ChannelOptions options);

  // The reply members of a granted open: "code", "channel_id", "message_group",
  // "access_token" {"url"}. `host` names the account.
  nlohmann::ordered_json open(const std::string& host);
  // The reply of a join: {"result": "OK", "message_group", "access_token"} or
  // {"result": "Err", "reason": ...}.
  nlohmann::ordered_json join(const std::string& channel_id, const std::string& code,
                              const std::string& user_id);
  // Ends the host's channel of `group`; false when it has none such.
  bool stop(const std::string& host, const std::string& group);

  std::size_t open_channels() const;

 private:
  struct Channel {
    std::string id;
    std::string code;
    std::string group;
    std::string host;
    std::set<std::string> followers;
  };

  MessagingBackend& backend_;
  ChannelOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, Channel> by_id_;
  std::uint64_t next_id_;
};

}  // namespace tolvira::server
