// Group messages of a channel as the caption controller's listener reads them.
// The first line names the receiver, "follower" or "host" (anything else picks
// one by its bytes); the rest is the message. A message may be refused only
// with a JSON error (the listener drops it); a result a follower reads is
// written again as a host's broadcast and reads back the same.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "caption/channel_message.h"
#include "fuzz/support/fuzz_input.h"

namespace {

using tolvira::ChannelMessage;
using tolvira::fuzzing::check;
using Kind = ChannelMessage::Kind;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, message] =
      tolvira::fuzzing::split_first_line(tolvira::fuzzing::as_text(data, size));
  const std::string_view receiver = first.substr(0, first.find(' '));
  const bool follower = receiver == "follower" ? true
                        : receiver == "host"   ? false
                                               : tolvira::fuzzing::pick(receiver, 2) == 0;
  ChannelMessage read;
  try {
    read = follower ? tolvira::read_follower_message(message) : tolvira::read_host_message(message);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  if (follower) {
    check(read.kind != Kind::JOIN_GROUP, "a follower is told to count a follower");
  } else {
    check(read.kind == Kind::OTHER || read.kind == Kind::JOIN_GROUP,
          "a host is told to act on a follower's message");
  }
  if (read.kind == Kind::RESULT) {
    const std::string again =
        tolvira::write_result_broadcast(read.type, read.result, 1, read.group);
    const ChannelMessage back = tolvira::read_follower_message(again);
    check(back.kind == Kind::RESULT && back.type == read.type && back.result == read.result &&
              back.group == read.group,
          "a written result broadcast does not read back the same");
  }
  return 0;
}
