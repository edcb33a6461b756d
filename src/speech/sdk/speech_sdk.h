// Our speech-recognition client layer: the configuration objects, the push
// audio stream the recorder thread writes into, and the continuous recogniser
// with its five events.
//
// Threads. Every event of a SpeechRecognizer is raised on the recogniser's own
// thread (the transport's I/O thread), never on the thread that called start or
// stop. start/stop are requests: they return at once and their outcome arrives as
// events (session started; session stopped after a requested stop finished;
// canceled when the recogniser cannot go on).
//
// Test seam. A SpeechRecognizer is a thin shell around a RecognitionEngine. The
// real engine (speech service over WebSocket) is built by the SpeechConfig /
// AudioConfig constructors. Tests build a SpeechRecognizer over their own engine
// with `SpeechRecognizer(std::unique_ptr<RecognitionEngine>)`: the engine gets a
// RecognitionEventSink in bind() and raises events through it from whatever
// thread it likes. A component that builds recognisers takes a RecognizerFactory,
// whose default is make_speech_recognizer; tests hand in a factory returning a
// recogniser over a scripted engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/recognition_result.h"

namespace tolvira::speechsdk {

// ---------------------------------------------------------------------------
// Configuration

enum class PropertyId {
  // "Continuous" asks for continuous language identification among the
  // languages of an AutoDetectSourceLanguageConfig.
  SpeechServiceConnection_LanguageIdMode,
  // The recognition language (the same value as speech_recognition_language()).
  SpeechServiceConnection_RecoLanguage,
  // The endpoint template, scheme://host[:port] with "{region}" replaced by the
  // region (see SpeechConfig::from_authorization_token).
  SpeechServiceConnection_Endpoint,
};

// Whether `region` can stand in a host name: one DNS label (1 to 63 letters,
// digits and inner hyphens). The region comes from the account service and
// decides where the audio and the speech token go.
bool is_usable_region(std::string_view region);

class SpeechConfig {
 public:
  // A configuration that authenticates with `token` (sent as a bearer token at
  // every connection) in `region`. `endpoint_template` defaults to the build-time
  // setting TOLVIRA_SPEECH_ENDPOINT; tests point it at the local service stack.
  // Throws std::invalid_argument for a region that is not usable.
  static SpeechConfig from_authorization_token(std::string token, std::string region,
                                               std::string endpoint_template = {});

  void set_property(PropertyId id, std::string value);
  // The value set for `id`, or "" when none was set.
  std::string get_property(PropertyId id) const;

  void set_speech_recognition_language(std::string code);
  std::string speech_recognition_language() const;

  const std::string& authorization_token() const { return token_; }
  void set_authorization_token(std::string token) { token_ = std::move(token); }
  const std::string& region() const { return region_; }
  // The endpoint template with "{region}" replaced by the region, e.g.
  // "ws://127.0.0.1:8765" or "wss://westus.stt.speech.microsoft.com".
  std::string endpoint() const;

 private:
  SpeechConfig() = default;
  std::string token_;
  std::string region_;
  std::map<PropertyId, std::string> properties_;
};

// PCM wave format of the audio written into a push stream.
class AudioStreamFormat {
 public:
  // Throws std::invalid_argument unless bits is 16, channels is 1..8 and the
  // rate is positive.
  static AudioStreamFormat get_wave_format_pcm(std::uint32_t samples_per_second,
                                               std::uint8_t bits_per_sample, std::uint8_t channels);
  std::uint32_t samples_per_second() const { return samples_per_second_; }
  std::uint8_t bits_per_sample() const { return bits_per_sample_; }
  std::uint8_t channels() const { return channels_; }
  // Bytes of one frame (all channels of one sample time).
  std::uint32_t block_align() const { return bits_per_sample_ / 8U * channels_; }

 private:
  AudioStreamFormat(std::uint32_t rate, std::uint8_t bits, std::uint8_t channels)
      : samples_per_second_(rate), bits_per_sample_(bits), channels_(channels) {}
  std::uint32_t samples_per_second_;
  std::uint8_t bits_per_sample_;
  std::uint8_t channels_;
};

// The stream the recorder thread writes PCM into and the recogniser reads from.
// Every member is safe to call from any thread. Bytes are buffered until the
// recogniser takes them; writing after close() is ignored.
class PushAudioInputStream {
 public:
  static std::shared_ptr<PushAudioInputStream> create(const AudioStreamFormat& format);
  explicit PushAudioInputStream(AudioStreamFormat format) : format_(format) {}

  PushAudioInputStream(const PushAudioInputStream&) = delete;
  PushAudioInputStream& operator=(const PushAudioInputStream&) = delete;

  const AudioStreamFormat& format() const { return format_; }

  // Producer side.
  void write(std::span<const std::uint8_t> data);
  // Marks the end of the audio; the recogniser sends what is buffered, then ends.
  void close();

  // Consumer side (the recogniser's engine, or a test).
  // Takes every byte buffered so far (possibly none) without waiting.
  std::vector<std::uint8_t> take_available();
  // Waits until bytes are buffered, the stream is closed, or `deadline` passes;
  // then takes what is buffered.
  std::vector<std::uint8_t> wait_and_take(std::chrono::steady_clock::time_point deadline);
  bool closed() const;
  // Total bytes ever written (for tests and diagnostics).
  std::uint64_t bytes_written() const;
  // Called (on the writer's thread, without the stream's lock) after every write
  // and after close; the engine uses it to wake its I/O thread. Replaces any
  // earlier callback; an empty function removes it.
  void set_data_callback(std::function<void()> callback);

 private:
  AudioStreamFormat format_;
  mutable std::mutex mutex_;
  std::condition_variable data_ready_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t bytes_written_ = 0;
  bool closed_ = false;
  std::shared_ptr<std::function<void()>> callback_;
};

class AudioConfig {
 public:
  static AudioConfig from_stream_input(std::shared_ptr<PushAudioInputStream> stream);
  const std::shared_ptr<PushAudioInputStream>& stream() const { return stream_; }

 private:
  explicit AudioConfig(std::shared_ptr<PushAudioInputStream> stream) : stream_(std::move(stream)) {}
  std::shared_ptr<PushAudioInputStream> stream_;
};

class AutoDetectSourceLanguageConfig {
 public:
  // Detection among `languages` (complete codes such as "en-US"), in that order.
  // Throws std::invalid_argument for an empty list or more than 10 languages.
  static AutoDetectSourceLanguageConfig from_languages(std::vector<std::string> languages);
  const std::vector<std::string>& languages() const { return languages_; }

 private:
  explicit AutoDetectSourceLanguageConfig(std::vector<std::string> languages)
      : languages_(std::move(languages)) {}
  std::vector<std::string> languages_;
};

// ---------------------------------------------------------------------------
// Events

enum class CancellationReason { Error, EndOfStream };

enum class CancellationErrorCode {
  NoError,
  AuthenticationFailure,  // the token was refused
  BadRequest,             // the service refused the request's parameters
  ConnectionFailure,      // no connection could be (re)established
  ServiceError,           // the service reported an error or ended the session
  RuntimeError,           // a failure inside this client
};

struct SessionEventArgs {
  std::string session_id;  // 32 upper-case hex digits, one per recogniser start
};

struct RecognitionEventArgs {
  std::string session_id;
  RecognitionResult result;
};

struct CanceledEventArgs {
  std::string session_id;
  CancellationReason reason = CancellationReason::Error;
  CancellationErrorCode error_code = CancellationErrorCode::NoError;
  std::string error_details;  // never holds a token
  RecognitionResult result;   // reason Canceled, no text
};

// Text forms for log lines, e.g. "SessionEventArgs(session_id=4F..)" and
// "CanceledEventArgs(session_id=.., reason=Error, error_code=AuthenticationFailure,
// error_details=..)".
std::string to_string(const SessionEventArgs& event);
std::string to_string(const RecognitionEventArgs& event);
std::string to_string(const CanceledEventArgs& event);
const char* to_string(CancellationReason reason);
const char* to_string(CancellationErrorCode code);

// One connectable event. connect() may be called from any thread; a handler
// connected while an event is being raised gets the next one. Handlers are never
// removed and run in connection order on the raising thread.
template <typename Args>
class EventSignal {
 public:
  using Handler = std::function<void(const Args&)>;

  void connect(Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }

  // Called by the recogniser. A handler's exception is not caught here: the
  // caller (the engine) logs it and goes on with later events.
  void raise(const Args& args) const {
    std::vector<Handler> copy;
    {
      std::lock_guard lock(mutex_);
      copy = handlers_;
    }
    for (const auto& handler : copy) handler(args);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Handler> handlers_;
};

// What an engine calls to raise the recogniser's events.
class RecognitionEventSink {
 public:
  virtual ~RecognitionEventSink() = default;
  virtual void on_session_started(const SessionEventArgs& event) = 0;
  virtual void on_session_stopped(const SessionEventArgs& event) = 0;
  virtual void on_recognizing(const RecognitionEventArgs& event) = 0;
  virtual void on_recognized(const RecognitionEventArgs& event) = 0;
  virtual void on_canceled(const CanceledEventArgs& event) = 0;
};

// The part of a recogniser that does the work. The real one speaks the speech
// service's WebSocket protocol; tests write scripted ones.
class RecognitionEngine {
 public:
  virtual ~RecognitionEngine() = default;
  // Called once, before any other member; `sink` outlives the engine.
  virtual void bind(RecognitionEventSink& sink) = 0;
  // Requests; both return at once.
  virtual void start_continuous_recognition() = 0;
  virtual void stop_continuous_recognition() = 0;
  // The token used at the next connection.
  virtual std::string authorization_token() const = 0;
  virtual void set_authorization_token(std::string token) = 0;
};

// ---------------------------------------------------------------------------
// The recogniser

class SpeechRecognizer final : private RecognitionEventSink {
 public:
  // Single-language recognition in config.speech_recognition_language()
  // ("en-US" when none was set).
  SpeechRecognizer(const SpeechConfig& config, const AudioConfig& audio);
  // Continuous language identification among the detection config's languages
  // (requires SpeechServiceConnection_LanguageIdMode "Continuous").
  SpeechRecognizer(const SpeechConfig& config, const AudioConfig& audio,
                   const AutoDetectSourceLanguageConfig& languages);
  // The seam: a recogniser over any engine.
  explicit SpeechRecognizer(std::unique_ptr<RecognitionEngine> engine);

  // Stops the engine's thread; no event is raised after the destructor returns.
  // Must not run on the recogniser's own thread (an event handler must not drop
  // the last owner).
  ~SpeechRecognizer() override;

  SpeechRecognizer(const SpeechRecognizer&) = delete;
  SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

  EventSignal<SessionEventArgs> session_started;
  EventSignal<SessionEventArgs> session_stopped;
  EventSignal<RecognitionEventArgs> recognizing;
  EventSignal<RecognitionEventArgs> recognized;
  EventSignal<CanceledEventArgs> canceled;

  void start_continuous_recognition_async();
  void stop_continuous_recognition_async();

  // Safe from any thread while the recogniser runs; a new token is used from the
  // next connection on (the open connection keeps working).
  std::string authorization_token() const;
  void set_authorization_token(std::string token);

 private:
  void on_session_started(const SessionEventArgs& event) override;
  void on_session_stopped(const SessionEventArgs& event) override;
  void on_recognizing(const RecognitionEventArgs& event) override;
  void on_recognized(const RecognitionEventArgs& event) override;
  void on_canceled(const CanceledEventArgs& event) override;

  // Declared last: destroyed first, so its thread stops before the signals go.
  std::unique_ptr<RecognitionEngine> engine_;
};

// Builds the recogniser for one session: `languages` absent means
// single-language recognition.
using RecognizerFactory = std::function<std::shared_ptr<SpeechRecognizer>(
    const SpeechConfig& config, const AudioConfig& audio,
    const std::optional<AutoDetectSourceLanguageConfig>& languages)>;

// The real recogniser (speech service over WebSocket).
std::shared_ptr<SpeechRecognizer> make_speech_recognizer(
    const SpeechConfig& config, const AudioConfig& audio,
    const std::optional<AutoDetectSourceLanguageConfig>& languages);

}  // namespace tolvira::speechsdk
