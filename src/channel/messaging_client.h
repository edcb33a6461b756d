// The messaging client of one channel: a connection to the messaging service
// that joins groups and sends events and group messages. The WebSocket client
// layer in channel/webpubsub/ implements it; tests may script their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvira {

enum class MessagingEvent {
  CONNECTED,
  DISCONNECTED,
  STOPPED,
  SERVER_MESSAGE,
  GROUP_MESSAGE,
  REJOIN_GROUP_FAILED,
};

class MessagingClient {
 public:
  // The event and, for the two message kinds, the message text. Raised on the
  // client's own thread.
  using Handler = std::function<void(MessagingEvent, const std::optional<std::string>&)>;

  virtual ~MessagingClient() = default;

  virtual void register_handler(Handler handler) = 0;
  // Connects; returns once connected or throws.
  virtual void start() = 0;
  virtual void join_group(const std::string& group) = 0;
  virtual void leave_group(const std::string& group) = 0;
  virtual void send_event(const std::string& event_name, const std::string& data) = 0;
  virtual void send_to_group(const std::string& group, const std::string& data) = 0;
  virtual void stop() = 0;
};

// Creates a client for a client access URL.
using MessagingClientFactory =
    std::function<std::unique_ptr<MessagingClient>(const std::string& url)>;

}  // namespace tolvira
