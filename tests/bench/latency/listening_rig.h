// The program as a user runs it, with a stamp at every hand-over between its
// stages: the service stack as its own process (local engines) behind a
// speech relay that notes when audio reaches the speech service, and the
// program's objects built through Composition over the PulseAudio capture of a
// monitor source, with the caption controller showing captions on a recording
// view. All stamps are on the steady clock of this process.
//
// Stamps, in the order a word passes them:
//   capture   each block the recorder hands out (and the loudness of its frames)
//   relay     each audio frame reaching the speech service (SpeechRelay)
//   receipt   each intermediate or final result the speech client reads
//   listener  each result map the Translator hands to its listeners
//   posted    the caption controller's post of the display step
//   shown     when that posted step ran on the UI thread, with the lines shown
#pragma once

#include <sys/types.h>

#include <QObject>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "caption/caption_controller.h"
#include "caption/caption_view.h"
#include "composition/composition.h"
#include "qtsupport/ui_task_queue.h"
#include "speech_relay.h"
#include "support/temp_dir.h"

namespace tolvira::bench {

using Clock = std::chrono::steady_clock;

// tolvira-server started as a program on a free port with its own data
// folder and one account; stopped (SIGTERM, then waited for) on destruction.
class StackProcess {
 public:
  StackProcess(const std::filesystem::path& program, const std::filesystem::path& folder,
               const std::string& email, const std::string& password);
  ~StackProcess();
  StackProcess(const StackProcess&) = delete;
  StackProcess& operator=(const StackProcess&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The capture's blocks as the recorder hands them out.
struct CapturedBlock {
  Clock::time_point at;
  std::uint64_t first_frame = 0;  // frames of this recorder before the block
};

// The PulseAudio capture, with every block handed out by a loopback recorder
// stamped and its per-frame loudness (largest channel magnitude) kept.
class StampedCapture final : public audio::AudioCapture {
 public:
  StampedCapture();
  std::optional<audio::AudioDevice> default_microphone() override;
  std::vector<audio::AudioDevice> all_microphones(bool include_loopback) override;
  std::unique_ptr<audio::Recorder> open_recorder(const audio::AudioDevice& device, int sample_rate,
                                                 int channels) override;

  // The blocks and loudness of the most recently opened recorder.
  std::vector<CapturedBlock> blocks() const;
  std::vector<float> loudness() const;

 private:
  class Recorder;
  std::unique_ptr<audio::AudioCapture> inner_;
  mutable std::mutex mutex_;
  std::vector<CapturedBlock> blocks_;
  std::vector<float> loudness_;
};

// One result the Translator handed to its listeners.
struct ResultEvent {
  bool final = false;
  std::string original;
  std::string translation;  // the first translated language's text, if any
  Clock::time_point listener;
};

// One display step of a recognition result, as the UI thread ran it.
struct ShownUpdate {
  // Index into ListeningRig::events(); absent for other display steps
  // (prompts and messages).
  std::optional<std::size_t> event;
  Clock::time_point posted;
  Clock::time_point shown;
  std::vector<std::string> lines;
};

// A result the speech client read.
struct Receipt {
  bool final = false;
  std::string text;
  Clock::time_point at;
};

class RecordingView final : public CaptionView {
 public:
  // Display steps of results are tagged with the event index the rig sets on
  // the posting thread.
  void post(std::function<void()> task) override;
  void show_lines(const std::vector<std::string>& lines) override;
  void announce_final_lines(const std::vector<std::string>&) override {}
  void show_running(bool) override {}
  void show_settings() override {}
  bool ask_channel_question(const std::string&) override { return true; }
  void apply_font_size() override {}
  void apply_appearance() override {}
  void close_window() override {}

  // Tags the display steps this thread posts from now on with `event` (none
  // after tag(std::nullopt)).
  void tag(std::optional<std::size_t> event);
  std::vector<ShownUpdate> updates() const;

 private:
  struct Running {
    std::optional<std::size_t> event;
    Clock::time_point posted;
    Clock::time_point started;
  };
  QObject owner_;
  UiTaskQueue queue_{&owner_};
  std::optional<Running> running_;  // UI thread only
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::size_t> tags_;
  std::vector<ShownUpdate> updates_;
};

struct RigOptions {
  std::filesystem::path server_program;
  std::vector<std::string> display_languages;
};

class ListeningRig {
 public:
  explicit ListeningRig(const RigOptions& options);
  ~ListeningRig();
  ListeningRig(const ListeningRig&) = delete;
  ListeningRig& operator=(const ListeningRig&) = delete;

  // The start/stop button, on the UI thread.
  void press() { controller_->switch_status(); }
  int status() { return app_->translator().get_status(); }

  StampedCapture& capture() { return *capture_; }
  SpeechRelay& relay() { return *relay_; }
  RecordingView& view() { return view_; }
  std::vector<ResultEvent> events() const;
  std::vector<Receipt> receipts() const;

 private:
  CompositionOptions composition_options();
  void sign_in(const RigOptions& options);
  void on_result(const std::string& event_type, const TranslatorPayload& payload);

  tolvira::testing::TempDir server_dir_;
  tolvira::testing::TempDir dir_;
  StackProcess stack_;
  std::unique_ptr<SpeechRelay> relay_;
  StampedCapture* capture_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<ResultEvent> events_;
  std::vector<Receipt> receipts_;
  std::unique_ptr<Composition> app_;
  RecordingView view_;
  std::unique_ptr<CaptionController> controller_;
};

}  // namespace tolvira::bench
