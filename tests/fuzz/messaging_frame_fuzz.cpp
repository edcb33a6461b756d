// Frames of the messaging subprotocols. The first line says who reads the
// rest (anything else picks one by its bytes):
//   client   a frame from the service, as the channel's client reads it
//   service  a frame from a client, as the stack's messaging service reads it:
//            a group send is relayed to the members as the stack writes it and
//            must reach them with the same group, type and data
//   token    a client access URL's access_token query value, decoded and
//            checked as the stack checks it; then a token signed for the text
//            as user id and group verifies to the same claims
// Readers may refuse a frame only with FrameError.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/bounded_json.h"
#include "fuzz/support/fuzz_input.h"
#include "protocol/access_token.h"
#include "protocol/webpubsub_protocol.h"

namespace {

namespace webpubsub = tolvira::webpubsub;
using tolvira::fuzzing::check;
using Json = nlohmann::ordered_json;

constexpr std::string_view kKey = "fuzz signing key";
constexpr std::string_view kAudience = "http://127.0.0.1:1/client/hubs/tolvira";
constexpr double kNow = 1'800'000'000;

void read_as_client(std::string_view text) {
  webpubsub::ServiceFrame frame;
  try {
    frame = webpubsub::parse_service_frame(text);
  } catch (const webpubsub::FrameError&) {
    return;
  }
  if (frame.kind == webpubsub::ServiceFrame::Kind::connected) {
    const auto again = webpubsub::parse_service_frame(
        webpubsub::connected_frame(frame.user_id, frame.connection_id, frame.reconnection_token));
    check(again.kind == frame.kind && again.user_id == frame.user_id &&
              again.connection_id == frame.connection_id &&
              again.reconnection_token == frame.reconnection_token,
          "a written connected frame does not keep its members");
  } else if (frame.kind == webpubsub::ServiceFrame::Kind::ack) {
    const auto again = webpubsub::parse_service_frame(
        webpubsub::ack_frame(frame.ack_id, frame.success, frame.error_name, frame.error_message));
    check(again.ack_id == frame.ack_id && again.success == frame.success,
          "a written ack does not keep its id and outcome");
  }
}

// The text a member receives for the data of a client's group send.
std::string expected_data(const webpubsub::ClientFrame& frame) {
  if (frame.data_json.empty()) return "";
  const Json data = tolvira::parse_bounded_json(frame.data_json);
  if (data.is_string()) return data.get<std::string>();
  if (data.is_null()) return "";
  return data.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void read_as_service(std::string_view text) {
  webpubsub::ClientFrame frame;
  try {
    frame = webpubsub::parse_client_frame(text);
  } catch (const webpubsub::FrameError&) {
    return;
  }
  using Kind = webpubsub::ClientFrame::Kind;
  if (frame.kind == Kind::send_to_group) {
    const std::string relayed =
        webpubsub::group_message_frame(frame.group, frame.data_type, frame.data_json, "host", 7);
    webpubsub::ServiceFrame received;
    try {
      received = webpubsub::parse_service_frame(relayed, relayed.size());
    } catch (const webpubsub::FrameError&) {
      check(false, "a relayed group message does not parse");
    }
    check(received.kind == webpubsub::ServiceFrame::Kind::group_message,
          "a relayed group message is not a group message");
    check(received.group == frame.group && received.from_user_id == "host" &&
              received.sequence_id == 7u && received.data_type == frame.data_type,
          "a relayed group message does not keep group, sender, sequence id and type");
    check(received.data == expected_data(frame), "a relayed group message does not keep its data");
  } else if (frame.kind == Kind::join_group || frame.kind == Kind::leave_group) {
    const std::string written = frame.kind == Kind::join_group
                                    ? webpubsub::join_group_frame(frame.group, 1)
                                    : webpubsub::leave_group_frame(frame.group, 1);
    const auto again = webpubsub::parse_client_frame(written);
    check(again.kind == frame.kind && again.group == frame.group && again.ack_id == 1u,
          "a written join or leave frame does not keep its group");
  }
}

void read_token(std::string_view text) {
  const std::string token = webpubsub::url_decode(text);
  const auto claims = webpubsub::verify_access_token(token, kKey, kAudience, kNow);
  if (claims) {
    check(claims->audience == kAudience && claims->expires > kNow,
          "a token of another audience or past its expiry verifies");
  }
  // Any text as user id and group survives signing and checking (the stack
  // takes user ids from JSON, so they are always valid UTF-8).
  const std::string value(text.substr(0, 256));
  try {
    static_cast<void>(Json(value).dump());
  } catch (const nlohmann::json::type_error&) {
    return;
  }
  webpubsub::AccessClaims made;
  made.user_id = value;
  made.audience = std::string(kAudience);
  made.issued_at = kNow;
  made.expires = kNow + 60;
  made.roles = {"webpubsub.joinLeaveGroup." + value};
  const std::string signed_token = webpubsub::sign_access_token(made, kKey);
  const auto back = webpubsub::verify_access_token(
      webpubsub::url_decode(webpubsub::url_encode(signed_token)), kKey, kAudience, kNow);
  check(back.has_value(), "a token this service signed does not verify");
  check(back->user_id == value && back->may_join(value) && !back->may_send(value),
        "a signed token does not keep its user id and roles");
  check(!webpubsub::verify_access_token(signed_token, "another key", kAudience, kNow),
        "a token verifies with another key");
  check(!webpubsub::verify_access_token(signed_token, kKey, "http://127.0.0.1:2/", kNow),
        "a token verifies for another audience");
  check(!webpubsub::verify_access_token(signed_token, kKey, kAudience, kNow + 61),
        "a token verifies after its expiry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [reader, rest] =
      tolvira::fuzzing::split_first_line(tolvira::fuzzing::as_text(data, size));
  const std::size_t choice = reader == "client"    ? 0
                             : reader == "service" ? 1
                             : reader == "token"   ? 2
                                                   : tolvira::fuzzing::pick(reader, 3);
  if (choice == 0) read_as_client(rest);
  if (choice == 1) read_as_service(rest);
  if (choice == 2) read_token(rest);
  return 0;
}
