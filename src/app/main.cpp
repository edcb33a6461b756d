// The program's entry: makes each long-lived object once, in start-up order,
// hands out references, builds the caption window and runs the event loop.

#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QMessageBox>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "app/theme.h"
#include "app/translation_ui.h"
#include "channel/pubsub_client.h"
#include "channel/webpubsub/webpubsub_client.h"
#include "common/clock.h"
#include "common/single_worker_executor.h"
#include "service/http_request.h"
#include "settings/channel_page.h"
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

// The signals that end the program the way the close button does.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Longest the program may take to end once an ending signal arrived; past it
// the default action of SIGALRM ends the process.
constexpr unsigned kSignalExitLimitSeconds = 10;

// The ending signals, blocked in every thread (main blocks them before the
// first thread starts), read from a signalfd on the UI thread: no work runs in
// a signal handler.
class EndingSignals {
 public:
  EndingSignals() : fd_(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  }
  ~EndingSignals() { ::close(fd_); }
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

  int fd() const { return fd_; }
  // The signal waiting on the descriptor, 0 when none.
  int take() const {
    signalfd_siginfo info{};
    return ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)
               ? static_cast<int>(info.ssi_signo)
               : 0;
  }

 private:
  sigset_t set_ = ending_signals();
  int fd_;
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
  PubSubManager pubsub_instance(clock, service, storage, webpubsub::webpubsub_client_factory());
  JobRunner job_runner(jobs);
  // Held by pointer so they can be drained once the event loop has returned,
  // while every object their jobs use still exists.
  auto start_executor = std::make_unique<SingleWorkerExecutor>("start_executor");
  auto pubsub_executor = std::make_unique<SingleWorkerExecutor>("pubsub_executor");

  // Declared before the windows' objects so the widgets outlive them.
  std::unique_ptr<QWidget> main_window;
  TranslationUI translation_ui(storage, pubsub_instance, translation_instance, service,
                               *start_executor, *pubsub_executor, clock);
  SettingUI setting_ui(
      storage, service, {},
      channel_page_maker(pubsub_instance, storage, service, translation_instance, clock));
  translation_ui.set_setting_ui(setting_ui);

  main_window = std::make_unique<QWidget>();
  main_window->setWindowTitle(QString::fromStdString(APP_NAME));
  QuitOnClose quit_on_close;
  main_window->installEventFilter(&quit_on_close);
  apply_theme(app, storage.get_ui_mode());
  translation_ui.show_translation_ui(*main_window);

  EndingSignals ending;
  QSocketNotifier signal_notifier(ending.fd(), QSocketNotifier::Read);
  QObject::connect(&signal_notifier, &QSocketNotifier::activated, [&] {
    const int signal_number = ending.take();
    if (signal_number == 0) return;
    signal_notifier.setEnabled(false);
    get_logger()->warn("received {}, closing", ::strsignal(signal_number));
    ::alarm(kSignalExitLimitSeconds);
    translation_ui.on_closed();
  });

  const int exit_code = app.exec();

  // The window is closed and a running session was asked to stop. Jobs handed
  // in before then still run; what they post to the window is discarded with it.
  translation_instance.stop_translation();
  start_executor.reset();
  pubsub_executor.reset();
  return exit_code;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A log line written to a closed pipe is lost, not fatal.
  std::signal(SIGPIPE, SIG_IGN);
  // Everything the program creates (store, log, transcripts) is its user's alone.
  ::umask(077);
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the signalfd sees these signals.
  const sigset_t ending = ending_signals();
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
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
    // The signal reader did not come up, so the ending signals take their
    // default action again: the message box must not make the program immune.
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    QMessageBox::critical(nullptr, QString::fromStdString(tolvira::APP_NAME),
                          QStringLiteral("Tolvira could not start: %1").arg(error.what()));
    return 1;
  }
}
