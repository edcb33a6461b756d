// The delay a caption user feels, measured over the whole path: speech played
// through a PulseAudio playback stream, captured from the sink's monitor by the
// program's own objects (PulseAudio backend, Translator, speech client,
// translation requests, caption controller), recognised by the service stack
// started as a program with its local engines, and shown on a recording view
// whose display steps are stamped when they run on the UI thread.
//
// The speech: the five LibriVox clips of the PocketSphinx test data, four
// rounds, 2 s of silence after each clip, then a held-out passage spoken by
// espeak-ng (only its wrong words are counted). Each clip's words are timed by
// forced alignment to its transcription (cached beside this program), and the
// playback stream's timing maps every word's end to the steady clock.
//
// caption_delay_partial_p50_ms / _p95_ms: a word's end -> the first update
//   from which it stays on screen until its phrase's final line.
// caption_delay_final_p50_ms: a phrase's last word's end -> its final line.
// translated_final_delay_p95_ms: with ["original", "Spanish"], the speech
//   client's receipt of a final result -> its pair of lines on screen.
// start_to_listening_p50_ms: start pressed -> first audio frame at the speech
//   service; 20 starts, each once the previous session reached STATUS_STOP.
// local_asr_wer_percent: wrong words of the clips' final lines / their words.
// A run with fewer than 80 % of the words matched is void: its delays are
// printed as void_<key> and reach no key.
//
// TOLVIRA_BENCH_ROUNDS overrides the number of rounds (to try things quickly).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/qt_event_wait.h"
#include "delay_analysis.h"
#include "listening_rig.h"
#include "reference_clips.h"
#include "support/temp_dir.h"
#include "timed_player.h"
#include "word_alignment.h"

namespace tolvira::bench {
namespace {

constexpr const char* kClipFolder = "/usr/share/pocketsphinx/test/data/librivox";
constexpr const char* kModelFolder = "/usr/share/pocketsphinx/model/en-us";
constexpr int kRounds = 4;
constexpr double kGapSeconds = 2.0;

// Held out: never used for tuning, spoken by a different voice.
const std::vector<std::string> kHeldOut = {
    "The weather was calm this morning so we walked along the river to the old mill.",
    "Later the children played in the garden while their parents cooked dinner.",
    "Please remember to close the window before you leave the house.",
    "The train to the city leaves at seven and arrives an hour later.",
};

std::filesystem::path beside_program(const std::string& name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

int rounds() {
  const char* value = std::getenv("TOLVIRA_BENCH_ROUNDS");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : kRounds;
}

// A recording placed at `first_sample` of the stream; its first sound is its
// first sample at a quarter of its loudest.
Piece piece_of(const Recording& recording, std::uint64_t first_sample, bool timed) {
  Piece piece;
  piece.id = recording.id;
  piece.first_sample = first_sample;
  piece.length = recording.samples.size();
  piece.timed = timed;
  piece.words = recording.words;
  piece.word_end_ms = recording.word_end_ms;
  int loudest = 1;
  for (const auto sample : recording.samples) loudest = std::max(loudest, std::abs(int{sample}));
  piece.onset_level = static_cast<std::int16_t>(loudest / 4);
  for (std::size_t i = 0; i < recording.samples.size(); ++i) {
    if (std::abs(int{recording.samples[i]}) >= piece.onset_level) {
      piece.onset = i;
      break;
    }
  }
  return piece;
}

// What is played, in order, and where each piece starts in the stream.
Schedule make_schedule(const std::filesystem::path& scratch) {
  auto clips = load_transcribed_clips(kClipFolder);
  time_words(clips, beside_program("latency-reference.json"), kModelFolder);
  Schedule schedule;
  const auto gap = static_cast<std::size_t>(kGapSeconds * kClipSampleRate);
  schedule.samples.assign(kClipSampleRate, 0);  // a second of silence first
  const auto add = [&](const Recording& recording, bool timed) {
    schedule.pieces.push_back(piece_of(recording, schedule.samples.size(), timed));
    schedule.samples.insert(schedule.samples.end(), recording.samples.begin(),
                            recording.samples.end());
    schedule.samples.insert(schedule.samples.end(), gap, 0);
  };
  for (int round = 0; round < rounds(); ++round) {
    for (const auto& clip : clips) add(clip, true);
  }
  for (std::size_t i = 0; i < kHeldOut.size(); ++i) {
    add(synthesise("held-out-" + std::to_string(i), kHeldOut[i], scratch), false);
  }
  return schedule;
}

// The caption box's last line, which holds the program's message after a
// failed start.
std::string last_line(ListeningRig& rig) {
  const auto updates = rig.view().updates();
  if (updates.empty() || updates.back().lines.empty()) return "(nothing shown)";
  return updates.back().lines.back();
}

bool audio_since(SpeechRelay& relay, Clock::time_point since) {
  const auto arrivals = relay.arrivals();
  return !arrivals.empty() && arrivals.back().at >= since;
}

// Starts a session, plays the schedule, stops the session; the rig keeps
// every stamp.
void listen(ListeningRig& rig, Schedule& schedule) {
  const auto pressed = Clock::now();
  rig.press();
  if (!run_until([&] { return audio_since(rig.relay(), pressed); }, std::chrono::seconds(20))) {
    throw std::runtime_error("the session did not start streaming audio: " + last_line(rig));
  }
  std::atomic<bool> played{false};
  std::atomic<bool> stop{false};
  std::string failure;
  std::thread player([&] {
    try {
      schedule.player.play(schedule.samples, kClipSampleRate, stop);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    played = true;
  });
  const auto length = std::chrono::seconds(schedule.samples.size() / kClipSampleRate + 60);
  run_until([&] { return played.load(); }, length);
  stop = true;
  player.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  // Until the last sample has played, and the last phrase's final result.
  const auto end = schedule.player.played_at(schedule.samples.size() - 1) + std::chrono::seconds(3);
  run_until([&] { return Clock::now() >= end; }, std::chrono::seconds(60));
  rig.press();
  run_until([&] { return rig.status() == STATUS_STOP; }, std::chrono::seconds(20));
}

RigOptions rig_options(std::vector<std::string> languages) {
  return {TOLVIRA_SERVER_PROGRAM, std::move(languages)};
}

void report_stages(benchmark::State& state, const char* prefix, const StageTimes& stages) {
  const auto put = [&](const char* name, const std::vector<double>& values) {
    if (values.empty()) return;  // a stage this figure does not pass
    state.counters[std::string(prefix) + name + "_p50_ms"] = percentile(values, 0.5);
  };
  put("capture", stages.capture_ms);
  put("send", stages.send_ms);
  put("recogniser", stages.recogniser_ms);
  put("translation", stages.translation_ms);
  put("ui", stages.ui_ms);
}

void BM_CaptionDelay(benchmark::State& state) {
  for (auto _ : state) {
    tolvira::testing::TempDir scratch;
    Schedule schedule = make_schedule(scratch.path());
    ListeningRig rig(rig_options({"original"}));
    listen(rig, schedule);
    const DelayFigures figures = analyse(schedule, rig);
    print_breakdown("original", figures);
    state.counters["words_matched"] = static_cast<double>(figures.matched);
    state.counters["words_total"] = static_cast<double>(figures.total);
    state.counters["clip_wrong_words_per_round"] = figures.clip_errors / double(rounds());
    state.counters["held_out_wrong_words"] = static_cast<double>(figures.held_out_errors);
    state.counters["held_out_words"] = static_cast<double>(figures.held_out_words);
    state.counters["local_asr_wer_percent"] = 100.0 * figures.clip_errors / figures.total;
    // A void run keeps its figures on its line of the output, under other
    // names, so they reach no key of bench-results.json.
    const bool void_run = figures.matched < 0.8 * static_cast<double>(figures.total);
    const std::string prefix = void_run ? "void_" : "";
    if (void_run) {
      std::printf("VOID RUN: %zu/%zu words matched (under 80 %%)\n", figures.matched,
                  figures.total);
    }
    state.counters[prefix + "caption_delay_partial_p50_ms"] = percentile(figures.partial_ms, 0.50);
    state.counters[prefix + "caption_delay_partial_p95_ms"] = percentile(figures.partial_ms, 0.95);
    state.counters[prefix + "caption_delay_final_p50_ms"] = percentile(figures.final_ms, 0.50);
    state.counters["finals"] = static_cast<double>(figures.final_ms.size());
    report_stages(state, "stage_", figures.partial_stages);
  }
}
BENCHMARK(BM_CaptionDelay)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TranslatedFinalDelay(benchmark::State& state) {
  for (auto _ : state) {
    tolvira::testing::TempDir scratch;
    Schedule schedule = make_schedule(scratch.path());
    ListeningRig rig(rig_options({"original", "Spanish"}));
    listen(rig, schedule);
    const DelayFigures figures = analyse(schedule, rig);
    print_breakdown("original + Spanish", figures);
    state.counters["translated_final_delay_p95_ms"] = percentile(figures.translated_final_ms, 0.95);
    state.counters["translated_final_delay_p50_ms"] = percentile(figures.translated_final_ms, 0.50);
    state.counters["translated_finals"] = static_cast<double>(figures.translated_final_ms.size());
    report_stages(state, "final_stage_", figures.final_stages);
  }
}
BENCHMARK(BM_TranslatedFinalDelay)->Iterations(1)->Unit(benchmark::kSecond);

void BM_StartToListening(benchmark::State& state) {
  constexpr int kStarts = 20;
  for (auto _ : state) {
    ListeningRig rig(rig_options({"original"}));
    std::vector<double> delays;
    for (int i = 0; i < kStarts; ++i) {
      const auto pressed = Clock::now();
      rig.press();
      if (!run_until([&] { return audio_since(rig.relay(), pressed); }, std::chrono::seconds(20))) {
        throw std::runtime_error("start " + std::to_string(i) +
                                 " streamed no audio: " + last_line(rig));
      }
      const auto arrivals = rig.relay().arrivals();
      const auto first = std::find_if(arrivals.begin(), arrivals.end(),
                                      [&](const auto& arrival) { return arrival.at >= pressed; });
      delays.push_back(std::chrono::duration<double, std::milli>(first->at - pressed).count());
      rig.press();
      if (!run_until([&] { return rig.status() == STATUS_STOP; }, std::chrono::seconds(20))) {
        throw std::runtime_error("session " + std::to_string(i) + " did not stop");
      }
    }
    state.counters["start_to_listening_p50_ms"] = percentile(delays, 0.5);
    state.counters["start_to_listening_max_ms"] = percentile(delays, 1.0);
    state.counters["starts"] = static_cast<double>(delays.size());
  }
}
BENCHMARK(BM_StartToListening)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tolvira::bench

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A failure inside a benchmark is caught here, so that the stack process and
  // the other fixtures it threw through are ended by their destructors.
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_caption_delay: %s\n", e.what());
    benchmark::Shutdown();
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
