// A caption controller with a recording view over the program's composition:
// a fresh working folder, the real Translator over scripted services, a
// scripted recogniser and synthetic capture devices (the cloud and the sound
// card cannot run here), the channel manager and both executors. The test thread
// plays the UI thread: steps posted from other threads wait in the view until
// the test runs them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_config.h"
#include "caption/caption_controller.h"
#include "caption/caption_view.h"
#include "channel/messaging_client.h"
#include "channel/pubsub_client.h"
#include "common/clock.h"
#include "common/single_worker_executor.h"
#include "composition/composition.h"
#include "service/http_request.h"
#include "speech/periodic_executor.h"
#include "speech/translation_rest_api.h"
#include "support/session_doubles.h"
#include "support/temp_dir.h"
#include "support/test_composition.h"

namespace tolvira::testing {

class RecordingView final : public CaptionView {
 public:
  // Answers the channel question; by default a test that meets it gets Cancel
  // and finds the question in questions().
  std::function<bool(const std::string&)> answer = [](const std::string&) { return false; };
  // Thrown by show_settings when set (a failure inside a button's action).
  std::function<void()> settings_failure;

  void post(std::function<void()> task) override {
    if (std::this_thread::get_id() == ui_thread_) {
      task();
      return;
    }
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
    changed_.notify_all();
  }
  void show_lines(const std::vector<std::string>& lines) override {
    on_ui();
    lines_ = lines;
    ++shown_count_;
  }
  void announce_final_lines(const std::vector<std::string>& lines) override {
    on_ui();
    announced_.insert(announced_.end(), lines.begin(), lines.end());
  }
  void show_running(bool running) override {
    on_ui();
    running_ = running;
  }
  void show_settings() override {
    on_ui();
    if (settings_failure) settings_failure();
    ++settings_opened_;
  }
  bool ask_channel_question(const std::string& text) override {
    on_ui();
    questions_.push_back(text);
    return answer(text);
  }
  void apply_font_size() override { ++font_applied_; }
  void apply_appearance() override { ++appearance_applied_; }
  void close_window() override { ++closed_; }

  // Runs the steps posted so far, in posting order, on the test thread.
  void run_posted() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(posted_);
    }
    for (auto& task : tasks) task();
  }
  // Runs posted steps until `done` holds or a generous deadline passes.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      run_posted();
      if (done()) return true;
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, deadline, [this] { return !posted_.empty(); })) {
        lock.unlock();
        run_posted();
        return done();
      }
    }
  }

  // The box's last lines joined with "\n", as the window shows them.
  std::string text() const {
    std::string joined;
    for (std::size_t i = 0; i < lines_.size(); ++i) joined += (i ? "\n" : "") + lines_[i];
    return joined;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  // Every final line handed to assistive technology, in order.
  const std::vector<std::string>& announced() const { return announced_; }
  int shown_count() const { return shown_count_; }
  bool running() const { return running_; }
  int settings_opened() const { return settings_opened_; }
  const std::vector<std::string>& questions() const { return questions_; }
  int font_applied() const { return font_applied_; }
  int appearance_applied() const { return appearance_applied_; }
  int closed() const { return closed_; }
  // Set by a view call made off the test thread (none may be).
  bool called_off_ui() const { return called_off_ui_; }

 private:
  void on_ui() {
    if (std::this_thread::get_id() != ui_thread_) called_off_ui_ = true;
  }

  const std::thread::id ui_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::string> lines_;
  std::vector<std::string> announced_;
  int shown_count_ = 0;
  bool running_ = false;
  int settings_opened_ = 0;
  std::vector<std::string> questions_;
  int font_applied_ = 0;
  int appearance_applied_ = 0;
  int closed_ = 0;
  bool called_off_ui_ = false;
};

// A messaging client factory for rigs whose channels are put in place by
// hand: a channel the manager tried to open or join itself could connect
// nowhere, so making its client fails at once.
inline MessagingClientFactory no_messaging_service() {
  return [](const std::string&) -> std::unique_ptr<MessagingClient> {
    throw MessagingConnectionLost("no messaging service in this test");
  };
}

// The controller over the program's composition with scripted services.
// `endpoints` is where the account service is (the group stop request,
// channels); by default a port nothing listens on. With `clients`, the channel
// manager can open and join channels with clients it makes; without, channels
// are only put in place by the test.
class CaptionRig {
 public:
  explicit CaptionRig(ServiceEndpoints endpoints = ServiceEndpoints{"http://127.0.0.1:9",
                                                                    "http://127.0.0.1:9/translate",
                                                                    build_config::kWinSigCode},
                      MessagingClientFactory clients = no_messaging_service())
      : app_(options(std::move(endpoints), std::move(clients))),
        controller_(std::make_unique<CaptionController>(
            view_, app_.storage(), app_.pubsub(), app_.translator(), app_.service(),
            app_.start_executor(), app_.pubsub_executor())) {
    controller_->init_translation_callbacks();
  }

  ~CaptionRig() {
    // The program's shutdown: queued starts dropped, the session stopped, the
    // channel jobs run. Then a session still stopping is ended the way the
    // speech service ends it.
    app_.shutdown();
    if (!recognizers_.built().empty()) recognizers_.last().session_stopped();
    app_.translator().wait_idle();
    controller_.reset();
    // The manager stops its client before the services it uses go.
    app_.pubsub().stop();
  }

  CaptionRig(const CaptionRig&) = delete;
  CaptionRig& operator=(const CaptionRig&) = delete;

  void log_in() { storage().save_token("access-token", "refresh-token"); }
  // The start/stop button, then the start executor's jobs and the steps they posted.
  void click_start_stop() {
    controller_->switch_status();
    settle();
  }
  void settle() {
    app_.start_executor().wait_idle();
    view_.run_posted();
  }

  // The working folder: runtime/datakv.db, key/tolvira-key and transcripts/.
  const std::filesystem::path& dir() const { return dir_.path(); }
  LocalStorage& storage() { return app_.storage(); }
  ManualClock& clock() { return clock_; }
  ScriptedServices& services() { return services_; }
  SyntheticCapture& capture() { return *capture_; }
  RecognizerRecorder& recognizers() { return recognizers_; }
  JobRegistry& jobs() { return app_.jobs(); }
  Translator& translator() { return app_.translator(); }
  PubSubManager& pubsub() { return app_.pubsub(); }
  ServiceClient& service() { return app_.service(); }
  SingleWorkerExecutor& start_executor() { return app_.start_executor(); }
  SingleWorkerExecutor& pubsub_executor() { return app_.pubsub_executor(); }
  RecordingView& view() { return view_; }
  CaptionController& controller() { return *controller_; }

 private:
  // The program over this rig's folder, clock, services, devices and
  // recogniser; the test runs the session's periodic jobs itself.
  CompositionOptions options(ServiceEndpoints endpoints, MessagingClientFactory clients) {
    auto capture = std::make_unique<SyntheticCapture>();
    capture_ = capture.get();
    CompositionOptions options = scripted_session_options(
        dir_.path(), std::move(capture), recognizers_.factory(), clock_, services_);
    options.endpoints = std::move(endpoints);
    options.messaging_clients = std::move(clients);
    return options;
  }

  TempDir dir_;
  // Today's time, so tokens the local stack signs are fresh for the client.
  ManualClock clock_{SystemClock().now()};
  ScriptedServices services_;
  RecognizerRecorder recognizers_;
  SyntheticCapture* capture_ = nullptr;
  Composition app_;
  RecordingView view_;
  std::unique_ptr<CaptionController> controller_;
};

}  // namespace tolvira::testing
