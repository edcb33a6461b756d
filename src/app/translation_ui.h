// The caption window: a frameless, translucent, always-on-top strip with the
// caption box on the left and two rows of image buttons on the right. It is
// dragged from anywhere and resized with the grip in its bottom-right corner.
#pragma once

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/caption_text.h"
#include "app/ui_task_queue.h"
#include "channel/pubsub_client.h"
#include "common/clock.h"
#include "common/single_worker_executor.h"
#include "speech/translation_rest_api.h"

class QFrame;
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

// The caption font size for a stored font option; anything unknown is "Medium".
int font_size_for_option(std::string_view font_option);

class TranslationUI : public QObject {
  Q_OBJECT

 public:
  // Asked before listening starts while the user follows a channel: true to
  // quit the channel and start. The default is the modal OK/Cancel box.
  using ConfirmBox = std::function<bool(QWidget* parent, const QString& text)>;

  // Every collaborator must outlive this object, except that the Translator may
  // still raise events while this object is destroyed (they are then ignored).
  // Registers the caption window's channel listener with `pubsub`. `service`
  // sends the group stop request of a hosted channel.
  TranslationUI(LocalStorage& storage, PubSubManager& pubsub, Translator& translator,
                ServiceClient& service, SingleWorkerExecutor& translation_executor,
                SingleWorkerExecutor& pubsub_executor, const Clock& clock, ConfirmBox confirm = {});
  // Waits for an event being handed to the controller, then detaches from the
  // Translator. The executors must have run this object's jobs before.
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

  // Caption text. configure_text runs on the UI thread; the other three may be
  // called from any thread and post their display step to the UI thread, where
  // posted steps run in posting order.
  void configure_text(const CaptionLines& lines);
  void update_translation(const std::string& transcription, bool is_final_result1 = false,
                          const std::string& translation = {}, bool is_final_result2 = false);
  void update_info_label(const std::string& info);
  void config_init_text();
  // Chooses the lines on the calling thread, from the stored display languages
  // and the channel status at this moment. Other event types change nothing; a
  // failure is logged at ERROR and shows nothing.
  void update_translation_message(std::string_view event_type, const CaptionResult& result);
  void update_translation_message(std::string_view event_type,
                                  const nlohmann::ordered_json& result);

  // Window size and colours, on the UI thread.
  void update_font_size();
  // Grows the window to `new_height`; never shrinks it.
  void update_proper_height(int new_height);
  void update_size_grip_bg();
  // A widget's top-left corner relative to the window's top-left corner.
  QPoint get_relative_pos(const QWidget& widget) const;

  // --- The caption controller.

  // Registers translation_callback with the Translator; the build calls it once.
  void init_translation_callbacks();
  // Every Translator event, on the thread that raised it.
  void translation_callback(const std::string& event_type, const TranslatorPayload& result);
  // The start/stop image for the Translator's status; from any thread.
  void update_status();
  // The start/stop button: opens the settings window without a token pair,
  // starts listening when stopped, stops it (and any channel) when running.
  void switch_status();
  // The start job, on the start executor.
  void start_translation_block();
  // Opens the settings window or brings it to the front; from any thread.
  void open_settings();
  // The settings window's change callback (SETTING_EVENT_*), on the UI thread.
  void setting_update_ui(int event);
  // The settings window's restart callback: a running session keeps the
  // languages and devices it started with, so it does nothing.
  void setting_restart_recognize();
  // The close button: stops a running session and closes the window, which
  // ends the event loop.
  void on_closed();

  // Read-only views of the window, for the controller and for tests.
  QWidget* translation_root() const { return translation_root_; }
  // Whether the start/stop button shows the stop image.
  bool shows_stop_image() const { return shows_stop_image_; }
  QTextEdit* caption_box() const { return transcription_line1_; }
  QWidget* grip() const { return grip_; }
  QToolButton* close_button() const { return close_button_; }
  QToolButton* setting_button() const { return setting_button_; }
  QToolButton* start_stop_button() const { return start_stop_button_; }
  QToolButton* channel_button() const { return channel_button_; }
  QColor size_grip_background() const;
  int caption_font_pixel_size() const;
  int win_width() const { return win_width_; }
  int win_height() const { return win_height_; }
  double resize_ts() const { return resize_ts_; }
  QPoint drag_offset() const { return QPoint(xwin_, ywin_); }
  const std::deque<std::string>& result_text() const { return caption_text_.history(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using Action = void (TranslationUI::*)();

  QToolButton* init_action_button(QWidget* parent, const QIcon& image, Action command);
  QIcon load_image(const char* relative_path) const;
  void center_window();
  void make_resizeable();
  void place_grip();
  void bind_drag(QWidget& widget);
  bool settled_after_resize() const;
  void get_pos(const QMouseEvent& event, const QWidget& widget);
  void move_window(const QMouseEvent& event);
  void resize(const QMouseEvent& event);
  void pubsub_callback(ChannelEvent event, const std::optional<std::string>& data);
  // Runs `step` at once on the UI thread, or posts it there from any other thread.
  void run_on_ui(std::function<void()> step);
  // The warning text for a followed channel, naming its id (or the stored id
  // while the join is still under way).
  QString channel_warning_text() const;

  // Shared with the listener registered at the Translator: the destructor
  // clears `ui` under the exclusive lock, so no event reaches a destroyed object.
  struct CallbackGuard {
    std::shared_mutex mutex;
    TranslationUI* ui = nullptr;
  };

  LocalStorage& storage_;
  PubSubManager& pubsub_;
  Translator& translator_;
  ServiceClient& service_;
  SingleWorkerExecutor& translation_executor_;
  SingleWorkerExecutor& pubsub_executor_;
  const Clock& clock_;
  ConfirmBox confirm_;
  SettingUI* setting_ui_ = nullptr;
  std::shared_ptr<CallbackGuard> callback_guard_ = std::make_shared<CallbackGuard>();
  bool callbacks_registered_ = false;
  bool shows_stop_image_ = false;

  bool windows_show_ = false;
  double resize_ts_ = 0;
  CaptionText caption_text_;
  // Steps posted from other threads (the translator's, the executors').
  UiTaskQueue ui_tasks_{this};

  QPointer<QWidget> translation_root_;
  int xwin_ = 0;
  int ywin_ = 0;
  int win_width_ = 0;
  int win_height_ = 0;
  QColor grip_color_;
  QFrame* root_frame_ = nullptr;
  QFrame* caption_frame_ = nullptr;
  QFrame* operation_area_frame_ = nullptr;
  QFrame* tools_frame_ = nullptr;
  QFrame* action_frame_ = nullptr;
  QTextEdit* transcription_line1_ = nullptr;
  QIcon start_png_;
  QIcon stop_png_;
  QIcon cross_png_;
  QIcon settings_png_;
  QToolButton* close_button_ = nullptr;
  QToolButton* setting_button_ = nullptr;
  QToolButton* start_stop_button_ = nullptr;
  QToolButton* channel_button_ = nullptr;
  QWidget* grip_ = nullptr;
};

}  // namespace tolvira
