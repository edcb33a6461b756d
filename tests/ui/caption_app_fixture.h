// One caption window with everything its controller talks to: a fresh store,
// the real Translator over scripted services, a scripted recogniser and
// synthetic capture devices (the cloud and the sound card cannot run here), a
// channel manager, both executors and the real settings window over a scripted
// account service. Settings are stored before build().
#pragma once

#include <QApplication>
#include <QString>
#include <QTextEdit>
#include <QWidget>
#include <QtTest/QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/theme.h"
#include "app/translation_ui.h"
#include "channel/pubsub_client.h"
#include "common/clock.h"
#include "common/single_worker_executor.h"
#include "service/http_request.h"
#include "settings/settings_ui.h"
#include "speech/periodic_executor.h"
#include "speech/translation_rest_api.h"
#include "storage/local_config.h"
#include "support/test_store.h"
#include "ui/settings/settings_test_support.h"
#include "unit/speech/session_doubles.h"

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
      : account_(store_.storage()),
        translator_(store_.storage(), services_, jobs_, clock_, capture_, recognizers_.factory(),
                    TranslatorOptions{store_.dir() / "transcripts", ""}),
        pubsub_(clock_),
        start_executor_("start_executor"),
        pubsub_executor_("pubsub_executor"),
        ui_(store_.storage(), pubsub_, translator_, service_, start_executor_, pubsub_executor_,
            clock_,
            confirm ? std::move(confirm)
                    : TranslationUI::ConfirmBox([this](QWidget*, const QString& text) {
                        std::lock_guard lock(mutex_);
                        unexpected_boxes_.push_back(text.toStdString());
                        return false;
                      })),
        setting_ui_(store_.storage(), account_, [](const QUrl&) {}) {
    ui_.set_setting_ui(setting_ui_);
  }

  ~CaptionApp() {
    // A session still running is ended the way the speech service ends it.
    translator_.stop_translation();
    if (!recognizers_.built().empty()) recognizers_.last().session_stopped();
    start_executor_.wait_idle();
    pubsub_executor_.wait_idle();
    translator_.wait_idle();
  }

  CaptionApp(const CaptionApp&) = delete;
  CaptionApp& operator=(const CaptionApp&) = delete;

  void build() {
    apply_theme(*qApp, store_.storage().get_ui_mode());
    ui_.show_translation_ui(root_);
  }

  void log_in() { store_.storage().save_token("access-token", "refresh-token"); }

  // Clicks start/stop and waits until the start executor has run its jobs and
  // their posted changes are shown.
  void click_start_stop() {
    QTest::mouseClick(ui_.start_stop_button(), Qt::LeftButton);
    settle();
  }
  // Runs the start executor's jobs so far and then the UI steps they posted.
  void settle() {
    start_executor_.wait_idle();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }

  std::vector<std::string> unexpected_boxes() {
    std::lock_guard lock(mutex_);
    return unexpected_boxes_;
  }

  LocalStorage& storage() { return store_.storage(); }
  const std::filesystem::path& dir() const { return store_.dir(); }
  ManualClock& clock() { return clock_; }
  ScriptedServices& services() { return services_; }
  SyntheticCapture& capture() { return capture_; }
  RecognizerRecorder& recognizers() { return recognizers_; }
  JobRegistry& jobs() { return jobs_; }
  Translator& translator() { return translator_; }
  PubSubManager& pubsub() { return pubsub_; }
  ScriptedAccount& account() { return account_; }
  SingleWorkerExecutor& start_executor() { return start_executor_; }
  SingleWorkerExecutor& pubsub_executor() { return pubsub_executor_; }
  TranslationUI& ui() { return ui_; }
  SettingUI& setting_ui() { return setting_ui_; }
  QWidget& root() { return root_; }
  QString box_text() const { return ui_.caption_box()->toPlainText(); }

 private:
  TestStore store_;
  ManualClock clock_;
  ScriptedAccount account_;
  ScriptedServices services_;
  JobRegistry jobs_{clock_};
  SyntheticCapture capture_;
  RecognizerRecorder recognizers_;
  // No channel is hosted in these tests, so the group stop is never sent; the
  // client points at a port nothing listens on.
  ServiceClient service_{store_.storage(), clock_,
                         ServiceEndpoints{"http://127.0.0.1:9", "http://127.0.0.1:9/translate",
                                          build_config::kWinSigCode}};
  Translator translator_;
  PubSubManager pubsub_;
  SingleWorkerExecutor start_executor_;
  SingleWorkerExecutor pubsub_executor_;
  QWidget root_;
  TranslationUI ui_;
  SettingUI setting_ui_;
  std::mutex mutex_;
  std::vector<std::string> unexpected_boxes_;
};

}  // namespace tolvira::testing
