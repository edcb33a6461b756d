// The program's Windows edges: a console to write to when it was started from
// one, and Windows' requests to end the program (a console's close or Ctrl+C,
// WM_CLOSE to the caption window, the end of the user's session), each handled
// as the close button is: the twin of the SIGTERM handling on Linux.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QWidget>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tolvira::windows {

// tolvira.exe is a GUI program, which Windows gives no console. Started from a
// console, it writes its standard output and error there, so the log's lines
// appear as they do on Linux; started otherwise, nothing changes.
void attach_parent_console();

class EndingRequests final : public QAbstractNativeEventFilter {
 public:
  // `close` is the close button's action and runs on the UI thread for the
  // first request; `end_now` stops the session at once (its last report goes
  // out) and runs when Windows ends the user's session, after which the
  // process may be ended at any moment. `caption_window` is the window whose
  // WM_CLOSE ends the program; the settings window closes on its own.
  EndingRequests(QWidget& caption_window, std::function<void()> close,
                 std::function<void()> end_now);
  ~EndingRequests() override;
  EndingRequests(const EndingRequests&) = delete;
  EndingRequests& operator=(const EndingRequests&) = delete;

  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

  // The event loop has ended: the windows and the actions are going away, and a
  // later request only waits for the shutdown. Call on the UI thread.
  void event_loop_ended();

  // The program has finished its shutdown: a console close waiting for it may
  // now let Windows end the process. The destructor calls it too.
  void finished();

  // Runs on the thread Windows starts for a console event.
  bool on_console_event(unsigned long event);

 private:
  void request_close();

  QWidget& caption_window_;
  std::function<void()> close_;
  std::function<void()> end_now_;
  bool close_requested_ = false;  // UI thread only
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = false;
};

}  // namespace tolvira::windows
