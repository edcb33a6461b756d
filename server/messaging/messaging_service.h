// The stack's messaging service: the server side of the JSON WebSocket
// subprotocols (plain and reliable) at /client/hubs/<hub> on the stack's port.
// Clients connect with an HS256 access token that this service signs (audience
// = the hub's client endpoint, expiry, user id, per-group roles); joining and
// leaving a group needs the join role for it, sending to a group the send role,
// anything else is answered Forbidden. Reliable connections get sequence ids,
// keep unacked messages and can be recovered with their reconnection token
// within `session_keep`; a plain connection's groups end with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "server/http/server.h"
#include "server/messaging/messaging_backend.h"

namespace tolvira::server {

struct MessagingOptions {
  std::string hub = "tolvira";
  // The signing key; a random one when empty.
  std::string key;
  double token_lifetime_seconds = 3600;
  // How long a dropped reliable connection can be recovered.
  std::chrono::milliseconds session_keep{30'000};
  std::size_t max_frame_bytes = 1024 * 1024;
  // Messages kept for one session until acked; past it the session is closed.
  std::size_t max_unacked = 100'000;
};

// An event a client sent to the service side.
struct ClientEventRecord {
  std::string user_id;
  std::string connection_id;
  std::string event;
  // Text data as is, other data as its JSON text.
  std::string data;
};

class MessagingService final : public MessagingBackend {
 public:
  // `clock` decides token expiry; it must outlive the service.
  MessagingService(const Clock& clock, MessagingOptions options);
  ~MessagingService() override;
  MessagingService(const MessagingService&) = delete;
  MessagingService& operator=(const MessagingService&) = delete;

  // Registers the WebSocket route on `server` (before it starts).
  void attach(StackServer& server);

  std::string client_access_url(const std::string& user_id,
                                const std::vector<std::string>& roles) override;
  void publish(const std::string& group, const std::string& json_text) override;
  void close_group(const std::string& group) override;

  // The audience of this service's tokens: "http://127.0.0.1:<port>/client/hubs/<hub>".
  std::string audience() const;
  const std::string& hub() const { return options_.hub; }

  // Test hooks: drop every live connection (sessions stay recoverable), or
  // drop them and forget their sessions (recovery is refused).
  void drop_connections();
  void drop_connections_and_sessions();
  // Events received from clients, in order.
  std::vector<ClientEventRecord> events() const;
  // Called (outside the service's lock) for each event a client sends.
  void on_event(std::function<void(const ClientEventRecord&)> hook);
  // Connections currently in `group`.
  std::size_t members_of(const std::string& group) const;
  // Connections open now.
  std::size_t open_connections() const;

  struct Connection;
  struct Session;

 private:
  // What an upgrade asked for, checked before the handshake.
  struct Opening;
  void serve(struct StreamUpgrade&& upgrade);
  void open_session(const std::shared_ptr<Connection>& connection, const Opening& opening);
  void detach(const std::shared_ptr<Session>& session,
              const std::shared_ptr<Connection>& connection);
  void read_loop(const std::shared_ptr<Session>& session,
                 const std::shared_ptr<Connection>& connection);
  void handle_frame(const std::shared_ptr<Session>& session,
                    const std::shared_ptr<Connection>& connection, const std::string& text);
  // The frame kinds' handlers, each called under mutex_; the table of them is
  // in handler_of().
  struct FrameCall;
  using FrameHandler = void (MessagingService::*)(FrameCall&);
  static FrameHandler handler_of(int kind);
  bool first_time(FrameCall& call);
  void on_join_group(FrameCall& call);
  void on_leave_group(FrameCall& call);
  void on_send_to_group(FrameCall& call);
  void on_client_event(FrameCall& call);
  void on_sequence_ack(FrameCall& call);
  void on_ping(FrameCall& call);
  // Under mutex_: hands a group message to every member (but `except`).
  void fan_out(const std::string& group, const std::string& data_type, const std::string& data_json,
               const std::string& from_user, const Session* except);
  // Under mutex_: numbers the message (reliable sessions), keeps it until acked
  // and hands it to the session's live connection, if any.
  void deliver(Session& session,
               const std::function<std::string(std::optional<std::uint64_t>)>& make_frame);
  void expire_sessions();

  const Clock& clock_;
  MessagingOptions options_;
  StackServer* server_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by connection id
  std::set<std::string> closed_groups_;
  std::vector<ClientEventRecord> events_;
  std::function<void(const ClientEventRecord&)> event_hook_;
};

}  // namespace tolvira::server
