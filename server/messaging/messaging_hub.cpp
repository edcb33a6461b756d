/*
 * Reads a hub's connection string and runs channels against that hub. Parsing yields a cleaned
 * endpoint and a key. The backend builds client URLs locally by signing tokens with that key, and
 * makes a network call only when publishing. Both kinds of token carry an audience derived from
 * the same endpoint, so its form (lower-case scheme, no path, no trailing slash) matters to URLs
 * and tokens alike.
 */
#include "server/messaging/messaging_hub.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/url_text.h"
#include "protocol/access_token.h"
#include "protocol/webpubsub_protocol.h"
#include "server/outbound/outbound_post.h"

namespace tolvira::server {
namespace {

constexpr std::size_t kMaxConnectionStringBytes = 4096;
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Returns a view into the caller's text, so the result lives no longer than that text. Text of
// nothing but blanks gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The endpoint as scheme://host[:port], with `port` (when not empty) replacing its port.
std::string normalised_endpoint(std::string_view endpoint, std::string_view port) {
  const std::string scheme_lower =
      ascii_lower(endpoint.substr(0, std::min<std::size_t>(8, endpoint.size())));
  std::size_t scheme_end = 0;
  if (scheme_lower.starts_with("https://")) {
    scheme_end = 8;
  } else if (scheme_lower.starts_with("http://")) {
    scheme_end = 7;
  } else {
    throw ConnectionStringError("the connection string's Endpoint is not an http or https address");
  }
  std::string_view rest = endpoint.substr(scheme_end);
  // Cuts any path. Without a slash, find gives npos and the whole rest is kept.
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) throw ConnectionStringError("the connection string's Endpoint has no host");
  // Only characters of host names, IPv4 and bracketed IPv6 addresses and a port pass, so user info
  // ('@'), a query or a fragment is refused here rather than ending up in the URLs built later.
  for (const char c : rest) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' &&
        c != '[' && c != ']') {
      throw ConnectionStringError("the connection string's Endpoint has a bad host");
    }
  }
  std::string host(rest);
  if (!port.empty()) {
    // The length and digit checks run before stoi, which therefore sees at most 99999 and cannot
    // overflow or throw.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535) {
      throw ConnectionStringError("the connection string's Port is not a port number");
    }
    // Drop a port the endpoint names (an IPv6 literal keeps its brackets).
    const auto close = host.rfind(']');
    // Only a colon after the closing bracket starts a port. In "[::1]:8080" the bracket is at 4
    // and the last colon at 5, so ":8080" goes; in "[::1]" the last colon is at 2 and the address
    // is kept whole.
    const auto colon = host.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
      host.erase(colon);
    }
    host += ":" + std::string(port);
  }
  return ascii_lower(endpoint.substr(0, scheme_end)) + host;
}

}  // namespace

// Splits at ';' and handles each part as name=value. When a name is repeated the last value
// counts, and names other than the three known ones, such as Version, are skipped.
HubConnection parse_connection_string(std::string_view text) {
  if (text.size() > kMaxConnectionStringBytes) {
    throw ConnectionStringError("the connection string is too long");
  }
  std::string endpoint;
  std::string key;
  std::string port;
  bool has_endpoint = false;
  bool has_key = false;
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view part = trimmed(text.substr(0, end));
    // After the last part the view becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Empty parts are allowed, so a trailing ';' does no harm.
    if (part.empty()) continue;
    // Splits at the first '=' only, because a base64 key may end in that character:
    // "AccessKey=abc==" gives the value "abc==".
    const auto equals = part.find('=');
    if (equals == std::string_view::npos) {
      throw ConnectionStringError("the connection string has a part without '='");
    }
    const std::string name = ascii_lower(trimmed(part.substr(0, equals)));
    const std::string_view value = trimmed(part.substr(equals + 1));
    if (name == "endpoint") {
      endpoint = value;
      has_endpoint = true;
    } else if (name == "accesskey") {
      key = value;
      has_key = true;
    } else if (name == "port") {
      port = value;
    }
  }
  if (!has_endpoint || endpoint.empty()) {
    throw ConnectionStringError("the connection string has no Endpoint");
  }
  if (!has_key || key.empty())
    throw ConnectionStringError("the connection string has no AccessKey");
  return HubConnection{normalised_endpoint(endpoint, port), key};
}

bool valid_hub_name(std::string_view hub) {
  if (hub.empty() || hub.size() > 128 || !std::isalpha(static_cast<unsigned char>(hub.front()))) {
    return false;
  }
  return std::all_of(hub.begin(), hub.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

HubMessagingBackend::HubMessagingBackend(const Clock& clock, HubOptions options,
                                         std::function<void(const std::string&)> log)
    : clock_(clock), options_(std::move(options)), log_(std::move(log)) {
  // The hub name goes into URLs and audiences without encoding, so it has to be checked before any
  // are built.
  if (!valid_hub_name(options_.hub)) {
    throw std::invalid_argument(
        "a hub name starts with a letter and has only letters, digits and '_'");
  }
  if (options_.connection.access_key.empty()) throw std::invalid_argument("no access key");
}

std::string HubMessagingBackend::client_audience() const {
  return options_.connection.endpoint + "/client/hubs/" + options_.hub;
}

// The group is encoded because it becomes one path segment: a '/' in it would otherwise change the
// address. publish uses the returned string both as the request address and as the token's
// audience, so the two cannot differ.
std::string HubMessagingBackend::send_to_group_url(const std::string& group) const {
  return options_.connection.endpoint + "/api/hubs/" + options_.hub + "/groups/" +
         webpubsub::url_encode(group) + "/:send?api-version=" + options_.api_version;
}

std::string HubMessagingBackend::client_access_url(const std::string& user_id,
                                                   const std::vector<std::string>& roles) {
  webpubsub::AccessClaims claims;
  claims.user_id = user_id;
  claims.audience = client_audience();
  claims.issued_at = clock_.now();
  claims.expires = claims.issued_at + options_.client_token_lifetime_seconds;
  claims.roles = roles;
  const std::string token = webpubsub::sign_access_token(claims, options_.connection.access_key);
  // http -> ws, https -> wss.
  return "ws" + client_audience().substr(4) + "?access_token=" + webpubsub::url_encode(token);
}

void HubMessagingBackend::publish(const std::string& group, const std::string& json_text) {
  const std::string url = send_to_group_url(group);
  // A token for this one call: the address as its audience, no user, no roles.
  webpubsub::AccessClaims claims;
  claims.audience = url;
  claims.issued_at = clock_.now();
  claims.expires = claims.issued_at + options_.rest_token_lifetime_seconds;
  const std::string token = webpubsub::sign_access_token(claims, options_.connection.access_key);
  const OutboundReply reply =
      post_outbound(url, {"Authorization: Bearer " + token, "Content-Type: text/plain"}, json_text,
                    kMaxReplyBytes, options_.timeout_seconds);
  // The address holds no key and no token: it may be logged.
  std::string failure;
  // reply.status is looked at only when the transfer itself succeeded; any answer outside 200 to
  // 299 then counts as a failure.
  if (reply.result != CURLE_OK) {
    failure = "hub: sending to group " + group + " failed: " + curl_easy_strerror(reply.result);
  } else if (reply.status < 200 || reply.status > 299) {
    failure = "hub: sending to group " + group + " answered " + std::to_string(reply.status);
  }
  if (!failure.empty()) {
    // The log function is optional, and calling an empty std::function would throw
    // bad_function_call in place of the real failure.
    if (log_) log_(failure);
    // ChannelRegistry::join relies on this exception to refuse the join and take the follower out
    // again.
    throw std::runtime_error(failure);
  }
}

void HubMessagingBackend::close_group(const std::string&) {}

}  // namespace tolvira::server
