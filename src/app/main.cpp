// The program's entry: makes each long-lived object once, in start-up order,
// hands out references, builds the caption window and runs the event loop.

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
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
#include "storage/data_protection.h"
#include "storage/kv_store.h"
#include "storage/local_config.h"
#include "storage/local_storage.h"
#include "storage/translator_logger.h"

namespace {

int run_caption_window(QApplication& app) {
  using namespace tolvira;

  SystemClock clock;
  KvStore kv_store(std::filesystem::current_path());
  DataProtection protection(DataProtection::default_key_file());
  LocalStorage storage(kv_store, protection);
  init_logging(std::filesystem::current_path());

  PubSubManager pubsub_instance(clock);
  // Held by pointer so they can be drained once the event loop has returned,
  // while every object their jobs use still exists.
  auto translation_executor = std::make_unique<SingleWorkerExecutor>("translation_executor");
  auto pubsub_executor = std::make_unique<SingleWorkerExecutor>("pubsub_executor");

  TranslationUI translation_ui(storage, pubsub_instance, *translation_executor, *pubsub_executor,
                               clock);

  QWidget main_window;
  main_window.setWindowTitle(QString::fromStdString(APP_NAME));
  apply_theme(app, storage.get_ui_mode());
  translation_ui.show_translation_ui(main_window);

  const int exit_code = app.exec();

  // Jobs handed in before the window closed still run; what they post to the
  // window is discarded with it.
  translation_executor.reset();
  pubsub_executor.reset();
  return exit_code;
}

}  // namespace

int main(int argc, char* argv[]) {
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
