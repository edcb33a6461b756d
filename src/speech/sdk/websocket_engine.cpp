#include "speech/sdk/websocket_engine.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/translator_logger.h"
#include "protocol/speech_protocol.h"
#include "service/websocket_link.h"
#include "speech/sdk/resampler.h"

namespace tolvira::speechsdk {
namespace {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr std::uint64_t kBytesPerSecond = protocol::kServiceSampleRate * 2;  // 16-bit mono
constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::size_t kChunkBytes = kBytesPerSecond / 10;     // 100 ms per audio message
constexpr std::uint64_t kUnpacedBytes = kBytesPerSecond * 5;  // first 5 s go out at once
// Time for the service to answer the upgrade request, once connected.
constexpr std::chrono::seconds kUpgradeTimeout{30};

std::uint64_t bytes_to_ticks(std::uint64_t bytes) {
  return bytes * kTicksPerSecond / kBytesPerSecond;
}
std::uint64_t ticks_to_bytes(std::uint64_t ticks) {
  return (ticks * kBytesPerSecond / kTicksPerSecond) & ~std::uint64_t{1};
}

struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string prefix;  // path before the protocol's own path, "" usually
};

Endpoint parse_endpoint(const std::string& text) {
  Endpoint endpoint;
  std::string rest;
  if (text.rfind("wss://", 0) == 0) {
    endpoint.tls = true;
    rest = text.substr(6);
  } else if (text.rfind("ws://", 0) == 0) {
    rest = text.substr(5);
  } else {
    throw std::invalid_argument("the speech endpoint must start with ws:// or wss://");
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) endpoint.prefix = rest.substr(slash);
  while (!endpoint.prefix.empty() && endpoint.prefix.back() == '/') endpoint.prefix.pop_back();
  auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    endpoint.host = authority.substr(0, colon);
    endpoint.port = authority.substr(colon + 1);
  } else {
    endpoint.host = authority;
    endpoint.port = endpoint.tls ? "443" : "80";
  }
  if (endpoint.host.empty()) throw std::invalid_argument("the speech endpoint has no host");
  return endpoint;
}

std::string url_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4U]);
      out.push_back(kHex[c & 0x0FU]);
    }
  }
  return out;
}

// The engine's state, owned jointly by the engine and its I/O thread, so a
// recogniser dropped from inside one of its own handlers cannot pull the state
// away under the running thread.
class Core final : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(WebSocketEngineOptions options)
      : options_(std::move(options)),
        endpoint_(parse_endpoint(options_.endpoint)),
        token_(options_.token),
        work_(net::make_work_guard(io_)),
        resolver_(io_),
        retry_timer_(io_),
        stop_timer_(io_),
        pace_timer_(io_),
        idle_timer_(io_) {
    if (!options_.stream) throw std::invalid_argument("the recogniser needs an audio stream");
    const auto& format = options_.stream->format();
    resampler_ = std::make_unique<MonoResampler>(format.samples_per_second(),
                                                 protocol::kServiceSampleRate, format.channels());
    if (endpoint_.tls) {
      tls_ = make_tls_client_context();
    }
  }

  void run_thread() {
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  void bind(RecognitionEventSink& sink) { sink_ = &sink; }

  std::string token() const {
    std::lock_guard lock(token_mutex_);
    return token_;
  }
  void set_token(std::string token) {
    std::lock_guard lock(token_mutex_);
    token_ = std::move(token);
  }

  void request_start() {
    net::post(io_, [self = shared_from_this()] { self->start(); });
  }
  void request_stop() {
    net::post(io_, [self = shared_from_this()] { self->stop(); });
  }

  // Ends the thread. From another thread: waits for it. From the I/O thread
  // itself (the last owner dropped inside a handler): no event is raised any
  // more and the thread ends after the current handler.
  void shut_down() {
    options_.stream->set_data_callback({});
    if (std::this_thread::get_id() == thread_.get_id()) {
      halt();
      thread_.detach();
      return;
    }
    net::post(io_, [self = shared_from_this()] { self->halt(); });
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Where the session is. Every state but idle belongs to a session that
  // start() began and that finish() ends, exactly once.
  enum class State {
    idle,                  // no session
    resolving,             // looking up the service's address
    connecting,            // TCP, TLS and the WebSocket upgrade
    running,               // connected: audio goes out, results come in
    waiting_to_reconnect,  // the connection failed or dropped; a retry is scheduled
    stopping,              // connected, audio ended, waiting for the turn's end
  };

  bool live() const { return state_ != State::idle; }
  bool connected_state() const { return state_ == State::running || state_ == State::stopping; }

  // A failure that escapes a handler would end the I/O thread; instead it ends
  // the session with canceled (then stopped) and the thread carries on, so a
  // later start still works.
  void run() {
    while (true) {
      try {
        io_.run();
        return;
      } catch (const std::exception& error) {
        get_logger()->error("speech recogniser: {}", error.what());
        if (live()) cancel(CancellationErrorCode::RuntimeError, error.what());
      } catch (...) {
        get_logger()->error("speech recogniser: unknown failure");
        if (live()) cancel(CancellationErrorCode::RuntimeError, "unknown failure");
      }
      io_.restart();
    }
  }

  // Ends all work so the I/O thread's run() returns: no event is raised after it.
  void halt() {
    sink_ = nullptr;
    state_ = State::idle;
    ++generation_;
    resolver_.cancel();
    retry_timer_.cancel();
    stop_timer_.cancel();
    pace_timer_.cancel();
    idle_timer_.cancel();
    close_link();
    work_.reset();
  }

  // --- session ---------------------------------------------------------------

  void start() {
    if (live()) return;
    state_ = State::resolving;
    session_announced_ = false;
    stream_ended_ = false;
    failures_ = 0;
    session_id_ = protocol::new_id();
    audio_.clear();
    audio_start_ticks_ = 0;
    // The posted handler holds the state only weakly: a write that races with
    // shut_down may post after the I/O thread has ended, and a strong reference
    // left queued in io_ (which the state owns) would keep the state alive forever.
    std::weak_ptr<Core> weak = shared_from_this();
    options_.stream->set_data_callback([weak] {
      if (auto self = weak.lock()) {
        net::post(self->io_, [weak] {
          if (auto alive = weak.lock()) alive->pump();
        });
      }
    });
    pump();
    connect();
  }

  void stop() {
    switch (state_) {
      case State::idle:
      case State::stopping:
        return;
      case State::resolving:
      case State::connecting:
      case State::waiting_to_reconnect:
        finish(std::nullopt);
        return;
      case State::running:
        break;
    }
    end_audio();
    state_ = State::stopping;
    stop_timer_.expires_after(options_.stop_timeout);
    stop_timer_.async_wait([self = shared_from_this(), generation = generation_](ErrorCode error) {
      if (error || !self->live() || generation != self->generation_) return;
      self->finish(std::nullopt);
    });
  }

  // Ends the session: canceled (when given), then session stopped. Every
  // session that start() began ends here exactly once, whatever stage its
  // connection had reached, so a stop while connecting is answered too.
  void finish(std::optional<CanceledEventArgs> canceled) {
    if (!live()) return;
    state_ = State::idle;
    ++generation_;
    resolver_.cancel();
    retry_timer_.cancel();
    stop_timer_.cancel();
    pace_timer_.cancel();
    idle_timer_.cancel();
    close_link();
    report_dropped_audio();
    if (canceled) raise([&](RecognitionEventSink& sink) { sink.on_canceled(*canceled); });
    session_announced_ = false;
    SessionEventArgs stopped{session_id_};
    raise([&](RecognitionEventSink& sink) { sink.on_session_stopped(stopped); });
  }

  void cancel(CancellationErrorCode code, std::string details,
              CancellationReason reason = CancellationReason::Error) {
    get_logger()->warn("speech recogniser canceled: {} {}", to_string(code), details);
    CanceledEventArgs event;
    event.session_id = session_id_;
    event.reason = reason;
    event.error_code = code;
    event.error_details = std::move(details);
    event.result.reason = ResultReason::Canceled;
    finish(std::move(event));
  }

  template <typename Call>
  void raise(Call&& call) {
    if (sink_ == nullptr) return;
    try {
      call(*sink_);
    } catch (const std::exception& error) {
      get_logger()->error("{}", error.what());
      get_logger()->error("speech recogniser: an event handler failed");
    } catch (...) {
      get_logger()->error("speech recogniser: an event handler failed");
    }
  }

  // --- connection ------------------------------------------------------------

  std::string target() const {
    std::string path = endpoint_.prefix;
    path += options_.languages ? protocol::kUniversalPath : protocol::kConversationPath;
    path += "?language=" + url_encode(options_.language) + "&format=simple";
    if (options_.languages) path += "&lidEnabled=true";
    return path;
  }

  void connect() {
    state_ = State::resolving;
    auto generation = ++generation_;
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [self = shared_from_this(), generation](
                                ErrorCode error, tcp::resolver::results_type addresses) {
                              if (generation != self->generation_) return;
                              if (error) return self->connection_failed(generation, error, 0);
                              self->state_ = State::connecting;
                              self->open(generation, addresses);
                            });
  }

  void open(std::uint64_t generation, const tcp::resolver::results_type& addresses) {
    link_ = make_websocket_link(io_, tls_, endpoint_.host);
    WebSocketOpening opening;
    opening.host_header = endpoint_.host;
    if (endpoint_.port != (endpoint_.tls ? "443" : "80")) {
      opening.host_header += ":" + endpoint_.port;
    }
    opening.target = target();
    opening.headers = {{"Authorization", "Bearer " + token()},
                       {"X-ConnectionId", protocol::new_id()}};
    opening.connect_timeout = options_.connect_timeout;
    opening.upgrade_timeout = kUpgradeTimeout;
    link_->open(addresses, std::move(opening),
                [self = shared_from_this(), generation](ErrorCode error, unsigned status,
                                                        const std::string&) {
                  if (generation != self->generation_) return;
                  if (error) return self->connection_failed(generation, error, status);
                  self->connected();
                });
  }

  void connection_failed(std::uint64_t generation, ErrorCode error, unsigned http_status) {
    if (generation != generation_ || !live()) return;
    close_link();
    if (http_status == 401 || http_status == 403) {
      cancel(CancellationErrorCode::AuthenticationFailure,
             "the speech service refused the authorization token (HTTP " +
                 std::to_string(http_status) + ")");
      return;
    }
    if (http_status >= 400 && http_status < 500) {
      cancel(CancellationErrorCode::BadRequest, "the speech service refused the connection (HTTP " +
                                                    std::to_string(http_status) + ")");
      return;
    }
    schedule_reconnect("connection failed (" + error.message() + ")");
  }

  // The one place a new connection is scheduled, after a failed connect or a
  // dropped connection: exponential backoff from reconnect_delay, capped at
  // reconnect_delay_cap, with jitter so many clients do not return in step.
  // Past max_reconnect_attempts failures in a row the session is given up:
  // canceled, then stopped.
  void schedule_reconnect(const std::string& what) {
    close_link();
    idle_timer_.cancel();
    ++failures_;
    if (failures_ > options_.max_reconnect_attempts) {
      cancel(CancellationErrorCode::ConnectionFailure, "cannot reach the speech service: " + what);
      return;
    }
    get_logger()->info("speech recogniser: {}, reconnecting", what);
    state_ = State::waiting_to_reconnect;
    ++generation_;
    retry_timer_.expires_after(backoff(failures_));
    retry_timer_.async_wait([self = shared_from_this(), generation = generation_](ErrorCode e) {
      if (e || generation != self->generation_ || !self->live()) return;
      self->connect();
    });
  }

  std::chrono::milliseconds backoff(int failures) {
    auto delay = options_.reconnect_delay;
    for (int i = 1; i < failures && delay < options_.reconnect_delay_cap; ++i) delay *= 2;
    delay = std::min(delay, options_.reconnect_delay_cap);
    // Between half and all of the delay.
    std::uniform_int_distribution<long long> jitter(delay.count() / 2, delay.count());
    return std::chrono::milliseconds(jitter(random_));
  }

  void connected() {
    state_ = State::running;
    failures_ = 0;
    report_dropped_audio();
    if (!session_announced_) {
      session_announced_ = true;
      SessionEventArgs started{session_id_};
      raise([&](RecognitionEventSink& sink) { sink.on_session_started(started); });
      if (state_ != State::running) return;  // a handler stopped the session
    }
    send(
        protocol::text_message("speech.config", protocol::new_id(), protocol::speech_config_body()),
        false);
    begin_turn();
    read_next();
    arm_idle_timer();
  }

  // The idle limit: a service that answers nothing for idle_timeout while audio
  // goes out to it is treated as a dropped connection.
  void arm_idle_timer() {
    sent_since_answer_ = 0;
    idle_timer_.expires_after(options_.idle_timeout);
    idle_timer_.async_wait([self = shared_from_this(), generation = generation_](ErrorCode e) {
      if (e || generation != self->generation_ || !self->connected_state()) return;
      if (self->sent_since_answer_ == 0) {
        self->arm_idle_timer();  // nothing was sent: silence from the service is fine
        return;
      }
      self->connection_lost(net::error::timed_out);
    });
  }

  void read_next() {
    link_->read([self = shared_from_this(), generation = generation_](ErrorCode error, bool text,
                                                                      std::string data) {
      if (generation != self->generation_) return;
      if (error) return self->connection_lost(error);
      self->arm_idle_timer();
      if (text) {
        self->handle_text(data);
        if (generation != self->generation_) return;
      }
      self->read_next();
    });
  }

  void connection_lost(ErrorCode error) {
    if (!live()) return;
    const WebSocketClose reason = link_ ? link_->close_reason() : WebSocketClose{};
    close_link();
    auto code = static_cast<int>(reason.code);
    if (code == 1002 || code == 1003 || code == 1007) {
      cancel(CancellationErrorCode::BadRequest,
             "the speech service refused the request: " + reason.reason);
      return;
    }
    if (code == 4000) {
      cancel(CancellationErrorCode::ServiceError,
             "the speech service ended the session: " + reason.reason);
      return;
    }
    if (state_ == State::stopping) {
      finish(std::nullopt);
      return;
    }
    // A connection that was up: its drop counts as the first failure of a new run.
    failures_ = 0;
    schedule_reconnect("connection lost (" +
                       (code != 0 ? "closed with code " + std::to_string(code) : error.message()) +
                       ")");
  }

  // Drops the connection at once; its pending operations end with errors and
  // their handlers see a newer generation.
  void close_link() {
    if (link_) {
      link_->abort();
      link_.reset();
    }
    writes_.clear();
    writing_ = false;
  }

  // --- sending ---------------------------------------------------------------

  void send(std::string frame, bool binary) {
    writes_.push_back({std::move(frame), binary});
    if (!writing_) write_next();
  }

  void write_next() {
    if (writes_.empty() || !link_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    const auto& front = writes_.front();
    link_->write(front.first, front.second,
                 [self = shared_from_this(), generation = generation_](ErrorCode error) {
                   if (generation != self->generation_) return;
                   if (error) {
                     // The read side notices the broken connection and handles it.
                     self->writing_ = false;
                     if (self->link_) self->link_->abort();
                     return;
                   }
                   self->writes_.pop_front();
                   self->write_next();
                 });
  }

  void begin_turn() {
    request_id_ = protocol::new_id();
    turn_base_ticks_ = audio_start_ticks_;
    turn_sent_ = 0;
    turn_started_ = std::chrono::steady_clock::now();
    audio_ended_ = false;
    send(protocol::text_message(
             "speech.context", request_id_,
             protocol::speech_context_body(options_.language, options_.languages)),
         false);
    send(protocol::audio_message(request_id_, protocol::wav_header(), true), true);
    send_audio();
  }

  // Takes the stream's new bytes; sends them when a turn is open.
  void pump() {
    if (!live()) return;
    auto bytes = options_.stream->take_available();
    try {
      if (!bytes.empty()) resampler_->process(bytes, audio_);
    } catch (const std::exception& error) {
      cancel(CancellationErrorCode::RuntimeError, error.what());
      return;
    }
    if (options_.stream->closed()) stream_ended_ = true;
    // Without a connection the audio waits for the next one, within a limit:
    // live captions have no use for older audio, so the oldest goes first.
    if (audio_.size() > options_.max_pending_audio_bytes) {
      auto drop = (audio_.size() - options_.max_pending_audio_bytes) & ~std::size_t{1};
      // Audio already sent in this turn is only kept for a replay; what counts
      // as lost is what never went out.
      const auto sent = connected_state() ? std::min(drop, turn_sent_) : std::size_t{0};
      dropped_audio_bytes_ += drop - sent;
      discard_front(drop);
    }
    if (connected_state()) send_audio();
  }

  void send_audio() {
    if (!connected_state() || audio_ended_) return;
    // Paced like the service's own clients: the first 5 s at once, then at most
    // twice real time.
    auto elapsed = std::chrono::steady_clock::now() - turn_started_;
    auto allowed = std::max<std::uint64_t>(
        kUnpacedBytes, static_cast<std::uint64_t>(
                           2.0 * std::chrono::duration<double>(elapsed).count() * kBytesPerSecond));
    while (turn_sent_ < audio_.size()) {
      if (turn_sent_ >= allowed) {
        pace_timer_.expires_after(std::chrono::milliseconds(100));
        pace_timer_.async_wait([self = shared_from_this(), generation = generation_](ErrorCode e) {
          if (!e && generation == self->generation_) self->send_audio();
        });
        return;
      }
      auto size = std::min<std::size_t>(kChunkBytes, audio_.size() - turn_sent_);
      send(protocol::audio_message(request_id_, std::string_view(audio_).substr(turn_sent_, size),
                                   false),
           true);
      turn_sent_ += size;
      sent_since_answer_ += size;
    }
    if (stream_ended_) end_audio();
  }

  // The empty audio message: the end of this turn's audio.
  void end_audio() {
    if (!connected_state() || audio_ended_) return;
    audio_ended_ = true;
    send(protocol::audio_message(request_id_, {}, false), true);
  }

  void discard_front(std::size_t bytes) {
    bytes = std::min(bytes, audio_.size());
    bytes &= ~static_cast<std::size_t>(1);
    audio_.erase(0, bytes);
    audio_start_ticks_ += bytes_to_ticks(bytes);
    turn_sent_ -= std::min(turn_sent_, bytes);
  }

  // --- receiving -------------------------------------------------------------

  void handle_text(const std::string& frame) {
    auto message = protocol::parse_text_message(frame);
    if (!message) {
      get_logger()->warn("speech recogniser: ignored a malformed message");
      return;
    }
    if (message->request_id() != request_id_) return;  // an older turn's message
    std::string path = message->path();
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    try {
      if (path == "speech.hypothesis" || path == "speech.fragment") {
        RecognitionEventArgs event{session_id_,
                                   protocol::hypothesis_result(message->body, turn_base_ticks_)};
        raise([&](RecognitionEventSink& sink) { sink.on_recognizing(event); });
      } else if (path == "speech.phrase") {
        handle_phrase(message->body);
      } else if (path == "turn.end") {
        handle_turn_end();
      }
    } catch (const nlohmann::json::exception& error) {
      get_logger()->warn("speech recogniser: ignored a message that is not valid JSON ({})",
                         error.what());
    }
  }

  void handle_phrase(const std::string& body) {
    std::string status;
    auto result = protocol::phrase_result(body, turn_base_ticks_, status);
    if (status == "Error" || status == "TooManyRequests" || status == "BadRequest" ||
        status == "Forbidden") {
      cancel(status == "BadRequest"  ? CancellationErrorCode::BadRequest
             : status == "Forbidden" ? CancellationErrorCode::AuthenticationFailure
                                     : CancellationErrorCode::ServiceError,
             "the speech service reported " + status);
      return;
    }
    if (status == "EndOfDictation") return;
    // Audio up to the end of this phrase is recognised: no replay needed.
    auto end_ticks = result.offset_ticks + result.duration_ticks;
    if (end_ticks > audio_start_ticks_)
      discard_front(ticks_to_bytes(end_ticks - audio_start_ticks_));
    RecognitionEventArgs event{session_id_, std::move(result)};
    raise([&](RecognitionEventSink& sink) { sink.on_recognized(event); });
  }

  // One WARNING for a stretch of audio dropped while it waited to be sent.
  void report_dropped_audio() {
    if (dropped_audio_bytes_ == 0) return;
    get_logger()->warn(
        "speech recogniser: dropped {:.1f} s of audio that waited too long to be sent",
        static_cast<double>(dropped_audio_bytes_) / kBytesPerSecond);
    dropped_audio_bytes_ = 0;
  }

  void handle_turn_end() {
    if (state_ == State::stopping) {
      finish_gracefully(std::nullopt);
      return;
    }
    if (stream_ended_ && audio_ended_ && turn_sent_ >= audio_.size()) {
      CanceledEventArgs event;
      event.session_id = session_id_;
      event.reason = CancellationReason::EndOfStream;
      event.result.reason = ResultReason::Canceled;
      finish_gracefully(std::move(event));
      return;
    }
    begin_turn();
  }

  // Closes the WebSocket politely (the link lives on until its closing
  // handshake ends), then ends the session.
  void finish_gracefully(std::optional<CanceledEventArgs> canceled) {
    if (link_ && !writing_) {
      link_->close([](ErrorCode) {});
      link_.reset();
    }
    finish(std::move(canceled));
  }

  WebSocketEngineOptions options_;
  Endpoint endpoint_;
  mutable std::mutex token_mutex_;
  std::string token_;

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  tcp::resolver resolver_;
  net::steady_timer retry_timer_;
  net::steady_timer stop_timer_;
  net::steady_timer pace_timer_;
  net::steady_timer idle_timer_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // null for a plain endpoint
  std::shared_ptr<WebSocketLink> link_;
  std::deque<std::pair<std::string, bool>> writes_;
  bool writing_ = false;
  std::thread thread_;
  RecognitionEventSink* sink_ = nullptr;
  std::unique_ptr<MonoResampler> resampler_;

  // Session state, touched only on the I/O thread.
  State state_ = State::idle;
  std::uint64_t generation_ = 0;
  bool session_announced_ = false;  // session started raised for this session
  bool stream_ended_ = false;
  bool audio_ended_ = false;
  int failures_ = 0;
  std::string session_id_;
  std::string request_id_;
  std::string audio_;                    // 16 kHz mono PCM not yet recognised
  std::uint64_t audio_start_ticks_ = 0;  // session time of audio_[0]
  std::uint64_t turn_base_ticks_ = 0;    // session time of this turn's first audio
  std::size_t turn_sent_ = 0;            // bytes of audio_ sent in this turn
  std::chrono::steady_clock::time_point turn_started_;
  std::size_t sent_since_answer_ = 0;    // audio bytes sent since the service last answered
  std::size_t dropped_audio_bytes_ = 0;  // dropped since the last WARNING about it
  std::minstd_rand random_{std::random_device{}()};
};

class WebSocketEngine final : public RecognitionEngine {
 public:
  explicit WebSocketEngine(WebSocketEngineOptions options)
      : core_(std::make_shared<Core>(std::move(options))) {
    core_->run_thread();
  }
  ~WebSocketEngine() override { core_->shut_down(); }
  WebSocketEngine(const WebSocketEngine&) = delete;
  WebSocketEngine& operator=(const WebSocketEngine&) = delete;

  void bind(RecognitionEventSink& sink) override { core_->bind(sink); }
  void start_continuous_recognition() override { core_->request_start(); }
  void stop_continuous_recognition() override { core_->request_stop(); }
  std::string authorization_token() const override { return core_->token(); }
  void set_authorization_token(std::string token) override { core_->set_token(std::move(token)); }

 private:
  std::shared_ptr<Core> core_;
};

WebSocketEngineOptions options_from(const SpeechConfig& config, const AudioConfig& audio) {
  WebSocketEngineOptions options;
  options.endpoint = config.endpoint();
  options.token = config.authorization_token();
  options.stream = audio.stream();
  auto language = config.speech_recognition_language();
  if (!language.empty()) options.language = language;
  return options;
}

}  // namespace

std::unique_ptr<RecognitionEngine> make_websocket_engine(WebSocketEngineOptions options) {
  return std::make_unique<WebSocketEngine>(std::move(options));
}

SpeechRecognizer::SpeechRecognizer(const SpeechConfig& config, const AudioConfig& audio)
    : SpeechRecognizer(make_websocket_engine(options_from(config, audio))) {}

SpeechRecognizer::SpeechRecognizer(const SpeechConfig& config, const AudioConfig& audio,
                                   const AutoDetectSourceLanguageConfig& languages)
    : SpeechRecognizer([&] {
        if (config.get_property(PropertyId::SpeechServiceConnection_LanguageIdMode) !=
            "Continuous") {
          throw std::invalid_argument(
              "language detection needs SpeechServiceConnection_LanguageIdMode \"Continuous\"");
        }
        auto options = options_from(config, audio);
        options.languages = languages.languages();
        options.language = languages.languages().front();
        return make_websocket_engine(std::move(options));
      }()) {}

}  // namespace tolvira::speechsdk
