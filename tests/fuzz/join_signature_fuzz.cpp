// The join signature over any body a peer can send: a signature is 32
// lower-case hexadecimal digits and does not depend on the order of the
// members; a value that is neither a text nor a number is refused with
// std::invalid_argument only.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/bounded_json.h"
#include "fuzz/support/fuzz_input.h"
#include "service/http_request.h"

namespace {

using tolvira::Json;
using tolvira::fuzzing::check;

constexpr const char* kCode = "5F0C7E2A9B41D86C3E07A1F29D4B6C85";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json body = tolvira::parse_bounded_json_or_discarded(tolvira::fuzzing::as_text(data, size));
  if (body.is_discarded() || !body.is_object()) return 0;
  std::string signature;
  try {
    signature = tolvira::sign_join_request(body, kCode);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  check(signature.size() == 32, "a signature is not 32 digits long");
  check(signature.find_first_not_of("0123456789abcdef") == std::string::npos,
        "a signature is not lower-case hexadecimal");

  Json reversed = Json::object();
  std::vector<std::pair<std::string, Json>> members;
  for (const auto& [key, value] : body.items()) members.emplace_back(key, value);
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed[it->first] = it->second;
  check(tolvira::sign_join_request(reversed, kCode) == signature,
        "the signature depends on the order of the members");
  return 0;
}
