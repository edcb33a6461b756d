// The program's entry: makes each long-lived object once, in start-up order,
// hands out references, builds the caption window and runs the event loop.

#ifndef _WIN32
#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSocketNotifier>
#endif

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QMessageBox>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "app/caption_windows.h"
#include "app/theme.h"
#include "app/translation_ui.h"
#include "common/translator_logger.h"
#include "composition/composition.h"
#include "qtsupport/image_file.h"
#include "storage/local_config.h"

#ifdef _WIN32
#include "app/windows_edges.h"
#endif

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

#ifndef _WIN32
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
#endif

// The icon of the program's windows that set none of their own.
void set_window_icon() {
  QApplication::setWindowIcon(
      tolvira::read_icon_file(tolvira::resource_path("images/tolvira-32.ico"), "ico"));
}

// Shows the caption window in `main_window` with the stored theme. The icon is
// read once the window is on its way to the screen: reading an ICO loads its
// image plugin, and the first sight of the window need not wait for that.
void show_caption_window(QApplication& app, tolvira::Composition& program,
                         tolvira::TranslationUI& translation_ui, QWidget& main_window) {
  tolvira::apply_theme(app, program.storage().get_ui_mode());
  translation_ui.show_translation_ui(main_window);
  QTimer::singleShot(0, &app, [] { set_window_icon(); });
}

int run_caption_window(QApplication& app) {
  using namespace tolvira;

#ifdef _WIN32
  // Declared before the composition, so a console close waiting for the end
  // is let go only once the composition (and its last report) is gone.
  std::unique_ptr<windows::EndingRequests> ending;
#endif
  // Start-up order: the store, the log, the services, the session and the
  // channel manager, the executors (see Composition).
  Composition program;

  // Declared before the windows so the widgets outlive them.
  std::unique_ptr<QWidget> main_window;
  // Destroyed first: its destructor runs the composition's shutdown while the
  // caption controller, whose jobs the executors still hold, exists.
  CaptionWindows windows(program);
  TranslationUI& translation_ui = windows.caption();

  main_window = std::make_unique<QWidget>();
  main_window->setWindowTitle(QString::fromStdString(APP_NAME));
  QuitOnClose quit_on_close;
  main_window->installEventFilter(&quit_on_close);
  show_caption_window(app, program, translation_ui, *main_window);

#ifdef _WIN32
  ending = std::make_unique<windows::EndingRequests>(
      *main_window, [&translation_ui] { translation_ui.on_closed(); },
      [&translation_ui, &program] {
        translation_ui.on_closed();
        program.shutdown();
      });
#else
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
#endif

  const int exit_code = app.exec();
#ifdef _WIN32
  ending->event_loop_ended();
#endif

  // The window is closed and a running session was asked to stop. A start
  // still queued is dropped, then the session is stopped (its last report goes
  // out) and the channel jobs run; what they post to the window is discarded.
  program.shutdown();
  return exit_code;
}

}  // namespace

int main(int argc, char* argv[]) {
#ifdef _WIN32
  // Windows has no SIGPIPE, and who may read the program's files is the
  // folder's access list, not a umask; the ending requests come as console
  // events and window messages (windows_edges.h), not signals.
  tolvira::windows::attach_parent_console();
#else
  // A log line written to a closed pipe is lost, not fatal.
  std::signal(SIGPIPE, SIG_IGN);
  // Everything the program creates (store, log, transcripts) is its user's alone.
  ::umask(077);
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the signalfd sees these signals.
  const sigset_t ending = ending_signals();
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
#endif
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
  // The installed desktop entry's name, by which Wayland compositors and task
  // bars match the windows to their icon and menu entry.
  QGuiApplication::setDesktopFileName(QStringLiteral("tolvira"));
  try {
    return run_caption_window(app);
  } catch (const std::exception& error) {
    tolvira::get_logger()->error("{}", error.what());
    std::cerr << "Tolvira could not start: " << error.what() << '\n';
#ifndef _WIN32
    // The signal reader did not come up, so the ending signals take their
    // default action again: the message box must not make the program immune.
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
#endif
    set_window_icon();
    QMessageBox::critical(nullptr, QString::fromStdString(tolvira::APP_NAME),
                          QStringLiteral("Tolvira could not start: %1").arg(error.what()));
    return 1;
  }
}
