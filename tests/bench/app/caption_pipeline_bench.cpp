// What a caption user feels while listening, measured through the program's own
// pieces as main composes them (caption window, controller, Translator, the
// real speech client and translation requests) against the local service stack
// on 127.0.0.1, with a capture backend that delivers blocks at a device's pace.
// Timestamps are taken from outside the classes: a listener of the benchmark on
// the recogniser's recognized event, a textChanged connection on the caption
// box, the capture backend's record() and the stack's record of received audio.
//
// caption_latency_p50_ms / _p99_ms: a final result read by the speech client ->
//   the caption box's text changed on the UI thread; original text only, 1000
//   results streamed by the stack's scripted speech service.
// translation_overhead_p99_ms: the same with two display languages, less the
//   round trip of that result's own translation request.
// capture_to_socket_p99_ms: a block delivered by the capture backend -> its
//   bytes received by the speech service (an upper bound of "written to the
//   socket"), at real-time pace, after the first second of the session.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QApplication>
#include <QTextEdit>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/translation_ui.h"
#include "audio/audio_capture.h"
#include "bench/qt_event_wait.h"
#include "channel/pubsub_client.h"
#include "common/bounded_json.h"
#include "common/clock.h"
#include "common/translator_logger.h"
#include "composition/composition.h"
#include "server/stack/service_stack.h"
#include "service/http_request.h"
#include "speech/http_session_services.h"
#include "speech/sdk/resampler.h"
#include "speech/sdk/speech_sdk.h"
#include "speech/translation_rest_api.h"
#include "support/running_stack.h"
#include "support/temp_dir.h"
#include "support/test_composition.h"

namespace tolvira {
namespace {

using Clock = std::chrono::steady_clock;
// How often the benchmark's waits look at what they wait for.
constexpr std::chrono::milliseconds kPoll(20);
using Json = nlohmann::ordered_json;

constexpr const char* kEmail = "bench@example.com";
constexpr const char* kPassword = "correct horse";
constexpr std::size_t kResults = 1000;
constexpr auto kBlockTime =
    std::chrono::microseconds(1'000'000 * audio::FRAME_BUF / audio::SAMPLE_RATE);

double ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// With TOLVIRA_BENCH_SERIES set to a folder, each figure's samples in time
// order go to <folder>/<name>.txt, one a line (to see where the time goes).
void write_series(const char* name, const std::vector<double>& values) {
  const char* folder = std::getenv("TOLVIRA_BENCH_SERIES");
  if (folder == nullptr || *folder == '\0') return;
  std::ofstream out(std::string(folder) + "/" + name + ".txt");
  for (double value : values) out << value << '\n';
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Capture devices (a microphone and a loopback device, two channels) whose
// recorders hand out a block once its time has come, `speed` times real time,
// and note when each microphone block was handed out.
class PacedCapture final : public audio::AudioCapture {
 public:
  explicit PacedCapture(double speed)
      : block_time_(std::chrono::duration_cast<Clock::duration>(kBlockTime / speed)) {}

  std::optional<audio::AudioDevice> default_microphone() override {
    return audio::AudioDevice{"mic", "Microphone", 2, false};
  }
  std::vector<audio::AudioDevice> all_microphones(bool include_loopback) override {
    std::vector<audio::AudioDevice> devices{{"mic", "Microphone", 2, false}};
    if (include_loopback) devices.push_back({"out.monitor", "Monitor of Output", 2, true});
    return devices;
  }
  std::unique_ptr<audio::Recorder> open_recorder(const audio::AudioDevice& device, int,
                                                 int channels) override {
    return std::make_unique<PacedRecorder>(*this, channels, device.isloopback);
  }

  // When each microphone block was handed out, in order.
  std::vector<Clock::time_point> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  class PacedRecorder final : public audio::Recorder {
   public:
    PacedRecorder(PacedCapture& owner, int channels, bool loopback)
        : owner_(owner), channels_(channels), loopback_(loopback), next_(Clock::now()) {}
    std::vector<float> record(int frames) override {
      next_ += owner_.block_time_;
      std::this_thread::sleep_until(next_);
      std::vector<float> block(static_cast<std::size_t>(frames) * channels_);
      // A quiet tone, different on each device.
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = (loopback_ ? 0.1F : 0.2F) * static_cast<float>((phase_++ % 96) - 48) / 48.0F;
      }
      if (!loopback_) {
        const auto now = Clock::now();
        std::lock_guard lock(owner_.mutex_);
        owner_.delivered_.push_back(now);
      }
      return block;
    }

   private:
    PacedCapture& owner_;
    int channels_;
    bool loopback_;
    Clock::time_point next_;
    unsigned phase_ = 0;
  };

  Clock::duration block_time_;
  std::mutex mutex_;
  std::vector<Clock::time_point> delivered_;
};

// The program's translation requests, each one's round trip noted by its text.
class TimedServices final : public SessionServices {
 public:
  // The program's own services over its service client, once it is made.
  void attach(ServiceClient& client, LocalStorage& storage) { inner_.emplace(client, storage); }
  TranscribeTokenReply request_transcribe_token(double session_start) override {
    return inner_->request_transcribe_token(session_start);
  }
  bool report_session(const nlohmann::ordered_json& session) override {
    return inner_->report_session(session);
  }
  nlohmann::ordered_json translate_v2(const std::string& text) override {
    const auto start = Clock::now();
    auto reply = inner_->translate_v2(text);
    const auto took = Clock::now() - start;
    std::lock_guard lock(mutex_);
    round_trips_[text] = took;
    return reply;
  }
  std::optional<Clock::duration> round_trip(const std::string& text) {
    std::lock_guard lock(mutex_);
    auto found = round_trips_.find(text);
    if (found == round_trips_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::optional<HttpSessionServices> inner_;
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::duration> round_trips_;
};

// Everything main makes for a listening session, through the program's
// composition, over a temporary working folder and an in-process service stack.
struct Pipeline {
  explicit Pipeline(double speed, const std::vector<std::string>& display_languages)
      : app(options(speed)) {
    init_logging(dir.path());
    services.attach(app.service(), app.storage());
    local.stack.accounts().add_user(kEmail, kPassword, 600.0);
    const Json tokens = parse_bounded_json(app.service().login(kEmail, kPassword));
    app.storage().save_token(tokens.at("access").get<std::string>(),
                             tokens.at("refresh").get<std::string>());
    app.storage().save_display_languages(display_languages);
    root = std::make_unique<QWidget>();
    ui.show_translation_ui(*root);
  }
  ~Pipeline() {
    app.shutdown();
    app.translator().wait_idle();
    shutdown_logging();
  }

  // The program over the working folder and the local stack, with the paced
  // capture devices, the timed services and the real recogniser.
  CompositionOptions options(double speed) {
    auto paced = std::make_unique<PacedCapture>(speed);
    capture = paced.get();
    CompositionOptions options = testing::composition_options(dir.path());
    options.endpoints = local.endpoints();
    options.capture = std::move(paced);
    options.recognizer_factory = factory();
    options.translator =
        TranslatorOptions{dir.path() / "transcripts", local.stack.speech_endpoint()};
    options.session_services = &services;
    return options;
  }

  // The real recogniser, with the benchmark's own listener connected first.
  speechsdk::RecognizerFactory factory() {
    return [this](const speechsdk::SpeechConfig& config, const speechsdk::AudioConfig& audio,
                  const std::optional<speechsdk::AutoDetectSourceLanguageConfig>& languages) {
      auto recognizer = speechsdk::make_speech_recognizer(config, audio, languages);
      recognizer->recognized.connect([this](const speechsdk::RecognitionEventArgs& event) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        read_at.emplace(event.result.text, now);
      });
      return recognizer;
    };
  }

  testing::TempDir server_dir;
  testing::TempDir dir;
  SystemClock clock;
  testing::RunningStack local{clock, server_dir.path()};
  TimedServices services;
  PacedCapture* capture = nullptr;
  std::mutex mutex;
  std::unordered_map<std::string, Clock::time_point> read_at;
  Composition app;
  std::unique_ptr<QWidget> root;
  TranslationUI ui{app.storage(),        app.pubsub(),          app.translator(), app.service(),
                   app.start_executor(), app.pubsub_executor(), app.clock()};
};

std::string result_text(std::size_t index) {
  char id[16];
  std::snprintf(id, sizeof id, "%04zu", index);
  return std::string("caption line ") + id + " about the weather in the northern hills today";
}

struct CaptionFigures {
  std::vector<double> latency_ms;
  std::vector<double> overhead_ms;
};

// Streams kResults final results (each after its intermediate one) and times
// each final one from its frame to the caption box.
CaptionFigures measure_captions(const std::vector<std::string>& display_languages,
                                const std::string& line_prefix) {
  // Twice real time: the client sends the first 5 s of audio at once and then at
  // most twice real time, so it never holds the audio back.
  Pipeline pipeline(2.0, display_languages);
  std::vector<server::ScriptedText> texts;
  std::unordered_map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < kResults; ++i) {
    texts.push_back({result_text(i), ""});
    index_of.emplace(line_prefix + texts.back().text, i);
  }
  pipeline.local.stack.speech().set_texts(texts);
  // One block of audio (about 682 bytes at 16 kHz) brings a result.
  pipeline.local.stack.speech().set_audio_bytes_per_text(600);

  std::vector<std::optional<Clock::time_point>> shown(kResults);
  std::size_t shown_count = 0;
  QTextEdit* box = pipeline.ui.caption_box();
  QObject::connect(box, &QTextEdit::textChanged, [&] {
    const auto now = Clock::now();
    const QString text = box->toPlainText();
    const std::string last = text.mid(text.lastIndexOf(QLatin1Char('\n')) + 1).toStdString();
    auto found = index_of.find(last);
    if (found == index_of.end() || shown[found->second]) return;
    shown[found->second] = now;
    ++shown_count;
  });

  if (!pipeline.app.translator().start_translation())
    throw std::runtime_error("the session did not start");
  if (!bench::run_until([&] { return shown_count == kResults; }, std::chrono::seconds(120),
                        kPoll)) {
    throw std::runtime_error("only " + std::to_string(shown_count) + " of " +
                             std::to_string(kResults) + " captions were shown");
  }
  pipeline.app.translator().stop_translation();

  CaptionFigures figures;
  std::lock_guard lock(pipeline.mutex);
  for (std::size_t i = 0; i < kResults; ++i) {
    auto read = pipeline.read_at.find(texts[i].text);
    if (read == pipeline.read_at.end() || !shown[i]) continue;
    const double latency = ms(*shown[i] - read->second);
    figures.latency_ms.push_back(latency);
    if (auto round_trip = pipeline.services.round_trip(texts[i].text)) {
      figures.overhead_ms.push_back(latency - ms(*round_trip));
    }
  }
  return figures;
}

void BM_CaptionLatency(benchmark::State& state) {
  for (auto _ : state) {
    const auto figures = measure_captions({"original"}, "");
    write_series("caption_latency_ms", figures.latency_ms);
    state.counters["caption_latency_p50_ms"] = percentile(figures.latency_ms, 0.50);
    state.counters["caption_latency_p99_ms"] = percentile(figures.latency_ms, 0.99);
    state.counters["caption_latency_max_ms"] = percentile(figures.latency_ms, 1.0);
    state.counters["results"] = static_cast<double>(figures.latency_ms.size());
  }
}
BENCHMARK(BM_CaptionLatency)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TranslatedCaptionLatency(benchmark::State& state) {
  for (auto _ : state) {
    // The box's last line is the second language's translation.
    const auto figures = measure_captions({"English", "Chinese"}, "[zh] ");
    write_series("translated_latency_ms", figures.latency_ms);
    write_series("translation_overhead_ms", figures.overhead_ms);
    state.counters["translated_latency_p50_ms"] = percentile(figures.latency_ms, 0.50);
    state.counters["translated_latency_p99_ms"] = percentile(figures.latency_ms, 0.99);
    state.counters["translation_overhead_p50_ms"] = percentile(figures.overhead_ms, 0.50);
    state.counters["translation_overhead_p99_ms"] = percentile(figures.overhead_ms, 0.99);
    state.counters["results"] = static_cast<double>(figures.overhead_ms.size());
  }
}
BENCHMARK(BM_TranslatedCaptionLatency)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CaptureToSocket(benchmark::State& state) {
  constexpr std::size_t kBlocks = 500;
  constexpr std::size_t kSkipped = 47;  // the first second: the connection is being opened
  for (auto _ : state) {
    Pipeline pipeline(1.0, {"original"});
    // The 16 kHz mono bytes the client has made of the first k+1 blocks: the
    // resampler's output only depends on how much went in.
    std::vector<std::uint64_t> bytes_after;
    {
      speechsdk::MonoResampler resampler(audio::SAMPLE_RATE, 16000, 2);
      std::vector<std::uint8_t> pcm(audio::FRAME_BUF * 2 * 2);
      std::string out;
      for (std::size_t k = 0; k < kBlocks; ++k) {
        resampler.process(pcm, out);
        bytes_after.push_back(out.size());
      }
    }
    std::vector<std::optional<Clock::time_point>> received(kBlocks);
    std::size_t next = 0;
    std::atomic<bool> started{false};
    std::thread watcher([&] {
      while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pipeline.local.stack.speech().wait_until(
          [&](const std::vector<server::SpeechConnectionRecord>& connections) {
            const auto now = Clock::now();
            const std::uint64_t bytes = connections.empty() ? 0 : connections.back().audio_bytes;
            while (next < kBlocks && bytes_after[next] <= bytes) received[next++] = now;
            return next == kBlocks;
          },
          std::chrono::seconds(60));
    });
    bool ok = false;
    try {
      started = true;
      ok = pipeline.app.translator().start_translation();
    } catch (...) {
      watcher.join();
      throw;
    }
    if (!ok) {
      watcher.join();
      throw std::runtime_error("the session did not start");
    }
    bench::run_until([&] { return pipeline.capture->delivered().size() >= kBlocks + 5; },
                     std::chrono::seconds(60), kPoll);
    watcher.join();
    pipeline.app.translator().stop_translation();

    const auto delivered = pipeline.capture->delivered();
    std::vector<double> latency;
    for (std::size_t k = kSkipped; k < kBlocks && k < delivered.size(); ++k) {
      if (received[k]) latency.push_back(ms(*received[k] - delivered[k]));
    }
    write_series("capture_to_socket_ms", latency);
    state.counters["capture_to_socket_p50_ms"] = percentile(latency, 0.50);
    state.counters["capture_to_socket_p99_ms"] = percentile(latency, 0.99);
    state.counters["blocks"] = static_cast<double>(latency.size());
  }
}
BENCHMARK(BM_CaptureToSocket)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolvira

int main(int argc, char* argv[]) {
#ifdef __GLIBC__
  mallopt(M_TRIM_THRESHOLD, 1 << 20);  // as the program's main() does
#endif
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
