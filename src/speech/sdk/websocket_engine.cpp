#include "speech/sdk/websocket_engine.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/log_failure.h"
#include "common/translator_logger.h"
#include "common/url_text.h"
#include "protocol/speech_protocol.h"
#include "service/reconnecting_link.h"
#include "speech/sdk/resampler.h"

namespace tolvira::speechsdk {
namespace {

namespace net = boost::asio;
using ErrorCode = boost::system::error_code;

constexpr std::uint64_t kBytesPerSecond = protocol::kServiceSampleRate * 2;  // 16-bit mono
constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::size_t kChunkBytes = kBytesPerSecond / 10;     // 100 ms per audio message
constexpr std::uint64_t kUnpacedBytes = kBytesPerSecond * 5;  // first 5 s go out at once
// Time for the service to answer the upgrade request, once connected.
constexpr std::chrono::seconds kUpgradeTimeout{30};
// Audio queued on the connection: about half a minute. Past it the audio waits
// in the engine's own bounded buffer, so a slow connection holds up no
// control message.
constexpr std::size_t kMaxQueuedBytes = kBytesPerSecond * 30;
// Time for the service to answer the close frame after the last turn.
constexpr std::chrono::seconds kCloseTimeout{2};

// The link's timers this engine uses.
enum EngineTimer : std::size_t { kStopTimer, kPaceTimer, kIdleTimer, kTimerCount };

std::uint64_t bytes_to_ticks(std::uint64_t bytes) {
  return bytes * kTicksPerSecond / kBytesPerSecond;
}
std::uint64_t ticks_to_bytes(std::uint64_t ticks) {
  return (ticks * kBytesPerSecond / kTicksPerSecond) & ~std::uint64_t{1};
}

ReconnectingLinkOptions link_options(const WebSocketEngineOptions& options) {
  ReconnectingLinkOptions link;
  link.connect_timeout = options.connect_timeout;
  link.upgrade_timeout = kUpgradeTimeout;
  link.max_queued_bytes = kMaxQueuedBytes;
  link.reconnect_delay = options.reconnect_delay;
  link.reconnect_delay_cap = options.reconnect_delay_cap;
  return link;
}

// The session's audio at 16 kHz mono, from the end of the last recognised
// phrase on.
struct SessionAudio {
  std::string pcm;
  std::uint64_t start_ticks = 0;  // session time of pcm[0]
  std::size_t dropped_bytes = 0;  // dropped since the last WARNING about it
  bool stream_ended = false;      // the push stream was closed
};

// The turn under way on the current connection.
struct Turn {
  std::string request_id;
  std::uint64_t base_ticks = 0;  // session time of the turn's first audio
  std::size_t sent_bytes = 0;    // bytes of the session audio sent in this turn
  std::chrono::steady_clock::time_point started;
  bool audio_ended = false;  // the empty audio message went out
};

// The engine's state, owned jointly by the engine and its I/O thread, so a
// recogniser dropped from inside one of its own handlers cannot pull the state
// away under the running thread. Everything but the token is the I/O
// thread's alone; the link's handlers and timers run there while the thread
// holds the state.
class Core final : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(WebSocketEngineOptions options)
      : options_(std::move(options)),
        link_(parse_websocket_url(options_.endpoint, "the speech endpoint"), link_options(options_),
              kTimerCount),
        token_(options_.token) {
    if (!options_.stream) throw std::invalid_argument("the recogniser needs an audio stream");
    const auto& format = options_.stream->format();
    resampler_ = std::make_unique<MonoResampler>(format.samples_per_second(),
                                                 protocol::kServiceSampleRate, format.channels());
    link_.set_handlers({
        [this](const std::string&) { connected(); },
        [this](ErrorCode error, unsigned status) { connection_failed(error, status); },
        [this](bool text, std::string data) { received(text, data); },
        [this](ErrorCode error, const WebSocketClose& reason) { connection_lost(error, reason); },
    });
  }

  // A failure that escapes a handler ends the session with canceled (then
  // stopped) and the thread carries on, so a later start still works.
  void run_thread() {
    link_.run_thread(shared_from_this(), [this](const std::string& what) {
      get_logger()->error("speech recogniser: {}", what);
      if (live()) cancel(CancellationErrorCode::RuntimeError, what);
    });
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
    link_.post([self = shared_from_this()] { self->start(); });
  }
  void request_stop() {
    link_.post([self = shared_from_this()] { self->stop(); });
  }

  // Ends the thread. From another thread: waits for it. From the I/O thread
  // itself (the last owner dropped inside a handler): no event is raised any
  // more and the thread ends after the current handler.
  void shut_down() {
    options_.stream->set_data_callback({});
    if (link_.on_io_thread()) {
      halt();
    } else {
      link_.post([self = shared_from_this()] { self->halt(); });
    }
    link_.join();
  }

 private:
  // Where the session is. Every state but idle belongs to a session that
  // start() began and that finish() ends, exactly once.
  enum class State {
    idle,                  // no session
    connecting,            // lookup, TCP, TLS and the WebSocket upgrade
    running,               // connected: audio goes out, results come in
    waiting_to_reconnect,  // the connection failed or dropped; a retry is scheduled
    stopping,              // connected, audio ended, waiting for the turn's end
  };

  bool live() const { return state_ != State::idle; }
  bool connected_state() const { return state_ == State::running || state_ == State::stopping; }

  // Ends all work so the I/O thread's run() returns: no event is raised after it.
  void halt() {
    sink_ = nullptr;
    state_ = State::idle;
    link_.end_work();
  }

  // --- session ---------------------------------------------------------------

  void start() {
    if (live()) return;
    state_ = State::connecting;
    session_announced_ = false;
    session_id_ = protocol::new_id();
    audio_ = SessionAudio{};
    link_.backoff().reset();
    // The posted handler holds the state only weakly: a write that races with
    // shut_down may post after the I/O thread has ended, and a strong reference
    // left queued in the link (which the state owns) would keep it alive forever.
    std::weak_ptr<Core> weak = shared_from_this();
    options_.stream->set_data_callback([weak] {
      if (auto self = weak.lock()) {
        self->link_.post([weak] {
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
      case State::connecting:
      case State::waiting_to_reconnect:
        finish(std::nullopt);
        return;
      case State::running:
        break;
    }
    end_audio();
    state_ = State::stopping;
    link_.schedule(kStopTimer, options_.stop_timeout, [this] { finish(std::nullopt); });
  }

  // Ends the session: canceled (when given), then session stopped. Every
  // session that start() began ends here exactly once, whatever stage its
  // connection had reached, so a stop while connecting is answered too.
  void finish(std::optional<CanceledEventArgs> canceled) {
    if (!live()) return;
    state_ = State::idle;
    link_.cancel_all();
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
    // A std::exception's message first; either way the line naming the handler.
    if (!log_failure_of(FailureLines{}, [&] { call(*sink_); })) {
      get_logger()->error("speech recogniser: an event handler failed");
    }
  }

  // --- connection ------------------------------------------------------------

  std::string target() const {
    // The endpoint's own path, if any, goes before the protocol's.
    std::string path = link_.url().target;
    while (!path.empty() && path.back() == '/') path.pop_back();
    path += options_.languages ? protocol::kUniversalPath : protocol::kConversationPath;
    path += "?language=" + url_encode(options_.language) + "&format=simple";
    if (options_.languages) path += "&lidEnabled=true";
    return path;
  }

  void connect() {
    state_ = State::connecting;
    const WebSocketUrl& url = link_.url();
    link_.connect(url.default_port() ? url.host : url.host + ":" + url.port, target(),
                  {{"Authorization", "Bearer " + token()}, {"X-ConnectionId", protocol::new_id()}});
  }

  void connection_failed(ErrorCode error, unsigned http_status) {
    if (!live()) return;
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
  // dropped connection, after the link's backoff. Past max_reconnect_attempts
  // failures in a row the session is given up: canceled, then stopped.
  void schedule_reconnect(const std::string& what) {
    link_.drop();
    link_.cancel(kIdleTimer);
    link_.cancel(kPaceTimer);
    if (link_.backoff().failures() >= options_.max_reconnect_attempts) {
      cancel(CancellationErrorCode::ConnectionFailure, "cannot reach the speech service: " + what);
      return;
    }
    get_logger()->info("speech recogniser: {}, reconnecting", what);
    state_ = State::waiting_to_reconnect;
    link_.retry([this] { connect(); });
  }

  void connected() {
    if (state_ != State::connecting) return;
    state_ = State::running;
    link_.backoff().reset();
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
    arm_idle_timer();
  }

  // The idle limit: a service that answers nothing for idle_timeout while audio
  // goes out to it is treated as a dropped connection.
  void arm_idle_timer() {
    sent_since_answer_ = 0;
    link_.schedule(kIdleTimer, options_.idle_timeout, [this] {
      if (!connected_state()) return;
      if (sent_since_answer_ == 0) {
        arm_idle_timer();  // nothing was sent: silence from the service is fine
        return;
      }
      connection_lost(net::error::timed_out, {});
    });
  }

  void received(bool text, const std::string& data) {
    if (!connected_state()) return;
    arm_idle_timer();
    if (text) handle_text(data);
  }

  void connection_lost(ErrorCode error, const WebSocketClose& reason) {
    if (!live()) return;
    link_.drop();
    const auto code = static_cast<int>(reason.code);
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
    link_.backoff().reset();
    schedule_reconnect("connection lost (" +
                       (code != 0 ? "closed with code " + std::to_string(code) : error.message()) +
                       ")");
  }

  // --- sending ---------------------------------------------------------------

  // A message the connection cannot take (its queue is full) means the
  // service does not keep up: the connection is broken off and a new one
  // replays what was not recognised.
  void send(std::string frame, bool binary) {
    if (link_.write(std::move(frame), binary) || !link_.connected()) return;
    get_logger()->warn("speech recogniser: the connection does not keep up, reconnecting");
    link_.break_off();
  }

  void begin_turn() {
    turn_ = Turn{};
    turn_.request_id = protocol::new_id();
    turn_.base_ticks = audio_.start_ticks;
    turn_.started = std::chrono::steady_clock::now();
    send(protocol::text_message(
             "speech.context", turn_.request_id,
             protocol::speech_context_body(options_.language, options_.languages)),
         false);
    send(protocol::audio_message(turn_.request_id, protocol::wav_header(), true), true);
    send_audio();
  }

  // Takes the stream's new bytes; sends them when a turn is open.
  void pump() {
    if (!live()) return;
    auto bytes = options_.stream->take_available();
    try {
      if (!bytes.empty()) resampler_->process(bytes, audio_.pcm);
    } catch (const std::exception& error) {
      cancel(CancellationErrorCode::RuntimeError, error.what());
      return;
    }
    if (options_.stream->closed()) audio_.stream_ended = true;
    // Without a connection the audio waits for the next one, within a limit:
    // live captions have no use for older audio, so the oldest goes first.
    if (audio_.pcm.size() > options_.max_pending_audio_bytes) {
      auto drop = (audio_.pcm.size() - options_.max_pending_audio_bytes) & ~std::size_t{1};
      // Audio already sent in this turn is only kept for a replay; what counts
      // as lost is what never went out.
      const auto sent = connected_state() ? std::min(drop, turn_.sent_bytes) : std::size_t{0};
      audio_.dropped_bytes += drop - sent;
      discard_front(drop);
    }
    if (connected_state()) send_audio();
  }

  void send_audio() {
    if (!connected_state() || turn_.audio_ended) return;
    // Paced like the service's own clients: the first 5 s at once, then at most
    // twice real time, and never more than the connection has room for.
    auto elapsed = std::chrono::steady_clock::now() - turn_.started;
    auto allowed = std::max<std::uint64_t>(
        kUnpacedBytes, static_cast<std::uint64_t>(
                           2.0 * std::chrono::duration<double>(elapsed).count() * kBytesPerSecond));
    while (turn_.sent_bytes < audio_.pcm.size()) {
      if (turn_.sent_bytes >= allowed || link_.queued_bytes() + 2 * kChunkBytes > kMaxQueuedBytes) {
        link_.schedule(kPaceTimer, std::chrono::milliseconds(100), [this] { send_audio(); });
        return;
      }
      auto size = std::min<std::size_t>(kChunkBytes, audio_.pcm.size() - turn_.sent_bytes);
      send(
          protocol::audio_message(
              turn_.request_id, std::string_view(audio_.pcm).substr(turn_.sent_bytes, size), false),
          true);
      turn_.sent_bytes += size;
      sent_since_answer_ += size;
    }
    if (audio_.stream_ended) end_audio();
  }

  // The empty audio message: the end of this turn's audio.
  void end_audio() {
    if (!connected_state() || turn_.audio_ended) return;
    turn_.audio_ended = true;
    send(protocol::audio_message(turn_.request_id, {}, false), true);
  }

  void discard_front(std::size_t bytes) {
    bytes = std::min(bytes, audio_.pcm.size());
    bytes &= ~static_cast<std::size_t>(1);
    audio_.pcm.erase(0, bytes);
    audio_.start_ticks += bytes_to_ticks(bytes);
    turn_.sent_bytes -= std::min(turn_.sent_bytes, bytes);
  }

  // --- receiving -------------------------------------------------------------

  void handle_text(const std::string& frame) {
    auto message = protocol::parse_text_message(frame);
    if (!message) {
      get_logger()->warn("speech recogniser: ignored a malformed message");
      return;
    }
    if (message->request_id() != turn_.request_id) return;  // an older turn's message
    const std::string path = ascii_lower(message->path());
    try {
      if (path == "speech.hypothesis" || path == "speech.fragment") {
        RecognitionEventArgs event{session_id_,
                                   protocol::hypothesis_result(message->body, turn_.base_ticks)};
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
    auto result = protocol::phrase_result(body, turn_.base_ticks, status);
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
    if (end_ticks > audio_.start_ticks)
      discard_front(ticks_to_bytes(end_ticks - audio_.start_ticks));
    RecognitionEventArgs event{session_id_, std::move(result)};
    raise([&](RecognitionEventSink& sink) { sink.on_recognized(event); });
  }

  // One WARNING for a stretch of audio dropped while it waited to be sent.
  void report_dropped_audio() {
    if (audio_.dropped_bytes == 0) return;
    get_logger()->warn(
        "speech recogniser: dropped {:.1f} s of audio that waited too long to be sent",
        static_cast<double>(audio_.dropped_bytes) / kBytesPerSecond);
    audio_.dropped_bytes = 0;
  }

  void handle_turn_end() {
    if (state_ == State::stopping) {
      finish_gracefully(std::nullopt);
      return;
    }
    if (audio_.stream_ended && turn_.audio_ended && turn_.sent_bytes >= audio_.pcm.size()) {
      CanceledEventArgs event;
      event.session_id = session_id_;
      event.reason = CancellationReason::EndOfStream;
      event.result.reason = ResultReason::Canceled;
      finish_gracefully(std::move(event));
      return;
    }
    begin_turn();
  }

  // Closes the WebSocket politely (the link finishes the closing handshake on
  // its own), then ends the session.
  void finish_gracefully(std::optional<CanceledEventArgs> canceled) {
    link_.close(kCloseTimeout, {});
    finish(std::move(canceled));
  }

  WebSocketEngineOptions options_;
  ReconnectingLink link_;
  mutable std::mutex token_mutex_;
  std::string token_;
  RecognitionEventSink* sink_ = nullptr;
  std::unique_ptr<MonoResampler> resampler_;

  // The session, touched only on the I/O thread.
  State state_ = State::idle;
  bool session_announced_ = false;  // session started raised for this session
  std::string session_id_;
  SessionAudio audio_;
  Turn turn_;
  std::size_t sent_since_answer_ = 0;  // audio bytes sent since the service last answered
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
