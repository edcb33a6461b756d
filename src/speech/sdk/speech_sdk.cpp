/*
 * Implements the configuration objects, the push audio stream and the outer shell of the
 * recogniser. A SpeechConfig stores a checked region and an endpoint template, which are joined
 * only when endpoint() is called. Audio passes from a writer through one mutex-guarded buffer to a
 * reader, which either waits on the condition variable or is woken by a callback. SpeechRecognizer
 * hands requests down to its engine and, as the engine's event sink, passes events up to the
 * connected handlers.
 */
#include "speech/sdk/speech_sdk.h"

#include <algorithm>
#include <stdexcept>

#include "build_config.h"

namespace tolvira::speechsdk {

// ---------------------------------------------------------------------------
// SpeechConfig

bool is_usable_region(std::string_view region) {
  constexpr std::size_t kMaxLabel = 63;
  // The empty test comes first because front() and back() need at least one character.
  if (region.empty() || region.size() > kMaxLabel || region.front() == '-' ||
      region.back() == '-') {
    return false;
  }
  return std::all_of(region.begin(), region.end(), [](char c) {
    // The region becomes part of a host name, so a dot, slash, colon or @ must not get through, as
    // it could change which host is addressed. "west-1" passes, while "-west" and "a.b" do not.
    // The explicit ranges keep the test independent of the locale.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

SpeechConfig SpeechConfig::from_authorization_token(std::string token, std::string region,
                                                    std::string endpoint_template) {
  if (!is_usable_region(region)) {
    throw std::invalid_argument("speech region is not one host-name label");
  }
  SpeechConfig config;
  config.token_ = std::move(token);
  config.region_ = std::move(region);
  // The template is stored with its placeholder still in it; endpoint() fills it in on each call,
  // so a template set later through set_property() is expanded too.
  config.properties_[PropertyId::SpeechServiceConnection_Endpoint] =
      endpoint_template.empty() ? std::string(build_config::kSpeechEndpoint)
                                : std::move(endpoint_template);
  return config;
}

void SpeechConfig::set_property(PropertyId id, std::string value) {
  properties_[id] = std::move(value);
}

std::string SpeechConfig::get_property(PropertyId id) const {
  auto found = properties_.find(id);
  // An unset property and one set to an empty string look the same to the caller.
  return found == properties_.end() ? std::string() : found->second;
}

void SpeechConfig::set_speech_recognition_language(std::string code) {
  set_property(PropertyId::SpeechServiceConnection_RecoLanguage, std::move(code));
}

std::string SpeechConfig::speech_recognition_language() const {
  return get_property(PropertyId::SpeechServiceConnection_RecoLanguage);
}

std::string SpeechConfig::endpoint() const {
  std::string endpoint = get_property(PropertyId::SpeechServiceConnection_Endpoint);
  static constexpr std::string_view kPlaceholder = "{region}";
  // Replaces every placeholder and resumes behind the inserted text, so the region itself is not
  // searched. With region "eu", "a{region}b" matches at 1, becomes "aeub", and the search goes on
  // at 3.
  for (auto at = endpoint.find(kPlaceholder); at != std::string::npos;
       at = endpoint.find(kPlaceholder, at + region_.size())) {
    endpoint.replace(at, kPlaceholder.size(), region_);
  }
  return endpoint;
}

// ---------------------------------------------------------------------------
// Formats and audio input

AudioStreamFormat AudioStreamFormat::get_wave_format_pcm(std::uint32_t samples_per_second,
                                                         std::uint8_t bits_per_sample,
                                                         std::uint8_t channels) {
  // The upper limit of 8 channels matches the one MonoResampler accepts.
  if (samples_per_second == 0 || bits_per_sample != 16 || channels == 0 || channels > 8) {
    throw std::invalid_argument("unsupported PCM format: " + std::to_string(samples_per_second) +
                                " Hz, " + std::to_string(bits_per_sample) + " bits, " +
                                std::to_string(channels) + " channels");
  }
  return AudioStreamFormat(samples_per_second, bits_per_sample, channels);
}

std::shared_ptr<PushAudioInputStream> PushAudioInputStream::create(
    const AudioStreamFormat& format) {
  return std::make_shared<PushAudioInputStream>(format);
}

void PushAudioInputStream::write(std::span<const std::uint8_t> data) {
  std::shared_ptr<std::function<void()>> callback;
  {
    std::lock_guard lock(mutex_);
    // An empty write wakes nobody and does not reach the callback.
    if (closed_ || data.empty()) return;
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    bytes_written_ += data.size();
    // Copying the shared pointer lets the callback run after the lock is released, so it may call
    // back into the stream. It also keeps the function alive if another thread replaces it
    // meanwhile; the replaced callback can therefore still run once after set_data_callback() has
    // returned.
    callback = callback_;
  }
  data_ready_.notify_all();
  if (callback && *callback) (*callback)();
}

void PushAudioInputStream::close() {
  std::shared_ptr<std::function<void()>> callback;
  {
    std::lock_guard lock(mutex_);
    // Repeated calls stop here, so closing notifies the reader and the callback once. Bytes
    // already buffered stay available.
    if (closed_) return;
    closed_ = true;
    callback = callback_;
  }
  data_ready_.notify_all();
  if (callback && *callback) (*callback)();
}

std::vector<std::uint8_t> PushAudioInputStream::take_available() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> taken;
  // Swapping hands over the whole buffer without copying bytes and leaves an empty one for the
  // next write.
  taken.swap(buffer_);
  return taken;
}

std::vector<std::uint8_t> PushAudioInputStream::wait_and_take(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting and after each wake-up, so buffered bytes return at
  // once and a spurious wake-up does not end the wait. An empty result means that the deadline
  // passed or the stream is closed and drained; closed() tells whether the end was reached.
  data_ready_.wait_until(lock, deadline, [this] { return !buffer_.empty() || closed_; });
  std::vector<std::uint8_t> taken;
  taken.swap(buffer_);
  return taken;
}

bool PushAudioInputStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t PushAudioInputStream::bytes_written() const {
  std::lock_guard lock(mutex_);
  return bytes_written_;
}

void PushAudioInputStream::set_data_callback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as a null pointer, which write() and close() test before calling.
  callback_ = callback ? std::make_shared<std::function<void()>>(std::move(callback)) : nullptr;
}

AudioConfig AudioConfig::from_stream_input(std::shared_ptr<PushAudioInputStream> stream) {
  if (!stream) throw std::invalid_argument("an audio configuration needs a stream");
  return AudioConfig(std::move(stream));
}

AutoDetectSourceLanguageConfig AutoDetectSourceLanguageConfig::from_languages(
    std::vector<std::string> languages) {
  if (languages.empty() || languages.size() > 10) {
    throw std::invalid_argument("language detection takes 1 to 10 languages, got " +
                                std::to_string(languages.size()));
  }
  return AutoDetectSourceLanguageConfig(std::move(languages));
}

// ---------------------------------------------------------------------------
// Text forms

const char* to_string(CancellationReason reason) {
  // Without a default case, compilers that check enum switches can report a newly added
  // enumerator. The return after the switch covers values outside the enumeration.
  switch (reason) {
    case CancellationReason::Error:
      return "Error";
    case CancellationReason::EndOfStream:
      return "EndOfStream";
  }
  return "Unknown";
}

const char* to_string(CancellationErrorCode code) {
  switch (code) {
    case CancellationErrorCode::NoError:
      return "NoError";
    case CancellationErrorCode::AuthenticationFailure:
      return "AuthenticationFailure";
    case CancellationErrorCode::BadRequest:
      return "BadRequest";
    case CancellationErrorCode::ConnectionFailure:
      return "ConnectionFailure";
    case CancellationErrorCode::ServiceError:
      return "ServiceError";
    case CancellationErrorCode::RuntimeError:
      return "RuntimeError";
  }
  return "Unknown";
}

std::string to_string(const SessionEventArgs& event) {
  return "SessionEventArgs(session_id=" + event.session_id + ")";
}

std::string to_string(const RecognitionEventArgs& event) {
  // The language part appears only when the result carries one, so single-language log lines can
  // stay shorter.
  return "RecognitionEventArgs(session_id=" + event.session_id + ", text=" + event.result.text +
         (event.result.language.empty() ? std::string() : ", language=" + event.result.language) +
         ")";
}

std::string to_string(const CanceledEventArgs& event) {
  return "CanceledEventArgs(session_id=" + event.session_id +
         ", reason=" + to_string(event.reason) + ", error_code=" + to_string(event.error_code) +
         ", error_details=" + event.error_details + ")";
}

// ---------------------------------------------------------------------------
// SpeechRecognizer

SpeechRecognizer::SpeechRecognizer(std::unique_ptr<RecognitionEngine> engine)
    : engine_(std::move(engine)) {
  // Checked before the first use of the engine, because bind() is called through the pointer on
  // the next line.
  if (!engine_) throw std::invalid_argument("a recognizer needs an engine");
  // The recogniser is its own event sink. The signals are declared before engine_ and so already
  // exist here, which means that the engine may raise events as soon as it is bound.
  engine_->bind(*this);
}

SpeechRecognizer::~SpeechRecognizer() = default;

void SpeechRecognizer::start_continuous_recognition_async() {
  engine_->start_continuous_recognition();
}

void SpeechRecognizer::stop_continuous_recognition_async() {
  engine_->stop_continuous_recognition();
}

std::string SpeechRecognizer::authorization_token() const {
  return engine_->authorization_token();
}

void SpeechRecognizer::set_authorization_token(std::string token) {
  engine_->set_authorization_token(std::move(token));
}

void SpeechRecognizer::on_session_started(const SessionEventArgs& event) {
  // This and the four overrides below run on the engine's calling thread. An exception from a
  // handler travels back through raise() to the engine, and handlers connected after that one miss
  // the event.
  session_started.raise(event);
}
void SpeechRecognizer::on_session_stopped(const SessionEventArgs& event) {
  session_stopped.raise(event);
}
void SpeechRecognizer::on_recognizing(const RecognitionEventArgs& event) {
  recognizing.raise(event);
}
void SpeechRecognizer::on_recognized(const RecognitionEventArgs& event) {
  recognized.raise(event);
}
void SpeechRecognizer::on_canceled(const CanceledEventArgs& event) {
  canceled.raise(event);
}

std::shared_ptr<SpeechRecognizer> make_speech_recognizer(
    const SpeechConfig& config, const AudioConfig& audio,
    const std::optional<AutoDetectSourceLanguageConfig>& languages) {
  // The presence of the optional picks the constructor, not the length of the list;
  // from_languages() has already limited that to 1 to 10.
  if (languages) return std::make_shared<SpeechRecognizer>(config, audio, *languages);
  return std::make_shared<SpeechRecognizer>(config, audio);
}

}  // namespace tolvira::speechsdk
