// The speech-session engine: the Translator owns one listening session at a
// time. It picks the audio devices, builds and starts the recogniser over a push
// stream fed by the recorder thread, and hands every result and session event to
// its listeners. It is made of parts, each in its own files:
//   SessionLifecycle  the session's state and its one end transition;
//   BillingJobs       the speech token cache and the two periodic jobs;
//   TranslationQueue  recognised text waiting for the Translator service;
//   TranscriptRouter  final results written to the session's transcript files.
// The Translator's own methods of the same names forward to them.
//
// Threads. start_translation runs on the caption window's start worker (starts
// never overlap); stop_translation and get_status on any thread, also from inside
// a listener or a job; the recogniser's handlers on its own thread; translation
// tasks and the last session report on the translation worker; the jobs on the
// job runner. The Translator's fields and its lifecycle are guarded by the
// session lock, which is never held while a listener, the network, the
// recogniser or the job registry is called. The parts' own locks are leaves: the
// queue's may be taken under the session lock, and neither the session lock nor
// another part's is ever taken under them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/audio_capture.h"
#include "common/clock.h"
#include "common/listener_slot.h"
#include "common/single_worker_executor.h"
#include "speech/billing_jobs.h"
#include "speech/periodic_executor.h"
#include "speech/sdk/speech_sdk.h"
#include "speech/session_lifecycle.h"
#include "speech/session_services.h"
#include "speech/transcript_router.h"
#include "speech/translation_queue.h"
#include "speech/translator_events.h"

namespace tolvira {

class LocalStorage;

inline constexpr int SAMPLE_RATE = audio::SAMPLE_RATE;  // 48000 frames per second
inline constexpr int FRAME_BUF = audio::FRAME_BUF;      // 1024 frames per block

struct TranslatorOptions {
  // Folder of the transcript files.
  std::filesystem::path transcripts_root = std::filesystem::path(TRANSCRIPTS_ROOT);
  // Endpoint template of the speech service; "" means the build-time setting.
  std::string speech_endpoint;
};

class Translator;

// Unregisters its Translator listener when destroyed or reset: no call starts
// afterwards, and a call under way on another thread has returned. It must not
// outlive the Translator.
class TranslatorSubscription {
 public:
  TranslatorSubscription() = default;
  TranslatorSubscription(Translator* translator, std::uint64_t id)
      : translator_(translator), id_(id) {}
  ~TranslatorSubscription() { reset(); }
  TranslatorSubscription(TranslatorSubscription&& other) noexcept
      : translator_(std::exchange(other.translator_, nullptr)), id_(other.id_) {}
  TranslatorSubscription& operator=(TranslatorSubscription&& other) noexcept {
    if (this != &other) {
      reset();
      translator_ = std::exchange(other.translator_, nullptr);
      id_ = other.id_;
    }
    return *this;
  }
  TranslatorSubscription(const TranslatorSubscription&) = delete;
  TranslatorSubscription& operator=(const TranslatorSubscription&) = delete;
  // Unregisters now and waits for a call under way on another thread.
  void reset();

 private:
  Translator* translator_ = nullptr;
  std::uint64_t id_ = 0;
};

class Translator {
 public:
  // Every collaborator must outlive the Translator. `recognizer_factory` builds
  // the recogniser of each session (the real one by default).
  Translator(LocalStorage& storage, SessionServices& services, JobRegistry& jobs,
             const Clock& clock, audio::AudioCapture& capture,
             speechsdk::RecognizerFactory recognizer_factory = speechsdk::make_speech_recognizer,
             TranslatorOptions options = {});
  // Removes the session's jobs, lets the recorder thread end, drops the
  // recogniser, then runs the tasks already handed to the translation worker
  // (a queued last report is sent) and the transcript writer.
  ~Translator();

  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // Listeners run in the order they were added; the transcript writer's is
  // first. add_callback's stay for the Translator's life; subscribe's for as
  // long as the returned subscription lives.
  void add_callback(TranslatorCallback callback);
  [[nodiscard]] TranslatorSubscription subscribe(TranslatorCallback callback);
  // Listeners that are also handed the display languages read for the result.
  void add_result_callback(TranslatorResultCallback callback);
  [[nodiscard]] TranslatorSubscription subscribe(TranslatorResultCallback callback);
  // Recognition results pass only in STATUS_RUNNING; other events always. A
  // listener's failure ends this event's fan-out and reaches the caller. The
  // display languages are read once here for a recognition result.
  void call_callbacks(const std::string& event_type, const TranslatorPayload& payload);

  // Starts a session; blocks for the token request, so call it on a worker.
  // False for an ordinary refusal (not stopped, no audio device, no source
  // language, no token). FeeError and TokenError from the token request, and any
  // failure of a later step, reach the caller; a start that fails after the
  // status became STATUS_RUNNING is undone first (jobs removed, recogniser
  // dropped, STATUS_STOP).
  bool start_translation();
  // Ends the running session; does nothing unless STATUS_RUNNING. A non-empty
  // reason reaches the listeners as EVENT_TYPE_RUNTIME_ERROR.
  void stop_translation(const std::string& reason = "");
  int get_status() const;

  // Audio capture (the audio layer): the session's devices and channel count
  // from the Translator's capture interface, and the PCM bytes of one block.
  audio::MicChoice retrieve_mic_channel(bool mic_enabled, bool loopback_mic_enabled) {
    return audio::retrieve_mic_channel(capture_, mic_enabled, loopback_mic_enabled);
  }
  static std::vector<std::uint8_t> float_to_pcm16(std::span<const float> audio) {
    return audio::float_to_pcm16(audio);
  }

  // The token cache and the session's jobs (see BillingJobs).
  bool retrieve_service_token(double session_start = 0) {
    return billing_.retrieve_service_token(session_start);
  }
  void update_auth_token_periodic() { billing_.update_auth_token_periodic(); }
  void report_session(double start) { billing_.report_session(start); }
  // Hands `new_token` to the current recogniser when it differs from its own.
  void update_auth_token(const std::string& new_token);

  // The translation queue (see TranslationQueue): offers one recognition
  // result, hands on the first queued item, runs one translation task.
  void queue_translate(const std::string& event_type, const std::string& text, double order_time) {
    queue_.offer(event_type, text, order_time);
  }
  void translate_next() { queue_.translate_next(); }
  void translate(const std::string& event_type, const std::string& text, double order_time) {
    queue_.translate(event_type, text, order_time);
  }

  static int calculate_len(std::string_view text) { return TranslationQueue::calculate_len(text); }
  static ResultMap format_http_result(const nlohmann::ordered_json& result_json) {
    return TranslationQueue::format_http_result(result_json);
  }
  // Whether a speech region handed out by the account service may become part
  // of a host name: one label of 1 to 63 ASCII letters, digits and inner hyphens.
  static bool is_usable_region(std::string_view region);
  static std::string to_simple_lang_code(std::string_view lang_code) {
    return TranslationQueue::to_simple_lang_code(lang_code);
  }

  // Handlers of the recogniser's events.
  void result_callback(const std::string& event_type, const speechsdk::RecognitionEventArgs& evt);
  void status_cb(const std::string& event_type, const TranslatorPayload& evt);

  // The transcript writer's listener: writes final results of a running session.
  void transcripts_callback(const std::string& event_type, const TranslatorPayload& payload,
                            const std::vector<std::string>& display_languages) {
    transcripts_.route(event_type, payload, display_languages);
  }

  // Waits until the translation worker and then the transcript writer have run
  // every task handed to them so far (tests, shutdown). Not from those workers.
  void wait_idle();

  // Read-only views of the session state (under the session lock).
  double session_start() const;
  double latest_order_time() const;
  int running_task_cnt() const;
  std::optional<std::string> transcripts_handler() const;
  std::optional<std::string> service_token() const;
  std::optional<std::string> service_region() const;
  std::shared_ptr<speechsdk::SpeechRecognizer> recognizer() const;

  TranscriptWriter& transcript_writer() { return transcripts_.writer(); }

 private:
  friend class TranslatorSubscription;
  using Listener =
      ListenerSlot<const std::string&, const TranslatorPayload&, const std::vector<std::string>&>;
  using Listeners = std::vector<std::shared_ptr<Listener>>;

  // The listeners to call for one event, taken under the session lock.
  Listeners listeners_locked() const;
  static void call_each(const Listeners& listeners, const std::string& event_type,
                        const TranslatorPayload& payload,
                        const std::vector<std::string>& display_languages);

  struct Recognition {
    std::shared_ptr<speechsdk::SpeechRecognizer> recognizer;
    std::shared_ptr<speechsdk::PushAudioInputStream> stream;
  };

  // What the thread that began a stop needs for its stop work.
  struct StopWork {
    std::uint64_t generation = 0;
    double start = 0.0;
    std::shared_ptr<speechsdk::SpeechRecognizer> recognizer;  // to ask to stop; null if none
  };

  // The one transition out of a live session (starting or running): every end
  // (the user, a job's reason, a channel join, the program closing, the
  // service) goes through it. Returns the work to do, or nothing when no live
  // session of that generation exists (the stop was already begun).
  std::optional<StopWork> begin_stop_locked(bool recognizer_ended);
  // The stop work, done once by the thread that began the stop: jobs removed,
  // last report queued, the reason fanned out, the queue cleared. Then the
  // recogniser is asked to stop (unless it ended by itself). A listener's
  // failure is rethrown at the end.
  void do_stop_work(const StopWork& work, const std::string& reason);
  void deliver(const SessionLifecycle::Events& events);
  // Fans `payload` out with the display languages already read for it.
  void call_callbacks(const std::string& event_type, const TranslatorPayload& payload,
                      const std::vector<std::string>& display_languages);
  // The recogniser's canceled or stopped event of `generation`.
  void on_recognizer_end(std::uint64_t generation, const std::string& event_type,
                         const TranslatorPayload& evt);
  int status_locked() const;
  bool running_locked(std::uint64_t generation) const;

  Recognition _init_recognizer(int channels, const std::vector<std::string>& codes);
  void _init_translation_callbacks(speechsdk::SpeechRecognizer& recognizer,
                                   std::uint64_t generation);
  // Both job tags removed, failures logged; never under the session lock.
  void clear_session_jobs();
  // The start's token request and region check; false refuses the start.
  bool fetch_token(double start);
  // The start's steps once the session is starting: jobs, transcript stem,
  // recogniser, recorder thread. A failure reaches the caller.
  void launch(std::uint64_t generation, double start, const audio::MicChoice& choice,
              const std::vector<std::string>& codes);
  // Starts the recorder thread over the chosen devices, writing every PCM block
  // into `stream_handler`, until session `generation` leaves STATUS_RUNNING.
  void _read_recorder(std::shared_ptr<speechsdk::PushAudioInputStream> stream_handler,
                      const audio::MicChoice& choice, std::uint64_t generation);
  // A stop came while the recogniser was being built: the start's jobs are
  // removed and the recogniser is started and stopped so it reports its end.
  void end_start_after_stop(std::uint64_t generation, speechsdk::SpeechRecognizer& recognizer);
  // Takes a half-started session back to STATUS_STOP.
  void undo_start(std::uint64_t generation);
  // A recognition result of the recogniser of `generation`; dropped in the same
  // locked step unless that session is running.
  void on_recognition_result(std::uint64_t generation, const std::string& event_type,
                             const speechsdk::RecognitionEventArgs& evt);

  LocalStorage& storage_;
  const Clock& clock_;
  audio::AudioCapture& capture_;
  speechsdk::RecognizerFactory recognizer_factory_;
  TranslatorOptions options_;

  // The session lock and the fields it guards.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> callbacks_;
  std::uint64_t next_callback_id_ = 1;
  SessionLifecycle lifecycle_;
  std::shared_ptr<speechsdk::SpeechRecognizer> recognizer_;
  double session_start_ = 0.0;

  // The token cache and jobs; the jobs are removed before the Translator goes.
  BillingJobs billing_;

  // Touched only by start_translation and the destructor.
  audio::RecorderThread recorder_thread_;

  // Its tasks run on translation_worker_, which is destroyed (drained) first.
  TranslationQueue queue_;

  // Declared last: destroyed first, while everything their tasks use is alive.
  TranscriptRouter transcripts_;
  SingleWorkerExecutor translation_worker_{"translation"};
};

}  // namespace tolvira
