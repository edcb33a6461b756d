// Scripted stand-ins for what a listening session talks to outside this
// machine: the account and Translator services (ScriptedServices), the speech
// service behind the recogniser (ScriptedEngine, built by RecognizerRecorder),
// and sound-card devices (SyntheticCapture).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_capture.h"
#include "speech/sdk/speech_sdk.h"
#include "speech/session_services.h"

namespace tolvira::testing {

using OrderedJson = nlohmann::ordered_json;

// Waits on `cv` for `done` with a generous deadline; false when it never came.
template <typename Predicate>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Predicate done) {
  return cv.wait_for(lock, std::chrono::seconds(30), done);
}

// A scripted reply that a test may replace while another thread uses it.
template <typename Function>
class GuardedReply {
 public:
  GuardedReply& operator=(Function function) {
    std::lock_guard lock(mutex_);
    function_ = std::move(function);
    return *this;
  }
  Function get() const {
    std::lock_guard lock(mutex_);
    return function_;
  }

 private:
  mutable std::mutex mutex_;
  Function function_;
};

class ScriptedServices final : public SessionServices {
 public:
  // Each member may be replaced by a test; they run without the double's lock.
  GuardedReply<std::function<TranscribeTokenReply(double)>> token_reply;
  GuardedReply<std::function<bool(const OrderedJson&)>> report_reply;
  GuardedReply<std::function<OrderedJson(const std::string&)>> translate_reply;

  ScriptedServices() { reset_replies(); }

  // A token "speech-token-1" in region "local", accepted reports, and
  // translations into "zh-Hans" of the form "zh:<text>".
  void reset_replies() {
    token_reply = [](double) { return TranscribeTokenReply{true, "speech-token-1", "local"}; };
    report_reply = [](const OrderedJson&) { return true; };
    translate_reply = [](const std::string& text) {
      return translation_reply({{"zh-Hans", "zh:" + text}});
    };
  }

  // {"result": "OK", "translation": [{"translations": [{"text": .., "to": ..}, ..]}]}
  static OrderedJson translation_reply(
      const std::vector<std::pair<std::string, std::string>>& to_text) {
    OrderedJson translations = OrderedJson::array();
    for (const auto& [to, text] : to_text) {
      OrderedJson entry;
      entry["text"] = text;
      entry["to"] = to;
      translations.push_back(entry);
    }
    OrderedJson item;
    item["translations"] = translations;
    OrderedJson reply;
    reply["result"] = "OK";
    reply["translation"] = OrderedJson::array({item});
    return reply;
  }

  TranscribeTokenReply request_transcribe_token(double session_start) override {
    {
      std::lock_guard lock(mutex_);
      token_requests_.push_back(session_start);
    }
    return token_reply.get()(session_start);
  }

  bool report_session(const OrderedJson& session) override {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(session);
    }
    changed_.notify_all();
    return report_reply.get()(session);
  }

  OrderedJson translate_v2(const std::string& text) override {
    {
      std::lock_guard lock(mutex_);
      translations_.push_back(text);
    }
    changed_.notify_all();
    return translate_reply.get()(text);
  }

  std::vector<double> token_requests() {
    std::lock_guard lock(mutex_);
    return token_requests_;
  }
  std::vector<OrderedJson> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> translations() {
    std::lock_guard lock(mutex_);
    return translations_;
  }
  bool wait_for_translations(std::size_t count) {
    std::unique_lock lock(mutex_);
    return wait_for(changed_, lock, [&] { return translations_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<double> token_requests_;
  std::vector<OrderedJson> reports_;
  std::vector<std::string> translations_;
};

// A translate_reply that holds every call until released: lets a test keep a
// translation task running.
class TranslationGate {
 public:
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    if (!wait_for(cv_, lock, [&] { return open_; })) throw std::runtime_error("gate never opened");
  }
  bool wait_until_waiting(int count) {
    std::unique_lock lock(mutex_);
    return wait_for(cv_, lock, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// What one scripted recogniser was asked to do, and the way to raise its events.
struct EngineScript {
  std::mutex mutex;
  speechsdk::RecognitionEventSink* sink = nullptr;
  int starts = 0;
  int stops = 0;
  std::string token;
  std::vector<std::string> tokens_set;

  int start_count() {
    std::lock_guard lock(mutex);
    return starts;
  }
  int stop_count() {
    std::lock_guard lock(mutex);
    return stops;
  }
  std::vector<std::string> set_tokens() {
    std::lock_guard lock(mutex);
    return tokens_set;
  }
  // Events are raised on the calling thread, as the recogniser's thread would.
  void recognizing(const std::string& text) { sink->on_recognizing(recognition(text)); }
  void recognized(const std::string& text) { sink->on_recognized(recognition(text)); }
  void session_started() { sink->on_session_started({"SESSION1"}); }
  void session_stopped() { sink->on_session_stopped({"SESSION1"}); }
  void canceled() {
    speechsdk::CanceledEventArgs event;
    event.session_id = "SESSION1";
    event.error_code = speechsdk::CancellationErrorCode::ServiceError;
    event.error_details = "session ended by the service";
    sink->on_canceled(event);
  }

 private:
  static speechsdk::RecognitionEventArgs recognition(const std::string& text) {
    speechsdk::RecognitionEventArgs event;
    event.session_id = "SESSION1";
    event.result.text = text;
    event.result.json = OrderedJson{{"Text", text}}.dump();
    return event;
  }
};

class ScriptedEngine final : public speechsdk::RecognitionEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<EngineScript> script, std::string token)
      : script_(std::move(script)) {
    script_->token = std::move(token);
  }
  void bind(speechsdk::RecognitionEventSink& sink) override { script_->sink = &sink; }
  void start_continuous_recognition() override {
    std::lock_guard lock(script_->mutex);
    ++script_->starts;
  }
  void stop_continuous_recognition() override {
    std::lock_guard lock(script_->mutex);
    ++script_->stops;
  }
  std::string authorization_token() const override {
    std::lock_guard lock(script_->mutex);
    return script_->token;
  }
  void set_authorization_token(std::string token) override {
    std::lock_guard lock(script_->mutex);
    script_->tokens_set.push_back(token);
    script_->token = std::move(token);
  }

 private:
  std::shared_ptr<EngineScript> script_;
};

// The recogniser factory of the tests: records each configuration and keeps
// every recogniser alive, so events of an earlier one can still be raised.
class RecognizerRecorder {
 public:
  struct Built {
    std::string token;
    std::string region;
    std::string recognition_language;
    std::string language_id_mode;
    std::optional<std::vector<std::string>> detection;
    int channels = 0;
    std::shared_ptr<EngineScript> script;
    std::shared_ptr<speechsdk::SpeechRecognizer> recognizer;
    std::shared_ptr<speechsdk::PushAudioInputStream> stream;
  };

  // Runs inside the factory before the recogniser is built (e.g. a stop).
  std::function<void()> on_build;
  bool fail = false;

  speechsdk::RecognizerFactory factory() {
    return [this](const speechsdk::SpeechConfig& config, const speechsdk::AudioConfig& audio,
                  const std::optional<speechsdk::AutoDetectSourceLanguageConfig>& languages) {
      if (on_build) on_build();
      if (fail) throw std::invalid_argument("the speech layer refused the configuration");
      Built built;
      built.token = config.authorization_token();
      built.region = config.region();
      built.recognition_language = config.speech_recognition_language();
      built.language_id_mode =
          config.get_property(speechsdk::PropertyId::SpeechServiceConnection_LanguageIdMode);
      if (languages) built.detection = languages->languages();
      built.channels = audio.stream()->format().channels();
      built.stream = audio.stream();
      built.script = std::make_shared<EngineScript>();
      built.recognizer = std::make_shared<speechsdk::SpeechRecognizer>(
          std::make_unique<ScriptedEngine>(built.script, config.authorization_token()));
      std::lock_guard lock(mutex_);
      built_.push_back(built);
      return built.recognizer;
    };
  }

  std::vector<Built> built() {
    std::lock_guard lock(mutex_);
    return built_;
  }
  EngineScript& last() {
    std::lock_guard lock(mutex_);
    if (built_.empty()) throw std::logic_error("no recognizer was built");
    return *built_.back().script;
  }

 private:
  std::mutex mutex_;
  std::vector<Built> built_;
};

// Capture devices whose recorders deliver silence at roughly the pace of a
// real device, so a recorder thread neither spins nor floods the stream.
class SyntheticCapture final : public audio::AudioCapture {
 public:
  std::optional<audio::AudioDevice> default_mic;
  std::vector<audio::AudioDevice> devices;

  SyntheticCapture() { reset_devices(); }

  // A one-channel default microphone and a two-channel loopback device.
  void reset_devices() {
    default_mic = audio::AudioDevice{"mic", "Microphone", 1, false};
    devices = {{"mic", "Microphone", 1, false}, {"out.monitor", "Monitor of Output", 2, true}};
  }

  std::optional<audio::AudioDevice> default_microphone() override { return default_mic; }
  std::vector<audio::AudioDevice> all_microphones(bool include_loopback) override {
    std::vector<audio::AudioDevice> listed;
    for (const auto& device : devices) {
      if (include_loopback || !device.isloopback) listed.push_back(device);
    }
    return listed;
  }
  std::unique_ptr<audio::Recorder> open_recorder(const audio::AudioDevice&, int,
                                                 int channels) override {
    {
      std::lock_guard lock(mutex_);
      ++open_recorders_;
      ++opened_;
    }
    return std::make_unique<PacedRecorder>(*this, channels);
  }

  int opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Waits until a recorder was opened after `opened_before` was read and every
  // recorder is closed again: a session's recorder thread has come and gone.
  bool wait_recorders_done(int opened_before) {
    std::unique_lock lock(mutex_);
    return wait_for(closed_, lock, [&] { return opened_ > opened_before && open_recorders_ == 0; });
  }
  // Waits until every recorder opened so far has been closed again.
  bool wait_all_closed() {
    std::unique_lock lock(mutex_);
    return wait_for(closed_, lock, [&] { return open_recorders_ == 0; });
  }

 private:
  class PacedRecorder final : public audio::Recorder {
   public:
    PacedRecorder(SyntheticCapture& owner, int channels) : owner_(owner), channels_(channels) {}
    ~PacedRecorder() override {
      {
        std::lock_guard lock(owner_.mutex_);
        --owner_.open_recorders_;
      }
      owner_.closed_.notify_all();
    }
    std::vector<float> record(int frames) override {
      // A device hands out a block only when it has been captured.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return std::vector<float>(static_cast<std::size_t>(frames) * channels_, 0.25F);
    }

   private:
    SyntheticCapture& owner_;
    int channels_;
  };

  std::mutex mutex_;
  std::condition_variable closed_;
  int open_recorders_ = 0;
  int opened_ = 0;
};

}  // namespace tolvira::testing
