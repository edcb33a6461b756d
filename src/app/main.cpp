// The program's entry: makes each long-lived object once, in start-up order,
// hands out references, builds the caption window and runs the event loop.

#include <malloc.h>

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QMessageBox>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/theme.h"
#include "app/translation_ui.h"
#include "channel/pubsub_client.h"
#include "common/clock.h"
#include "common/single_worker_executor.h"
#include "service/http_request.h"
#include "settings/settings_ui.h"
#include "speech/audio/pulse_audio_capture.h"
#include "speech/http_session_services.h"
#include "speech/periodic_executor.h"
#include "speech/translation_rest_api.h"
#include "storage/data_protection.h"
#include "storage/kv_store.h"
#include "storage/local_config.h"
#include "storage/local_storage.h"
#include "storage/translator_logger.h"

namespace {

// Ends the event loop once the caption window has been closed, whatever other
// top-level window (the settings window) is still open.
class QuitOnClose final : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) {
      QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    }
    return QObject::eventFilter(watched, event);
  }
};

int run_caption_window(QApplication& app) {
  using namespace tolvira;

  SystemClock clock;
  const std::filesystem::path working_dir = std::filesystem::current_path();
  KvStore kv_store(working_dir);
  DataProtection protection(DataProtection::default_key_file());
  LocalStorage storage(kv_store, protection);
  init_logging(working_dir);

  ServiceClient service(storage, clock);
  HttpSessionServices session_services(service);
  audio::PulseAudioCapture capture;
  JobRegistry jobs(clock);
  // The transcript writer is the Translator's first listener; the caption
  // controller registers second when the window is built.
  Translator translation_instance(storage, session_services, jobs, clock, capture);
  PubSubManager pubsub_instance(clock);
  JobRunner job_runner(jobs);
  // Held by pointer so they can be drained once the event loop has returned,
  // while every object their jobs use still exists.
  auto translation_executor = std::make_unique<SingleWorkerExecutor>("translation_executor");
  auto pubsub_executor = std::make_unique<SingleWorkerExecutor>("pubsub_executor");

  // Declared before the windows' objects so the widgets outlive them.
  std::unique_ptr<QWidget> main_window;
  TranslationUI translation_ui(storage, pubsub_instance, translation_instance, service,
                               *translation_executor, *pubsub_executor, clock);
  SettingUI setting_ui(storage, pubsub_instance, service);
  translation_ui.set_setting_ui(setting_ui);

  main_window = std::make_unique<QWidget>();
  main_window->setWindowTitle(QString::fromStdString(APP_NAME));
  QuitOnClose quit_on_close;
  main_window->installEventFilter(&quit_on_close);
  apply_theme(app, storage.get_ui_mode());
  translation_ui.show_translation_ui(*main_window);

  const int exit_code = app.exec();

  // The window is closed and a running session was asked to stop. Jobs handed
  // in before then still run; what they post to the window is discarded with it.
  translation_instance.stop_translation();
  translation_executor.reset();
  pubsub_executor.reset();
  return exit_code;
}

}  // namespace

int main(int argc, char* argv[]) {
#ifdef __GLIBC__
  // Every result reads the settings store, whose SQLite pager allocates and
  // frees about 40 KiB each time; with the default threshold the allocator hands
  // that back to the system on each free (a madvise and a TLB flush on every
  // core) and takes it again at once. Memory is handed back past 1 MiB free.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
  // The toolkit comes up first so that a failure during start-up can be shown
  // to the user, not only written to the log.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(tolvira::APP_NAME));
  QApplication::setApplicationVersion(QString::fromStdString(tolvira::VERSION));
  QApplication::setWindowIcon(
      QIcon(QString::fromStdString(tolvira::resource_path("images/tolvira-32.ico").string())));
  try {
    return run_caption_window(app);
  } catch (const std::exception& error) {
    tolvira::get_logger()->error("{}", error.what());
    std::cerr << "Tolvira could not start: " << error.what() << '\n';
    QMessageBox::critical(nullptr, QString::fromStdString(tolvira::APP_NAME),
                          QStringLiteral("Tolvira could not start: %1").arg(error.what()));
    return 1;
  }
}
