#include "channel/webpubsub/webpubsub_client.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "common/log_failure.h"
#include "common/translator_logger.h"
#include "service/reconnecting_link.h"

namespace tolvira::webpubsub {
namespace {

using ErrorCode = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// The close code (policy violation) with which the service says the session is
// gone, so that recovering it is pointless.
constexpr std::uint16_t kPolicyViolation = 1008;
// Time for the service to answer the close frame when the client stops.
constexpr std::chrono::seconds kCloseTimeout{2};

// The link's timers this client uses.
enum ClientTimer : std::size_t { kPingTimer, kSequenceTimer, kRecoveryTimer, kTimerCount };

enum class Outcome { ok, refused, lost };
struct Result {
  Outcome outcome = Outcome::ok;
  std::string error;
};
using Completion = std::function<void(const Result&)>;

struct Pending {
  std::string frame;
  Completion done;
};

// Where the client is. Each state's data lives and dies with it.
namespace state {
struct Idle {};
// The first connection, which start() waits for.
struct FirstConnect {
  std::shared_ptr<std::promise<void>> started;
};
// Connected, with the service's "connected" frame received.
struct Open {};
// The reliable session's connection dropped: tried again until the deadline,
// and what waits for an ack goes out again once it is back.
struct Recovering {
  SteadyClock::time_point deadline;
};
// The session is lost: new connections are tried with backoff.
struct Reconnecting {};
// stop() asked; the close handshake is under way. A quiet stop (a start that
// failed) raises nothing.
struct Stopping {
  bool quiet = false;
};
struct Stopped {};
}  // namespace state
using State = std::variant<state::Idle, state::FirstConnect, state::Open, state::Recovering,
                           state::Reconnecting, state::Stopping, state::Stopped>;

// What the service knows of this client's connection, with which a recovered
// connection resumes where it left off.
struct ResumableConnection {
  std::string connection_id;
  std::string reconnection_token;
  bool reliable = false;  // the reliable subprotocol was chosen
  std::optional<std::uint64_t> last_sequence;
  bool sequence_unacked = false;  // last_sequence is not acknowledged to the service yet

  bool recoverable() const {
    return reliable && !connection_id.empty() && !reconnection_token.empty();
  }
};

ReconnectingLinkOptions link_options(const ClientOptions& options) {
  ReconnectingLinkOptions link;
  link.connect_timeout = options.connect_timeout;
  link.upgrade_timeout = options.connect_timeout;
  link.max_message_bytes = options.max_frame_bytes;
  link.max_queued_bytes = options.max_queued_bytes;
  link.reconnect_delay = options.reconnect_delay;
  link.reconnect_delay_cap = options.reconnect_delay_cap;
  return link;
}

// The client's state, owned jointly by the client object and its I/O thread.
// Below the atomics, everything is the I/O thread's alone; the link's handlers
// and timers run there while the thread holds the state.
class Core final : public std::enable_shared_from_this<Core> {
 public:
  Core(const std::string& url, ClientOptions options)
      : options_(options),
        link_(parse_websocket_url(url, "the client access URL"), link_options(options),
              kTimerCount) {
    link_.set_handlers({
        [this](const std::string& subprotocol) { opened(subprotocol); },
        [this](ErrorCode error, unsigned) { connect_failed(error.message()); },
        [this](bool, std::string data) {
          last_received_ = SteadyClock::now();
          on_frame(data);
        },
        [this](ErrorCode error, const WebSocketClose& reason) { link_closed(error, reason.code); },
    });
  }

  void add_handler(MessagingClient::Handler handler) {
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(std::move(handler));
  }

  void start() {
    if (started_.exchange(true)) throw std::logic_error("the messaging client was already started");
    auto started = std::make_shared<std::promise<void>>();
    auto result = started->get_future();
    link_.run_thread(shared_from_this(), [](const std::string& what) {
      get_logger()->error("messaging client: {}", what);
    });
    on_io([started](Core& core) {
      core.state_ = state::FirstConnect{started};
      core.connect(false);
    });
    try {
      if (result.wait_for(options_.connect_timeout * 2) != std::future_status::ready) {
        throw MessagingConnectionLost("connecting to the messaging service timed out");
      }
      result.get();
    } catch (...) {
      on_io([](Core& core) { core.begin_stop(true); });
      link_.join();
      throw;
    }
  }

  void join_group(const std::string& group) {
    call([group](std::uint64_t id) { return join_group_frame(group, id); },
         [self = weak_from_this(), group](const Result& result) {
           if (result.outcome != Outcome::ok) return;
           if (auto core = self.lock()) core->remember_group(group);
         });
  }

  void leave_group(const std::string& group) {
    on_io([group](Core& core) { core.forget_group(group); });
    call([group](std::uint64_t id) { return leave_group_frame(group, id); }, {});
  }

  // Nothing waits for a group message's ack: a sender queues results several
  // times a second and must not be held up by a connection that is recovering.
  // The message still carries an ack id, so a recovered session sends it again
  // in order; a refusal is logged. While the connection is down it fails at once.
  void send_to_group(const std::string& group, const std::string& data) {
    if (!open_.load()) throw MessagingConnectionLost("the messaging connection is not open");
    on_io([group, data](Core& core) {
      core.submit(
          [&group, &data](std::uint64_t id) { return send_to_group_frame(group, data, id, false); },
          [group](const Result& result) {
            if (result.outcome == Outcome::ok) return;
            get_logger()->error("messaging client: a message to group {} was not delivered: {}",
                                group, result.error);
          });
    });
  }

  void send_event(const std::string& name, const std::string& data) {
    if (!open_.load()) throw MessagingConnectionLost("the messaging connection is not open");
    on_io([frame = event_frame(name, data, std::nullopt)](Core& core) {
      if (std::holds_alternative<state::Open>(core.state_)) core.write(frame);
    });
  }

  // Returns at once: the close handshake and the stopped event follow on the
  // client's own thread.
  void stop() {
    if (!started_.load()) return;
    open_.store(false);  // sends fail from now on
    on_io([](Core& core) { core.begin_stop(false); });
  }

  // Called by the client object's destructor: stops, and waits for the close
  // handshake (bounded) unless called from the client's own thread.
  void release() {
    if (!started_.load()) return;
    on_io([](Core& core) { core.begin_stop(false); });
    link_.join();
  }

 private:
  // Runs `work` on the I/O thread. The queued work holds the state only
  // weakly: work queued after the thread has ended would otherwise keep the
  // state (which owns the queue) alive for ever.
  void on_io(std::function<void(Core&)> work) {
    link_.post([weak = weak_from_this(), work = std::move(work)] {
      if (auto self = weak.lock()) work(*self);
    });
  }

  template <typename T>
  bool in() const {
    return std::holds_alternative<T>(state_);
  }
  bool stopping() const { return in<state::Stopping>() || in<state::Stopped>(); }

  // Sends a frame that carries an ack id and waits for its ack (on another thread).
  void call(std::function<std::string(std::uint64_t)> make_frame, Completion on_io_thread) {
    if (link_.ended()) throw MessagingConnectionLost("the messaging client has stopped");
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    auto ack_id = std::make_shared<std::atomic<std::uint64_t>>(0);
    on_io([make_frame, on_io_thread, promise, ack_id](Core& core) {
      ack_id->store(core.submit(make_frame, [promise, on_io_thread](const Result& result) {
        if (on_io_thread) on_io_thread(result);
        promise->set_value(result);
      }));
    });
    if (link_.on_io_thread()) return;  // cannot wait on our own thread
    const auto deadline = SteadyClock::now() + options_.ack_timeout;
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (link_.ended()) throw MessagingConnectionLost("the messaging client has stopped");
      if (SteadyClock::now() >= deadline) break;
    }
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      on_io([ack_id](Core& core) {
        core.complete(ack_id->load(),
                      Result{Outcome::refused, "no acknowledgement from the messaging service"});
      });
      // The I/O thread may have ended meanwhile and never run the removal.
      while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (link_.ended()) throw MessagingConnectionLost("the messaging client has stopped");
      }
    }
    const Result result = future.get();
    if (result.outcome == Outcome::refused) throw MessagingSendError(result.error);
    if (result.outcome == Outcome::lost) throw MessagingConnectionLost(result.error);
  }

  // Queues an operation that waits for its ack; returns its ack id (0 when it
  // was answered at once).
  std::uint64_t submit(const std::function<std::string(std::uint64_t)>& make_frame,
                       Completion done) {
    if (!in<state::Open>() && !in<state::Recovering>()) {
      done(Result{Outcome::lost, "the messaging connection is not open"});
      return 0;
    }
    if (pending_.size() >= options_.max_unacked) {
      done(Result{Outcome::refused, "too many operations wait for an acknowledgement"});
      return 0;
    }
    const std::uint64_t id = next_ack_id_++;
    auto& entry = pending_[id] = Pending{make_frame(id), std::move(done)};
    // While recovering the frame waits; it goes out again once the session is back.
    if (in<state::Open>() && !write(entry.frame)) {
      complete(id, Result{Outcome::refused, "too much data waits to be sent"});
      return 0;
    }
    return id;
  }

  void complete(std::uint64_t ack_id, const Result& result) {
    const auto it = pending_.find(ack_id);
    if (it == pending_.end()) return;
    auto done = std::move(it->second.done);
    pending_.erase(it);
    done(result);
  }

  void remember_group(const std::string& group) {
    if (std::find(groups_.begin(), groups_.end(), group) == groups_.end()) groups_.push_back(group);
  }
  void forget_group(const std::string& group) { std::erase(groups_, group); }

  void raise(MessagingEvent event, const MessagingEventInfo& info) {
    std::vector<MessagingClient::Handler> handlers;
    {
      std::lock_guard lock(handlers_mutex_);
      handlers = handlers_;
    }
    for (const auto& handler : handlers) {
      log_failure_of(FailureLines{"messaging client: an event handler failed: ",
                                  "messaging client: an event handler failed"},
                     [&] { handler(event, info); });
    }
  }

  // --- connection ------------------------------------------------------------

  void connect(bool recovery) {
    std::string target = link_.url().target;
    if (recovery) {
      target += target.find('?') == std::string::npos ? '?' : '&';
      target += "awps_connection_id=" + url_encode(resumable_.connection_id) +
                "&awps_reconnection_token=" + url_encode(resumable_.reconnection_token);
    }
    const std::string protocols =
        options_.plain_only ? std::string(kPlainProtocol)
                            : std::string(kReliableProtocol) + ", " + std::string(kPlainProtocol);
    link_.connect(link_.url().host + ":" + link_.url().port, std::move(target),
                  {{"Sec-WebSocket-Protocol", protocols}});
  }

  void opened(const std::string& subprotocol) {
    if (subprotocol != kReliableProtocol && subprotocol != kPlainProtocol) {
      link_.drop();
      return connect_failed("the service chose no known subprotocol");
    }
    resumable_.reliable = subprotocol == kReliableProtocol;
    last_received_ = SteadyClock::now();
  }

  void on_frame(const std::string& text) {
    ServiceFrame frame;
    try {
      frame = parse_service_frame(text, options_.max_frame_bytes);
    } catch (const FrameError& error) {
      get_logger()->error("messaging client: {}", error.what());
      return;
    }
    switch (frame.kind) {
      case ServiceFrame::Kind::connected:
        return on_connected(frame);
      case ServiceFrame::Kind::disconnected:
        last_disconnect_message_ = frame.message;
        return;
      case ServiceFrame::Kind::ack:
        if (frame.success || frame.error_name == "Duplicate") return complete(frame.ack_id, {});
        return complete(frame.ack_id,
                        Result{Outcome::refused, frame.error_name + ": " + frame.error_message});
      case ServiceFrame::Kind::group_message:
      case ServiceFrame::Kind::server_message:
        return on_message(frame);
      case ServiceFrame::Kind::pong:
      case ServiceFrame::Kind::other:
        return;
    }
  }

  // The service's "connected" frame, which ends every connecting state.
  void on_connected(const ServiceFrame& frame) {
    if (in<state::Recovering>()) {
      // The session is back: what waited for an ack goes out again under the
      // same ack ids (the service answers a repeat as a duplicate).
      state_ = state::Open{};
      open_.store(true);
      if (!frame.reconnection_token.empty())
        resumable_.reconnection_token = frame.reconnection_token;
      for (const auto& [id, pending] : pending_) write(pending.frame);
      start_timers();
      return;
    }
    if (!in<state::FirstConnect>() && !in<state::Reconnecting>()) return;
    const State was = std::exchange(state_, state::Open{});
    resumable_.connection_id = frame.connection_id;
    resumable_.reconnection_token = frame.reconnection_token;
    resumable_.last_sequence.reset();
    resumable_.sequence_unacked = false;
    open_.store(true);
    link_.backoff().reset();
    start_timers();
    MessagingEventInfo info;
    info.connection_id = resumable_.connection_id;
    if (const auto* first = std::get_if<state::FirstConnect>(&was)) {
      first->started->set_value();
      raise(MessagingEvent::CONNECTED, info);
      return;
    }
    rejoin_groups(info);
  }

  // A new connection: join again the groups this client had joined, then
  // report connected once every rejoin has its answer.
  void rejoin_groups(const MessagingEventInfo& connected) {
    auto remaining = std::make_shared<std::size_t>(groups_.size());
    if (*remaining == 0) return raise(MessagingEvent::CONNECTED, connected);
    for (const auto& group : std::vector<std::string>(groups_)) {
      submit([group](std::uint64_t id) { return join_group_frame(group, id); },
             [this, group, remaining, connected](const Result& result) {
               if (result.outcome != Outcome::ok) {
                 forget_group(group);
                 MessagingEventInfo failed;
                 failed.group = group;
                 failed.error = result.error;
                 raise(MessagingEvent::REJOIN_GROUP_FAILED, failed);
               }
               if (--*remaining == 0) raise(MessagingEvent::CONNECTED, connected);
             });
    }
  }

  void on_message(const ServiceFrame& frame) {
    if (resumable_.reliable && frame.sequence_id) {
      if (resumable_.last_sequence && *frame.sequence_id <= *resumable_.last_sequence) return;
      resumable_.last_sequence = frame.sequence_id;
      resumable_.sequence_unacked = true;
    }
    MessagingEventInfo info;
    info.data = frame.data;
    info.group = frame.group;
    raise(frame.kind == ServiceFrame::Kind::group_message ? MessagingEvent::GROUP_MESSAGE
                                                          : MessagingEvent::SERVER_MESSAGE,
          info);
  }

  bool write(const std::string& frame) { return link_.write(frame, false); }

  void start_timers() {
    schedule_ping();
    schedule_sequence_ack();
  }

  void schedule_ping() {
    link_.schedule(kPingTimer, std::min(options_.ping_interval, options_.idle_timeout), [this] {
      if (!in<state::Open>()) return;
      if (SteadyClock::now() - last_received_ > options_.idle_timeout) return link_.break_off();
      write(ping_frame());
      schedule_ping();
    });
  }

  void schedule_sequence_ack() {
    link_.schedule(kSequenceTimer, options_.sequence_ack_interval, [this] {
      if (!in<state::Open>()) return;
      flush_sequence_ack();
      schedule_sequence_ack();
    });
  }

  void flush_sequence_ack() {
    if (resumable_.reliable && resumable_.sequence_unacked && resumable_.last_sequence) {
      resumable_.sequence_unacked = false;
      write(sequence_ack_frame(*resumable_.last_sequence));
    }
  }

  void fail_pending(const std::string& why) {
    auto pending = std::exchange(pending_, {});
    for (auto& [id, entry] : pending) entry.done(Result{Outcome::lost, why});
  }

  void connect_failed(const std::string& why) {
    if (auto* first = std::get_if<state::FirstConnect>(&state_)) {
      first->started->set_exception(std::make_exception_ptr(
          MessagingConnectionLost("cannot connect to the messaging service: " + why)));
      state_ = state::Stopped{};
      open_.store(false);
      link_.end_work();
      return;
    }
    if (in<state::Recovering>()) return schedule_recovery();
    if (in<state::Reconnecting>()) return schedule_reconnect();
  }

  void link_closed(ErrorCode error, std::uint16_t close_code) {
    open_.store(false);
    link_.cancel(kPingTimer);
    link_.cancel(kSequenceTimer);
    if (in<state::FirstConnect>()) return connect_failed(error.message());
    if (resumable_.recoverable() && close_code != kPolicyViolation) {
      if (in<state::Open>()) {
        state_ = state::Recovering{SteadyClock::now() + options_.recovery_window};
        return connect(true);
      }
      if (in<state::Recovering>()) return schedule_recovery();
    }
    if (in<state::Reconnecting>()) return schedule_reconnect();
    give_up_session();
  }

  void schedule_recovery() {
    const auto* recovering = std::get_if<state::Recovering>(&state_);
    if (SteadyClock::now() + options_.recovery_delay > recovering->deadline) {
      return give_up_session();
    }
    link_.schedule(kRecoveryTimer, options_.recovery_delay, [this] {
      if (in<state::Recovering>()) connect(true);
    });
  }

  // The connection's session is lost: report it and open a new connection.
  void give_up_session() {
    fail_pending("disconnected before ack");
    resumable_ = ResumableConnection{};
    state_ = state::Reconnecting{};
    link_.backoff().reset();
    MessagingEventInfo info;
    info.message = last_disconnect_message_;
    raise(MessagingEvent::DISCONNECTED, info);
    if (!in<state::Reconnecting>()) return;  // a handler stopped the client
    schedule_reconnect();
  }

  void schedule_reconnect() {
    if (link_.backoff().failures() >= options_.max_reconnect_attempts) {
      get_logger()->error("messaging client: giving up after {} failed reconnects",
                          link_.backoff().failures());
      end_stop();
      return;
    }
    link_.retry([this] {
      if (in<state::Reconnecting>()) connect(false);
    });
  }

  void begin_stop(bool quiet) {
    if (stopping()) return;
    if (auto* first = std::get_if<state::FirstConnect>(&state_)) {
      first->started->set_exception(
          std::make_exception_ptr(MessagingConnectionLost("the messaging client was stopped")));
    }
    state_ = state::Stopping{quiet};
    open_.store(false);
    link_.cancel(kPingTimer);
    link_.cancel(kSequenceTimer);
    link_.cancel(kRecoveryTimer);
    fail_pending("the messaging client was stopped");
    flush_sequence_ack();
    link_.close(kCloseTimeout, [this] { end_stop(); });
  }

  // Raises stopped (unless the stop was quiet) and lets the I/O thread end.
  void end_stop() {
    if (in<state::Stopped>()) return;
    const auto* stopping = std::get_if<state::Stopping>(&state_);
    const bool quiet = stopping != nullptr && stopping->quiet;
    state_ = state::Stopped{};
    open_.store(false);
    if (!quiet) raise(MessagingEvent::STOPPED, {});
    link_.end_work();
  }

  ClientOptions options_;
  ReconnectingLink link_;
  std::mutex handlers_mutex_;
  std::vector<MessagingClient::Handler> handlers_;
  std::atomic<bool> started_{false};
  std::atomic<bool> open_{false};  // the state is Open, for other threads

  State state_ = state::Idle{};
  ResumableConnection resumable_;
  std::string last_disconnect_message_;
  std::uint64_t next_ack_id_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  std::vector<std::string> groups_;
  SteadyClock::time_point last_received_{};
};

class WebPubSubClient final : public MessagingClient {
 public:
  WebPubSubClient(const std::string& url, ClientOptions options)
      : core_(std::make_shared<Core>(url, options)) {}
  ~WebPubSubClient() override {
    try {
      core_->release();
    } catch (const std::exception& error) {
      get_logger()->error("messaging client: {}", error.what());
    }
  }
  WebPubSubClient(const WebPubSubClient&) = delete;
  WebPubSubClient& operator=(const WebPubSubClient&) = delete;

  void register_handler(Handler handler) override { core_->add_handler(std::move(handler)); }
  void start() override { core_->start(); }
  void join_group(const std::string& group) override { core_->join_group(group); }
  void leave_group(const std::string& group) override { core_->leave_group(group); }
  void send_event(const std::string& name, const std::string& data) override {
    core_->send_event(name, data);
  }
  void send_to_group(const std::string& group, const std::string& data) override {
    core_->send_to_group(group, data);
  }
  void stop() override { core_->stop(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<MessagingClient> make_webpubsub_client(const std::string& url,
                                                       ClientOptions options) {
  return std::make_unique<WebPubSubClient>(url, options);
}

MessagingClientFactory webpubsub_client_factory(ClientOptions options) {
  return [options](const std::string& url) { return make_webpubsub_client(url, options); };
}

}  // namespace tolvira::webpubsub
