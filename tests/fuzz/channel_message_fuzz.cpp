// Group messages of a channel as the caption window's listener reads them.
// The first line names the receiver, "follower" or "host" (anything else picks
// one by its bytes), and the group it is in; the rest is the message. A
// message may be refused only with ChannelMessageError; a result shown by a
// follower is written again as a host's broadcast and read back the same.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "channel/channel_message.h"
#include "fuzz/support/fuzz_input.h"

namespace {

using tolvira::ChannelMessageAction;
using tolvira::ChannelRole;
using tolvira::fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, message] =
      tolvira::fuzzing::split_first_line(tolvira::fuzzing::as_text(data, size));
  const auto space = first.find(' ');
  const std::string_view receiver = first.substr(0, space);
  const std::string_view group = space == std::string_view::npos ? "" : first.substr(space + 1);
  const ChannelRole role = receiver == "follower"                     ? ChannelRole::follower
                           : receiver == "host"                       ? ChannelRole::host
                           : tolvira::fuzzing::pick(receiver, 2) == 0 ? ChannelRole::follower
                                                                      : ChannelRole::host;
  ChannelMessageAction action;
  try {
    action = tolvira::read_channel_message(role, message, group);
  } catch (const tolvira::ChannelMessageError&) {
    return 0;
  }
  using Kind = ChannelMessageAction::Kind;
  if (role == ChannelRole::host) {
    check(action.kind == Kind::ignore || action.kind == Kind::add_follower,
          "a host is told to act on a follower's message");
  } else {
    check(action.kind != Kind::add_follower, "a follower is told to count a follower");
  }
  if (action.kind == Kind::show_result) {
    check(action.result.is_object(), "a shown result is not a map");
    const std::string again =
        tolvira::result_broadcast_text(action.event_type, action.result, 1, group);
    const auto read = tolvira::read_channel_message(ChannelRole::follower, again, group);
    check(read.kind == Kind::show_result && read.event_type == action.event_type &&
              read.result == action.result,
          "a written result broadcast does not read back the same");
  }
  return 0;
}
