// Hub mode: channels run on a real Web PubSub hub instead of the stack's own
// messaging service. The stack hands out client access URLs of that hub, with
// tokens signed by the hub's access key (HS256: audience = the hub's client
// endpoint, expiry, user id, per-group roles), and publishes the join and stop
// commands through the service's REST API (send to group, text data, a bearer
// token signed by the same key whose audience is the request's URL).
// The access key is never logged.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "server/messaging/messaging_backend.h"

namespace tolvira::server {

class ConnectionStringError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "Endpoint=https://<name>.webpubsub.azure.com;AccessKey=<key>;Version=1.0;"
// (keys in any case, an optional Port=<n> that replaces the endpoint's port).
struct HubConnection {
  // Scheme, host and port, no path and no trailing '/'.
  std::string endpoint;
  std::string access_key;
};

// Reads a connection string (outside input: bounded, no recursion). Throws
// ConnectionStringError, whose text never holds the key.
HubConnection parse_connection_string(std::string_view text);

// A hub name the service accepts: a letter first, then letters, digits and '_'.
bool valid_hub_name(std::string_view hub);

struct HubOptions {
  HubConnection connection;
  std::string hub;
  double client_token_lifetime_seconds = 3600;
  // The REST call's own token is short-lived.
  double rest_token_lifetime_seconds = 300;
  long timeout_seconds = 10;
  std::string api_version = "2022-11-01";
};

class HubMessagingBackend final : public MessagingBackend {
 public:
  // `clock` decides the tokens' times and must outlive the backend; `log` gets
  // one line per failure. Throws std::invalid_argument for a bad hub name.
  HubMessagingBackend(const Clock& clock, HubOptions options,
                      std::function<void(const std::string&)> log = {});

  // "wss://<host>/client/hubs/<hub>?access_token=<token>" (ws:// for an http endpoint).
  std::string client_access_url(const std::string& user_id,
                                const std::vector<std::string>& roles) override;
  // POST <endpoint>/api/hubs/<hub>/groups/<group>/:send as text data. Throws
  // std::runtime_error when the service does not accept it.
  void publish(const std::string& group, const std::string& json_text) override;
  // The hub cannot refuse joins per group: a stopped channel's followers keep
  // their tokens until they expire, and they leave on the stop command.
  void close_group(const std::string& group) override;

  // The audience of client tokens: "<endpoint>/client/hubs/<hub>".
  std::string client_audience() const;
  // The REST address of a group send.
  std::string send_to_group_url(const std::string& group) const;

 private:
  const Clock& clock_;
  HubOptions options_;
  std::function<void(const std::string&)> log_;
};

}  // namespace tolvira::server
