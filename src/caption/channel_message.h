// The JSON messages that travel in a channel's messaging group: the result
// broadcast a host writes, and what a follower or a host reads from a group
// message. Plain functions over outside text, so a fuzz target can call them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "caption/caption_text.h"

namespace tolvira {

// What a receiver acts on in one group message.
struct ChannelMessage {
  enum class Kind {
    RESULT,      // a host's result broadcast (read by followers)
    STOP_GROUP,  // the stop command (read by followers)
    JOIN_GROUP,  // the join command (read by hosts)
    OTHER,       // anything the receiver ignores
  };
  Kind kind = Kind::OTHER;
  std::string type;  // the result's event type, "RECOGNIZED" or "RECOGNIZING"
  CaptionResult result;
  std::string group;
  std::string user_id;
};

// The result broadcast for one recognition result, in the peer JSON form:
// "type", "result", "channel_id", "group", in this order.
std::string write_result_broadcast(std::string_view event_type, const CaptionResult& result,
                                   const nlohmann::ordered_json& channel_id,
                                   const std::string& group);

// Reads a group message as a follower reads it: result broadcasts (their
// "result", "channel_id" and "group" must be present) and stop commands; every
// other message is OTHER. Throws nlohmann::json::exception for text that is not
// JSON (or is past the bounded reader's limits) or lacks a member its kind needs.
ChannelMessage read_follower_message(std::string_view text);

// Reads a group message as a host reads it: join commands (with "group" and
// "user_id"); every other message is OTHER. Throws as read_follower_message.
ChannelMessage read_host_message(std::string_view text);

}  // namespace tolvira
