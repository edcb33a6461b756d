// The settings window: a second top-level window beside the caption window with
// the tabs "Account", "Channel", "Language" and "Preference". The one SettingUI
// object lives for the whole run; the window itself is built anew at each
// opening and destroyed when it is closed. Every choice is stored at once, so
// closing the window loses nothing that was chosen.
//
// Threads: every public operation runs on the UI thread. Login and billing run
// on short-lived worker threads owned by this object; they never touch a widget
// but post their changes to the UI thread, where a change is applied to the
// window shown at that moment, or dropped when no window is shown.
#pragma once

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ui_task_queue.h"
#include "channel/pubsub_client.h"
#include "service/account_session.h"
#include "storage/local_storage.h"

namespace tolvira {

// Settings-change events, handed to the caption window's `ui_update_callback`
// after the new value has been stored.
inline constexpr int SETTING_EVENT_FONT = 1;     // font size changed
inline constexpr int SETTING_EVENT_LANG = 2;     // display languages changed
inline constexpr int SETTING_EVENT_UI_MODE = 3;  // appearance changed

// Raised on the settings window when the stored account changed (after a login,
// or when the service refused the refresh token); rebuilds the Account tab.
inline constexpr QEvent::Type USER_EVENT_USER_LOGIN =
    static_cast<QEvent::Type>(QEvent::User + 1961);

// The titles of the four tabs, in their order.
inline constexpr const char* TAB_ACCOUNT = "Account";
inline constexpr const char* TAB_CHANNEL = "Channel";
inline constexpr const char* TAB_LANGUAGE = "Language";
inline constexpr const char* TAB_PREFERENCE = "Preference";

// The wrap width of a hint label in a container `container_width` pixels wide:
// half the width minus 100 px. Zero or less means no wrapping.
int hint_wrap_width(int container_width);

class SettingUI : public QObject {
 public:
  using UiUpdateCallback = std::function<void(int)>;
  using RestartServiceCallback = std::function<void()>;
  // Opens an address in the default web browser.
  using OpenUrl = std::function<void(const QUrl&)>;

  // The window's size in pixels; it cannot be resized. Class members, so they
  // do not meet the caption window's own INIT_WIDTH in a file that uses both.
  static constexpr int INIT_WIDTH = 800;
  static constexpr int INIT_HEIGHT = 290;

  // The collaborators must outlive this object. `open_url` defaults to the
  // desktop's browser; tests pass a recorder.
  SettingUI(LocalStorage& storage, PubSubManager& pubsub, AccountRequests& account,
            OpenUrl open_url = {});
  // The program's form: login and billing go to `service` (which must outlive this object).
  SettingUI(LocalStorage& storage, PubSubManager& pubsub, ServiceClient& service,
            OpenUrl open_url = {});
  // Waits for running login and billing workers; destroys a window still shown.
  ~SettingUI() override;

  SettingUI(const SettingUI&) = delete;
  SettingUI& operator=(const SettingUI&) = delete;

  // --- Called by the caption window, on the UI thread.

  // Builds and shows the window, owned by `root` (may be null).
  // `ui_update_callback` receives the SETTING_EVENT_* values;
  // `restart_service_callback` is called after a source-language or audio change.
  void show_setting_ui(QWidget* root, UiUpdateCallback ui_update_callback,
                       RestartServiceCallback restart_service_callback);
  bool is_windows_show() const { return windows_show_; }
  // Restores a minimised window and runs the tab command; otherwise nothing.
  void deiconify();
  // Forces the keyboard focus onto the window, then runs the tab command.
  void refocus();

  // --- The frame.
  void initialize();
  void init_tab_view();
  // The tab view's command: brings the Account tab in step with the stored token pair.
  void tab_command();
  // The one-second refresh of the channel state.
  void update_ui_regular();
  // The close request: forgets and destroys the window.
  void on_closed();
  // USER_EVENT_USER_LOGIN: rebuilds the Account tab.
  void handle_user_login_changed(QEvent* event);

  // --- Account tab.
  void init_account_tab(QWidget* account_tab);
  void login();
  void logout();
  // Writes the two billing lines from a record; nothing happens without a
  // record. A record lacking a field leaves the lines as they are and logs one ERROR line.
  void update_bill_info(const std::optional<nlohmann::ordered_json>& bill);
  // The click on a link line: opens WEB_SITE in the browser.
  void open_web_site();

  // --- Channel tab.
  void init_channel_tab(QWidget* channel_tab);

  // --- Language and Preference tabs.
  void init_lang_tab(QWidget* lang_tab);
  void init_source_language_grid(QWidget* language_grid_frame);
  void init_language_grid(QWidget* language_grid_frame);
  void select_target_language(QCheckBox* box, const std::string& lang);
  void select_source_language(QCheckBox* box, const std::string& lang);
  // Clears the first box whose text is `lang`, without running its command.
  static void unselect(const std::vector<QPointer<QCheckBox>>& checkbox_list,
                       const std::string& lang);
  void init_pref_tab(QWidget* pref_tab);
  void change_font_size(const std::string& val);
  void change_ui_mode(const std::string& val);
  void change_audio_settings();

  // --- State, read by the caption window and by tests.
  QWidget* setting_root() const { return setting_root_; }
  QTabWidget* tab_view() const { return tab_view_; }
  bool logined_ui() const { return logined_ui_; }
  const std::vector<std::string>& target_languages() const { return target_languages_; }
  const std::vector<std::string>& source_languages() const { return source_languages_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct AudioSourceWrapper;

  // Runs `body` on a new short-lived worker thread; a failure it does not
  // handle is logged at ERROR.
  void start_worker(const char* name, std::function<void()> body);
  // Posts a widget change to the UI thread; dropped when no window is shown then.
  void post(std::function<void()> change);
  // Raises USER_EVENT_USER_LOGIN on the window shown, from the UI thread.
  void raise_user_login_changed();

  void login_block(const std::string& email, const std::string& password);
  void request_billing_block();
  void start_billing_worker();
  void set_login_info(const QString& text, bool enable_login_button);
  void build_logged_in_face(QWidget* content);
  void build_logged_out_face(QWidget* content);
  void apply_hint_wraps();

  // The Channel tab's refreshes, run by the one-second refresh.
  void refresh_open_side();
  void refresh_join_side();

  LocalStorage& storage_;
  PubSubManager& pubsub_;
  std::unique_ptr<AccountRequests> own_account_;  // set by the ServiceClient constructor
  AccountRequests& account_;
  OpenUrl open_url_;

  bool windows_show_ = false;
  bool logined_ui_ = false;
  // Widget changes posted by the worker threads.
  UiTaskQueue ui_tasks_{this};
  std::vector<QPointer<QCheckBox>> display_languages_checkbox_;
  std::vector<std::string> target_languages_;
  std::vector<std::string> source_languages_;
  UiUpdateCallback ui_update_callback_;
  RestartServiceCallback restart_service_callback_;

  QPointer<QWidget> setting_root_;
  QPointer<QTabWidget> tab_view_;
  QPointer<QWidget> account_tab_;
  QPointer<QWidget> account_content_;

  // Account tab, logged-in face.
  QPointer<QLabel> email_label_;
  QPointer<QLabel> subs_label_;
  QPointer<QLabel> billing_label_;
  QPointer<QPushButton> logout_button_;
  QPointer<QLabel> buy_label_;
  // Account tab, logged-out face.
  QPointer<QLineEdit> email_field_;
  QPointer<QLineEdit> password_field_;
  QPointer<QPushButton> login_button_;
  QPointer<QLabel> login_info_label_;

  // Language and Preference tabs.
  QPointer<QWidget> lang_root_frame_;
  QPointer<QLabel> source_hint_label_;
  QPointer<QLabel> target_hint_label_;
  QPointer<QWidget> pref_tab_;
  QPointer<QLabel> audio_hint_label_;
  std::shared_ptr<AudioSourceWrapper> audio_source_wrapper_;

  // Last: destroyed (joined) first, while everything the workers use still exists.
  std::vector<Worker> workers_;
};

}  // namespace tolvira
