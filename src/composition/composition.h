// The program's long-lived core objects, made once in start-up order and torn
// down in one defined order: the settings store, the log, the service client
// and the session services, the audio capture, the job registry, the
// Translator, the channel manager, the job runner and the two executors the
// caption controller hands its work to. The windows are made from it (see
// app/caption_windows.h); main and the integration tests both build the
// program through this type.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "audio/audio_capture.h"
#include "channel/messaging_client.h"
#include "channel/pubsub_client.h"
#include "common/clock.h"
#include "common/single_worker_executor.h"
#include "service/http_request.h"
#include "speech/http_session_services.h"
#include "speech/periodic_executor.h"
#include "speech/sdk/speech_sdk.h"
#include "speech/translation_rest_api.h"
#include "storage/data_protection.h"
#include "storage/kv_store.h"
#include "storage/local_storage.h"

namespace tolvira {

// Where the program finds its folder, its services and its devices. The
// defaults are the program's own; tests point them at a temporary folder, the
// local service stack and a synthetic capture.
struct CompositionOptions {
  // Holds runtime/datakv.db and, with `open_log`, logs/translator.log.
  std::filesystem::path working_dir = std::filesystem::current_path();
  // The protection key; empty means DataProtection::default_key_file().
  std::filesystem::path key_file;
  // Whether to set the log up under `working_dir`. The log then stays up for
  // the rest of the process, so a failure after this object is gone is still
  // written; tests capture lines without it.
  bool open_log = true;
  // The account and translation services.
  ServiceEndpoints endpoints;
  // Makes the messaging clients of channels; empty means the Web PubSub client.
  MessagingClientFactory messaging_clients;
  // The audio devices; null means the PulseAudio capture.
  std::unique_ptr<audio::AudioCapture> capture;
  // Builds each session's recogniser.
  speechsdk::RecognizerFactory recognizer_factory = speechsdk::make_speech_recognizer;
  // The transcript folder and the speech endpoint.
  TranslatorOptions translator;
  // Tests' seams, each of which must outlive the composition: the clock (null
  // means the system clock) and the Translator's services (null means the
  // account and translation services over the service client).
  const Clock* clock = nullptr;
  SessionServices* session_services = nullptr;
  // The channel manager's clock, from which a channel's running time is read;
  // null means `clock`. Lets a test move channel time alone while the service
  // client and the Translator keep real time. Must outlive the composition.
  const Clock* channel_clock = nullptr;
  // Whether the job runner thread runs the session's periodic jobs; tests on
  // a manual clock run them themselves.
  bool run_jobs = true;
};

class Composition {
 public:
  // Makes every object in start-up order; a failure of any step throws after
  // the objects already made are destroyed again.
  explicit Composition(CompositionOptions options = {});
  // Runs shutdown() if it has not run, then destroys the objects in reverse order.
  ~Composition();

  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  // The one defined end of a run, called once the caption window has closed
  // and before the objects that submitted jobs (the caption controller) go:
  //  1. the start executor takes no more jobs and drops the starts still
  //     queued; a start already running finishes, so no session can begin
  //     after the stop below;
  //  2. the session is stopped, so whatever session is live ends and its last
  //     report is handed to the Translator's worker;
  //  3. the channel executor runs its jobs (channel stops, leaves, sends).
  // Both executors then refuse new jobs (dropped with a DEBUG line), so an
  // event arriving after this call submits nothing that could outlive the
  // controller. Failures are logged; calling it again does nothing.
  void shutdown();

  const Clock& clock() const { return clocks_.program; }
  // The channel manager's clock; the Channel page reads running times from it.
  const Clock& channel_clock() const { return clocks_.channel; }
  LocalStorage& storage() { return stores_.storage; }
  ServiceClient& service() { return service_; }
  audio::AudioCapture& capture() { return *capture_; }
  JobRegistry& jobs() { return jobs_; }
  Translator& translator() { return translator_; }
  PubSubManager& pubsub() { return pubsub_; }
  SingleWorkerExecutor& start_executor() { return executors_.start; }
  SingleWorkerExecutor& pubsub_executor() { return executors_.pubsub; }
  const std::filesystem::path& working_dir() const { return working_dir_; }

 private:
  // Sets the log up when constructed with `open`; nothing to undo.
  struct LogStart {
    LogStart(bool open, const std::filesystem::path& working_dir);
  };
  // The settings store and what reads and writes through it, in the order
  // they depend on each other.
  struct Stores {
    Stores(const std::filesystem::path& working_dir, const std::filesystem::path& key_file);
    KvStore kv_store;
    DataProtection protection;
    LocalStorage storage;
  };
  // The two single-thread executors: session starts, and channel operations.
  struct Executors {
    SingleWorkerExecutor start{"start_executor"};
    SingleWorkerExecutor pubsub{"pubsub_executor"};
  };

  // The system clock and the clocks the objects read; by default both are
  // the system clock.
  struct Clocks {
    explicit Clocks(const CompositionOptions& options);
    Clocks(const Clocks&) = delete;
    Clocks& operator=(const Clocks&) = delete;
    SystemClock system;
    const Clock& program;
    const Clock& channel;
  };

  Clocks clocks_;
  std::filesystem::path working_dir_;
  Stores stores_;
  LogStart log_;
  ServiceClient service_;
  HttpSessionServices http_session_services_;
  SessionServices& session_services_;
  std::unique_ptr<audio::AudioCapture> capture_;
  JobRegistry jobs_;
  // The transcript writer is the Translator's first listener; the caption
  // controller registers second when the window is built.
  Translator translator_;
  PubSubManager pubsub_;
  std::optional<JobRunner> job_runner_;
  // Declared last: destroyed first, while every object their jobs use still
  // exists; after shutdown() they hold no jobs.
  Executors executors_;
  bool shut_down_ = false;
};

}  // namespace tolvira
