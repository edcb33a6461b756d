// Client access tokens of the messaging service: HS256 JSON Web Tokens with the
// audience (the client endpoint), expiry, user id and roles. The local stack
// signs and checks them with its own key; hub mode signs them with the hub's
// access key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvira::webpubsub {

struct AccessClaims {
  std::string user_id;
  std::string audience;
  // Seconds since the epoch.
  double issued_at = 0;
  double expires = 0;
  // "webpubsub.joinLeaveGroup.<group>", "webpubsub.sendToGroup.<group>", or
  // the same without a group for every group.
  std::vector<std::string> roles;

  bool may_join(std::string_view group) const;
  bool may_send(std::string_view group) const;
};

std::string sign_access_token(const AccessClaims& claims, std::string_view key);

// The claims of `token` when its signature is the key's, its audience is
// `audience` and it has not expired at `now`; nothing otherwise. Bounded: a
// token longer than 8 KiB is refused unread.
std::optional<AccessClaims> verify_access_token(std::string_view token, std::string_view key,
                                                std::string_view audience, double now);

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
// HMAC-SHA256 of `data` with `key`, raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace tolvira::webpubsub
