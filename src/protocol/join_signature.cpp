// The signature of a channel join request, shared with the account service.
#include "protocol/join_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/peer_json.h"

namespace tolvira {
namespace {

using Json = nlohmann::ordered_json;

// A value as the signature reads it: a text unchanged, a number in decimal form.
std::string signed_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) return format_peer_double(value.get<double>());
  throw std::invalid_argument("a join request value must be a text or a number");
}

}  // namespace

std::string sign_join_request(const Json& params, std::string_view sig_code) {
  std::vector<std::string> texts;
  for (const auto& [key, value] : params.items()) texts.push_back(signed_text(value));
  texts.emplace_back(sig_code);
  // std::string compares as unsigned bytes: the code-point order of UTF-8.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& text : texts) joined += text;

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string signature;
  for (unsigned int i = 0; i < length; ++i) {
    signature += kDigits[digest[i] >> 4];
    signature += kDigits[digest[i] & 0xF];
  }
  return signature;
}

}  // namespace tolvira
