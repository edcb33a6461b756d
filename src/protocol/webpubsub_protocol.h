// The frames of the messaging service's JSON WebSocket subprotocols (plain and
// reliable), both directions, as plain functions over text so that the client,
// the local stack's service and a fuzz target share one reader. Every reader
// takes outside text, bounds it with the bounded JSON reader and throws
// FrameError for anything it cannot use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/url_text.h"

namespace tolvira::webpubsub {

inline constexpr std::string_view kPlainProtocol = "json.webpubsub.azure.v1";
inline constexpr std::string_view kReliableProtocol = "json.reliable.webpubsub.azure.v1";
// Frames nest a few levels; a message's data may nest a little more.
inline constexpr std::size_t kFrameDepth = 32;
inline constexpr std::size_t kDefaultMaxFrameBytes = 1024 * 1024;

class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A frame from the service to a client.
struct ServiceFrame {
  enum class Kind { ack, connected, disconnected, group_message, server_message, pong, other };
  Kind kind = Kind::other;
  // ack
  std::uint64_t ack_id = 0;
  bool success = false;
  std::string error_name;
  std::string error_message;
  // connected
  std::string user_id;
  std::string connection_id;
  std::string reconnection_token;
  // disconnected: the reason
  std::string message;
  // group/server message: the data as text (text data as is, JSON data as its
  // compact text, binary data as its base64 text)
  std::string group;
  std::string data;
  std::string data_type;
  std::string from_user_id;
  std::optional<std::uint64_t> sequence_id;
};

ServiceFrame parse_service_frame(std::string_view text,
                                 std::size_t max_bytes = kDefaultMaxFrameBytes);

// A frame from a client to the service.
struct ClientFrame {
  enum class Kind { join_group, leave_group, send_to_group, event, sequence_ack, ping, other };
  Kind kind = Kind::other;
  std::string group;
  std::string event;
  std::optional<std::uint64_t> ack_id;
  bool no_echo = false;
  std::string data_type = "json";
  // The data member's JSON text as received (compact), "" when absent.
  std::string data_json;
  std::uint64_t sequence_id = 0;
};

ClientFrame parse_client_frame(std::string_view text,
                               std::size_t max_bytes = kDefaultMaxFrameBytes);

// Client frames. `data` is text data.
std::string join_group_frame(const std::string& group, std::uint64_t ack_id);
std::string leave_group_frame(const std::string& group, std::uint64_t ack_id);
std::string send_to_group_frame(const std::string& group, const std::string& data,
                                std::optional<std::uint64_t> ack_id, bool no_echo);
std::string event_frame(const std::string& event, const std::string& data,
                        std::optional<std::uint64_t> ack_id);
std::string sequence_ack_frame(std::uint64_t sequence_id);
std::string ping_frame();

// Service frames.
std::string ack_frame(std::uint64_t ack_id, bool success, const std::string& error_name = {},
                      const std::string& error_message = {});
std::string connected_frame(const std::string& user_id, const std::string& connection_id,
                            const std::string& reconnection_token);
std::string disconnected_frame(const std::string& message);
std::string pong_frame();
// `data_json` is the JSON text of the data member.
std::string group_message_frame(const std::string& group, const std::string& data_type,
                                const std::string& data_json, const std::string& from_user_id,
                                std::optional<std::uint64_t> sequence_id);
std::string server_message_frame(const std::string& data_type, const std::string& data_json,
                                 std::optional<std::uint64_t> sequence_id);

// Query helpers for client access URLs.
using ::tolvira::url_decode;
using ::tolvira::url_encode;

}  // namespace tolvira::webpubsub
