// The JSON messages that travel in a channel's messaging group, as plain
// functions over text: the result broadcast a host sends, and what a follower
// or a host does with a group message it receives (result broadcasts, the stop
// command and the join command, which the service side publishes).
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvira {

// A group message that is not JSON, is not an object, or lacks a member its
// kind needs (or has it with the wrong type). The message is dropped.
class ChannelMessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which side of the channel reads the message.
enum class ChannelRole { follower, host };

struct ChannelMessageAction {
  enum class Kind {
    ignore,        // nothing to do
    show_result,   // a follower shows `result` under `event_type`
    stop_channel,  // a follower leaves its channel
    add_follower,  // a host counts `user_id`
  };
  Kind kind = Kind::ignore;
  std::string event_type;         // "RECOGNIZED" or "RECOGNIZING"
  nlohmann::ordered_json result;  // the result map, an object of language code to text
  std::string user_id;
};

// Reads one group message received by `role` in its channel of `own_group`.
// Throws ChannelMessageError for a message that must be dropped; anything
// that is only not for this receiver comes back as Kind::ignore.
ChannelMessageAction read_channel_message(ChannelRole role, std::string_view text,
                                          std::string_view own_group);

// The result broadcast a host sends: members "type", "result", "channel_id",
// "group" in that order, written by the peer JSON writer.
std::string result_broadcast_text(std::string_view event_type, const nlohmann::ordered_json& result,
                                  const nlohmann::ordered_json& channel_id, std::string_view group);

}  // namespace tolvira
