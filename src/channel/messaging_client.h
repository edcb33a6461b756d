// The messaging client of one channel: a connection to the messaging service
// that joins groups and sends events and group messages. The WebSocket client
// layer in channel/webpubsub/ implements it; tests may script their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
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

// What an event carries: `data` for the two message kinds, the connection id
// for connected, the service's message for disconnected, the group and the
// error for rejoin-group-failed.
struct MessagingEventInfo {
  std::optional<std::string> data;
  std::string connection_id;
  std::string message;
  std::string group;
  std::string error;
};

// The service refused an operation or never acknowledged it.
class MessagingSendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection was lost before the operation could complete.
class MessagingConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MessagingClient {
 public:
  // Raised on the client's own thread.
  using Handler = std::function<void(MessagingEvent, const MessagingEventInfo&)>;

  virtual ~MessagingClient() = default;

  // Handlers are registered before start().
  virtual void register_handler(Handler handler) = 0;
  // Connects; returns once connected or throws.
  virtual void start() = 0;
  // Join and leave wait for the service's acknowledgement and
  // throw MessagingSendError or MessagingConnectionLost.
  virtual void join_group(const std::string& group) = 0;
  virtual void leave_group(const std::string& group) = 0;
  // Text data, no acknowledgement requested.
  virtual void send_event(const std::string& event_name, const std::string& data) = 0;
  // Text data. Does not wait for an acknowledgement; throws
  // MessagingConnectionLost at once while the connection is down.
  virtual void send_to_group(const std::string& group, const std::string& data) = 0;
  // Ends the connection without waiting for it: the stopped event follows
  // once, on the client's own thread. Destroying the client waits for the end.
  virtual void stop() = 0;
};

// Creates a client for a client access URL.
using MessagingClientFactory =
    std::function<std::unique_ptr<MessagingClient>(const std::string& url)>;

}  // namespace tolvira
