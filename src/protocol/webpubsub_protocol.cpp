/*
 * Reads and writes the JSON frames exchanged by a messaging client and its service, for both ends.
 * Both parsers go through parse_object, branch on the required type and throw FrameError when a
 * member they read is malformed; an unknown type is no error and leaves the default kind. Data
 * from a client is kept as JSON text, which the message frame builders splice in unchanged, while
 * data from the service is handed over as plain text. Ack and sequence ids come from the caller,
 * as no state is held here.
 */
#include "protocol/webpubsub_protocol.h"

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"

namespace tolvira::webpubsub {
namespace {

using Json = nlohmann::ordered_json;

Json parse_object(std::string_view text, std::size_t max_bytes) {
  // The size is tested before parsing, so an oversized frame costs no parsing work.
  if (text.size() > max_bytes) throw FrameError("frame larger than allowed");
  Json value;
  try {
    value = parse_bounded_json(text, kFrameDepth, max_bytes);
  } catch (const nlohmann::json::exception& error) {
    throw FrameError(std::string("frame is not JSON: ") + error.what());
  }
  if (!value.is_object()) throw FrameError("frame is not a JSON object");
  return value;
}

std::string text_of(const Json& object, const char* name, bool required = false) {
  const auto it = object.find(name);
  // Null counts as absent. An empty text does not, so a required member may still come back empty.
  if (it == object.end() || it->is_null()) {
    if (required) throw FrameError(std::string("frame without ") + name);
    return {};
  }
  if (!it->is_string()) throw FrameError(std::string("frame member ") + name + " is not text");
  return it->get<std::string>();
}

std::optional<std::uint64_t> id_of(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // The parser stores non-negative integers as unsigned; the second test admits a signed value
  // that is not negative. Thus 0 and 7 pass, while -1 and 7.0 throw.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    throw FrameError(std::string("frame member ") + name + " is not an unsigned integer");
  }
  return it->get<std::uint64_t>();
}

std::string dump(const Json& value) {
  // The replace handler turns invalid UTF-8 into the replacement character; the library's default
  // would throw in the middle of building a frame. The -1 keeps the output on one line.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A data member's JSON text; a client's send without data is relayed as null,
// so the frame the members read stays JSON.
std::string_view data_or_null(const std::string& data_json) {
  // The view points into data_json unless that is empty, so the string must outlive its use.
  return data_json.empty() ? std::string_view("null") : std::string_view(data_json);
}

// The data member as the text a handler receives.
std::string data_text(const Json& frame) {
  const auto it = frame.find("data");
  if (it == frame.end() || it->is_null()) return {};
  // A text loses its quotes, while any other value stays JSON: "hi" becomes hi, and {"a":1} stays
  // as it is.
  if (it->is_string()) return it->get<std::string>();
  return dump(*it);
}

}  // namespace

ServiceFrame parse_service_frame(std::string_view text, std::size_t max_bytes) {
  const Json frame = parse_object(text, max_bytes);
  ServiceFrame out;
  const std::string type = text_of(frame, "type", true);
  if (type == "ack") {
    out.kind = ServiceFrame::Kind::ack;
    const auto ack = id_of(frame, "ackId");
    if (!ack) throw FrameError("ack without ackId");
    out.ack_id = *ack;
    const auto success = frame.find("success");
    // Only a literal true is success; a missing member or another type counts as failure.
    out.success = success != frame.end() && success->is_boolean() && success->get<bool>();
    const auto error = frame.find("error");
    if (error != frame.end() && error->is_object()) {
      out.error_name = text_of(*error, "name");
      out.error_message = text_of(*error, "message");
    }
  } else if (type == "system") {
    const std::string event = text_of(frame, "event");
    if (event == "connected") {
      out.kind = ServiceFrame::Kind::connected;
      out.user_id = text_of(frame, "userId");
      // A connected frame without its connection id is refused, whereas a missing user id or
      // reconnection token reads as empty.
      out.connection_id = text_of(frame, "connectionId", true);
      out.reconnection_token = text_of(frame, "reconnectionToken");
    } else if (event == "disconnected") {
      out.kind = ServiceFrame::Kind::disconnected;
      out.message = text_of(frame, "message");
    }
  } else if (type == "message") {
    const std::string from = text_of(frame, "from");
    if (from == "group") {
      out.kind = ServiceFrame::Kind::group_message;
      out.group = text_of(frame, "group", true);
      out.from_user_id = text_of(frame, "fromUserId");
    } else if (from == "server") {
      out.kind = ServiceFrame::Kind::server_message;
    } else {
      // A message from an unknown source is still returned, with its data and sequence id filled
      // in below.
      out.kind = ServiceFrame::Kind::other;
    }
    out.data_type = text_of(frame, "dataType");
    out.data = data_text(frame);
    out.sequence_id = id_of(frame, "sequenceId");
  } else if (type == "pong") {
    out.kind = ServiceFrame::Kind::pong;
  }
  return out;
}

ClientFrame parse_client_frame(std::string_view text, std::size_t max_bytes) {
  const Json frame = parse_object(text, max_bytes);
  ClientFrame out;
  const std::string type = text_of(frame, "type", true);
  // Read before the type is examined, so a malformed ackId refuses any frame, even a ping.
  out.ack_id = id_of(frame, "ackId");
  if (type == "joinGroup" || type == "leaveGroup") {
    out.kind = type == "joinGroup" ? ClientFrame::Kind::join_group : ClientFrame::Kind::leave_group;
    out.group = text_of(frame, "group", true);
  } else if (type == "sendToGroup" || type == "event") {
    if (type == "sendToGroup") {
      out.kind = ClientFrame::Kind::send_to_group;
      out.group = text_of(frame, "group", true);
      const auto no_echo = frame.find("noEcho");
      out.no_echo = no_echo != frame.end() && no_echo->is_boolean() && no_echo->get<bool>();
    } else {
      out.kind = ClientFrame::Kind::event;
      out.event = text_of(frame, "event", true);
    }
    const std::string data_type = text_of(frame, "dataType");
    // An absent or empty dataType keeps the default of ClientFrame, which then goes through the
    // same check as a sent one.
    if (!data_type.empty()) out.data_type = data_type;
    if (out.data_type != "json" && out.data_type != "text" && out.data_type != "binary") {
      throw FrameError("unknown dataType");
    }
    const auto data = frame.find("data");
    if (data != frame.end()) {
      // For text and binary the data must be a JSON string, so an explicit null is refused there
      // but accepted for json.
      if (out.data_type != "json" && !data->is_string()) throw FrameError("data is not text");
      // Dumping keeps the quotes of a text, so the result is valid JSON that can be placed
      // straight into a relayed frame.
      out.data_json = dump(*data);
    }
  } else if (type == "sequenceAck") {
    out.kind = ClientFrame::Kind::sequence_ack;
    const auto id = id_of(frame, "sequenceId");
    if (!id) throw FrameError("sequenceAck without sequenceId");
    out.sequence_id = *id;
  } else if (type == "ping") {
    out.kind = ClientFrame::Kind::ping;
  }
  return out;
}

std::string join_group_frame(const std::string& group, std::uint64_t ack_id) {
  return dump(Json{{"type", "joinGroup"}, {"group", group}, {"ackId", ack_id}});
}

std::string leave_group_frame(const std::string& group, std::uint64_t ack_id) {
  return dump(Json{{"type", "leaveGroup"}, {"group", group}, {"ackId", ack_id}});
}

std::string send_to_group_frame(const std::string& group, const std::string& data,
                                std::optional<std::uint64_t> ack_id, bool no_echo) {
  Json frame{{"type", "sendToGroup"}, {"group", group}};
  // Without an id the member is left out altogether, which parse_client_frame reads as no ack id.
  if (ack_id) frame["ackId"] = *ack_id;
  frame["noEcho"] = no_echo;
  frame["dataType"] = "text";
  frame["data"] = data;
  return dump(frame);
}

std::string event_frame(const std::string& event, const std::string& data,
                        std::optional<std::uint64_t> ack_id) {
  Json frame{{"type", "event"}, {"event", event}};
  if (ack_id) frame["ackId"] = *ack_id;
  frame["dataType"] = "text";
  frame["data"] = data;
  return dump(frame);
}

std::string sequence_ack_frame(std::uint64_t sequence_id) {
  return dump(Json{{"type", "sequenceAck"}, {"sequenceId", sequence_id}});
}

std::string ping_frame() {
  return R"({"type":"ping"})";
}

std::string ack_frame(std::uint64_t ack_id, bool success, const std::string& error_name,
                      const std::string& error_message) {
  Json frame{{"type", "ack"}, {"ackId", ack_id}, {"success", success}};
  // The error object goes only with a failure; parse_service_frame leaves both error texts alone
  // when it is absent.
  if (!success) frame["error"] = Json{{"name", error_name}, {"message", error_message}};
  return dump(frame);
}

std::string connected_frame(const std::string& user_id, const std::string& connection_id,
                            const std::string& reconnection_token) {
  Json frame{{"type", "system"},
             {"event", "connected"},
             {"userId", user_id},
             {"connectionId", connection_id}};
  // Left out when empty, which parse_service_frame reads back as an empty token.
  if (!reconnection_token.empty()) frame["reconnectionToken"] = reconnection_token;
  return dump(frame);
}

std::string disconnected_frame(const std::string& message) {
  return dump(Json{{"type", "system"}, {"event", "disconnected"}, {"message", message}});
}

std::string pong_frame() {
  return R"({"type":"pong"})";
}

std::string group_message_frame(const std::string& group, const std::string& data_type,
                                const std::string& data_json, const std::string& from_user_id,
                                std::optional<std::uint64_t> sequence_id) {
  // The frame is joined as text because data_json is already JSON, and adding it as a string value
  // would quote it a second time. It is not checked here, so the caller must pass valid JSON or an
  // empty string. The other texts go through dump for quotes and escapes: group a"b is written as
  // "a\"b".
  std::string out = R"({"type":"message","from":"group","group":)" + dump(Json(group));
  out += R"(,"dataType":)" + dump(Json(data_type)) + R"(,"data":)";
  out += data_or_null(data_json);
  if (!from_user_id.empty()) out += R"(,"fromUserId":)" + dump(Json(from_user_id));
  if (sequence_id) out += R"(,"sequenceId":)" + std::to_string(*sequence_id);
  out += "}";
  return out;
}

std::string server_message_frame(const std::string& data_type, const std::string& data_json,
                                 std::optional<std::uint64_t> sequence_id) {
  std::string out = R"({"type":"message","from":"server","dataType":)" + dump(Json(data_type));
  out += R"(,"data":)";
  out += data_or_null(data_json);
  // Presence decides, not the value, so a sequence id of 0 is written too.
  if (sequence_id) out += R"(,"sequenceId":)" + std::to_string(*sequence_id);
  out += "}";
  return out;
}

}  // namespace tolvira::webpubsub
