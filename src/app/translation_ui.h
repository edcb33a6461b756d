// The caption window: a frameless, translucent, always-on-top strip with the
// caption box on the left and two rows of image buttons on the right. It is
// dragged from anywhere and resized with the grip in its bottom-right corner.
// From the keyboard: Tab goes from the caption box to Start/Stop, Settings and
// Close; Space in the caption box starts or stops listening, Ctrl+Comma opens
// the settings and Ctrl+Q closes the window. Screen readers find every button
// by name and hear each final caption line.
#pragma once

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "caption/caption_controller.h"
#include "caption/caption_text.h"
#include "caption/caption_view.h"
#include "channel/pubsub_client.h"
#include "common/clock.h"
#include "common/single_worker_executor.h"
#include "qtsupport/ui_task_queue.h"
#include "speech/translation_rest_api.h"

class QAccessibleEvent;
class QFrame;
class QHBoxLayout;
class QKeyEvent;
class QMouseEvent;
class QTextEdit;
class QToolButton;

namespace tolvira {

class LocalStorage;
class ServiceClient;
class SettingUI;

inline constexpr int FONT_SIZE_SMALL = 20;
inline constexpr int FONT_SIZE_NORMAL = 26;
inline constexpr int FONT_SIZE_LARGE = 32;
inline constexpr int FONT_SIZE_XLARGE = 40;
inline constexpr int INIT_WIDTH = 800;

// The window height that fits two caption lines of `font_size` pixels.
constexpr int font_size_to_height(int font_size) {
  return static_cast<int>(2.8 * font_size + 34);
}

inline constexpr int INIT_HEIGHT_SMALL = font_size_to_height(FONT_SIZE_SMALL);
inline constexpr int INIT_HEIGHT_NORMAL = font_size_to_height(FONT_SIZE_NORMAL);
inline constexpr int INIT_HEIGHT_LARGE = font_size_to_height(FONT_SIZE_LARGE);
inline constexpr int INIT_HEIGHT_XLARGE = font_size_to_height(FONT_SIZE_XLARGE);

// The smallest size a drag on the grip can give the window.
inline constexpr int MIN_RESIZE_WIDTH = 200;
inline constexpr int MIN_RESIZE_HEIGHT = 60;
// The gap between the window's initial bottom edge and the screen's available bottom.
inline constexpr int INIT_BOTTOM_MARGIN = 60;
// After a resize step, presses and drags leave the window where it is for this long.
inline constexpr double RESIZE_SETTLE_SECONDS = 0.5;

// What assistive technology and tooltips call the window's controls.
inline constexpr const char* CAPTION_BOX_NAME = "Live captions";
inline constexpr const char* START_BUTTON_NAME = "Start";
inline constexpr const char* STOP_BUTTON_NAME = "Stop";
inline constexpr const char* SETTINGS_BUTTON_NAME = "Settings";
inline constexpr const char* CLOSE_BUTTON_NAME = "Close";

// Whether the window system moves and resizes windows itself (Wayland, where a
// window cannot place itself): the drag and the grip then hand over to the
// compositor (QWindow::startSystemMove/startSystemResize); elsewhere the
// window follows the pointer itself.
bool window_moves_through_compositor(std::string_view platform_name);

// The caption font size for a stored font option; anything unknown is "Medium".
int font_size_for_option(std::string_view font_option);

// The caption window is the caption controller's view: it builds and lays out
// the widgets, drags and resizes the window, applies font and theme, and runs
// the controller's steps on the UI thread. The rules live in CaptionController.
class TranslationUI : public QObject, public CaptionView {
  Q_OBJECT

 public:
  // Asked before listening starts while the user follows a channel: true to
  // quit the channel and start. The default is the modal OK/Cancel box.
  using ConfirmBox = std::function<bool(QWidget* parent, const QString& text)>;

  // Every collaborator must outlive this object, except that the Translator and
  // the channel manager may still raise events while this object is destroyed
  // (they are then ignored). Makes the caption controller, which registers the
  // caption window's channel listener with `pubsub`. `service` sends the group
  // stop request of a hosted channel.
  TranslationUI(LocalStorage& storage, PubSubManager& pubsub, Translator& translator,
                ServiceClient& service, SingleWorkerExecutor& start_executor,
                SingleWorkerExecutor& pubsub_executor, const Clock& clock, ConfirmBox confirm = {});
  // Where the caption box's accessibility events go: assistive technology
  // through QAccessible by default; a test records them instead (Qt hands
  // events on only while a screen reader is attached).
  using AccessibilitySink = std::function<void(QAccessibleEvent& event)>;
  void set_accessibility_sink(AccessibilitySink sink) { accessibility_sink_ = std::move(sink); }

  // Detaches the controller from the Translator and the channel manager first.
  // The executors must have run this object's jobs before.
  ~TranslationUI() override;

  // The settings window, made after this object (its channel listener comes
  // second); it must outlive this object's last use by the UI thread.
  void set_setting_ui(SettingUI& setting_ui) { setting_ui_ = &setting_ui; }

  TranslationUI(const TranslationUI&) = delete;
  TranslationUI& operator=(const TranslationUI&) = delete;

  // Builds the caption window in `root`, the program's main window. Called
  // once, on the UI thread; `root` must outlive this object.
  void show_translation_ui(QWidget& root);

  bool is_windows_show() const { return windows_show_; }
  void refocus();

  // The caption controller, which this window shows.
  CaptionController& controller() { return controller_; }

  // Caption text, through the controller: from any thread.
  void update_translation_message(std::string_view event_type, const CaptionResult& result) {
    controller_.update_translation_message(event_type, result);
  }
  void update_translation_message(std::string_view event_type,
                                  const nlohmann::ordered_json& result) {
    controller_.update_translation_message(event_type, result);
  }
  void update_info_label(const std::string& info) { controller_.update_info_label(info); }
  void config_init_text() { controller_.config_init_text(); }

  // Window size and colours, on the UI thread.
  void update_font_size();
  // Grows the window to `new_height`; never shrinks it.
  void update_proper_height(int new_height);
  void update_size_grip_bg();
  // A widget's top-left corner relative to the window's top-left corner.
  QPoint get_relative_pos(const QWidget& widget) const;

  // The controller's entries that the buttons and the settings window use.
  void switch_status() { controller_.switch_status(); }
  void open_settings() { controller_.open_settings(); }
  void setting_update_ui(int event) { controller_.setting_update_ui(event); }
  void setting_restart_recognize() { controller_.setting_restart_recognize(); }
  void on_closed() { controller_.on_closed(); }

  // CaptionView.
  void post(std::function<void()> task) override;
  void show_lines(const std::vector<std::string>& lines) override;
  void announce_final_lines(const std::vector<std::string>& lines) override;
  void show_running(bool running) override;
  void show_settings() override;
  bool ask_channel_question(const std::string& text) override;
  void apply_font_size() override { update_font_size(); }
  void apply_appearance() override;
  void close_window() override;

  // Read-only views of the window, for the controller and for tests.
  QWidget* translation_root() const { return translation_root_; }
  // Whether the start/stop button shows the stop image.
  bool shows_stop_image() const { return shows_stop_image_; }
  QTextEdit* caption_box() const { return widgets_.transcription_line1; }
  QWidget* grip() const { return widgets_.grip; }
  QToolButton* close_button() const { return widgets_.close_button; }
  QToolButton* setting_button() const { return widgets_.setting_button; }
  QToolButton* start_stop_button() const { return widgets_.start_stop_button; }
  QToolButton* channel_button() const { return widgets_.channel_button; }
  QColor size_grip_background() const;
  int caption_font_pixel_size() const;
  int win_width() const { return geometry_.win_width; }
  int win_height() const { return geometry_.win_height; }
  double resize_ts() const { return geometry_.resize_ts; }
  QPoint drag_offset() const { return QPoint(geometry_.xwin, geometry_.ywin); }
  const std::deque<std::string>& result_text() const { return controller_.result_text(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Where the window is and how big: the offset of the pointer from the
  // window's corner while dragging, the size the program set, and when the
  // grip last resized it.
  struct WindowGeometry {
    int xwin = 0;
    int ywin = 0;
    int win_width = 0;
    int win_height = 0;
    double resize_ts = 0;
  };
  // The images of the three buttons.
  struct ButtonImages {
    QIcon start_png;
    QIcon stop_png;
    QIcon cross_png;
    QIcon settings_png;
  };
  // The window's widgets, owned by the Qt parent chain under the root.
  struct CaptionWidgets {
    QFrame* root_frame = nullptr;
    QFrame* caption_frame = nullptr;
    QFrame* operation_area_frame = nullptr;
    QFrame* tools_frame = nullptr;
    QFrame* action_frame = nullptr;
    QTextEdit* transcription_line1 = nullptr;
    QToolButton* close_button = nullptr;
    QToolButton* setting_button = nullptr;
    QToolButton* start_stop_button = nullptr;
    QToolButton* channel_button = nullptr;
    QWidget* grip = nullptr;
  };

  using Action = void (TranslationUI::*)();

  // The two parts of the window: the caption box on the left, and the
  // column of buttons on the right.
  void build_caption_area(QHBoxLayout& root_layout);
  void build_operation_area(QHBoxLayout& root_layout);
  QToolButton* init_action_button(QWidget* parent, const QIcon& image, Action command,
                                  const char* name);
  // Tab order, the first focus and the window's shortcuts.
  void setup_keyboard(QWidget& root);
  // Space in the caption box starts or stops listening; true when it was taken.
  bool caption_box_key(const QKeyEvent& event);
  QIcon load_image(const char* relative_path) const;
  void center_window();
  void make_resizeable();
  void place_grip();
  void bind_drag(QWidget& widget);
  bool settled_after_resize() const;
  void get_pos(const QMouseEvent& event, const QWidget& widget);
  void move_window(const QMouseEvent& event);
  void resize(const QMouseEvent& event);
  // Hands a drag from `widget` (the grip: a resize) to the compositor.
  bool start_system_drag(const QWidget& widget);

  LocalStorage& storage_;
  const Clock& clock_;
  ConfirmBox confirm_;
  AccessibilitySink accessibility_sink_;
  SettingUI* setting_ui_ = nullptr;
  bool shows_stop_image_ = false;

  bool windows_show_ = false;
  // Steps posted from other threads (the translator's, the executors', the
  // messaging client's).
  UiTaskQueue ui_tasks_{this};

  QPointer<QWidget> translation_root_;
  QColor grip_color_;
  WindowGeometry geometry_;
  ButtonImages images_;
  CaptionWidgets widgets_;
  // Declared last: destroyed first, so no listener reaches the window's
  // fields once they begin to go.
  CaptionController controller_;
};

}  // namespace tolvira
