/*
 * Checks a group message for one receiver and turns it into the action that receiver should take.
 * read_channel_message parses the text, requires an object with a "type" and hands over to the
 * follower or host reader, which checks the members of the kinds it handles and compares the group
 * with own_group. Malformed input throws ChannelMessageError, while a well-formed message for
 * another group yields an ignore action.
 */
#include "channel/channel_message.h"

#include "common/bounded_json.h"
#include "common/peer_json.h"

namespace tolvira {

namespace {

using Json = nlohmann::ordered_json;

// The returned reference points into message and must not outlive it; read_as_follower copies the
// result into its action before returning.
const Json& member(const Json& message, const char* name) {
  const auto found = message.find(name);
  if (found == message.end()) {
    throw ChannelMessageError(std::string("group message without \"") + name + "\"");
  }
  return *found;
}

std::string text_member(const Json& message, const char* name) {
  const Json& value = member(message, name);
  if (!value.is_string()) {
    throw ChannelMessageError(std::string("group message whose \"") + name + "\" is not text");
  }
  return value.get<std::string>();
}

// A broadcast's members are checked before its group is compared. With own_group "g1", a valid
// broadcast for "g2" is ignored, but one for "g2" whose "result" is a list throws.
ChannelMessageAction read_as_follower(const Json& message, const std::string& type,
                                      std::string_view own_group) {
  ChannelMessageAction action;
  if (type == "RECOGNIZED" || type == "RECOGNIZING") {
    const Json& result = member(message, "result");
    member(message, "channel_id");  // required, though not used further
    const std::string group = text_member(message, "group");
    if (!result.is_object())
      throw ChannelMessageError("group message whose \"result\" is not a map");
    for (const auto& [language, text] : result.items()) {
      if (!text.is_string()) {
        throw ChannelMessageError("group message whose \"result\" holds a text that is not text");
      }
    }
    if (group != own_group) return action;
    action.kind = ChannelMessageAction::Kind::show_result;
    action.event_type = type;
    action.result = result;
  } else if (type == "cmd") {
    // A command needs a "sub_type" whatever it says, but "group" is required only once that is
    // "stop_group".
    if (text_member(message, "sub_type") != "stop_group") return action;
    if (text_member(message, "group") != own_group) return action;
    action.kind = ChannelMessageAction::Kind::stop_channel;
  }
  return action;
}

ChannelMessageAction read_as_host(const Json& message, const std::string& type,
                                  std::string_view own_group) {
  ChannelMessageAction action;
  if (type != "cmd" || text_member(message, "sub_type") != "join_group") return action;
  // Both members are read before the comparison, so a join for another group that lacks "user_id"
  // throws instead of being ignored.
  const std::string group = text_member(message, "group");
  std::string user_id = text_member(message, "user_id");
  if (group != own_group) return action;
  action.kind = ChannelMessageAction::Kind::add_follower;
  action.user_id = std::move(user_id);
  return action;
}

}  // namespace

ChannelMessageAction read_channel_message(ChannelRole role, std::string_view text,
                                          std::string_view own_group) {
  Json message;
  try {
    // Parse errors become ChannelMessageError, so a caller has a single exception type for a
    // message to drop.
    message = parse_bounded_json(text);
  } catch (const nlohmann::json::exception& error) {
    throw ChannelMessageError(std::string("group message is not JSON: ") + error.what());
  }
  if (!message.is_object()) throw ChannelMessageError("group message is not a JSON object");
  const Json& type = member(message, "type");
  // A type of another kind than text is a type this system does not know.
  if (!type.is_string()) return {};
  const std::string type_text = type.get<std::string>();
  return role == ChannelRole::follower ? read_as_follower(message, type_text, own_group)
                                       : read_as_host(message, type_text, own_group);
}

std::string result_broadcast_text(std::string_view event_type, const nlohmann::ordered_json& result,
                                  const nlohmann::ordered_json& channel_id,
                                  std::string_view group) {
  Json message = Json::object();
  message["type"] = std::string(event_type);
  message["result"] = result;
  message["channel_id"] = channel_id;
  message["group"] = std::string(group);
  return to_peer_json(message);
}

}  // namespace tolvira
