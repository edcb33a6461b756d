/*
 * Runs the server as a child process, connects the program's own objects to it and stamps each
 * step from captured sound to shown caption. A loopback block is stamped as the recorder returns
 * it, a result when the speech client reports it and again when the translator's listeners get it,
 * and a caption when its display step starts. The last two are linked by a tag kept per thread:
 * on_result stores an event and tags its thread with the event's index, and a display step posted
 * from that thread carries the index along. Stamps arrive on several threads, so the lists are
 * guarded by mutexes and handed out as copies.
 */
#include "listening_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "audio/pulse_audio_capture.h"
#include "build_config.h"
#include "common/bounded_json.h"
#include "support/test_composition.h"

// POSIX leaves this declaration to the program; it passes the parent's environment on to the
// child.
extern char** environ;

namespace tolvira::bench {
namespace {

// The server is started with this account and sign_in logs in with it, so both must use the same
// values.
constexpr const char* kEmail = "bench@example.com";
constexpr const char* kPassword = "a bench-only password";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

// --- the stack as a program --------------------------------------------------

StackProcess::StackProcess(const std::filesystem::path& program,
                           const std::filesystem::path& folder, const std::string& email,
                           const std::string& password) {
  const auto password_file = folder / "password";
  // The temporary stream is closed at the end of this statement, so the password is on disk before
  // the server starts.
  std::ofstream(password_file) << password << '\n';
  const auto output = folder / "stack.log";
  // Port 0 lets the system choose a free port, which is then read from the log. argv points into
  // these strings, so they must live until the spawn.
  const std::vector<std::string> args{program.string(),
                                      "--port",
                                      "0",
                                      "--data",
                                      (folder / "data").string(),
                                      "--speech",
                                      "local",
                                      "--translator",
                                      "local",
                                      "--add-user-password-file",
                                      email,
                                      password_file.string(),
                                      "--minutes",
                                      "600"};
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + program.string());
  // "...; listening on http://127.0.0.1:PORT"
  const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
  // Up to 600 tries 50 ms apart, about 30 s. The log is searched before the child is checked for
  // an early exit, and a child that has exited is reaped by that check.
  for (int tries = 0; tries < 600 && port_ == 0; ++tries) {
    std::smatch found;
    const std::string text = read_text(output);
    if (std::regex_search(text, found, listening)) {
      port_ = static_cast<std::uint16_t>(std::stoi(found[1]));
    } else if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("tolvira-server ended at start: " + text);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (port_ == 0) {
    // The destructor doesn't run when a constructor throws, so the child has to be ended and
    // reaped here.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("tolvira-server did not say where it listens");
  }
}

StackProcess::~StackProcess() {
  // kill with 0 or -1 would signal a whole group of processes instead of one child.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

// --- the stamped capture -----------------------------------------------------

class StampedCapture::Recorder final : public audio::Recorder {
 public:
  Recorder(StampedCapture& owner, std::unique_ptr<audio::Recorder> inner, int channels)
      : owner_(owner), inner_(std::move(inner)), channels_(channels) {}
  std::vector<float> record(int frames) override {
    auto block = inner_->record(frames);
    // Stamped before the lock is taken, so waiting for a reader of the lists doesn't count as
    // capture delay.
    const auto now = Clock::now();
    const std::size_t count = block.size() / static_cast<std::size_t>(channels_);
    std::lock_guard lock(owner_.mutex_);
    // The size before this block's frames are added is the index of its first frame: blocks of 960
    // frames start at 0, 960, 1920. Stamp and frames are added under one lock.
    owner_.blocks_.push_back({now, owner_.loudness_.size()});
    for (std::size_t frame = 0; frame < count; ++frame) {
      float loudest = 0;
      for (int c = 0; c < channels_; ++c) {
        loudest = std::max(loudest, std::fabs(block[frame * channels_ + c]));
      }
      owner_.loudness_.push_back(loudest);
    }
    return block;
  }

 private:
  StampedCapture& owner_;
  std::unique_ptr<audio::Recorder> inner_;
  int channels_;
};

StampedCapture::StampedCapture() : inner_(std::make_unique<audio::PulseAudioCapture>()) {}

std::optional<audio::AudioDevice> StampedCapture::default_microphone() {
  return inner_->default_microphone();
}

std::vector<audio::AudioDevice> StampedCapture::all_microphones(bool include_loopback) {
  return inner_->all_microphones(include_loopback);
}

std::unique_ptr<audio::Recorder> StampedCapture::open_recorder(const audio::AudioDevice& device,
                                                               int sample_rate, int channels) {
  auto inner = inner_->open_recorder(device, sample_rate, channels);
  // Only the monitor of what is played is stamped; a microphone's blocks would mix a second stream
  // into the same frame count.
  if (!device.isloopback) return inner;
  {
    // Each new loopback recorder starts from frame 0, so the lists describe the latest session
    // only.
    std::lock_guard lock(mutex_);
    blocks_.clear();
    loudness_.clear();
  }
  return std::make_unique<Recorder>(*this, std::move(inner), channels);
}

std::vector<CapturedBlock> StampedCapture::blocks() const {
  std::lock_guard lock(mutex_);
  return blocks_;
}

std::vector<float> StampedCapture::loudness() const {
  std::lock_guard lock(mutex_);
  return loudness_;
}

// --- the recording view ------------------------------------------------------

void RecordingView::tag(std::optional<std::size_t> event) {
  std::lock_guard lock(mutex_);
  // Kept per thread, so a step posted meanwhile from another thread doesn't get this event.
  if (event) {
    tags_[std::this_thread::get_id()] = *event;
  } else {
    tags_.erase(std::this_thread::get_id());
  }
}

void RecordingView::post(std::function<void()> task) {
  const auto posted = Clock::now();
  std::optional<std::size_t> event;
  {
    std::lock_guard lock(mutex_);
    // Read on the posting thread at the time of posting; when the task runs, the tag may already
    // be cleared or belong to a later result.
    const auto found = tags_.find(std::this_thread::get_id());
    if (found != tags_.end()) event = found->second;
  }
  queue_.post([this, task = std::move(task), posted, event] {
    running_ = Running{event, posted, Clock::now()};
    task();
    running_.reset();
  });
}

void RecordingView::show_lines(const std::vector<std::string>& lines) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Inside a posted step the update takes that step's event and start time. Lines shown directly
  // carry no event, and the analysis leaves them out of its phrases.
  if (running_) {
    updates_.push_back({running_->event, running_->posted, running_->started, lines});
  } else {
    updates_.push_back({std::nullopt, now, now, lines});
  }
}

std::vector<ShownUpdate> RecordingView::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

// --- the rig -----------------------------------------------------------------

ListeningRig::ListeningRig(const RigOptions& options)
    : stack_(options.server_program, server_dir_.path(), kEmail, kPassword),
      relay_(std::make_unique<SpeechRelay>(stack_.port())),
      app_(std::make_unique<Composition>(composition_options())) {
  // Tokens, languages and audio source are in the storage before the controller is built on it.
  sign_in(options);
  controller_ = std::make_unique<CaptionController>(
      view_, app_->storage(), app_->pubsub(), app_->translator(), app_->service(),
      app_->start_executor(), app_->pubsub_executor());
  // Around the caption controller's listener: this rig's first (which tags
  // the display step the controller posts) and last.
  app_->translator().add_callback(
      [this](const std::string& type, const TranslatorPayload& payload) {
        on_result(type, payload);
      });
  // Must stay between the two registrations: the tag has to be set before the controller posts its
  // display step and removed after it.
  controller_->init_translation_callbacks();
  app_->translator().add_callback(
      [this](const std::string&, const TranslatorPayload&) { view_.tag(std::nullopt); });
}

ListeningRig::~ListeningRig() {
  // The order matters: work is stopped and the translator left idle before the controller its
  // callbacks use is destroyed, and the controller goes before the app whose parts it was given.
  app_->shutdown();
  app_->translator().wait_idle();
  controller_.reset();
  app_.reset();
}

CompositionOptions ListeningRig::composition_options() {
  auto capture = std::make_unique<StampedCapture>();
  // A plain pointer for reading the stamps later; ownership moves into the options below, so it is
  // valid only as long as the capture's new owner keeps it.
  capture_ = capture.get();
  CompositionOptions options = testing::composition_options(dir_.path());
  const std::string base = "http://127.0.0.1:" + std::to_string(stack_.port());
  options.endpoints = ServiceEndpoints{base, base + "/translate", build_config::kWinSigCode};
  // Speech goes to the relay, which records when audio arrives, while logins and translations go
  // straight to the server.
  options.capture = std::move(capture);
  options.translator = TranslatorOptions{dir_.path() / "transcripts",
                                         "ws://127.0.0.1:" + std::to_string(relay_->port())};
  options.recognizer_factory =
      [this](const speechsdk::SpeechConfig& config, const speechsdk::AudioConfig& audio,
             const std::optional<speechsdk::AutoDetectSourceLanguageConfig>& languages) {
        auto recognizer = speechsdk::make_speech_recognizer(config, audio, languages);
        // Takes the time before the lock. The handlers below hold copies of this lambda, since the
        // local one ends with the factory call, and through it they use the rig, which must
        // outlive them.
        const auto stamp = [this](bool final, const speechsdk::RecognitionEventArgs& event) {
          const auto now = Clock::now();
          std::lock_guard lock(mutex_);
          receipts_.push_back({final, event.result.text, now});
        };
        recognizer->recognizing.connect([stamp](const auto& event) { stamp(false, event); });
        recognizer->recognized.connect([stamp](const auto& event) { stamp(true, event); });
        return recognizer;
      };
  return options;
}

void ListeningRig::sign_in(const RigOptions& options) {
  const auto tokens = parse_bounded_json(app_->service().login(kEmail, kPassword));
  app_->storage().save_token(tokens.at("access").get<std::string>(),
                             tokens.at("refresh").get<std::string>());
  app_->storage().save_username(kEmail);
  app_->storage().save_display_languages(options.display_languages);
  app_->storage().save_audio_source(0, 1);  // the monitor of what is played, no microphone
}

void ListeningRig::on_result(const std::string& event_type, const TranslatorPayload& payload) {
  const auto* result = std::get_if<ResultMap>(&payload);
  // Payloads that are not results, such as other kinds of event, are neither stored nor tagged.
  if (result == nullptr) return;
  ResultEvent event{event_type == EVENT_TYPE_RECOGNIZED, "", "", Clock::now()};
  // With "original": "hello" and "Spanish": "hola", original becomes "hello" and translation
  // "hola". With several translations the first one that isn't empty is kept.
  for (const auto& [language, text] : *result) {
    if (language == "original") {
      event.original = text;
    } else if (event.translation.empty()) {
      event.translation = text;
    }
  }
  std::size_t index = 0;
  {
    // Index and insertion share one lock, so the index is this event's own. The tag is set only
    // afterwards, so it refers to a stored event.
    std::lock_guard lock(mutex_);
    index = events_.size();
    events_.push_back(std::move(event));
  }
  view_.tag(index);
}

std::vector<ResultEvent> ListeningRig::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Receipt> ListeningRig::receipts() const {
  std::lock_guard lock(mutex_);
  return receipts_;
}

}  // namespace tolvira::bench
