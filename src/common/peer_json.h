// The one writer for JSON text that leaves the program (request bodies, channel
// messages). Peers compare bodies byte for byte and sign some of them, so the
// layout is fixed: members in insertion order, ", " between members, ": " after
// keys, every character outside ASCII as a \u escape (surrogate pairs beyond
// U+FFFF), floating-point numbers in their shortest round-trip form that always
// shows a fraction or an exponent (5.0 stays "5.0"), integers as integers.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tolvira {

// Thrown for a value that has no JSON text: a non-finite number, a text that is
// not valid UTF-8, or a binary value.
class PeerJsonError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

std::string to_peer_json(const nlohmann::ordered_json& value);

// The shortest decimal text that reads back to `value`, with ".0" added when it
// would otherwise look like an integer; exponents outside [-4, 16) are written
// as "1e+16" / "1e-05". Throws PeerJsonError for NaN and infinities.
std::string format_peer_double(double value);

}  // namespace tolvira
