// Reading the group messages of a channel as a follower and as a host, and the
// result broadcast a host writes.
#include "channel/channel_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;
using Kind = ChannelMessageAction::Kind;

// The receiver's own group in the table below; own() builds messages for it, and other() for a
// different group.
constexpr const char* kOwn = "group-own";

// Three outcomes are kept apart: an action to take, a well-formed message to ignore, and a faulty
// one that throws ChannelMessageError. Ignoring must not turn into throwing, as a group also
// carries messages meant for the other role.
TEST(ChannelMessage, EachRoleActsOnlyOnItsKindsInItsOwnGroup) {
  struct Case {
    const char* name;
    ChannelRole role;
    std::string text;
    std::optional<Kind> expected;  // nothing: the message is dropped as faulty
  };
  // These texts stop inside the group's opening quote, so that own() or other() can add the name
  // and close the object. The id is the number 7 here and the text "7" in the partial result; both
  // forms are accepted.
  const std::string result =
      R"({"type": "RECOGNIZED", "result": {"original": "hi", "de": "hallo"}, "channel_id": 7, "group": ")";
  const std::string partial =
      R"({"type": "RECOGNIZING", "result": {"original": "h"}, "channel_id": "7", "group": ")";
  const std::string stop = R"({"type": "cmd", "sub_type": "stop_group", "group": ")";
  const std::string join =
      R"({"type": "cmd", "sub_type": "join_group", "user_id": "win123456", "group": ")";
  // For example, own(stop) gives {"type": "cmd", "sub_type": "stop_group", "group": "group-own"}.
  const auto own = [](const std::string& start) { return start + kOwn + "\"}"; };
  const auto other = [](const std::string& start) { return start + "group-other\"}"; };
  const ChannelRole follower = ChannelRole::follower;
  const ChannelRole host = ChannelRole::host;
  // Missing members are found before the group is compared: the host's join without user_id names
  // group "g", which is not its own, and still throws. Members are required only for kinds the
  // role acts on, so a follower ignores sub-type "x" although no group is given. A type that is
  // not text is ignored, but a command without a sub_type is faulty.
  const std::vector<Case> cases = {
      {"follower: final result, own group", follower, own(result), Kind::show_result},
      {"follower: partial result, own group", follower, own(partial), Kind::show_result},
      {"follower: result, other group", follower, other(result), Kind::ignore},
      {"follower: stop, own group", follower, own(stop), Kind::stop_channel},
      {"follower: stop, other group", follower, other(stop), Kind::ignore},
      {"follower: join command", follower, own(join), Kind::ignore},
      {"follower: unknown sub-type", follower, R"({"type": "cmd", "sub_type": "x"})", Kind::ignore},
      {"follower: unknown type", follower, R"({"type": "HELLO"})", Kind::ignore},
      {"follower: type not text", follower, R"({"type": 5})", Kind::ignore},
      {"follower: result without channel id", follower,
       R"({"type": "RECOGNIZED", "result": {"original": "hi"}, "group": "group-own"})",
       std::nullopt},
      {"follower: result without result", follower,
       R"({"type": "RECOGNIZED", "channel_id": 1, "group": "group-own"})", std::nullopt},
      {"follower: result without group", follower,
       R"({"type": "RECOGNIZED", "result": {}, "channel_id": 1})", std::nullopt},
      {"follower: result map not a map", follower,
       R"({"type": "RECOGNIZED", "result": [1], "channel_id": 1, "group": "group-own"})",
       std::nullopt},
      {"follower: result text not text", follower,
       R"({"type": "RECOGNIZED", "result": {"original": {}}, "channel_id": 1, "group": "group-own"})",
       std::nullopt},
      {"follower: stop without group", follower, R"({"type": "cmd", "sub_type": "stop_group"})",
       std::nullopt},
      {"follower: command without sub-type", follower, R"({"type": "cmd", "group": "group-own"})",
       std::nullopt},
      {"host: join, own group", host, own(join), Kind::add_follower},
      {"host: join, other group", host, other(join), Kind::ignore},
      {"host: own result echoed", host, own(result), Kind::ignore},
      {"host: stop command", host, own(stop), Kind::ignore},
      {"host: join without user", host,
       R"({"type": "cmd", "sub_type": "join_group", "group": "g"})", std::nullopt},
      {"host: join with a numeric user", host,
       R"({"type": "cmd", "sub_type": "join_group", "group": "group-own", "user_id": 5})",
       std::nullopt},
      {"host: join without group", host,
       R"({"type": "cmd", "sub_type": "join_group", "user_id": "u"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(read_channel_message(c.role, c.text, kOwn).kind, *c.expected);
    } else {
      EXPECT_THROW(read_channel_message(c.role, c.text, kOwn), ChannelMessageError);
    }
  }
  // Text that is no JSON object, or an object without a type, is faulty for either role. The
  // 100,000 unclosed brackets must end in the same exception as the short texts, however deep the
  // nesting.
  for (const ChannelRole role : {follower, host}) {
    for (const std::string& text :
         std::vector<std::string>{"", "not json", "[1, 2]", "\"text\"", "{\"group\": \"g\"}",
                                  std::string(100'000, '[')}) {
      // Cuts the long bracket text down to 20 characters in a failure report; shorter texts appear
      // whole.
      SCOPED_TRACE(text.substr(0, 20));
      EXPECT_THROW(read_channel_message(role, text, kOwn), ChannelMessageError);
    }
  }
}

TEST(ChannelMessage, ActionsCarryWhatTheReceiverUses) {
  // The type stands last here, so the reader has to find members by name and cannot rely on the
  // order in which a host writes them.
  const auto shown = read_channel_message(
      ChannelRole::follower,
      R"({"group": "g", "channel_id": 1, "result": {"original": "Grüße", "en": "greetings"}, "type": "RECOGNIZING"})",
      "g");
  EXPECT_EQ(shown.event_type, "RECOGNIZING");
  // dump() without arguments writes no spaces and leaves UTF-8 as it is, so this also checks that
  // the members keep their received order, original before en.
  EXPECT_EQ(shown.result.dump(), R"({"original":"Grüße","en":"greetings"})");
  const auto joined = read_channel_message(
      ChannelRole::host,
      R"({"user_id": "win012345", "group": "g", "sub_type": "join_group", "type": "cmd"})", "g");
  EXPECT_EQ(joined.user_id, "win012345");
}

TEST(ChannelMessage, TheResultBroadcastIsWrittenInPeerFormAndReadBack) {
  const Json result = Json::parse(R"({"original": "Grüße 😀", "en": "greetings"})");
  const std::string text = result_broadcast_text("RECOGNIZED", result, Json(42), "g1");
  EXPECT_EQ(text,
            R"({"type": "RECOGNIZED", "result": {"original": "Gr\u00fc\u00dfe \ud83d\ude00", )"
            R"("en": "greetings"}, "channel_id": 42, "group": "g1"})");
  // Writer and reader have to agree: reading the text back as a follower of g1 must undo the
  // escapes and give a result equal to the one written.
  const auto read = read_channel_message(ChannelRole::follower, text, "g1");
  EXPECT_EQ(read.kind, Kind::show_result);
  EXPECT_EQ(read.result, result);
}

}  // namespace
}  // namespace tolvira
