// Frames from the speech service as the recogniser reads them. The first line
// says "text" or "binary" (anything else picks one by its bytes); the rest is
// the frame. A frame that parses is read the way the recogniser reads its path
// (hypotheses and phrases), where only JSON errors may refuse the body, and a
// parsed text frame written again with the same path, id and body parses back
// to them.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_input.h"
#include "protocol/speech_protocol.h"

namespace {

namespace protocol = tolvira::speechsdk::protocol;
using tolvira::fuzzing::check;

// Values a text frame can carry unchanged: no line breaks, no surrounding blanks.
bool plain_value(std::string_view value) {
  if (value.empty() || value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
      value.back() == '\t') {
    return false;
  }
  return value.find_first_of("\r\n") == std::string_view::npos;
}

void read_body(const protocol::Message& message) {
  std::string path = message.path();
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Large base ticks, as late in a long session.
  constexpr std::uint64_t kBaseTicks = 36'000'000'000ULL;
  try {
    if (path == "speech.hypothesis" || path == "speech.fragment") {
      const auto result = protocol::hypothesis_result(message.body, kBaseTicks);
      check(result.json == message.body, "hypothesis result does not keep its body");
    } else if (path == "speech.phrase") {
      std::string status;
      const auto result = protocol::phrase_result(message.body, kBaseTicks, status);
      check(result.json == message.body, "phrase result does not keep its body");
    }
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [kind, frame] =
      tolvira::fuzzing::split_first_line(tolvira::fuzzing::as_text(data, size));
  const bool binary = kind == "binary" || (kind != "text" && tolvira::fuzzing::pick(kind, 2) == 1);
  const std::optional<protocol::Message> message =
      binary ? protocol::parse_binary_message(frame) : protocol::parse_text_message(frame);
  if (!message) return 0;
  check(!message->path().empty(), "a parsed frame has no path");
  read_body(*message);

  if (!binary && plain_value(message->path()) && plain_value(message->request_id()) &&
      message->path().find(':') == std::string::npos) {
    const std::string written =
        protocol::text_message(message->path(), message->request_id(), message->body);
    const auto again = protocol::parse_text_message(written);
    check(again.has_value(), "a written text frame does not parse");
    check(again->path() == message->path() && again->request_id() == message->request_id() &&
              again->body == message->body,
          "a written text frame does not keep path, id and body");
  }
  return 0;
}
