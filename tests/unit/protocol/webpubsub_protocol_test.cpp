// The frame readers and the access tokens of the messaging protocol, on the
// texts a service or a client could send.
#include "protocol/webpubsub_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/access_token.h"

namespace tolvira::webpubsub {
namespace {

TEST(WebPubSubFrames, ServiceFramesAreReadOrRefused) {
  // For a refused row the kind and data columns are not compared, so they hold placeholders.
  struct Case {
    std::string text;
    bool refused;
    ServiceFrame::Kind kind;
    std::string data;
  };
  // Row order matters: rows 0 and 2 are parsed again by index after the loop, for fields this
  // table has no column for. Text data comes back without its JSON quotes, while a JSON value
  // comes back as its serialized text. An unknown type is accepted as other, but a known type with
  // a missing or mistyped field is refused.
  const Case cases[] = {
      {R"({"type":"ack","ackId":3,"success":false,"error":{"name":"Forbidden","message":"no"}})",
       false, ServiceFrame::Kind::ack, ""},
      {R"({"type":"system","event":"connected","userId":"u","connectionId":"c","reconnectionToken":"t"})",
       false, ServiceFrame::Kind::connected, ""},
      {R"({"type":"message","from":"group","group":"g","dataType":"text","data":"hi","sequenceId":7})",
       false, ServiceFrame::Kind::group_message, "hi"},
      {R"({"type":"message","from":"group","group":"g","dataType":"json","data":{"a":1}})", false,
       ServiceFrame::Kind::group_message, R"({"a":1})"},
      {R"({"type":"message","from":"server","dataType":"text","data":"s"})", false,
       ServiceFrame::Kind::server_message, "s"},
      {R"({"type":"streamAck"})", false, ServiceFrame::Kind::other, ""},
      {R"({"type":"pong"})", false, ServiceFrame::Kind::pong, ""},
      {R"({"type":"ack"})", true, {}, ""},
      {R"({"type":"ack","ackId":-1})", true, {}, ""},
      {R"({"type":"message","from":"group","data":"x"})", true, {}, ""},
      {R"({"type":1})", true, {}, ""},
      {R"([1,2])", true, {}, ""},
      {"not json", true, {}, ""},
      {std::string(70, '[') + std::string(70, ']'), true, {}, ""},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters because the deeply nested row alone is 140 brackets long.
    SCOPED_TRACE(c.text.substr(0, 80));
    if (c.refused) {
      // Broken JSON must surface as FrameError too, so callers have one exception type to catch.
      EXPECT_THROW(parse_service_frame(c.text), FrameError);
      continue;
    }
    const auto frame = parse_service_frame(c.text);
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.data, c.data);
  }
  // The second argument is a size limit: this frame has 15 characters, over the 10 allowed, though
  // the table accepts the same text under the default limit.
  EXPECT_THROW(parse_service_frame(R"({"type":"pong"})", 10), FrameError);
  const auto ack = parse_service_frame(cases[0].text);
  EXPECT_EQ(ack.ack_id, 3u);
  EXPECT_EQ(ack.error_name, "Forbidden");
  EXPECT_EQ(parse_service_frame(cases[2].text).sequence_id, 7u);
}

TEST(WebPubSubFrames, ClientFramesWrittenByTheClientReadBackOnTheServiceSide) {
  const auto send = parse_client_frame(send_to_group_frame("g", "caf\xC3\xA9", 9, true));
  EXPECT_EQ(send.kind, ClientFrame::Kind::send_to_group);
  EXPECT_EQ(send.group, "g");
  EXPECT_EQ(send.ack_id, 9u);
  EXPECT_TRUE(send.no_echo);
  EXPECT_EQ(send.data_type, "text");
  // The service side keeps the data as a JSON value, quotes included, and the two-byte UTF-8
  // character passes through unescaped.
  EXPECT_EQ(send.data_json, "\"caf\xC3\xA9\"");
  // Without an ack id the frame asks for no acknowledgement, and the reader must report it as
  // absent instead of as zero.
  const auto event = parse_client_frame(event_frame("join_group", "group_name=g", std::nullopt));
  EXPECT_EQ(event.kind, ClientFrame::Kind::event);
  EXPECT_FALSE(event.ack_id);
  EXPECT_EQ(parse_client_frame(sequence_ack_frame(42)).sequence_id, 42u);
  EXPECT_EQ(parse_client_frame(join_group_frame("g", 1)).kind, ClientFrame::Kind::join_group);
  // The data has to agree with its declared type: a number is no text. The frame after it fails
  // for lack of an event name.
  EXPECT_THROW(
      parse_client_frame(R"({"type":"sendToGroup","group":"g","dataType":"text","data":5})"),
      FrameError);
  EXPECT_THROW(parse_client_frame(R"({"type":"event","dataType":"text","data":"x"})"), FrameError);
}

TEST(WebPubSubAccessToken, OnlyATokenOfTheKeyAudienceAndTimeIsAccepted) {
  AccessClaims claims;
  claims.user_id = "win123456";
  claims.audience = "http://127.0.0.1:1/client/hubs/h";
  claims.issued_at = 1000;
  claims.expires = 2000;
  claims.roles = {"webpubsub.joinLeaveGroup.g1"};
  // One signed token serves the whole table, so each refused row that uses it departs from the
  // valid row in one respect.
  const std::string token = sign_access_token(claims, "key");
  struct Case {
    const char* name;
    std::string token;
    std::string key;
    std::string audience;
    double now;
    bool accepted;
  };
  // The expiry itself is already too late: with expires at 2000, a check at 2000 fails while 1500
  // passes. The changed payload swaps the second character after the first dot for an x and keeps
  // the length, so the signature no longer fits the content.
  const Case cases[] = {
      {"valid", token, "key", claims.audience, 1500, true},
      {"other key", token, "other", claims.audience, 1500, false},
      {"other audience", token, "key", "http://127.0.0.1:1/client/hubs/x", 1500, false},
      {"expired", token, "key", claims.audience, 2000, false},
      {"changed payload",
       token.substr(0, token.find('.') + 2) + "x" + token.substr(token.find('.') + 3), "key",
       claims.audience, 1500, false},
      {"not a token", "abc", "key", claims.audience, 1500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_access_token(c.token, c.key, c.audience, c.now).has_value(), c.accepted);
  }
  const auto read = verify_access_token(token, "key", claims.audience, 1500);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->user_id, "win123456");
  EXPECT_TRUE(read->may_join("g1"));
  // The group g10 begins with g1, so a role compared by prefix would wrongly let this user in. The
  // next check shows that the right to join does not bring the right to send.
  EXPECT_FALSE(read->may_join("g10"));
  EXPECT_FALSE(read->may_send("g1"));
}

}  // namespace
}  // namespace tolvira::webpubsub
