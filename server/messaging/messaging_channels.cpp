/*
 * Keeps the table of open channels and turns open, join and stop requests into replies and backend
 * calls. Opening mints an id, a code and a group name. Joining checks id and code, hands out a
 * join-only URL and tells the group about the follower. Stopping removes the entry, then tells the
 * group. One mutex guards the table and the id counter, and it is released before each backend
 * call, so an entry must be looked up again afterwards.
 */
#include "server/messaging/messaging_channels.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "common/peer_json.h"

namespace tolvira::server {
namespace {

using Json = nlohmann::ordered_json;

std::uint64_t random_number() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return value;
}

// Draws one random number per digit and keeps the result as text, so leading zeros survive:
// "004217" stays six characters.
std::string digits(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(static_cast<char>('0' + random_number() % 10));
  return out;
}

Json refusal(const std::string& reason) {
  return Json{{"result", "Err"}, {"reason", reason}};
}

}  // namespace

// Ids count up from a random start between 100000 and 899999.
ChannelRegistry::ChannelRegistry(MessagingBackend& backend, ChannelOptions options)
    : backend_(backend), options_(options), next_id_(100'000 + random_number() % 800'000) {}

Json ChannelRegistry::open(const std::string& host) {
  Channel channel;
  channel.host = host;
  channel.code = digits(6);
  channel.group = "channel_" + digits(12);
  {
    std::lock_guard lock(mutex_);
    channel.id = std::to_string(next_id_++);
  }
  // The channel enters the table only after the URL exists, so a backend that throws here leaves
  // no half-open channel behind.
  const std::string url = backend_.client_access_url(
      "host_" + channel.id,
      {"webpubsub.joinLeaveGroup." + channel.group, "webpubsub.sendToGroup." + channel.group});
  Json reply{{"code", channel.code},
             {"channel_id", std::stoll(channel.id)},
             {"message_group", channel.group},
             {"access_token", Json{{"url", url}}}};
  std::lock_guard lock(mutex_);
  by_id_[channel.id] = std::move(channel);
  return reply;
}

Json ChannelRegistry::join(const std::string& channel_id, const std::string& code,
                           const std::string& user_id) {
  std::string group;
  bool added = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = by_id_.find(channel_id);
    // The lengths must match first because the comparison reads code.size() bytes from both
    // strings. An unknown id and a wrong code get the same reason.
    if (it == by_id_.end() || it->second.code.size() != code.size() ||
        CRYPTO_memcmp(it->second.code.data(), code.data(), code.size()) != 0) {
      return refusal("no active group found.");
    }
    auto& channel = it->second;
    // A follower who joins again takes no second place and gets in even when the channel is full.
    if (!channel.followers.contains(user_id)) {
      if (channel.followers.size() >= options_.max_followers) return refusal("reach max limit.");
      channel.followers.insert(user_id);
      added = true;
    }
    group = channel.group;
  }
  const std::string url =
      backend_.client_access_url(user_id, {"webpubsub.joinLeaveGroup." + group});
  // The host counts its followers from these commands. When the command
  // cannot be published (a hub that is unreachable), the join is refused as an
  // internal error and the follower is not counted here either.
  try {
    backend_.publish(
        group,
        to_peer_json(Json{
            {"type", "cmd"}, {"sub_type", "join_group"}, {"group", group}, {"user_id", user_id}}));
  } catch (const std::exception&) {
    // Only a follower added by this call is taken out again; one from an earlier join stays. The
    // channel is searched anew because it may have been stopped while the lock was free.
    if (added) {
      std::lock_guard lock(mutex_);
      const auto it = by_id_.find(channel_id);
      if (it != by_id_.end()) it->second.followers.erase(user_id);
    }
    return refusal("Internal error.");
  }
  return Json{{"result", "OK"}, {"message_group", group}, {"access_token", Json{{"url", url}}}};
}

bool ChannelRegistry::stop(const std::string& host, const std::string& group) {
  {
    std::lock_guard lock(mutex_);
    // The table is keyed by id, so the group needs a scan. Host and group must both match, which
    // keeps one account from stopping another's channel.
    auto it = by_id_.begin();
    while (it != by_id_.end() && !(it->second.group == group && it->second.host == host)) ++it;
    if (it == by_id_.end()) return false;
    by_id_.erase(it);
  }
  backend_.publish(
      group, to_peer_json(Json{{"type", "cmd"}, {"sub_type", "stop_group"}, {"group", group}}));
  backend_.close_group(group);
  return true;
}

std::size_t ChannelRegistry::open_channels() const {
  std::lock_guard lock(mutex_);
  return by_id_.size();
}

}  // namespace tolvira::server
