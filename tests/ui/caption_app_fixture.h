// The program as main composes it, with everything the caption controller
// talks to: a fresh store, the real Translator over scripted services, a
// scripted recogniser and synthetic capture devices (the cloud and the sound
// card cannot run here), the channel manager, both executors and the real
// settings window over a scripted account service. Settings are stored before
// build().
#pragma once

#include <QApplication>
#include <QString>
#include <QTextEdit>
#include <QWidget>
#include <QtTest/QTest>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/caption_windows.h"
#include "app/theme.h"
#include "app/translation_ui.h"
#include "build_config.h"
#include "channel/pubsub_client.h"
#include "common/clock.h"
#include "common/single_worker_executor.h"
#include "composition/composition.h"
#include "service/http_request.h"
#include "settings/settings_ui.h"
#include "speech/periodic_executor.h"
#include "speech/translation_rest_api.h"
#include "storage/local_config.h"
#include "support/session_doubles.h"
#include "support/temp_dir.h"
#include "support/test_composition.h"
#include "ui/settings/settings_test_support.h"

namespace tolvira::testing {

// Processes UI events until `done` holds or a generous deadline passes.
inline bool process_until(const std::function<bool()>& done,
                          std::chrono::seconds deadline = std::chrono::seconds(30)) {
  return QTest::qWaitFor(
      done,
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()));
}

class CaptionApp {
 public:
  // `confirm` answers the channel warning box; by default a test that meets
  // the box fails.
  explicit CaptionApp(TranslationUI::ConfirmBox confirm = {})
      : app_(options()),
        account_(app_.storage()),
        windows_(app_, WindowOptions{[](const QUrl&) {}, confirm_or_record(std::move(confirm)),
                                     &account_}) {}

  ~CaptionApp() {
    // The program's shutdown, then a session still stopping is ended the way
    // the speech service ends it.
    app_.shutdown();
    if (!recognizers_.built().empty()) recognizers_.last().session_stopped();
    app_.translator().wait_idle();
  }

  CaptionApp(const CaptionApp&) = delete;
  CaptionApp& operator=(const CaptionApp&) = delete;

  void build() {
    apply_theme(*qApp, storage().get_ui_mode());
    ui().show_translation_ui(root_);
  }

  void log_in() { storage().save_token("access-token", "refresh-token"); }

  // Clicks start/stop and waits until the start executor has run its jobs and
  // their posted changes are shown.
  void click_start_stop() {
    QTest::mouseClick(ui().start_stop_button(), Qt::LeftButton);
    settle();
  }
  // Runs the start executor's jobs so far and then the UI steps they posted.
  void settle() {
    start_executor().wait_idle();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }

  std::vector<std::string> unexpected_boxes() {
    std::lock_guard lock(mutex_);
    return unexpected_boxes_;
  }

  LocalStorage& storage() { return app_.storage(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  ManualClock& clock() { return clock_; }
  ScriptedServices& services() { return services_; }
  SyntheticCapture& capture() { return *capture_; }
  RecognizerRecorder& recognizers() { return recognizers_; }
  JobRegistry& jobs() { return app_.jobs(); }
  Translator& translator() { return app_.translator(); }
  PubSubManager& pubsub() { return app_.pubsub(); }
  ScriptedAccount& account() { return account_; }
  SingleWorkerExecutor& start_executor() { return app_.start_executor(); }
  SingleWorkerExecutor& pubsub_executor() { return app_.pubsub_executor(); }
  TranslationUI& ui() { return windows_.caption(); }
  SettingUI& setting_ui() { return windows_.settings(); }
  QWidget& root() { return root_; }
  QString box_text() const { return windows_.caption().caption_box()->toPlainText(); }

 private:
  // The program over this fixture's folder, clock, services, devices and
  // recogniser. No channel is hosted in these tests, so the group stop is never
  // sent; the service client points at a port nothing listens on. The test
  // runs the session's periodic jobs itself.
  CompositionOptions options() {
    auto capture = std::make_unique<SyntheticCapture>();
    capture_ = capture.get();
    CompositionOptions options = scripted_session_options(
        dir_.path(), std::move(capture), recognizers_.factory(), clock_, services_);
    options.endpoints = ServiceEndpoints{"http://127.0.0.1:9", "http://127.0.0.1:9/translate",
                                         build_config::kWinSigCode};
    return options;
  }

  TranslationUI::ConfirmBox confirm_or_record(TranslationUI::ConfirmBox confirm) {
    if (confirm) return confirm;
    return [this](QWidget*, const QString& text) {
      std::lock_guard lock(mutex_);
      unexpected_boxes_.push_back(text.toStdString());
      return false;
    };
  }

  TempDir dir_;
  ManualClock clock_;
  ScriptedServices services_;
  RecognizerRecorder recognizers_;
  SyntheticCapture* capture_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> unexpected_boxes_;
  Composition app_;
  ScriptedAccount account_;
  QWidget root_;
  CaptionWindows windows_;
};

}  // namespace tolvira::testing
