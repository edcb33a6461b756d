#include "composition/composition.h"

#include <exception>
#include <string>
#include <utility>

#ifdef _WIN32
#include "audio/wasapi_audio_capture.h"
#else
#include "audio/pulse_audio_capture.h"
#endif
#include "channel/webpubsub/webpubsub_client.h"
#include "common/log_failure.h"
#include "common/translator_logger.h"

namespace tolvira {
namespace {

std::filesystem::path key_file_or_default(const std::filesystem::path& key_file) {
  return key_file.empty() ? DataProtection::default_key_file() : key_file;
}

std::unique_ptr<audio::AudioCapture> capture_or_default(
    std::unique_ptr<audio::AudioCapture> capture) {
  if (capture) return capture;
#ifdef _WIN32
  return std::make_unique<audio::WasapiAudioCapture>();
#else
  return std::make_unique<audio::PulseAudioCapture>();
#endif
}

MessagingClientFactory clients_or_default(MessagingClientFactory clients) {
  if (clients) return clients;
  return webpubsub::webpubsub_client_factory();
}

// Runs one shutdown step; a failure is logged and the next step still runs.
template <typename Step>
void run_step(const char* name, Step&& step) {
  const std::string prefix = std::string("shutdown, ") + name + ": ";
  log_failure_of(FailureLines{prefix, prefix + "unknown failure"}, std::forward<Step>(step));
}

}  // namespace

Composition::LogStart::LogStart(bool open, const std::filesystem::path& working_dir) {
  if (open) init_logging(working_dir);
}

Composition::Clocks::Clocks(const CompositionOptions& options)
    : program(options.clock != nullptr ? *options.clock : system),
      channel(options.channel_clock != nullptr ? *options.channel_clock : program) {}

Composition::Stores::Stores(const std::filesystem::path& working_dir,
                            const std::filesystem::path& key_file)
    : kv_store(working_dir),
      protection(key_file_or_default(key_file)),
      storage(kv_store, protection) {}

Composition::Composition(CompositionOptions options)
    : clocks_(options),
      working_dir_(std::move(options.working_dir)),
      stores_(working_dir_, options.key_file),
      log_(options.open_log, working_dir_),
      service_(stores_.storage, clocks_.program, std::move(options.endpoints)),
      http_session_services_(service_, stores_.storage),
      session_services_(options.session_services != nullptr ? *options.session_services
                                                            : http_session_services_),
      capture_(capture_or_default(std::move(options.capture))),
      jobs_(clocks_.program),
      translator_(stores_.storage, session_services_, jobs_, clocks_.program, *capture_,
                  std::move(options.recognizer_factory), std::move(options.translator)),
      pubsub_(clocks_.channel, service_, stores_.storage,
              clients_or_default(std::move(options.messaging_clients))) {
  if (options.run_jobs) job_runner_.emplace(jobs_);
}

Composition::~Composition() {
  shutdown();
}

void Composition::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Starts still queued when the window closed are dropped, and a start that is
  // running finishes first, so no session begins after the stop below.
  run_step("start executor",
           [this] { executors_.start.close(SingleWorkerExecutor::Queued::DROP); });
  // The last report of whatever session is live is queued on the Translator's
  // worker, which sends it at the latest when the Translator is destroyed.
  run_step("session stop", [this] { translator_.stop_translation(); });
  // The channel jobs already handed over run; a channel event after this point
  // hands over nothing, as the controller that would handle it is going away.
  run_step("channel executor",
           [this] { executors_.pubsub.close(SingleWorkerExecutor::Queued::RUN); });
}

}  // namespace tolvira
