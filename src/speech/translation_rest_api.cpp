#include "speech/translation_rest_api.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "service/http_request.h"
#include "storage/local_config.h"
#include "storage/local_storage.h"
#include "storage/translator_logger.h"

namespace tolvira {

namespace {

bool is_recognition_event(const std::string& event_type) {
  return event_type == EVENT_TYPE_RECOGNIZING || event_type == EVENT_TYPE_RECOGNIZED;
}

// True when `text` holds nothing but white space (Unicode White_Space), as the
// recogniser sometimes sends for silence.
bool is_blank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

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

Translator::Translator(LocalStorage& storage, SessionServices& services, JobRegistry& jobs,
                       const Clock& clock, audio::AudioCapture& capture,
                       speechsdk::RecognizerFactory recognizer_factory, TranslatorOptions options)
    : storage_(storage),
      services_(services),
      jobs_(jobs),
      clock_(clock),
      capture_(capture),
      recognizer_factory_(std::move(recognizer_factory)),
      options_(std::move(options)),
      transcripts_(clock, options_.transcripts_root) {
  callbacks_.push_back([this](const std::string& event_type, const TranslatorPayload& payload) {
    transcripts_callback(event_type, payload);
  });
}

Translator::~Translator() {
  std::shared_ptr<speechsdk::SpeechRecognizer> recognizer;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;  // the recorder thread leaves its loop within a pass
    recognizer = std::move(recognizer_);
  }
  try {
    clear_session_jobs();
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
  }
  recorder_thread_.join();
  recognizer.reset();  // stops the recogniser's thread: no handler runs after this
  // The two workers drain as members, the translation worker first.
}

// ---------------------------------------------------------------------------
// Listeners

void Translator::add_callback(TranslatorCallback callback) {
  std::lock_guard lock(mutex_);
  callbacks_.push_back(std::move(callback));
}

void Translator::call_callbacks(const std::string& event_type, const TranslatorPayload& payload) {
  std::vector<TranslatorCallback> listeners;
  {
    std::lock_guard lock(mutex_);
    if (is_recognition_event(event_type) && status_ != STATUS_RUNNING) return;
    listeners = callbacks_;
  }
  for (const auto& listener : listeners) listener(event_type, payload);
}

int Translator::get_status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// ---------------------------------------------------------------------------
// Start and stop

bool Translator::start_translation() {
  {
    std::lock_guard lock(mutex_);
    if (status_ != STATUS_STOP || shutting_down_) return false;
  }

  const auto [mic, speaker] = storage_.get_audio_source();
  const audio::MicChoice choice = audio::retrieve_mic_channel(capture_, mic == 1, speaker == 1);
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

  const double start = clock_.now();
  {
    std::lock_guard lock(mutex_);
    session_start_ = start;
  }
  if (!retrieve_service_token(start)) return false;

  std::uint64_t generation = 0;
  std::shared_ptr<speechsdk::SpeechRecognizer> previous;
  {
    std::lock_guard lock(mutex_);
    if (status_ != STATUS_STOP || shutting_down_) return false;
    status_ = STATUS_RUNNING;
    generation = ++generation_;
    // The last session's recogniser is replaced now, so a stop that comes while
    // the new one is being built does not act on the old one.
    previous = std::move(recognizer_);
  }
  previous.reset();

  try {
    jobs_.every(UPDATE_TOKEN_INTERVAL_SECONDS, SCHED_TAG_UPDATE_TOKEN,
                [this] { update_auth_token_periodic(); });
    jobs_.every(REPORT_SESSION_INTERVAL_SECONDS, SCHED_TAG_REPORT_SESSION,
                [this, start] { report_session(start); });

    const std::string stem = transcripts_.generate_transcripts_handler();
    {
      std::lock_guard lock(mutex_);
      transcripts_handler_ = stem;
    }

    Recognition recognition = _init_recognizer(choice.channels, codes);
    _init_translation_callbacks(*recognition.recognizer, generation);

    {
      std::lock_guard lock(mutex_);
      recognizer_ = recognition.recognizer;
    }
    recognition.recognizer->start_continuous_recognition_async();

    bool stopped_meanwhile = false;
    {
      std::lock_guard lock(mutex_);
      stopped_meanwhile = status_ != STATUS_RUNNING || generation_ != generation;
    }
    if (stopped_meanwhile) {
      // A stop came while the recogniser was being built or started: it may have
      // found no recogniser to stop, or stopped it before it was started, and it
      // may have run before the jobs were registered. Finish its work on the new
      // recogniser, whose stopped event ends STATUS_STOPPING. No other start can
      // run meanwhile, so the jobs removed here are this session's.
      clear_session_jobs();
      recognition.recognizer->stop_continuous_recognition_async();
      return true;
    }

    recorder_thread_ =
        audio::read_recorder(capture_, recognition.stream, choice, [this, generation] {
          std::lock_guard lock(mutex_);
          return status_ == STATUS_RUNNING && generation_ == generation && !shutting_down_;
        });
  } catch (...) {
    undo_start(generation);
    throw;
  }
  return true;
}

void Translator::undo_start(std::uint64_t generation) {
  try {
    clear_session_jobs();
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
  }
  std::shared_ptr<speechsdk::SpeechRecognizer> dropped;
  {
    std::lock_guard lock(mutex_);
    if (generation_ == generation) {
      ++generation_;  // late events of the dropped recogniser are ignored
      dropped = std::move(recognizer_);
      status_ = STATUS_STOP;
      session_start_ = 0.0;
      translation_queue_.clear();
      latest_order_time_ = 0.0;
    }
  }
  dropped.reset();
  get_logger()->error("translation_rest_api: start failed, session taken back");
}

void Translator::stop_translation(const std::string& reason) {
  std::shared_ptr<speechsdk::SpeechRecognizer> recognizer;
  double start = 0.0;
  {
    std::lock_guard lock(mutex_);
    if (status_ != STATUS_RUNNING) return;
    status_ = STATUS_STOPPING;
    stop_work_in_progress_ = true;
    recognizer = recognizer_;
    start = session_start_;
  }
  // The rest of the stop runs even when a listener of the reason fails; that
  // failure then reaches the caller.
  std::exception_ptr failure;
  try {
    clear_session_jobs();
    translation_worker_.submit([this, start] { report_session(start); });
    if (!reason.empty()) call_callbacks(EVENT_TYPE_RUNTIME_ERROR, reason);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    translation_queue_.clear();
    latest_order_time_ = 0.0;
    session_start_ = 0.0;
    stop_work_in_progress_ = false;
  }
  stop_work_done_.notify_all();
  // Asked last, so its stopped event (which ends STATUS_STOPPING) comes after
  // the stop work is done.
  if (recognizer) recognizer->stop_continuous_recognition_async();
  if (failure) std::rethrow_exception(failure);
}

void Translator::clear_session_jobs() {
  jobs_.clear(SCHED_TAG_REPORT_SESSION);
  jobs_.clear(SCHED_TAG_UPDATE_TOKEN);
}

// ---------------------------------------------------------------------------
// Token and report jobs

bool Translator::retrieve_service_token(double session_start) {
  {
    std::lock_guard lock(mutex_);
    if (session_start == 0 && service_token_ && !service_token_->empty() &&
        clock_.now() - last_token_time_ < TOKEN_UPDATE_DURATION) {
      return true;
    }
  }
  const TranscribeTokenReply reply = services_.request_transcribe_token(session_start);
  if (!reply.success) return false;
  std::lock_guard lock(mutex_);
  last_token_time_ = clock_.now();
  service_token_ = reply.token;
  service_region_ = reply.region;
  return true;
}

void Translator::update_auth_token_periodic() {
  try {
    if (retrieve_service_token()) {
      std::optional<std::string> token;
      {
        std::lock_guard lock(mutex_);
        token = service_token_;
      }
      if (token) update_auth_token(*token);
    }
  } catch (const FeeError&) {
    stop_translation(REASON_TIME_USED_UP);
  } catch (const TokenError&) {
    stop_translation(REASON_TOKEN_EXPIRED);
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
  }
}

void Translator::update_auth_token(const std::string& new_token) {
  std::shared_ptr<speechsdk::SpeechRecognizer> recognizer;
  {
    std::lock_guard lock(mutex_);
    recognizer = recognizer_;
  }
  if (recognizer && recognizer->authorization_token() != new_token) {
    get_logger()->info("updating recognizer token.");
    recognizer->set_authorization_token(new_token);
  }
}

void Translator::report_session(double start) {
  try {
    nlohmann::ordered_json session = nlohmann::ordered_json::object();
    session["start"] = start;
    session["current"] = clock_.now();
    services_.report_session(session);
  } catch (const FeeError&) {
    stop_translation(REASON_TIME_USED_UP);
  } catch (const TokenError&) {
    stop_translation(REASON_TOKEN_EXPIRED);
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
  }
}

// ---------------------------------------------------------------------------
// Translation queue

int Translator::calculate_len(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  int weighted = 0;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    weighted += 1;
    if (c >= 0) {
      UErrorCode status = U_ZERO_ERROR;
      if (uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status)) weighted += 3;
    }
  }
  return weighted;
}

std::string Translator::to_simple_lang_code(std::string_view lang_code) {
  return std::string(lang_code.substr(0, lang_code.find('-')));
}

ResultMap Translator::format_http_result(const nlohmann::ordered_json& result_json) {
  get_logger()->debug("http result {}", result_json.dump());
  if (!result_json.is_array()) {
    throw std::runtime_error("translation reply is not a list: " + result_json.dump());
  }
  ResultMap result;
  for (const auto& item : result_json) {
    for (const auto& translation : item.at("translations")) {
      result[to_simple_lang_code(translation.at("to").get<std::string>())] =
          translation.at("text").get<std::string>();
    }
  }
  return result;
}

void Translator::queue_translate(const std::string& event_type, const std::string& text,
                                 double order_time) {
  const int min_gap = calculate_len(text) / 60 + 1;
  std::lock_guard lock(mutex_);
  if (event_type == EVENT_TYPE_RECOGNIZED) {
    translation_queue_.push_back({event_type, text, order_time});
  } else if (translation_queue_.empty() && running_task_cnt_ < 1 &&
             order_time - latest_order_time_ > min_gap) {
    translation_queue_.push_back({event_type, text, order_time});
  } else {
    get_logger()->debug("intermidate result, ignore. {} {} {}", translation_queue_.size(),
                        running_task_cnt_, min_gap);
  }
  translate_next_locked();
}

void Translator::translate_next() {
  std::lock_guard lock(mutex_);
  translate_next_locked();
}

void Translator::translate_next_locked() {
  if (translation_queue_.empty()) return;
  QueueItem item = std::move(translation_queue_.front());
  translation_queue_.pop_front();
  // The executor's submit never blocks, so it is safe under the session lock;
  // handing over under it keeps items in queue order.
  translation_worker_.submit(
      [this, item = std::move(item)] { translate(item.event_type, item.text, item.order_time); });
}

void Translator::translate(const std::string& event_type, const std::string& text,
                           double order_time) {
  {
    std::lock_guard lock(mutex_);
    ++running_task_cnt_;
  }
  try {
    const nlohmann::ordered_json reply = services_.translate_v2(text);
    if (reply.is_object() && reply.value("result", "") == "OK") {
      ResultMap result = format_http_result(reply.at("translation"));
      result[LANG_ORIGINAL] = text;
      bool newer = false;
      {
        std::lock_guard lock(mutex_);
        if (order_time > latest_order_time_) {
          latest_order_time_ = order_time;
          newer = true;
        }
      }
      if (newer) call_callbacks(event_type, result);
    }
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
  } catch (...) {
    get_logger()->error("translation_rest_api: unknown failure in a translation task");
  }
  std::lock_guard lock(mutex_);
  --running_task_cnt_;
  translate_next_locked();
}

// ---------------------------------------------------------------------------
// Recogniser set-up and handlers

Translator::Recognition Translator::_init_recognizer(int channels,
                                                     const std::vector<std::string>& codes) {
  std::optional<std::string> token;
  std::optional<std::string> region;
  {
    std::lock_guard lock(mutex_);
    token = service_token_;
    region = service_region_;
  }
  if (!token || token->empty()) throw std::runtime_error("no speech token to recognize with");

  auto config = speechsdk::SpeechConfig::from_authorization_token(*token, region.value_or(""),
                                                                  options_.speech_endpoint);
  const auto format = speechsdk::AudioStreamFormat::get_wave_format_pcm(
      SAMPLE_RATE, 16, static_cast<std::uint8_t>(channels));
  auto stream = speechsdk::PushAudioInputStream::create(format);
  const auto audio_config = speechsdk::AudioConfig::from_stream_input(stream);

  std::shared_ptr<speechsdk::SpeechRecognizer> recognizer;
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
  return {std::move(recognizer), std::move(stream)};
}

void Translator::_init_translation_callbacks(speechsdk::SpeechRecognizer& recognizer,
                                             std::uint64_t generation) {
  recognizer.session_started.connect([this, generation](const speechsdk::SessionEventArgs& evt) {
    if (is_recognition_current(generation)) status_cb(EVENT_TYPE_SESSION_START, evt);
  });
  recognizer.session_stopped.connect([this, generation](const speechsdk::SessionEventArgs& evt) {
    if (is_recognition_current(generation)) status_cb(EVENT_TYPE_SESSION_STOP, evt);
  });
  recognizer.recognizing.connect([this, generation](const speechsdk::RecognitionEventArgs& evt) {
    if (is_recognition_current(generation)) result_callback(EVENT_TYPE_RECOGNIZING, evt);
  });
  recognizer.recognized.connect([this, generation](const speechsdk::RecognitionEventArgs& evt) {
    if (is_recognition_current(generation)) result_callback(EVENT_TYPE_RECOGNIZED, evt);
  });
  recognizer.canceled.connect([this, generation](const speechsdk::CanceledEventArgs& evt) {
    if (is_recognition_current(generation)) status_cb(EVENT_TYPE_SESSION_CANCEL, evt);
  });
}

bool Translator::is_recognition_current(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (generation_ == generation) return true;
  get_logger()->debug("event of an earlier recognizer ignored.");
  return false;
}

void Translator::result_callback(const std::string& event_type,
                                 const speechsdk::RecognitionEventArgs& evt) {
  try {
    get_logger()->debug("{}, {}", event_type, evt.result.json);
    const std::string& text = evt.result.text;
    if (is_blank(text)) return;
    const std::vector<std::string> display = storage_.get_display_languages();
    if (display.size() == 1 && display.front() == LANG_ORIGINAL) {
      get_logger()->debug("original only, skip translate.");
      ResultMap result;
      result[LANG_ORIGINAL] = text;
      call_callbacks(event_type, result);
      return;
    }
    queue_translate(event_type, text, clock_.now());
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
  } catch (...) {
    get_logger()->error("translation_rest_api: unknown failure in a recognition handler");
  }
}

void Translator::status_cb(const std::string& event_type, const TranslatorPayload& evt) {
  try {
    get_logger()->warn("{}: evt:{}", event_type, describe(evt));
    if (event_type == EVENT_TYPE_SESSION_STOP || event_type == EVENT_TYPE_SESSION_CANCEL) {
      bool ended_by_service = false;
      double start = 0.0;
      {
        std::unique_lock lock(mutex_);
        stop_work_done_.wait(lock, [this] { return !stop_work_in_progress_; });
        if (status_ == STATUS_RUNNING) {
          // The service ended the session without a stop: do the stop work, so
          // no time is billed that is not being listened to.
          ended_by_service = true;
          status_ = STATUS_STOPPING;
          stop_work_in_progress_ = true;
          start = session_start_;
          translation_queue_.clear();
          latest_order_time_ = 0.0;
          session_start_ = 0.0;
        } else {
          status_ = STATUS_STOP;
        }
      }
      if (ended_by_service) {
        try {
          clear_session_jobs();
          translation_worker_.submit([this, start] { report_session(start); });
        } catch (const std::exception& error) {
          get_logger()->error("{}", error.what());
        }
        {
          std::lock_guard lock(mutex_);
          status_ = STATUS_STOP;
          stop_work_in_progress_ = false;
        }
        stop_work_done_.notify_all();
      }
    }
    call_callbacks(event_type, evt);
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
  } catch (...) {
    get_logger()->error("translation_rest_api: unknown failure in a session handler");
  }
}

// ---------------------------------------------------------------------------
// Transcripts

void Translator::transcripts_callback(const std::string& event_type,
                                      const TranslatorPayload& payload) {
  if (event_type != EVENT_TYPE_RECOGNIZED) return;
  const auto* result = std::get_if<ResultMap>(&payload);
  if (result == nullptr) return;
  std::optional<std::string> stem;
  {
    std::lock_guard lock(mutex_);
    stem = transcripts_handler_;
  }
  if (!stem) return;

  const std::vector<std::string> codes = get_lang_simple_code(storage_.get_display_languages());
  bool original_displayed = false;
  for (const auto& code : codes) {
    if (code == LANG_ORIGINAL) original_displayed = true;
    const auto found = result->find(code);
    if (found != result->end()) transcripts_.write_transcripts_async(*stem, code, found->second);
  }
  if (!original_displayed) {
    const auto found = result->find(LANG_ORIGINAL);
    if (found != result->end()) {
      transcripts_.write_transcripts_async(*stem, LANG_ORIGINAL, found->second);
    }
  }
}

// ---------------------------------------------------------------------------

void Translator::wait_idle() {
  translation_worker_.wait_idle();
  transcripts_.wait_idle();
}

double Translator::session_start() const {
  std::lock_guard lock(mutex_);
  return session_start_;
}

double Translator::latest_order_time() const {
  std::lock_guard lock(mutex_);
  return latest_order_time_;
}

int Translator::running_task_cnt() const {
  std::lock_guard lock(mutex_);
  return running_task_cnt_;
}

std::optional<std::string> Translator::transcripts_handler() const {
  std::lock_guard lock(mutex_);
  return transcripts_handler_;
}

std::optional<std::string> Translator::service_token() const {
  std::lock_guard lock(mutex_);
  return service_token_;
}

std::optional<std::string> Translator::service_region() const {
  std::lock_guard lock(mutex_);
  return service_region_;
}

std::shared_ptr<speechsdk::SpeechRecognizer> Translator::recognizer() const {
  std::lock_guard lock(mutex_);
  return recognizer_;
}

}  // namespace tolvira
