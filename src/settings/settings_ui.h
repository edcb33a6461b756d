// The settings window: a second top-level window beside the caption window with
// the pages "Account", "Channel", "Language" and "Preference". The one SettingUI
// object lives for the whole run and is the frame around the pages: it builds
// the window and its pages anew at each opening and destroys them when the
// window is closed, runs the tab command and the one-second refresh, and hands
// the pages' settings changes to the caption window. Every choice is stored at
// once, so closing the window loses nothing that was chosen.
//
// Threads: every public operation runs on the UI thread. Login and billing run
// on short-lived worker threads of the page context owned by this object; they
// never touch a widget but post their changes to the UI thread, where a change
// is applied to the window shown at that moment, or dropped when no window is
// shown.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTabWidget>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <vector>

#include "service/account_session.h"
#include "settings/page_context.h"
#include "settings/settings_events.h"
#include "settings/settings_page.h"
#include "storage/local_storage.h"

namespace tolvira {

class AccountPage;

// The titles of the four tabs, in their order.
inline constexpr const char* TAB_ACCOUNT = "Account";
inline constexpr const char* TAB_CHANNEL = "Channel";
inline constexpr const char* TAB_LANGUAGE = "Language";
inline constexpr const char* TAB_PREFERENCE = "Preference";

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

  // Builds the Channel page of a window being opened, a child of `parent`; its
  // workers run on `context`.
  using MakePage = std::function<SettingsPage*(QWidget* parent, PageContext& context)>;

  // The collaborators must outlive this object. `open_url` defaults to the
  // desktop's browser; tests pass a recorder. `make_channel_page` builds the
  // Channel page (see channel_page_maker); a window built without one, in tests
  // of the other pages, has an empty Channel page.
  SettingUI(LocalStorage& storage, AccountRequests& account, OpenUrl open_url = {},
            MakePage make_channel_page = {});
  // The program's form: login and billing go to `service` (which must outlive this object).
  SettingUI(LocalStorage& storage, ServiceClient& service, OpenUrl open_url = {},
            MakePage make_channel_page = {});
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
  // Adds the four pages, builds them and selects "Account".
  void init_tab_view();
  // The tab view's command: tells the page brought to the front.
  void tab_command();
  // The one-second refresh: refreshes every page.
  void update_ui_regular();
  // The close request: forgets and destroys the window.
  void on_closed();
  // USER_EVENT_USER_LOGIN: rebuilds the Account page.
  void handle_user_login_changed(QEvent* event);

  // --- State, read by the caption window and by tests.
  QWidget* setting_root() const { return setting_root_; }
  QTabWidget* tab_view() const { return tab_view_; }
  // Whether the Account page of the window shown shows the logged-in face.
  bool logined_ui() const;
  // The page of type `Page` of the window shown; null when none is shown.
  template <class Page>
  Page* page() const {
    for (const QPointer<SettingsPage>& page : pages_) {
      if (auto* typed = dynamic_cast<Page*>(page.data())) return typed;
    }
    return nullptr;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  SettingUI(LocalStorage& storage, std::unique_ptr<AccountSession> session, OpenUrl open_url,
            MakePage make_channel_page);

  // Adds `page` to the tab view under `title`.
  void add_page(const char* title, SettingsPage* page);
  void arm_refresh(QWidget* window);
  void open_web_site();
  // The pages' changes, handed on to the caption window's callbacks.
  PageChanges page_changes();

  LocalStorage& storage_;
  std::unique_ptr<AccountSession> session_;
  OpenUrl open_url_;
  MakePage make_channel_page_;

  bool windows_show_ = false;
  UiUpdateCallback ui_update_callback_;
  RestartServiceCallback restart_service_callback_;

  QPointer<QWidget> setting_root_;
  QPointer<QTabWidget> tab_view_;
  // The pages of the window shown, in tab order.
  std::vector<QPointer<SettingsPage>> pages_;

  // Last: destroyed first, so its workers are joined while the session and the
  // store they use still exist.
  PageContext context_{this};
};

}  // namespace tolvira
