#include "app/windows_edges.h"

#include <windows.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

#include "common/translator_logger.h"

namespace tolvira::windows {
namespace {

// Windows ends a process this long after a console close, log-off or shutdown
// event reached it; the handler waits a little less for the program to finish.
constexpr std::chrono::milliseconds kConsoleCloseWait{4500};

// The instance Windows' console handler reaches. SetConsoleCtrlHandler takes a
// bare function with no context, so this one process-wide slot is unavoidable.
std::atomic<EndingRequests*>& console_target() {
  static std::atomic<EndingRequests*> target{nullptr};
  return target;
}

BOOL WINAPI console_handler(DWORD event) {
  EndingRequests* target = console_target().load();
  return target != nullptr && target->on_console_event(event) ? TRUE : FALSE;
}

}  // namespace

void attach_parent_console() {
  if (AttachConsole(ATTACH_PARENT_PROCESS) == FALSE) return;
  // Only streams that lead nowhere are pointed at the console: output
  // redirected to a file or a pipe stays there.
  if (GetStdHandle(STD_OUTPUT_HANDLE) == nullptr) std::freopen("CONOUT$", "w", stdout);
  if (GetStdHandle(STD_ERROR_HANDLE) == nullptr) std::freopen("CONOUT$", "w", stderr);
}

EndingRequests::EndingRequests(QWidget& caption_window, std::function<void()> close,
                               std::function<void()> end_now)
    : caption_window_(caption_window), close_(std::move(close)), end_now_(std::move(end_now)) {
  console_target().store(this);
  SetConsoleCtrlHandler(console_handler, TRUE);
  QCoreApplication::instance()->installNativeEventFilter(this);
}

EndingRequests::~EndingRequests() {
  QCoreApplication::instance()->removeNativeEventFilter(this);
  SetConsoleCtrlHandler(console_handler, FALSE);
  console_target().store(nullptr);
  finished();
}

void EndingRequests::request_close() {
  if (close_requested_) return;
  close_requested_ = true;
  close_();
}

bool EndingRequests::nativeEventFilter(const QByteArray& event_type, void* message,
                                       qintptr* result) {
  if (event_type != "windows_generic_MSG") return false;
  const auto* msg = static_cast<const MSG*>(message);
  // A posted message (a WM_CLOSE from another program) reaches the filter
  // through the event dispatcher, which passes no result to fill in.
  qintptr unused_result = 0;
  if (result == nullptr) result = &unused_result;
  switch (msg->message) {
    case WM_CLOSE:
      if (msg->hwnd != reinterpret_cast<HWND>(caption_window_.winId())) return false;
      get_logger()->warn("received WM_CLOSE, closing");
      request_close();
      *result = 0;
      return true;
    case WM_QUERYENDSESSION:
      // The session may end: start closing now and let it end.
      get_logger()->warn("received WM_QUERYENDSESSION, closing");
      request_close();
      *result = TRUE;
      return true;
    case WM_ENDSESSION:
      // Sent to each of the program's windows; the first stops the session.
      if (msg->wParam != FALSE && !ended_now_) {
        // Windows may end the process once this returns: stop the session here.
        ended_now_ = true;
        request_close();
        end_now_();
      }
      *result = 0;
      return true;
    default:
      return false;
  }
}

bool EndingRequests::on_console_event(unsigned long event) {
  get_logger()->warn("received console event {}, closing", event);
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [this] { request_close(); }, Qt::QueuedConnection);
  const bool process_ends =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (process_ends) {
    // Windows ends the process when this handler returns: wait for the
    // program's own shutdown (the last session report) first.
    std::unique_lock lock(mutex_);
    finished_changed_.wait_for(lock, kConsoleCloseWait, [this] { return finished_; });
  }
  return true;
}

void EndingRequests::event_loop_ended() {
  QCoreApplication::instance()->removeNativeEventFilter(this);
  close_requested_ = true;
}

void EndingRequests::finished() {
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_changed_.notify_all();
}

}  // namespace tolvira::windows
