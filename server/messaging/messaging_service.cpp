/*
 * Serves the Web PubSub client protocol over WebSockets inside the stack. An upgrade request
 * passes through serve, which checks hub, token and subprotocol, then open_session, which creates
 * or recovers a session, then read_loop, which feeds frames to handle_frame one at a time. A
 * session and its connection are separate: a reliable session outlives a lost socket, keeps
 * unacked messages and replays them on recovery. One mutex guards the sessions and groups, while
 * socket work is posted to each connection's strand, so sending under the lock does not wait for
 * the network.
 */
#include "server/messaging/messaging_service.h"

#include <openssl/rand.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "common/bounded_json.h"
#include "protocol/access_token.h"
#include "protocol/webpubsub_protocol.h"
#include "server/http/websocket_upgrade.h"

namespace tolvira::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using namespace tolvira::webpubsub;

// The route, the client URLs and the token audience all use this prefix, and serve cuts it off to
// find the hub name, so they must stay in step.
constexpr std::string_view kPathPrefix = "/client/hubs/";
constexpr std::size_t kRememberedAckIds = 10'000;

// `bytes` counts the random bytes before encoding: 24 bytes become 32 characters. The base64url
// alphabet lets the text stand in a query string.
std::string random_text(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return base64url_encode(raw);
}

// The text a client's data member stands for: text data itself, anything else its JSON text.
std::string data_as_text(const ClientFrame& frame) {
  // Text data arrives as a JSON string literal, so "\"hi\"" is unwrapped to hi. If it does not
  // parse to a string, the raw JSON text is returned below.
  if (frame.data_type != "json" && !frame.data_json.empty()) {
    const auto value = parse_bounded_json_or_discarded(frame.data_json);
    if (value.is_string()) return value.get<std::string>();
  }
  return frame.data_json;
}

}  // namespace

// One live WebSocket, served on its strand. Safe from any thread: every call
// is posted to the strand.
struct MessagingService::Connection : std::enable_shared_from_this<Connection> {
  Connection(beast::tcp_stream stream, std::shared_ptr<void> connection_slot)
      : ws(std::move(stream)), slot(std::move(connection_slot)) {}

  void send(std::string frame) {
    // The captured shared pointer keeps the connection alive until the posted work has run. Frames
    // posted by one thread keep their order on the strand.
    net::post(ws.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      if (self->close_code) return;
      self->outbox.push_back(std::move(frame));
      // Beast allows one write at a time, so a new frame starts the writer only when it is idle;
      // otherwise the running write picks the frame up when it completes.
      if (!self->writing) self->write_next();
    });
  }
  // Sends `frame` (when not empty) after what is queued, then the close frame.
  void close_with(std::uint16_t code, std::string frame) {
    net::post(ws.get_executor(),
              [self = shared_from_this(), code, frame = std::move(frame)]() mutable {
                // The first close wins; a later code and frame are dropped.
                if (self->close_code) return;
                if (!frame.empty()) self->outbox.push_back(std::move(frame));
                // Set after the final frame is queued. From here send drops new frames, and
                // write_next sends the close frame once the queue is empty.
                self->close_code = code;
                if (!self->writing) self->write_next();
              });
  }
  // Closes the socket; the pending read then ends the connection, which
  // detaches it from its session and gives its slot back (in that order, so
  // the server does not end while a session still holds the connection).
  void abort() {
    net::post(ws.get_executor(), [self = shared_from_this()] {
      ErrorCode ignored;
      self->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->ws.next_layer().close();
    });
  }

  // Must run on the strand with no write under way. It calls itself after each completed write
  // until the queue is empty, then goes idle or starts the close.
  void write_next() {
    if (outbox.empty()) {
      writing = false;
      if (close_code) {
        writing = true;  // nothing more is written after the close frame
        ws.async_close(websocket::close_reason(*close_code),
                       [self = shared_from_this()](ErrorCode) {});
      }
      return;
    }
    writing = true;
    // The front frame stays in the queue until its write completes because the buffer only points
    // at it. Appending to a deque does not move its elements, so send may queue more meanwhile.
    ws.async_write(net::buffer(outbox.front()),
                   [self = shared_from_this()](ErrorCode error, std::size_t) {
                     // `writing` stays true after a failure, so no later call starts another write
                     // on the broken socket.
                     if (error) {
                       self->outbox.clear();
                       return;
                     }
                     self->outbox.pop_front();
                     self->write_next();
                   });
  }

  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  bool writing = false;
  // Set once the connection is closing; nothing is queued after it.
  std::optional<std::uint16_t> close_code;
  // Declared after `ws`, so the slot is given back before the socket closes.
  std::shared_ptr<void> slot;
  // Armed by serve once the handshake is done and disarmed by read_loop when reading ends.
  StopHooks on_stop;
};

// What the service knows about one client, apart from its socket. sessions_ holds it by connection
// id and the read loop shares ownership, so it stays valid for a running handler even after it
// leaves the table. Its members are read and changed under the service's mutex.
struct MessagingService::Session {
  std::string connection_id;
  std::string reconnection_token;
  AccessClaims claims;
  bool reliable = false;
  std::set<std::string> groups;
  // Used for reliable sessions only; the first message gets number 1.
  std::uint64_t next_sequence = 1;
  // Sent frames the client has not confirmed, in rising sequence order, which lets on_sequence_ack
  // remove them from the front.
  std::deque<std::pair<std::uint64_t, std::string>> unacked;
  // The set answers whether an ackId was seen, and ack_order remembers which is oldest; the two
  // must change together.
  std::set<std::uint64_t> ack_ids;
  std::deque<std::uint64_t> ack_order;
  // Null while a reliable session waits for its client to come back.
  std::shared_ptr<Connection> connection;
  SteadyClock::time_point detached_at{};
};

MessagingService::MessagingService(const Clock& clock, MessagingOptions options)
    : clock_(clock), options_(std::move(options)) {
  // Without a configured key each instance makes its own, so URLs from another instance or an
  // earlier run do not verify here.
  if (options_.key.empty()) options_.key = random_text(32);
}

MessagingService::~MessagingService() = default;

// The route captures `this`, so the service must outlive the server's use of it. Attach before
// handing out URLs: until then the port in them is 0.
void MessagingService::attach(StackServer& server) {
  server_ = &server;
  server.add_stream_route(std::string(kPathPrefix),
                          [this](StreamUpgrade&& upgrade) { serve(std::move(upgrade)); });
}

// Tokens are signed with this string and checked against it in serve, so a change to how it is
// built affects both sides at once.
std::string MessagingService::audience() const {
  return (server_ ? server_->base_url() : std::string("http://127.0.0.1")) +
         std::string(kPathPrefix) + options_.hub;
}

std::string MessagingService::client_access_url(const std::string& user_id,
                                                const std::vector<std::string>& roles) {
  AccessClaims claims;
  claims.user_id = user_id;
  claims.audience = audience();
  claims.issued_at = clock_.now();
  claims.expires = claims.issued_at + options_.token_lifetime_seconds;
  claims.roles = roles;
  const std::string port = server_ ? std::to_string(server_->port()) : "0";
  return "ws://127.0.0.1:" + port + std::string(kPathPrefix) + options_.hub +
         "?access_token=" + url_encode(sign_access_token(claims, options_.key));
}

void MessagingService::publish(const std::string& group, const std::string& json_text) {
  // Checked, then sent as text data, so members receive the text as written.
  static_cast<void>(parse_bounded_json(json_text));
  // Wraps the text as a JSON string, the form fan_out expects for text data: {"a":1} becomes
  // "{\"a\":1}".
  const std::string data = nlohmann::ordered_json(json_text).dump();
  std::lock_guard lock(mutex_);
  // Null as the last argument leaves no member out.
  fan_out(group, "text", data, "", nullptr);
}

// Only on_join_group looks at this set. Members already in the group stay in it and still receive
// messages.
void MessagingService::close_group(const std::string& group) {
  std::lock_guard lock(mutex_);
  closed_groups_.insert(group);
}

// The aborts are only posted here; each read loop then fails and detaches its session. Reliable
// sessions stay in the table and can be recovered.
void MessagingService::drop_connections() {
  std::lock_guard lock(mutex_);
  for (auto& [id, session] : sessions_) {
    if (session->connection) session->connection->abort();
  }
}

void MessagingService::drop_connections_and_sessions() {
  std::lock_guard lock(mutex_);
  for (auto& [id, session] : sessions_) {
    if (session->connection) session->connection->abort();
  }
  // Without their table entries even reliable sessions cannot be recovered. The read loops still
  // own their sessions, and the later erase in detach finds nothing to remove.
  sessions_.clear();
}

std::vector<ClientEventRecord> MessagingService::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void MessagingService::on_event(std::function<void(const ClientEventRecord&)> hook) {
  std::lock_guard lock(mutex_);
  event_hook_ = std::move(hook);
}

// Counts sessions, not users: one user with two sessions in the group counts twice, and a reliable
// session that is waiting for its client is included.
std::size_t MessagingService::members_of(const std::string& group) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [id, session] : sessions_) count += session->groups.count(group);
  return count;
}

std::size_t MessagingService::open_connections() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [id, session] : sessions_) count += session->connection ? 1 : 0;
  return count;
}

// The caller must hold mutex_. No timer runs this: sessions past their keep time go when the next
// message is fanned out or the next session opens.
void MessagingService::expire_sessions() {
  // The steady clock keeps the waiting time independent of changes to the system time.
  const auto now = SteadyClock::now();
  std::erase_if(sessions_, [&](const auto& entry) {
    const auto& session = entry.second;
    return !session->connection && now - session->detached_at > options_.session_keep;
  });
}

// Sends one message to one session; the caller must hold mutex_. The frame is built by a callback
// because each reliable session puts its own sequence number into it. A plain session without a
// connection simply misses the message, while a reliable one stores it for replay.
void MessagingService::deliver(
    Session& session, const std::function<std::string(std::optional<std::uint64_t>)>& make_frame) {
  if (!session.reliable) {
    if (session.connection) session.connection->send(make_frame(std::nullopt));
    return;
  }
  const std::uint64_t sequence = session.next_sequence++;
  std::string frame = make_frame(sequence);
  // With a limit of 3, three frames are stored, and the fourth message finds the queue full and
  // closes the connection instead of being stored.
  if (session.unacked.size() >= options_.max_unacked) {
    // The client stopped acking: end the session rather than hold more.
    if (session.connection) {
      session.connection->close_with(1008, disconnected_frame("too many unacked messages"));
    }
    session.unacked.clear();
    session.detached_at = SteadyClock::time_point{};
    return;
  }
  // Stored before sending and kept until acked, since a completed write does not prove the client
  // received the frame.
  session.unacked.emplace_back(sequence, frame);
  if (session.connection) session.connection->send(std::move(frame));
}

// The caller must hold mutex_. `except` is compared by address, so it leaves out one session and
// not the same user's other ones.
void MessagingService::fan_out(const std::string& group, const std::string& data_type,
                               const std::string& data_json, const std::string& from_user,
                               const Session* except) {
  expire_sessions();
  // deliver must not add or erase table entries, since that could break this loop; expired
  // sessions are removed before it starts.
  for (auto& [id, session] : sessions_) {
    if (session.get() == except || !session->groups.contains(group)) continue;
    deliver(*session, [&](std::optional<std::uint64_t> sequence) {
      return group_message_frame(group, data_type, data_json, from_user, sequence);
    });
  }
}

// What serve learned from the request, kept until the handshake has finished and open_session
// needs it.
struct MessagingService::Opening {
  AccessClaims claims;
  std::string subprotocol;
  std::string recover_id;
  std::string recover_token;
};

namespace {

// The reliable subprotocol when offered, else the plain one; "" when neither is.
std::string chosen_subprotocol(const std::string& offered) {
  // The outer loop sets the preference, so the reliable protocol wins wherever the client lists
  // it.
  for (const auto wanted : {kReliableProtocol, kPlainProtocol}) {
    std::size_t at = 0;
    while (at < offered.size()) {
      auto end = offered.find(',', at);
      if (end == std::string::npos) end = offered.size();
      std::string item = offered.substr(at, end - at);
      // An item of blanks only becomes empty here. In the next line npos + 1 then wraps to 0,
      // which is a valid position in an empty string.
      item.erase(0, item.find_first_not_of(' '));
      item.erase(item.find_last_not_of(' ') + 1);
      if (item == wanted) return item;
      at = end + 1;
    }
  }
  return "";
}

}  // namespace

// Refusals are plain HTTP answers: 404 for the hub, 401 for the token, 400 for the subprotocol.
// They must come before the stream moves into the Connection, because refuse_upgrade needs the
// whole upgrade.
void MessagingService::serve(StreamUpgrade&& upgrade) {
  const std::string& path = upgrade.recorded.path;
  if (path.substr(kPathPrefix.size()) != options_.hub) {
    return refuse_upgrade(std::move(upgrade), http::status::not_found, "no such hub");
  }
  Opening opening;
  std::string token = upgrade.recorded.bearer_token();
  for (const auto& [name, value] : upgrade.recorded.query_items()) {
    // A token in the query replaces one from the Authorization header. Browsers cannot set that
    // header on a WebSocket, so their token has to come this way.
    if (name == "access_token") token = value;
    if (name == "awps_connection_id") opening.recover_id = value;
    if (name == "awps_reconnection_token") opening.recover_token = value;
  }
  auto claims = verify_access_token(token, options_.key, audience(), clock_.now());
  if (!claims) {
    return refuse_upgrade(std::move(upgrade), http::status::unauthorized, "access token not valid");
  }
  opening.claims = std::move(*claims);
  opening.subprotocol =
      chosen_subprotocol(std::string(upgrade.request[http::field::sec_websocket_protocol]));
  if (opening.subprotocol.empty()) {
    return refuse_upgrade(std::move(upgrade), http::status::bad_request,
                          "no supported subprotocol");
  }
  // From here the connection owns the stream and the slot.
  auto connection =
      std::make_shared<Connection>(std::move(upgrade.stream), std::move(upgrade.slot));
  auto& ws = connection->ws;
  ws.read_message_max(options_.max_frame_bytes);
  ws.text(true);
  ws.set_option(websocket_timeouts(server_->limits()));
  // The accept response must name the chosen subprotocol, or the client does not know which of its
  // offers was taken.
  ws.set_option(websocket::stream_base::decorator(
      [chosen = opening.subprotocol](websocket::response_type& response) {
        response.set(http::field::sec_websocket_protocol, chosen);
        response.set(http::field::server, "tolvira-server");
      }));
  // async_accept uses the request until it completes, so the handler shares ownership to keep it
  // alive that long.
  auto request = std::make_shared<http::request<http::string_body>>(std::move(upgrade.request));
  ws.async_accept(*request, [this, connection, request, opening = std::move(opening),
                             stop = upgrade.stop, abort = upgrade.abort](ErrorCode error) {
    // Returning drops the handler's hold on the connection. No session exists yet, so there is
    // nothing to detach.
    if (error) return;
    // on_stop is a member of the connection, so callbacks holding a shared pointer would make the
    // connection keep itself alive.
    std::weak_ptr<Connection> weak = connection;
    // The stack is stopping: the client gets a close frame and the connection
    // ends once it answers, or when the drain time is over.
    connection->on_stop.arm(
        stop, abort,
        [weak] {
          if (auto live = weak.lock()) live->close_with(1001, "");
        },
        [weak] {
          if (auto live = weak.lock()) live->abort();
        });
    open_session(connection, opening);
  });
}

// Creates a session, or reattaches an old one when the request names a connection id. The mutex is
// held throughout, so no published message can slip in ahead of the connected frame or between the
// replayed ones.
void MessagingService::open_session(const std::shared_ptr<Connection>& connection,
                                    const Opening& opening) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    expire_sessions();
    if (!opening.recover_id.empty()) {
      const auto it = sessions_.find(opening.recover_id);
      // Recovery needs a known id, its reconnection token and an access token for the same user.
      if (it == sessions_.end() || it->second->reconnection_token != opening.recover_token ||
          it->second->claims.user_id != opening.claims.user_id) {
        // `session` stays null, and read_loop then only waits for the socket to close.
        connection->close_with(1008, disconnected_frame("the session cannot be recovered"));
      } else {
        session = it->second;
        // The old socket may still look alive. Its read loop ends after the new connection is
        // stored, so detach sees a different connection and leaves the session attached.
        if (session->connection) session->connection->abort();
        session->connection = connection;
        connection->send(connected_frame(session->claims.user_id, session->connection_id,
                                         session->reconnection_token));
        // Replays the stored frames with their original sequence numbers, so a client can
        // recognise those it already received. They stay stored until acked.
        for (const auto& [sequence, frame] : session->unacked) connection->send(frame);
      }
    } else {
      session = std::make_shared<Session>();
      session->connection_id = random_text(16);
      session->reliable = opening.subprotocol == kReliableProtocol;
      if (session->reliable) session->reconnection_token = random_text(24);
      session->claims = opening.claims;
      session->connection = connection;
      sessions_[session->connection_id] = session;
      connection->send(connected_frame(session->claims.user_id, session->connection_id,
                                       session->reconnection_token));
    }
  }
  read_loop(session, connection);
}

// Does nothing when a newer connection has taken the session over. Otherwise a plain session is
// removed at once, and a reliable one starts its keep time.
void MessagingService::detach(const std::shared_ptr<Session>& session,
                              const std::shared_ptr<Connection>& connection) {
  if (!session) return;
  std::lock_guard lock(mutex_);
  if (session->connection == connection) {
    session->connection.reset();
    session->detached_at = SteadyClock::now();
    if (!session->reliable) sessions_.erase(session->connection_id);
  }
}

void MessagingService::read_loop(const std::shared_ptr<Session>& session,
                                 const std::shared_ptr<Connection>& connection) {
  // async_read appends to the buffer, so the previous message must be cleared first. The next read
  // starts only after the current frame is handled, which keeps a client's frames in order.
  connection->buffer.clear();
  connection->ws.async_read(
      connection->buffer, [this, session, connection](ErrorCode error, std::size_t) {
        if (error) {
          if (error == beast::error::timeout) {
            server_->log("closed a WebSocket connection silent for " +
                         std::to_string(server_->limits().websocket_idle_timeout.count()) + " ms");
          }
          detach(session, connection);
          connection->on_stop.disarm();
          connection->slot.reset();
          return;
        }
        // After a refused recovery, incoming frames are dropped, but reading goes on until the
        // connection ends.
        if (!session) return read_loop(session, connection);
        const std::string text = beast::buffers_to_string(connection->buffer.data());
        // A malformed frame or a throwing hook costs only that frame: the failure is logged and
        // the loop reads on. Uncaught, it would escape into the I/O context.
        try {
          handle_frame(session, connection, text);
        } catch (const std::exception& failure) {
          server_->log(std::string("messaging: ") + failure.what());
        }
        read_loop(session, connection);
      });
}

// A frame being handled: its session, its connection and what it asked.
struct MessagingService::FrameCall {
  // The references are valid only while handle_frame runs, so a handler must copy what it wants to
  // keep.
  Session& session;
  Connection& connection;
  const ClientFrame& frame;
  // An event to hand to the event hook once the service's lock is released.
  std::optional<ClientEventRecord> event;

  // Acks the frame when it asked for an ack.
  void answer(bool success, const char* name = "", const std::string& message = {}) const {
    // Only queues the ack, so handlers may call it with the lock held.
    if (frame.ack_id) connection.send(ack_frame(*frame.ack_id, success, name, message));
  }
};

// One handler per frame kind; a kind not listed (one this service does not
// know) is ignored, as the service ignores unknown types.
MessagingService::FrameHandler MessagingService::handler_of(int kind) {
  using Kind = ClientFrame::Kind;
  // The array size is written out, so a new frame kind needs the number raised along with its
  // entry.
  static constexpr std::array<std::pair<Kind, FrameHandler>, 6> kHandlers{{
      {Kind::join_group, &MessagingService::on_join_group},
      {Kind::leave_group, &MessagingService::on_leave_group},
      {Kind::send_to_group, &MessagingService::on_send_to_group},
      {Kind::event, &MessagingService::on_client_event},
      {Kind::sequence_ack, &MessagingService::on_sequence_ack},
      {Kind::ping, &MessagingService::on_ping},
  }};
  for (const auto& [listed, handler] : kHandlers) {
    if (static_cast<int>(listed) == kind) return handler;
  }
  return nullptr;
}

void MessagingService::handle_frame(const std::shared_ptr<Session>& session,
                                    const std::shared_ptr<Connection>& connection,
                                    const std::string& text) {
  // Parsing needs no shared state and runs before the lock is taken.
  const ClientFrame frame = parse_client_frame(text, options_.max_frame_bytes);
  const FrameHandler handler = handler_of(static_cast<int>(frame.kind));
  FrameCall call{*session, *connection, frame, std::nullopt};
  std::function<void(const ClientEventRecord&)> hook;
  {
    std::lock_guard lock(mutex_);
    if (!first_time(call)) return;
    if (handler == nullptr) return;
    (this->*handler)(call);
    // The hook is copied under the lock, since on_event may replace it at any moment.
    if (call.event) hook = event_hook_;
  }
  // Called without the lock, so a hook may itself call publish or members_of, which take it.
  if (call.event && hook) hook(*call.event);
}

// A frame whose ackId was handled before is answered Duplicate and not handled
// again; the last kRememberedAckIds ackIds of a session are remembered.
bool MessagingService::first_time(FrameCall& call) {
  const ClientFrame& frame = call.frame;
  // Frames without an ackId cannot be recognised as repeats, and sequence acks are exempt; both go
  // straight to their handler.
  if (!frame.ack_id || frame.kind == ClientFrame::Kind::sequence_ack) return true;
  Session& session = call.session;
  if (session.ack_ids.contains(*frame.ack_id)) {
    call.answer(false, "Duplicate", "the message with this ackId was already processed");
    return false;
  }
  // Recorded before the handler runs, so refused frames count as well: a join with ackId 7
  // answered Forbidden gets Duplicate when 7 is sent again.
  session.ack_ids.insert(*frame.ack_id);
  session.ack_order.push_back(*frame.ack_id);
  // The 10,001st ackId pushes out the first, which would then be handled as new.
  if (session.ack_order.size() > kRememberedAckIds) {
    session.ack_ids.erase(session.ack_order.front());
    session.ack_order.pop_front();
  }
  return true;
}

void MessagingService::on_join_group(FrameCall& call) {
  const std::string& group = call.frame.group;
  // A closed group gets the same answer as a missing role. Joining a group twice is acked as a
  // success and changes nothing.
  if (!call.session.claims.may_join(group) || closed_groups_.contains(group)) {
    call.answer(false, "Forbidden", "the client may not join this group");
    return;
  }
  call.session.groups.insert(group);
  call.answer(true);
}

void MessagingService::on_leave_group(FrameCall& call) {
  if (!call.session.claims.may_join(call.frame.group)) {
    call.answer(false, "Forbidden", "the client may not leave this group");
    return;
  }
  // Leaving a group the session is not in erases nothing and is still acked as a success.
  call.session.groups.erase(call.frame.group);
  call.answer(true);
}

// Only the send role is checked, so a client may send to a group it has not joined.
void MessagingService::on_send_to_group(FrameCall& call) {
  const ClientFrame& frame = call.frame;
  if (!call.session.claims.may_send(frame.group)) {
    call.answer(false, "Forbidden", "the client may not send to this group");
    return;
  }
  // With no_echo the sending session is left out; otherwise the sender gets its own message if it
  // is a member.
  fan_out(frame.group, frame.data_type, frame.data_json, call.session.claims.user_id,
          frame.no_echo ? &call.session : nullptr);
  call.answer(true);
}

void MessagingService::on_client_event(FrameCall& call) {
  // Stored in the call so that handle_frame can pass it to the hook after unlocking; the hook must
  // not be called from here.
  call.event = ClientEventRecord{call.session.claims.user_id, call.session.connection_id,
                                 call.frame.event, data_as_text(call.frame)};
  events_.push_back(*call.event);
  call.answer(true);
}

void MessagingService::on_sequence_ack(FrameCall& call) {
  // An ack covers its number and those below it: with 3, 4, 5 and 6 stored, an ack of 5 leaves
  // only 6. A repeated or older ack removes nothing.
  auto& unacked = call.session.unacked;
  while (!unacked.empty() && unacked.front().first <= call.frame.sequence_id) unacked.pop_front();
}

void MessagingService::on_ping(FrameCall& call) {
  call.connection.send(pong_frame());
}

}  // namespace tolvira::server
