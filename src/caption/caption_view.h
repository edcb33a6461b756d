// What the caption controller asks of the caption window. The window owns the
// widgets and the UI thread; the controller owns the rules. Every member but
// `post` is called on the UI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tolvira {

class CaptionView {
 public:
  virtual ~CaptionView() = default;

  // Runs `task` on the UI thread: at once when called there, otherwise queued,
  // and queued tasks run in the order they were posted. Safe from any thread.
  virtual void post(std::function<void()> task) = 0;

  // Shows `lines` (oldest first) in the caption box, scrolled to the last one.
  virtual void show_lines(const std::vector<std::string>& lines) = 0;
  // Tells assistive technology (a screen reader, a braille display) about the
  // final lines just added to the box, after show_lines has shown them.
  virtual void announce_final_lines(const std::vector<std::string>& lines) = 0;
  // The start/stop button's image: the stop image while listening runs or ends.
  virtual void show_running(bool running) = 0;
  // Opens the settings window, or brings the open one to the front.
  virtual void show_settings() = 0;
  // The OK/Cancel box titled "Warning" with `text`; true for OK.
  virtual bool ask_channel_question(const std::string& text) = 0;
  // Applies the stored font option to the caption box and the window height.
  virtual void apply_font_size() = 0;
  // Applies the stored appearance to the toolkit and the size grip.
  virtual void apply_appearance() = 0;
  // Closes the caption window, which ends the event loop.
  virtual void close_window() = 0;
};

}  // namespace tolvira
