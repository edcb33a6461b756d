/*
 * Runs a speech session from the stored audio and language choices to its last report. A start
 * fetches a token, builds a recogniser and starts a recorder thread that feeds it PCM. Recognised
 * text goes to the translation queue, or straight to the listeners when only the original text is
 * displayed. Each start gets a generation number, which the recogniser's handlers and the recorder
 * carry so that an earlier session's events are told apart. A stop has two parts: the state change
 * under mutex_, then the slow work outside it. Methods ending in _locked need the caller to hold
 * mutex_.
 */
#include "speech/translation_rest_api.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/log_failure.h"
#include "common/translator_logger.h"
#include "common/unicode_properties.h"
#include "service/http_request.h"
#include "storage/local_config.h"
#include "storage/local_storage.h"

namespace tolvira {

namespace {

bool is_recognition_event(const std::string& event_type) {
  return event_type == EVENT_TYPE_RECOGNIZING || event_type == EVENT_TYPE_RECOGNIZED;
}

// True when `text` holds nothing but white space (Unicode White_Space), as the
// recogniser sometimes sends for silence.
bool is_blank(std::string_view text) {
  // The loop does not run for an empty text, so "" counts as blank.
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::int32_t c = unicode::next_code_point(text, offset);
    // Ill-formed bytes count as content, so a damaged text is passed on rather than dropped as
    // silence: "  " is blank, while " a" fails at its second code point.
    if (c == unicode::kIllFormed || !unicode::is_white_space(c)) return false;
  }
  return true;
}

// Gives one log line for whichever alternative the payload holds. A ResultMap is only named, not
// printed.
std::string describe(const TranslatorPayload& payload) {
  if (const auto* session = std::get_if<speechsdk::SessionEventArgs>(&payload)) {
    return speechsdk::to_string(*session);
  }
  if (const auto* canceled = std::get_if<speechsdk::CanceledEventArgs>(&payload)) {
    return speechsdk::to_string(*canceled);
  }
  if (const auto* text = std::get_if<std::string>(&payload)) return *text;
  return "result map";
}

}  // namespace

// The lambdas given to billing_ and queue_ capture this before construction is complete, so
// neither part may call them from its own constructor. translation_worker_ is declared after
// queue_ and does not exist yet at that point: queue_ may only keep the reference. The transcript
// folder comes from options_, because the parameter has been moved from by then.
Translator::Translator(LocalStorage& storage, SessionServices& services, JobRegistry& jobs,
                       const Clock& clock, audio::AudioCapture& capture,
                       speechsdk::RecognizerFactory recognizer_factory, TranslatorOptions options)
    : storage_(storage),
      clock_(clock),
      capture_(capture),
      recognizer_factory_(std::move(recognizer_factory)),
      options_(std::move(options)),
      billing_(
          services, jobs, clock, [this](const std::string& reason) { stop_translation(reason); },
          [this](const std::string& token) { update_auth_token(token); }),
      queue_(services, translation_worker_,
             [this](const std::string& event_type, const ResultMap& result) {
               // This is the overload that reads the display languages itself and drops a result
               // whose session is no longer running.
               call_callbacks(event_type, result);
             }),
      transcripts_(clock, options_.transcripts_root) {
  add_result_callback([this](const std::string& event_type, const TranslatorPayload& payload,
                             const std::vector<std::string>& display_languages) {
    transcripts_callback(event_type, payload, display_languages);
  });
}

Translator::~Translator() {
  // The program is closing: a session still live ends through the same stop as
  // every other end (its last report is queued), then nothing new may start.
  log_failure_of("translation_rest_api: unknown failure while closing the session",
                 [this] { stop_translation(); });
  std::shared_ptr<speechsdk::SpeechRecognizer> recognizer;
  {
    std::lock_guard lock(mutex_);
    lifecycle_.close();  // the recorder thread leaves its loop within a pass
    recognizer = std::move(recognizer_);
    queue_.close();
  }
  // The stop above does nothing when no session is live or when another thread has already begun
  // the stop, so the jobs are removed here in any case.
  try {
    clear_session_jobs();
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
  }
  // Joined without mutex_, because the recorder's check for whether to go on takes that lock;
  // joining under it would deadlock.
  recorder_thread_.join();
  recognizer.reset();  // stops the recogniser's thread: no handler runs after this
  {
    std::lock_guard lock(mutex_);
    lifecycle_.reset();
  }
  // The two workers drain as members, the translation worker first; its
  // translation tasks are skipped (nobody would see them), the last report runs.
}

// ---------------------------------------------------------------------------
// Listeners

void TranslatorSubscription::reset() {
  // A default-made, moved-from or already reset subscription has a null translator, so a repeated
  // reset is harmless.
  if (translator_ == nullptr) return;
  std::shared_ptr<Translator::Listener> removed;
  {
    std::lock_guard lock(translator_->mutex_);
    auto& callbacks = translator_->callbacks_;
    const auto found = std::find_if(callbacks.begin(), callbacks.end(),
                                    [this](const auto& entry) { return entry.first == id_; });
    if (found != callbacks.end()) {
      // Erasing the entry stops later events only. A fan-out on another thread may already hold a
      // copy of this pointer, so the slot is kept here and told below that it is removed.
      removed = std::move(found->second);
      callbacks.erase(found);
    }
  }
  translator_ = nullptr;
  // Outside the session lock: the call it waits for may take that lock.
  if (removed) removed->remove();
}

namespace {

// Adapts a listener that does not need the display languages.
TranslatorResultCallback without_languages(TranslatorCallback callback) {
  // The callback is moved into the wrapper, which accepts the third argument and drops it. All
  // listeners can then share one signature and one list.
  return [callback = std::move(callback)](
             const std::string& event_type, const TranslatorPayload& payload,
             const std::vector<std::string>&) { callback(event_type, payload); };
}

}  // namespace

void Translator::add_callback(TranslatorCallback callback) {
  add_result_callback(without_languages(std::move(callback)));
}

void Translator::add_result_callback(TranslatorResultCallback callback) {
  std::lock_guard lock(mutex_);
  // The id is used up but not returned, so nothing can unregister this listener later.
  callbacks_.emplace_back(next_callback_id_++, std::make_shared<Listener>(std::move(callback)));
}

TranslatorSubscription Translator::subscribe(TranslatorCallback callback) {
  return subscribe(without_languages(std::move(callback)));
}

TranslatorSubscription Translator::subscribe(TranslatorResultCallback callback) {
  std::lock_guard lock(mutex_);
  // Ids come from the one counter that add_result_callback also uses, under the same lock, so a
  // subscription cannot match another listener's entry.
  const std::uint64_t id = next_callback_id_++;
  callbacks_.emplace_back(id, std::make_shared<Listener>(std::move(callback)));
  return TranslatorSubscription(this, id);
}

// Takes a snapshot in order of registration. The shared pointers keep each listener alive during
// the fan-out, even if its entry is erased meanwhile.
Translator::Listeners Translator::listeners_locked() const {
  Listeners listeners;
  listeners.reserve(callbacks_.size());
  for (const auto& [id, listener] : callbacks_) listeners.push_back(listener);
  return listeners;
}

// Runs without mutex_, so a listener may itself call get_status or stop_translation. An exception
// leaves the loop at once and the remaining listeners miss this event.
void Translator::call_each(const Listeners& listeners, const std::string& event_type,
                           const TranslatorPayload& payload,
                           const std::vector<std::string>& display_languages) {
  for (const auto& listener : listeners) listener->call(event_type, payload, display_languages);
}

void Translator::call_callbacks(const std::string& event_type, const TranslatorPayload& payload) {
  // One store read serves every listener of a result (the languages are read
  // at delivery, so a change made while a translation was in flight applies).
  const bool result =
      is_recognition_event(event_type) && std::holds_alternative<ResultMap>(payload);
  call_callbacks(event_type, payload,
                 result ? storage_.get_display_languages() : std::vector<std::string>{});
}

void Translator::call_callbacks(const std::string& event_type, const TranslatorPayload& payload,
                                const std::vector<std::string>& display_languages) {
  Listeners listeners;
  {
    std::lock_guard lock(mutex_);
    // The status check and the snapshot share one lock, so a translation that comes back after a
    // stop has begun is dropped here. Session and error events skip the check, because they must
    // also get through while stopping.
    if (is_recognition_event(event_type) && status_locked() != STATUS_RUNNING) return;
    listeners = listeners_locked();
  }
  call_each(listeners, event_type, payload, display_languages);
}

int Translator::get_status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

// For callers that already hold mutex_. It is not recursive, so calling get_status from there
// would deadlock.
int Translator::status_locked() const {
  return lifecycle_.status();
}

bool Translator::running_locked(std::uint64_t generation) const {
  return lifecycle_.running(generation);
}

bool Translator::is_usable_region(std::string_view region) {
  return speechsdk::is_usable_region(region);
}

// ---------------------------------------------------------------------------
// Start and stop

bool Translator::start_translation() {
  {
    std::lock_guard lock(mutex_);
    // An early refusal, before any device or network is touched. It is only provisional, since the
    // lock is released again.
    if (!lifecycle_.can_start()) return false;
  }

  const auto [mic, speaker] = storage_.get_audio_source();
  // Only the stored value 1 switches a source on; with mic 1 and speaker 0, the microphone alone
  // is asked for.
  const audio::MicChoice choice = retrieve_mic_channel(mic == 1, speaker == 1);
  if (!choice.usable()) {
    get_logger()->warn("failed to init audio. channel={}", choice.channels);
    return false;
  }

  // The recognition languages are read before anything changes, so a bad
  // choice leaves no half-started session behind.
  const std::vector<std::string> source_languages = storage_.get_source_languages();
  if (source_languages.empty()) {
    get_logger()->warn("no source language to recognize.");
    return false;
  }
  const std::vector<std::string> codes = get_lang_complete_codes(source_languages);

  // Taken before the token request, so the wait for the token falls inside the session. This one
  // value goes to the token request, the periodic jobs and the last report.
  const double start = clock_.now();
  if (!fetch_token(start)) return false;

  std::uint64_t generation = 0;
  std::shared_ptr<speechsdk::SpeechRecognizer> previous;
  {
    std::lock_guard lock(mutex_);
    // Asked again because the token request ran without the lock and the state may have changed
    // meanwhile. From begin_start on, the session is live and a stop can reach it.
    if (!lifecycle_.can_start()) return false;
    generation = lifecycle_.begin_start();
    // The last session's recogniser is replaced now, so a stop that comes while
    // the new one is being built does not act on the old one.
    previous = std::move(recognizer_);
  }
  // Destroyed outside the lock: this can wait for the recogniser's thread, whose handlers take
  // mutex_.
  previous.reset();

  try {
    launch(generation, start, choice, codes);
  } catch (...) {
    undo_start(generation);
    throw;
  }
  // Also true when a stop came during launch: the start was accepted, and launch returned normally
  // after ending it.
  return true;
}

bool Translator::fetch_token(double start) {
  {
    std::lock_guard lock(mutex_);
    // Set before begin_start makes the session live, so a stop that follows at once copies this
    // start time and not 0.0.
    session_start_ = start;
  }
  if (!retrieve_service_token(start)) return false;
  // The region becomes part of the speech service's host name: anything but a
  // plain label refuses the start before a token or audio goes anywhere.
  const std::optional<std::string> region = billing_.service_region();
  // The first test also guards the second, since an empty optional must not be dereferenced.
  if (!region || !is_usable_region(*region)) {
    get_logger()->error("the account service handed out a speech region that is not usable.");
    return false;
  }
  return true;
}

void Translator::launch(std::uint64_t generation, double start, const audio::MicChoice& choice,
                        const std::vector<std::string>& codes) {
  billing_.schedule(start);
  transcripts_.begin_session();
  Recognition recognition = _init_recognizer(choice.channels, codes);
  // The handlers are connected before recognition starts, so the first events are not missed.
  _init_translation_callbacks(*recognition.recognizer, generation);

  bool stopped_meanwhile = false;
  {
    std::lock_guard lock(mutex_);
    // Published in the same locked step as start_built. A stop therefore finds either no
    // recogniser, and leaves its end to this thread, or one that it can stop itself.
    recognizer_ = recognition.recognizer;
    // A stop may have come while the recogniser was being built. The session
    // then stays STATUS_STOPPING until this recogniser, started and stopped
    // below, reports its end; that cannot come before the jobs this start may
    // have registered after the stop's removal are removed here.
    stopped_meanwhile = !lifecycle_.start_built(generation);
  }
  if (stopped_meanwhile) {
    end_start_after_stop(generation, *recognition.recognizer);
    return;
  }
  recognition.recognizer->start_continuous_recognition_async();

  _read_recorder(recognition.stream, choice, generation);
}

void Translator::_read_recorder(std::shared_ptr<speechsdk::PushAudioInputStream> stream_handler,
                                const audio::MicChoice& choice, std::uint64_t generation) {
  // The exception passes through launch to start_translation, which undoes the start.
  if (!stream_handler) throw std::invalid_argument("the recorder needs a push stream");
  // The sink owns the stream, so the stream lives as long as the thread.
  auto sink = [stream = std::move(stream_handler)](std::span<const std::uint8_t> pcm) {
    stream->write(pcm);
  };
  // The generation makes this thread end with its own session, even if a later one is running by
  // then. The closing test ends it when the Translator is destroyed.
  recorder_thread_ = audio::read_recorder(capture_, std::move(sink), choice, [this, generation] {
    std::lock_guard lock(mutex_);
    return lifecycle_.running(generation) && !lifecycle_.closing();
  });
}

void Translator::end_start_after_stop(std::uint64_t generation,
                                      speechsdk::SpeechRecognizer& recognizer) {
  clear_session_jobs();
  SessionLifecycle::Events events;
  {
    std::lock_guard lock(mutex_);
    // Called only after the jobs are gone. Events that this call releases are kept and sent last,
    // outside the lock.
    events = lifecycle_.start_done(generation);
  }
  recognizer.start_continuous_recognition_async();
  recognizer.stop_continuous_recognition_async();
  deliver(events);
}

void Translator::undo_start(std::uint64_t generation) {
  // A failed removal is only logged, so the state is still taken back below. Removal comes first,
  // while no new start can be accepted; later it could take away the jobs of the next session.
  try {
    clear_session_jobs();
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
  }
  std::shared_ptr<speechsdk::SpeechRecognizer> dropped;
  SessionLifecycle::Events events;
  {
    std::lock_guard lock(mutex_);
    // An empty result means there is nothing to take back, and the fields stay as they are. The
    // second value decides whether the start time and the queue are cleared here too; do_stop_work
    // clears the same two for a stop.
    if (auto undone = lifecycle_.undo_start(generation)) {
      dropped = std::move(recognizer_);
      events = std::move(undone->first);
      if (undone->second) {
        session_start_ = 0.0;
        queue_.reset();
      }
    }
  }
  dropped.reset();
  get_logger()->error("translation_rest_api: start failed, session taken back");
  deliver(events);
}

// Only the caller that begins the stop does its work. A second stop at the same time gets no work
// and returns at once, without waiting for the first to finish.
void Translator::stop_translation(const std::string& reason) {
  std::optional<StopWork> work;
  {
    std::lock_guard lock(mutex_);
    work = begin_stop_locked(false);
  }
  if (work) do_stop_work(*work, reason);
}

std::optional<Translator::StopWork> Translator::begin_stop_locked(bool recognizer_ended) {
  // While starting there is no recogniser yet (the start hands it over when it
  // is built), so only a running session's recogniser is asked to stop.
  const std::optional<std::uint64_t> generation =
      lifecycle_.begin_stop(recognizer_ended, recognizer_ != nullptr);
  if (!generation) return std::nullopt;
  StopWork work;
  work.generation = *generation;
  // Copied now, because do_stop_work sets session_start_ back to 0.0 before it finishes.
  work.start = session_start_;
  if (!recognizer_ended) work.recognizer = recognizer_;
  return work;
}

void Translator::do_stop_work(const StopWork& work, const std::string& reason) {
  // The rest of the stop runs even when a listener of the reason fails; that
  // failure then reaches the caller.
  std::exception_ptr failure;
  try {
    clear_session_jobs();
    // The start time is captured by value: the worker may run this after session_start_ has been
    // cleared. Queuing it also keeps the network call off the stopping thread.
    translation_worker_.submit([this, start = work.start] { report_session(start); });
    if (!reason.empty()) call_callbacks(EVENT_TYPE_RUNTIME_ERROR, reason);
  } catch (...) {
    failure = std::current_exception();
  }
  SessionLifecycle::Events events;
  {
    std::lock_guard lock(mutex_);
    // Nothing from the recogniser can enter the queue after this, since on_recognition_result
    // offers only while the session runs, under this same lock.
    queue_.reset();  // the queue's lock nests inside the session lock
    session_start_ = 0.0;
    // Hands back end events held until the stop work was done, so listeners hear of the end only
    // after the jobs are gone.
    events = lifecycle_.stop_work_done(work.generation);
  }
  // Asked after the stop work, so its end cannot free STATUS_STOP while jobs
  // are still being removed (which would let a new start lose its jobs).
  if (work.recognizer) work.recognizer->stop_continuous_recognition_async();
  deliver(events);
  if (failure) std::rethrow_exception(failure);
}

// Each event has its own failure wrapper, so a listener that fails on one event does not keep the
// next from being sent.
void Translator::deliver(const SessionLifecycle::Events& events) {
  for (const auto& [event_type, payload] : events) {
    log_failure_of("translation_rest_api: unknown failure in a listener",
                   [&] { call_callbacks(event_type, payload); });
  }
}

void Translator::clear_session_jobs() {
  billing_.clear();
}

// ---------------------------------------------------------------------------
// Token and report jobs

void Translator::update_auth_token(const std::string& new_token) {
  std::shared_ptr<speechsdk::SpeechRecognizer> recognizer;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the recogniser alive while it is used outside the lock. It is null while a
    // new one is being built; that one takes its token from billing_ in _init_recognizer.
    recognizer = recognizer_;
  }
  if (recognizer && recognizer->authorization_token() != new_token) {
    get_logger()->info("updating recognizer token.");
    recognizer->set_authorization_token(new_token);
  }
}

// ---------------------------------------------------------------------------
// Recogniser set-up and handlers

Translator::Recognition Translator::_init_recognizer(int channels,
                                                     const std::vector<std::string>& codes) {
  const std::optional<std::string> token = billing_.service_token();
  const std::optional<std::string> region = billing_.service_region();
  if (!token || token->empty()) throw std::runtime_error("no speech token to recognize with");

  auto config = speechsdk::SpeechConfig::from_authorization_token(*token, region.value_or(""),
                                                                  options_.speech_endpoint);
  // The format must match what the recorder writes, which follows from the same channel choice.
  // With two channels, 48000 frames of 2 samples at 2 bytes make 192000 bytes per second, and a
  // block of 1024 frames is 4096 bytes.
  const auto format = speechsdk::AudioStreamFormat::get_wave_format_pcm(
      SAMPLE_RATE, 16, static_cast<std::uint8_t>(channels));
  auto stream = speechsdk::PushAudioInputStream::create(format);
  const auto audio_config = speechsdk::AudioConfig::from_stream_input(stream);

  std::shared_ptr<speechsdk::SpeechRecognizer> recognizer;
  // With several candidates the service detects the language, and the continuous mode lets it
  // change during the session. Otherwise the single code is set directly; codes must not be empty,
  // as front() needs an element.
  if (codes.size() > 1) {
    config.set_property(speechsdk::PropertyId::SpeechServiceConnection_LanguageIdMode,
                        "Continuous");
    const auto languages = speechsdk::AutoDetectSourceLanguageConfig::from_languages(codes);
    recognizer = recognizer_factory_(config, audio_config, languages);
  } else {
    config.set_speech_recognition_language(codes.front());
    recognizer = recognizer_factory_(config, audio_config, std::nullopt);
  }
  if (!recognizer) throw std::runtime_error("no recognizer was built");
  // The stream goes back with the recogniser because the recorder must write to the very stream
  // this recogniser reads.
  return {std::move(recognizer), std::move(stream)};
}

// The handlers hold a plain this, which stays valid because the destructor drops the recogniser
// before the members go. The generation is captured by value, so a late event still carries the
// number of its own session.
void Translator::_init_translation_callbacks(speechsdk::SpeechRecognizer& recognizer,
                                             std::uint64_t generation) {
  recognizer.session_started.connect([this, generation](const speechsdk::SessionEventArgs& evt) {
    log_failure_of("translation_rest_api: unknown failure in a session handler", [&] {
      get_logger()->warn("{}: evt:{}", EVENT_TYPE_SESSION_START, describe(evt));
      {
        std::lock_guard lock(mutex_);
        if (!lifecycle_.current(generation)) return;
      }
      call_callbacks(EVENT_TYPE_SESSION_START, evt);
    });
  });
  recognizer.session_stopped.connect([this, generation](const speechsdk::SessionEventArgs& evt) {
    on_recognizer_end(generation, EVENT_TYPE_SESSION_STOP, evt);
  });
  recognizer.recognizing.connect([this, generation](const speechsdk::RecognitionEventArgs& evt) {
    on_recognition_result(generation, EVENT_TYPE_RECOGNIZING, evt);
  });
  recognizer.recognized.connect([this, generation](const speechsdk::RecognitionEventArgs& evt) {
    on_recognition_result(generation, EVENT_TYPE_RECOGNIZED, evt);
  });
  recognizer.canceled.connect([this, generation](const speechsdk::CanceledEventArgs& evt) {
    on_recognizer_end(generation, EVENT_TYPE_SESSION_CANCEL, evt);
  });
}

// Takes the current generation for callers that have none, so only the running check can still
// drop the result.
void Translator::result_callback(const std::string& event_type,
                                 const speechsdk::RecognitionEventArgs& evt) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = lifecycle_.generation();
  }
  on_recognition_result(generation, event_type, evt);
}

void Translator::on_recognition_result(std::uint64_t generation, const std::string& event_type,
                                       const speechsdk::RecognitionEventArgs& evt) {
  log_failure_of("translation_rest_api: unknown failure in a recognition handler", [&] {
    get_logger()->debug("{}, {}", event_type, evt.result.json);
    const std::string& text = evt.result.text;
    if (is_blank(text)) return;
    const std::vector<std::string> display = storage_.get_display_languages();
    // Only a sole choice of the original text takes this short way. With a further language
    // chosen, the text goes through the queue.
    if (display.size() == 1 && display.front() == LANG_ORIGINAL) {
      get_logger()->debug("original only, skip translate.");
      ResultMap result;
      result[LANG_ORIGINAL] = text;
      Listeners listeners;
      {
        std::lock_guard lock(mutex_);
        if (!running_locked(generation)) return;
        listeners = listeners_locked();
      }
      // Called directly on the recogniser's thread, with the same language list that the choice
      // above was based on.
      call_each(listeners, event_type, TranslatorPayload(std::move(result)), display);
      return;
    }
    const double now = clock_.now();
    // Checked and offered in one locked step, so a stop in between cannot
    // leave this result queued after the stop cleared the queue.
    std::lock_guard lock(mutex_);
    if (!running_locked(generation)) return;
    queue_.offer(event_type, text, now);
  });
}

void Translator::status_cb(const std::string& event_type, const TranslatorPayload& evt) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = lifecycle_.generation();
  }
  // Both end events take the path that can begin a stop; other events are just logged and passed
  // on.
  if (event_type == EVENT_TYPE_SESSION_STOP || event_type == EVENT_TYPE_SESSION_CANCEL) {
    on_recognizer_end(generation, event_type, evt);
  } else {
    try {
      get_logger()->warn("{}: evt:{}", event_type, describe(evt));
      call_callbacks(event_type, evt);
    } catch (const std::exception& error) {
      get_logger()->error("{}", error.what());
    }
  }
}

void Translator::on_recognizer_end(std::uint64_t generation, const std::string& event_type,
                                   const TranslatorPayload& evt) {
  log_failure_of("translation_rest_api: unknown failure in a session handler", [&] {
    get_logger()->warn("{}: evt:{}", event_type, describe(evt));
    std::optional<StopWork> work;
    SessionLifecycle::Events events;
    {
      std::lock_guard lock(mutex_);
      // If the recogniser of generation 4 reports its end once generation 5 has begun, the event
      // must not stop the new session.
      if (!lifecycle_.current(generation)) {
        get_logger()->debug("event of an earlier recognizer ignored.");
        return;
      }
      // The first value is set only if this event itself begins the stop. The second holds the
      // events that may go out now; those held back come later from stop_work_done.
      auto [begun, ready] = lifecycle_.recognizer_ended(event_type, evt);
      events = std::move(ready);
      if (begun) {
        // The recogniser is left null, as it has already ended and must not be asked to stop
        // again.
        work = StopWork{*begun, session_start_, nullptr};
      }
    }
    // The empty reason avoids an extra runtime error event; the stop or cancel event already tells
    // listeners of the end.
    if (work) do_stop_work(*work, "");
    deliver(events);
  });
}

// ---------------------------------------------------------------------------

void Translator::wait_idle() {
  // The order matters: a translation task can fan out a result that hands new work to the
  // transcript writer, so the writer is waited for second.
  translation_worker_.wait_idle();
  transcripts_.wait_idle();
}

double Translator::session_start() const {
  std::lock_guard lock(mutex_);
  return session_start_;
}

double Translator::latest_order_time() const {
  return queue_.latest_order_time();
}

int Translator::running_task_cnt() const {
  return queue_.running_task_cnt();
}

std::optional<std::string> Translator::transcripts_handler() const {
  return transcripts_.transcripts_handler();
}

std::optional<std::string> Translator::service_token() const {
  return billing_.service_token();
}

std::optional<std::string> Translator::service_region() const {
  return billing_.service_region();
}

// May be null. After a normal stop it still gives the ended session's recogniser, which stays
// until the next start replaces it. The returned pointer keeps that object alive for the caller.
std::shared_ptr<speechsdk::SpeechRecognizer> Translator::recognizer() const {
  std::lock_guard lock(mutex_);
  return recognizer_;
}

}  // namespace tolvira
