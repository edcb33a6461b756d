/*
 * Signs and checks HS256 JSON Web Tokens and tests which groups their roles open. Signing joins
 * the encoded header and payload with a dot and appends an HMAC over that text. Checking compares
 * the HMAC before any JSON is parsed, so the parser only sees text signed with the key. The
 * checked claims then answer may_join and may_send, which look at roles alone and do not test the
 * expiry again.
 */
#include "protocol/access_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/bounded_json.h"

namespace tolvira::webpubsub {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t kMaxTokenBytes = 8 * 1024;

bool has_role(const std::vector<std::string>& roles, const std::string& prefix,
              std::string_view group) {
  for (const auto& role : roles) {
    if (role == prefix) return true;
    // The size test makes the group match whole: for "webpubsub.sendToGroup" and group "room" the
    // role must have 21 + 1 + 4 = 26 characters, so a role for "room1" with 27 fails. Dots inside
    // a group name need no special care.
    if (role.size() == prefix.size() + 1 + group.size() && role.starts_with(prefix + ".") &&
        std::string_view(role).substr(prefix.size() + 1) == group) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool AccessClaims::may_join(std::string_view group) const {
  return has_role(roles, "webpubsub.joinLeaveGroup", group);
}

bool AccessClaims::may_send(std::string_view group) const {
  return has_role(roles, "webpubsub.sendToGroup", group);
}

std::string base64url_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra byte. Five bytes need 4 * 2 + 1 = 9; it reports 8, and dropping one '=' leaves
  // 7.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') {
      return std::nullopt;
    }
  }
  // A single leftover character holds six bits, less than one byte, so no encoder produces this
  // length.
  if (standard.size() % 4 == 1) return std::nullopt;
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(standard.data()),
                                      static_cast<int>(standard.size()));
  if (written < 0) return std::nullopt;
  // The decoder counts padding as zero bytes. Seven characters get one '=', decode to 6 bytes and
  // are cut to 5.
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sign_access_token(const AccessClaims& claims, std::string_view key) {
  Json payload = Json::object();
  // A token for a call of the service's own API names no user.
  if (!claims.user_id.empty()) payload["sub"] = claims.user_id;
  payload["aud"] = claims.audience;
  // Whole seconds are written, so an expiry of 100.9 becomes 100 and the token ends slightly
  // early.
  payload["iat"] = static_cast<std::int64_t>(std::floor(claims.issued_at));
  payload["exp"] = static_cast<std::int64_t>(std::floor(claims.expires));
  if (!claims.roles.empty()) payload["role"] = claims.roles;
  const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  const std::string body = header + "." + base64url_encode(payload.dump());
  return body + "." + base64url_encode(hmac_sha256(key, body));
}

std::optional<AccessClaims> verify_access_token(std::string_view token, std::string_view key,
                                                std::string_view audience, double now) {
  if (token.size() > kMaxTokenBytes) return std::nullopt;
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  // At least two dots are needed. With more than two, the extra ones fall into the payload part,
  // where base64url_decode refuses them.
  if (first == std::string_view::npos || first == last) return std::nullopt;
  const auto signature = base64url_decode(token.substr(last + 1));
  const std::string expected = hmac_sha256(key, token.substr(0, last));
  // The sizes must agree first, since CRYPTO_memcmp reads expected.size() bytes from both sides;
  // it takes the same time wherever they differ.
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  const auto header_text = base64url_decode(token.substr(0, first));
  const auto payload_text = base64url_decode(token.substr(first + 1, last - first - 1));
  if (!header_text || !payload_text) return std::nullopt;
  const Json header = parse_bounded_json_or_discarded(*header_text, 4, kMaxTokenBytes);
  const Json payload = parse_bounded_json_or_discarded(*payload_text, 4, kMaxTokenBytes);
  if (!header.is_object() || header.value("alg", "") != "HS256" || !payload.is_object()) {
    return std::nullopt;
  }
  AccessClaims claims;
  // A missing "aud" or "exp", or a member of the wrong type, throws inside this block and refuses
  // the whole token.
  try {
    if (payload.at("aud").get<std::string>() != audience) return std::nullopt;
    claims.audience = std::string(audience);
    claims.expires = payload.at("exp").get<double>();
    // A token whose expiry equals now is already refused.
    if (!(claims.expires > now)) return std::nullopt;
    claims.issued_at = payload.value("iat", 0.0);
    claims.user_id = payload.value("sub", "");
    const auto role = payload.find("role");
    if (role != payload.end()) {
      // A lone text is accepted as one role, although sign_access_token writes a list.
      if (role->is_string()) {
        claims.roles.push_back(role->get<std::string>());
      } else {
        for (const auto& item : *role) claims.roles.push_back(item.get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return claims;
}

}  // namespace tolvira::webpubsub
