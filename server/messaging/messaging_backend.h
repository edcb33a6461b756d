// What the account service needs from the messaging side to run channels: a
// client access URL for a user with per-group roles, and publishing a JSON
// message into a group from the service side. The stack's own messaging
// service and hub mode (a real Web PubSub hub) both provide it.
#pragma once

#include <string>
#include <vector>

namespace tolvira::server {

class MessagingBackend {
 public:
  virtual ~MessagingBackend() = default;
  // `roles` as in the access token ("webpubsub.joinLeaveGroup.<group>", ...).
  virtual std::string client_access_url(const std::string& user_id,
                                        const std::vector<std::string>& roles) = 0;
  // Publishes `json_text` (a JSON object's text) into `group`. Throws when the
  // message cannot be handed to the service.
  virtual void publish(const std::string& group, const std::string& json_text) = 0;
  // The channel of `group` has ended: joining it is refused from now on.
  virtual void close_group(const std::string& group) = 0;
};

}  // namespace tolvira::server
