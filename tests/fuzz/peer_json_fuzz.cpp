// The peer JSON writer over any document a peer can send: what the writer
// makes reads back as the same document, is plain ASCII, and is written the
// same way again; a value without JSON text is refused with PeerJsonError only.
// The first 8 bytes, taken as a double, must survive format_peer_double.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/bounded_json.h"
#include "common/peer_json.h"
#include "fuzz/support/fuzz_input.h"

namespace {

using tolvira::fuzzing::check;

void check_double(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return;
  double value = 0;
  std::memcpy(&value, data, sizeof value);
  std::string text;
  try {
    text = tolvira::format_peer_double(value);
  } catch (const tolvira::PeerJsonError&) {
    check(!std::isfinite(value), "format_peer_double refused a finite number");
    return;
  }
  check(std::isfinite(value), "format_peer_double wrote a non-finite number");
  check(std::strtod(text.c_str(), nullptr) == value, "format_peer_double does not read back");
  check(text.find_first_of(".e") != std::string::npos, "format_peer_double looks like an integer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_double(data, size);
  nlohmann::ordered_json value;
  try {
    value = tolvira::parse_bounded_json(tolvira::fuzzing::as_text(data, size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  std::string written;
  try {
    written = tolvira::to_peer_json(value);
  } catch (const tolvira::PeerJsonError&) {
    return 0;
  }
  for (const char c : written) {
    check(static_cast<unsigned char>(c) < 0x80, "peer JSON text is not ASCII");
  }
  const nlohmann::ordered_json reread = tolvira::parse_bounded_json(written);
  check(reread == value, "peer JSON text does not read back as the same document");
  check(tolvira::to_peer_json(reread) == written, "peer JSON text is not written the same again");
  return 0;
}
