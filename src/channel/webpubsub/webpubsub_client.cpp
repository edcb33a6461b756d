#include "channel/webpubsub/webpubsub_client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/translator_logger.h"
#include "service/websocket_link.h"

namespace tolvira::webpubsub {
namespace {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// The close code (policy violation) with which the service says the session is
// gone, so that recovering it is pointless.
constexpr std::uint16_t kPolicyViolation = 1008;

struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

Url parse_url(const std::string& text) {
  Url url;
  std::string rest;
  for (const auto& [scheme, tls] : {std::pair{"wss://", true}, std::pair{"https://", true},
                                    std::pair{"ws://", false}, std::pair{"http://", false}}) {
    if (text.rfind(scheme, 0) == 0) {
      url.tls = tls;
      rest = text.substr(std::string_view(scheme).size());
      break;
    }
  }
  if (rest.empty())
    throw std::invalid_argument("the client access URL must start with ws:// or wss://");
  const auto slash = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, slash);
  url.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (url.target.front() == '?') url.target.insert(0, "/");
  const auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    url.host = authority.substr(0, colon);
    url.port = authority.substr(colon + 1);
  } else {
    url.host = authority;
    url.port = url.tls ? "443" : "80";
  }
  if (url.host.empty()) throw std::invalid_argument("the client access URL has no host");
  return url;
}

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

// The client's state, owned jointly by the client object and its I/O thread.
class Core final : public std::enable_shared_from_this<Core> {
 public:
  Core(const std::string& url, ClientOptions options)
      : options_(options),
        url_(parse_url(url)),
        work_(net::make_work_guard(io_)),
        resolver_(io_),
        retry_timer_(io_),
        ping_timer_(io_),
        sequence_timer_(io_) {
    if (url_.tls) {
      tls_ = make_tls_client_context();
    }
  }

  void add_handler(MessagingClient::Handler handler) {
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(std::move(handler));
  }

  void start() {
    if (started_.exchange(true)) throw std::logic_error("the messaging client was already started");
    auto ready = std::make_shared<std::promise<void>>();
    auto result = ready->get_future();
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    net::post(io_, [self = shared_from_this(), ready] {
      self->start_waiter_ = ready;
      self->phase_ = Phase::first_connect;
      self->connect(false);
    });
    try {
      if (result.wait_for(options_.connect_timeout * 2) != std::future_status::ready) {
        throw MessagingConnectionLost("connecting to the messaging service timed out");
      }
      result.get();
    } catch (...) {
      shut_down_quietly();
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
    net::post(io_, [self = shared_from_this(), group] { self->forget_group(group); });
    call([group](std::uint64_t id) { return leave_group_frame(group, id); }, {});
  }

  // Nothing waits for a group message's ack: a sender queues results several
  // times a second and must not be held up by a connection that is recovering.
  // The message still carries an ack id, so a recovered session sends it again
  // in order; a refusal is logged. While the connection is down it fails at once.
  void send_to_group(const std::string& group, const std::string& data) {
    if (!open_.load()) throw MessagingConnectionLost("the messaging connection is not open");
    net::post(io_, [self = shared_from_this(), group, data] {
      std::atomic<std::uint64_t> ignored{0};
      self->submit(
          [&group, &data](std::uint64_t id) { return send_to_group_frame(group, data, id, false); },
          [group](const Result& result) {
            if (result.outcome == Outcome::ok) return;
            get_logger()->error("messaging client: a message to group {} was not delivered: {}",
                                group, result.error);
          },
          ignored);
    });
  }

  void send_event(const std::string& name, const std::string& data) {
    if (!open_.load()) throw MessagingConnectionLost("the messaging connection is not open");
    net::post(io_, [self = shared_from_this(), frame = event_frame(name, data, std::nullopt)] {
      if (self->phase_ == Phase::open) self->write(frame);
    });
  }

  void stop() {
    if (!started_.load()) return;
    net::post(io_, [self = shared_from_this()] { self->begin_stop(); });
    if (std::this_thread::get_id() == thread_id_.load())
      return;  // a handler asked; the thread ends itself
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  // Called by the client object's destructor.
  void release() {
    if (!started_.load()) return;
    net::post(io_, [self = shared_from_this()] { self->begin_stop(); });
    if (std::this_thread::get_id() == thread_id_.load()) {
      std::lock_guard lock(join_mutex_);
      if (thread_.joinable()) thread_.detach();
      return;
    }
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  enum class Phase { idle, first_connect, open, recovering, reconnecting, stopping, stopped };

  void run() {
    thread_id_.store(std::this_thread::get_id());
    try {
      io_.run();
    } catch (const std::exception& error) {
      get_logger()->error("messaging client: {}", error.what());
    }
    ended_.store(true);
  }

  void shut_down_quietly() {
    net::post(io_, [self = shared_from_this()] {
      self->quiet_ = true;
      self->begin_stop();
    });
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  // Sends a frame that carries an ack id and waits for its ack (on another thread).
  void call(std::function<std::string(std::uint64_t)> make_frame, Completion on_io) {
    if (ended_.load()) throw MessagingConnectionLost("the messaging client has stopped");
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    auto ack_id = std::make_shared<std::atomic<std::uint64_t>>(0);
    net::post(io_, [self = shared_from_this(), make_frame, on_io, promise, ack_id] {
      self->submit(
          make_frame,
          [promise, on_io](const Result& result) {
            if (on_io) on_io(result);
            promise->set_value(result);
          },
          *ack_id);
    });
    if (std::this_thread::get_id() == thread_id_.load()) return;  // cannot wait on our own thread
    auto deadline = SteadyClock::now() + options_.ack_timeout;
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (ended_.load()) throw MessagingConnectionLost("the messaging client has stopped");
      if (SteadyClock::now() >= deadline) break;
    }
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      net::post(io_, [self = shared_from_this(), ack_id] {
        const auto it = self->pending_.find(ack_id->load());
        if (it == self->pending_.end()) return;
        auto done = std::move(it->second.done);
        self->pending_.erase(it);
        done(Result{Outcome::refused, "no acknowledgement from the messaging service"});
      });
      // The I/O thread may have ended meanwhile and never run the removal.
      while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (ended_.load()) throw MessagingConnectionLost("the messaging client has stopped");
      }
    }
    const Result result = future.get();
    if (result.outcome == Outcome::refused) throw MessagingSendError(result.error);
    if (result.outcome == Outcome::lost) throw MessagingConnectionLost(result.error);
  }

  void submit(const std::function<std::string(std::uint64_t)>& make_frame, Completion done,
              std::atomic<std::uint64_t>& ack_id) {
    if (phase_ != Phase::open && phase_ != Phase::recovering) {
      return done(Result{Outcome::lost, "the messaging connection is not open"});
    }
    if (pending_.size() >= options_.max_unacked) {
      return done(Result{Outcome::refused, "too many operations wait for an acknowledgement"});
    }
    const std::uint64_t id = next_ack_id_++;
    ack_id.store(id);
    auto& entry = pending_[id] = Pending{make_frame(id), std::move(done)};
    // While recovering the frame waits; it goes out again once the session is back.
    if (phase_ == Phase::open) write(entry.frame);
  }

  void remember_group(const std::string& group) {
    if (std::find(groups_.begin(), groups_.end(), group) == groups_.end()) groups_.push_back(group);
  }
  void forget_group(const std::string& group) { std::erase(groups_, group); }

  void raise(MessagingEvent event, const MessagingEventInfo& info) {
    if (quiet_) return;
    std::vector<MessagingClient::Handler> handlers;
    {
      std::lock_guard lock(handlers_mutex_);
      handlers = handlers_;
    }
    for (const auto& handler : handlers) {
      try {
        handler(event, info);
      } catch (const std::exception& error) {
        get_logger()->error("{}", error.what());
      }
    }
  }

  std::string target(bool recovery) const {
    std::string target = url_.target;
    if (recovery) {
      target += target.find('?') == std::string::npos ? '?' : '&';
      target += "awps_connection_id=" + url_encode(connection_id_) +
                "&awps_reconnection_token=" + url_encode(reconnection_token_);
    }
    return target;
  }

  void connect(bool recovery) {
    const std::uint64_t attempt = ++attempt_;
    resolver_.async_resolve(
        url_.host, url_.port,
        [self = shared_from_this(), recovery, attempt](ErrorCode error,
                                                       const tcp::resolver::results_type& results) {
          if (attempt != self->attempt_ || self->phase_ == Phase::stopping ||
              self->phase_ == Phase::stopped) {
            return;
          }
          if (error) return self->connect_failed(error.message());
          auto link = make_websocket_link(self->io_, self->tls_, self->url_.host,
                                          self->options_.max_frame_bytes);
          self->link_ = link;
          WebSocketOpening opening;
          opening.host_header = self->url_.host + ":" + self->url_.port;
          opening.target = self->target(recovery);
          opening.headers = {{"Sec-WebSocket-Protocol",
                              self->options_.plain_only ? std::string(kPlainProtocol)
                                                        : std::string(kReliableProtocol) + ", " +
                                                              std::string(kPlainProtocol)}};
          opening.connect_timeout = self->options_.connect_timeout;
          opening.upgrade_timeout = self->options_.connect_timeout;
          link->open(results, std::move(opening),
                     [self, link, recovery](ErrorCode open_error, unsigned,
                                            const std::string& subprotocol) {
                       if (self->link_ != link) return;
                       if (self->phase_ == Phase::stopping || self->phase_ == Phase::stopped)
                         return;
                       if (open_error) return self->connect_failed(open_error.message());
                       if (subprotocol != kReliableProtocol && subprotocol != kPlainProtocol) {
                         link->abort();
                         return self->connect_failed("the service chose no known subprotocol");
                       }
                       self->reliable_ = subprotocol == kReliableProtocol;
                       self->awaiting_connected_ = true;
                       self->recovering_link_ = recovery;
                       self->last_received_ = SteadyClock::now();
                       self->read_next(link);
                     });
        });
  }

  void read_next(const std::shared_ptr<WebSocketLink>& link) {
    link->read([self = shared_from_this(), link](ErrorCode error, bool, std::string data) {
      if (self->link_ != link) return;
      if (error) return self->link_closed(link, error);
      self->last_received_ = SteadyClock::now();
      self->on_frame(data);
      if (self->link_ == link) self->read_next(link);
    });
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
        return on_ack(frame);
      case ServiceFrame::Kind::group_message:
      case ServiceFrame::Kind::server_message:
        return on_message(frame);
      case ServiceFrame::Kind::pong:
      case ServiceFrame::Kind::other:
        return;
    }
  }

  void on_connected(const ServiceFrame& frame) {
    if (!awaiting_connected_) return;
    awaiting_connected_ = false;
    const Phase was = phase_;
    if (recovering_link_) {
      // The session is back: what waited for an ack goes out again under the
      // same ack ids (the service answers a repeat as a duplicate).
      phase_ = Phase::open;
      open_.store(true);
      if (!frame.reconnection_token.empty()) reconnection_token_ = frame.reconnection_token;
      for (const auto& [id, pending] : pending_) write(pending.frame);
      start_timers();
      return;
    }
    connection_id_ = frame.connection_id;
    reconnection_token_ = frame.reconnection_token;
    last_sequence_.reset();
    sequence_dirty_ = false;
    phase_ = Phase::open;
    open_.store(true);
    reconnect_failures_ = 0;
    start_timers();
    MessagingEventInfo info;
    info.connection_id = connection_id_;
    if (was == Phase::first_connect) {
      if (start_waiter_) {
        start_waiter_->set_value();
        start_waiter_.reset();
      }
      raise(MessagingEvent::CONNECTED, info);
      return;
    }
    // A new connection: join again the groups this client had joined, then
    // report connected once every rejoin has its answer.
    auto remaining = std::make_shared<std::size_t>(groups_.size());
    if (*remaining == 0) return raise(MessagingEvent::CONNECTED, info);
    for (const auto& group : std::vector<std::string>(groups_)) {
      std::atomic<std::uint64_t> ignored{0};
      submit([group](std::uint64_t id) { return join_group_frame(group, id); },
             [self = shared_from_this(), group, remaining, info](const Result& result) {
               if (result.outcome != Outcome::ok) {
                 self->forget_group(group);
                 MessagingEventInfo failed;
                 failed.group = group;
                 failed.error = result.error;
                 self->raise(MessagingEvent::REJOIN_GROUP_FAILED, failed);
               }
               if (--*remaining == 0) self->raise(MessagingEvent::CONNECTED, info);
             },
             ignored);
    }
  }

  void on_ack(const ServiceFrame& frame) {
    const auto it = pending_.find(frame.ack_id);
    if (it == pending_.end()) return;
    auto done = std::move(it->second.done);
    pending_.erase(it);
    if (frame.success || frame.error_name == "Duplicate") return done(Result{});
    done(Result{Outcome::refused, frame.error_name + ": " + frame.error_message});
  }

  void on_message(const ServiceFrame& frame) {
    if (reliable_ && frame.sequence_id) {
      if (last_sequence_ && *frame.sequence_id <= *last_sequence_) return;  // a repeat
      last_sequence_ = frame.sequence_id;
      sequence_dirty_ = true;
    }
    MessagingEventInfo info;
    info.data = frame.data;
    info.group = frame.group;
    raise(frame.kind == ServiceFrame::Kind::group_message ? MessagingEvent::GROUP_MESSAGE
                                                          : MessagingEvent::SERVER_MESSAGE,
          info);
  }

  void write(const std::string& frame) {
    outbox_.push_back(frame);
    if (!writing_) write_next();
  }

  void write_next() {
    if (outbox_.empty() || !link_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto link = link_;
    link->write(outbox_.front(), false, [self = shared_from_this(), link](ErrorCode error) {
      if (self->link_ != link) return;
      if (!self->outbox_.empty()) self->outbox_.pop_front();
      if (error) {
        self->writing_ = false;
        link->abort();  // the read ends with an error and handles the drop
        return;
      }
      self->write_next();
    });
  }

  void start_timers() {
    schedule_ping();
    schedule_sequence_ack();
  }

  void schedule_ping() {
    ping_timer_.expires_after(std::min(options_.ping_interval, options_.idle_timeout));
    ping_timer_.async_wait([self = shared_from_this()](ErrorCode error) {
      if (error || self->phase_ != Phase::open) return;
      if (SteadyClock::now() - self->last_received_ > self->options_.idle_timeout) {
        if (self->link_) self->link_->abort();
        return;
      }
      self->write(ping_frame());
      self->schedule_ping();
    });
  }

  void schedule_sequence_ack() {
    sequence_timer_.expires_after(options_.sequence_ack_interval);
    sequence_timer_.async_wait([self = shared_from_this()](ErrorCode error) {
      if (error || self->phase_ != Phase::open) return;
      self->flush_sequence_ack();
      self->schedule_sequence_ack();
    });
  }

  void flush_sequence_ack() {
    if (reliable_ && sequence_dirty_ && last_sequence_) {
      sequence_dirty_ = false;
      write(sequence_ack_frame(*last_sequence_));
    }
  }

  void fail_pending(const std::string& why) {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : pending) entry.done(Result{Outcome::lost, why});
  }

  void connect_failed(const std::string& why) {
    link_.reset();
    outbox_.clear();
    writing_ = false;
    if (phase_ == Phase::first_connect) {
      phase_ = Phase::stopped;
      open_.store(false);
      if (start_waiter_) {
        start_waiter_->set_exception(std::make_exception_ptr(
            MessagingConnectionLost("cannot connect to the messaging service: " + why)));
        start_waiter_.reset();
      }
      finish();
      return;
    }
    if (phase_ == Phase::recovering) return schedule_recovery();
    if (phase_ == Phase::reconnecting) return schedule_reconnect();
  }

  void link_closed(const std::shared_ptr<WebSocketLink>& link, ErrorCode error) {
    const std::uint16_t code = link->close_reason().code;
    link_.reset();
    outbox_.clear();
    writing_ = false;
    open_.store(false);
    ping_timer_.cancel();
    sequence_timer_.cancel();
    if (phase_ == Phase::stopping || phase_ == Phase::stopped) return;
    if (phase_ == Phase::first_connect) return connect_failed(error.message());
    const bool session_removed = code == kPolicyViolation;
    if (reliable_ && !connection_id_.empty() && !reconnection_token_.empty() && !session_removed) {
      if (phase_ == Phase::open) {
        phase_ = Phase::recovering;
        recovery_deadline_ = SteadyClock::now() + options_.recovery_window;
        return connect(true);
      }
      if (phase_ == Phase::recovering) return schedule_recovery();
    }
    if (phase_ == Phase::reconnecting) return schedule_reconnect();
    give_up_session();
  }

  void schedule_recovery() {
    if (SteadyClock::now() + options_.recovery_delay > recovery_deadline_) return give_up_session();
    retry_timer_.expires_after(options_.recovery_delay);
    retry_timer_.async_wait([self = shared_from_this()](ErrorCode error) {
      if (error || self->phase_ != Phase::recovering) return;
      self->connect(true);
    });
  }

  // The connection's session is lost: report it and open a new connection.
  void give_up_session() {
    fail_pending("disconnected before ack");
    connection_id_.clear();
    reconnection_token_.clear();
    last_sequence_.reset();
    phase_ = Phase::reconnecting;
    reconnect_failures_ = 0;
    MessagingEventInfo info;
    info.message = last_disconnect_message_;
    raise(MessagingEvent::DISCONNECTED, info);
    if (phase_ != Phase::reconnecting) return;  // a handler stopped the client
    schedule_reconnect();
  }

  void schedule_reconnect() {
    if (reconnect_failures_ >= options_.max_reconnect_attempts) {
      get_logger()->error("messaging client: giving up after {} failed reconnects",
                          reconnect_failures_);
      phase_ = Phase::stopped;
      raise_stopped();
      finish();
      return;
    }
    auto delay = options_.reconnect_delay;
    for (int i = 0; i < reconnect_failures_ && delay < options_.max_reconnect_delay; ++i)
      delay *= 2;
    delay = std::min(delay, options_.max_reconnect_delay);
    ++reconnect_failures_;
    retry_timer_.expires_after(delay);
    retry_timer_.async_wait([self = shared_from_this()](ErrorCode error) {
      if (error || self->phase_ != Phase::reconnecting) return;
      self->connect(false);
    });
  }

  void begin_stop() {
    if (phase_ == Phase::stopping || phase_ == Phase::stopped) {
      if (phase_ == Phase::stopped) finish();
      return;
    }
    phase_ = Phase::stopping;
    open_.store(false);
    retry_timer_.cancel();
    ping_timer_.cancel();
    sequence_timer_.cancel();
    resolver_.cancel();
    fail_pending("the messaging client was stopped");
    if (start_waiter_) {
      start_waiter_->set_exception(
          std::make_exception_ptr(MessagingConnectionLost("the messaging client was stopped")));
      start_waiter_.reset();
    }
    auto link = std::move(link_);
    if (!link) return end_stop();
    flush_sequence_ack();
    stop_timer_ = std::make_unique<net::steady_timer>(io_, std::chrono::seconds(2));
    stop_timer_->async_wait([link](ErrorCode error) {
      if (!error) link->abort();
    });
    link->close([self = shared_from_this(), link](ErrorCode) {
      if (self->stop_timer_) self->stop_timer_->cancel();
      link->abort();
      self->end_stop();
    });
  }

  void end_stop() {
    if (phase_ == Phase::stopped) return;
    phase_ = Phase::stopped;
    raise_stopped();
    finish();
  }

  void raise_stopped() {
    if (stopped_raised_) return;
    stopped_raised_ = true;
    raise(MessagingEvent::STOPPED, {});
  }

  void finish() {
    retry_timer_.cancel();
    ping_timer_.cancel();
    sequence_timer_.cancel();
    if (link_) link_->abort();
    link_.reset();
    ended_.store(true);
    work_.reset();
    io_.stop();
  }

  ClientOptions options_;
  Url url_;
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // null for a plain URL
  tcp::resolver resolver_;
  net::steady_timer retry_timer_;
  net::steady_timer ping_timer_;
  net::steady_timer sequence_timer_;
  std::unique_ptr<net::steady_timer> stop_timer_;

  std::mutex handlers_mutex_;
  std::vector<MessagingClient::Handler> handlers_;
  std::atomic<bool> started_{false};
  std::atomic<bool> open_{false};
  // The I/O thread has finished (or is finishing): nothing posted runs any more.
  std::atomic<bool> ended_{false};
  std::atomic<std::thread::id> thread_id_{};
  std::mutex join_mutex_;
  std::thread thread_;

  // Below: the I/O thread's alone.
  Phase phase_ = Phase::idle;
  std::shared_ptr<std::promise<void>> start_waiter_;
  std::shared_ptr<WebSocketLink> link_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool reliable_ = false;
  bool awaiting_connected_ = false;
  bool recovering_link_ = false;
  bool quiet_ = false;
  bool stopped_raised_ = false;
  std::uint64_t attempt_ = 0;
  std::string connection_id_;
  std::string reconnection_token_;
  std::string last_disconnect_message_;
  std::optional<std::uint64_t> last_sequence_;
  bool sequence_dirty_ = false;
  std::uint64_t next_ack_id_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  std::vector<std::string> groups_;
  SteadyClock::time_point last_received_{};
  SteadyClock::time_point recovery_deadline_{};
  int reconnect_failures_ = 0;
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
