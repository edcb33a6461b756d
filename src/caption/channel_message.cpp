/*
 * Translates between channel message text and typed values, keeping no state between calls. Both
 * readers start from parse_object, pick the kind from "type" (plus "sub_type" for a command) and
 * set it after reading the members that kind needs, so a missing member surfaces as a JSON
 * exception. The group is handed back uncompared; matching it is left to the caller.
 */
#include "caption/channel_message.h"

#include "common/bounded_json.h"
#include "common/peer_json.h"

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kRecognized = "RECOGNIZED";
constexpr std::string_view kRecognizing = "RECOGNIZING";
constexpr std::string_view kCommand = "cmd";
constexpr std::string_view kStopGroup = "stop_group";
constexpr std::string_view kJoinGroup = "join_group";

Json parse_object(std::string_view text) {
  Json message = parse_bounded_json(text);
  if (!message.is_object()) {
    // Well-formed JSON such as [1] is still no channel message; it is refused with the same
    // exception family as the readers' other failures.
    throw Json::type_error::create(302, "a channel message must be a JSON object", nullptr);
  }
  return message;
}

std::string text_member(const Json& message, const char* name) {
  return message.at(name).get<std::string>();
}

}  // namespace

std::string write_result_broadcast(std::string_view event_type, const CaptionResult& result,
                                   const Json& channel_id, const std::string& group) {
  Json entries = Json::object();
  for (const auto& [code, text] : result) entries[code] = text;
  // An ordered_json writes members in insertion order, so moving one of these assignments changes
  // the text sent.
  Json message = Json::object();
  message["type"] = std::string(event_type);
  message["result"] = std::move(entries);
  message["channel_id"] = channel_id;
  message["group"] = group;
  return to_peer_json(message);
}

ChannelMessage read_follower_message(std::string_view text) {
  const Json message = parse_object(text);
  ChannelMessage read;
  const std::string type = text_member(message, "type");
  if (type == kRecognized || type == kRecognizing) {
    read.result = caption_result_from_json(message.at("result"));
    // Required although a follower does not use it.
    static_cast<void>(message.at("channel_id"));
    read.group = text_member(message, "group");
    read.type = type;
    read.kind = ChannelMessage::Kind::RESULT;
  } else if (type == kCommand && text_member(message, "sub_type") == kStopGroup) {
    read.group = text_member(message, "group");
    read.kind = ChannelMessage::Kind::STOP_GROUP;
  }
  return read;
}

ChannelMessage read_host_message(std::string_view text) {
  const Json message = parse_object(text);
  ChannelMessage read;
  // The test stops at a type other than "cmd", so a result broadcast needs no "sub_type" here and
  // comes back as OTHER.
  if (text_member(message, "type") == kCommand && text_member(message, "sub_type") == kJoinGroup) {
    read.group = text_member(message, "group");
    read.user_id = text_member(message, "user_id");
    read.kind = ChannelMessage::Kind::JOIN_GROUP;
  }
  return read;
}

}  // namespace tolvira
