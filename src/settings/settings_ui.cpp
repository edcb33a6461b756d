/*
 * Runs one settings window at a time, from building it to destroying it, around state that
 * outlives each window. show_setting_ui drops an older window, resets the state, builds the pages
 * and only then marks the window as shown and hands the pages to the context, where changes posted
 * by workers find them. A chain of one-shot timers refreshes the pages, and the event filter turns
 * a close request into on_closed. The pages reach the caption window through callbacks kept here.
 * windows_show_, setting_root_ and pages_ have to change together, since the other operations test
 * them first.
 */
#include "settings/settings_ui.h"

#include <QDesktopServices>
#include <QIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/translator_logger.h"
#include "qtsupport/image_file.h"
#include "settings/account_page.h"
#include "settings/language_page.h"
#include "settings/preference_page.h"
#include "settings/settings_widgets.h"
#include "storage/local_config.h"

namespace tolvira {

namespace {

// Counted from the end of one refresh, because each refresh arms the next one-shot timer.
constexpr int REFRESH_INTERVAL_MS = 1000;
constexpr int ICON_DELAY_MS = 250;
constexpr double WINDOW_OPACITY = 0.99;

}  // namespace

SettingUI::SettingUI(LocalStorage& storage, AccountRequests& account, OpenUrl open_url,
                     MakePage make_channel_page)
    : SettingUI(storage, std::make_unique<AccountSession>(storage, account), std::move(open_url),
                std::move(make_channel_page)) {}

SettingUI::SettingUI(LocalStorage& storage, ServiceClient& service, OpenUrl open_url,
                     MakePage make_channel_page)
    : SettingUI(storage, std::make_unique<AccountSession>(storage, service), std::move(open_url),
                std::move(make_channel_page)) {}

SettingUI::SettingUI(LocalStorage& storage, std::unique_ptr<AccountSession> session,
                     OpenUrl open_url, MakePage make_channel_page)
    : storage_(storage),
      session_(std::move(session)),
      open_url_(std::move(open_url)),
      make_channel_page_(std::move(make_channel_page)) {
  if (!open_url_) {
    open_url_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  }
  initialize();
}

// The filter comes off before the window is deleted, so no event of the dying window reaches this
// object. When the window's parent has destroyed it already, the QPointer is null and nothing is
// left to delete.
SettingUI::~SettingUI() {
  context_.set_shown_pages({});
  if (setting_root_) {
    setting_root_->removeEventFilter(this);
    // The window is ours to destroy when it is still shown (its owner may outlive us).
    std::unique_ptr<QWidget> window(setting_root_.data());
  }
}

void SettingUI::initialize() {
  windows_show_ = false;
  pages_.clear();
  context_.set_shown_pages({});
}

void SettingUI::show_setting_ui(QWidget* root, UiUpdateCallback ui_update_callback,
                                RestartServiceCallback restart_service_callback) {
  if (setting_root_) {
    // Never two windows: a window that was closed but not yet destroyed goes now.
    setting_root_->removeEventFilter(this);
    setting_root_->hide();
    setting_root_->deleteLater();
    setting_root_ = nullptr;
  }
  // Resets the lists only; it does not destroy a window, so the old one has to be dropped before
  // this.
  initialize();
  ui_update_callback_ = std::move(ui_update_callback);
  restart_service_callback_ = std::move(restart_service_callback);

  auto* window = new QWidget(root, Qt::Window);
  setting_root_ = window;
  window->setObjectName("setting_root");
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setWindowTitle(QString::fromStdString(APP_NAME + VERSION + "  Settings"));
  window->setWindowOpacity(WINDOW_OPACITY);
  // The close request (title bar) and USER_EVENT_USER_LOGIN arrive through the filter.
  window->installEventFilter(this);
  window->setFixedSize(INIT_WIDTH, INIT_HEIGHT);

  arm_refresh(window);
  // With the window as its context the timer cannot fire after the window is destroyed, which
  // keeps the captured pointer valid.
  QTimer::singleShot(ICON_DELAY_MS, window, [window] {
    window->setWindowIcon(read_icon_file(resource_path("images/tolvira-32.ico"), "ico"));
  });

  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  tab_view_ = new QTabWidget(window);
  tab_view_->setObjectName("tab_view");
  layout->addWidget(tab_view_);
  init_tab_view();
  connect(tab_view_, &QTabWidget::currentChanged, this,
          guarded("tab command", [this] { tab_command(); }));

  window->show();
  // Set after show(), so a tab command that arrives during the build returns early.
  windows_show_ = true;
  context_.set_shown_pages(pages_);
}

void SettingUI::init_tab_view() {
  add_page(TAB_ACCOUNT, new AccountPage(
                            *session_, context_, [this] { open_web_site(); }, tab_view_));
  // Without a maker a plain page takes the place, so the tabs after it keep their positions.
  add_page(TAB_CHANNEL, make_channel_page_ ? make_channel_page_(tab_view_, context_)
                                           : new SettingsPage(tab_view_));
  add_page(TAB_LANGUAGE, new LanguagePage(storage_, page_changes(), tab_view_));
  add_page(TAB_PREFERENCE, new PreferencePage(
                               storage_, page_changes(), [this] { open_web_site(); }, tab_view_));
  // The tab command is connected after this selection, so it does not run here.
  tab_view_->setCurrentIndex(0);
  // USER_EVENT_USER_LOGIN is taken by eventFilter on the window.
}

// The tab view takes ownership of the page; pages_ only observes it, and its entry turns null when
// the page is destroyed. The title "Account" gives the object name "account_tab".
void SettingUI::add_page(const char* title, SettingsPage* page) {
  page->setObjectName(QString::fromLatin1(title).toLower() + "_tab");
  tab_view_->addTab(page, QString::fromLatin1(title));
  pages_.emplace_back(page);
}

// The callbacks are looked up when a change is reported, not copied here, so the pages use those
// that show_setting_ui stored last.
PageChanges SettingUI::page_changes() {
  return PageChanges{[this](int event) {
                       if (ui_update_callback_) ui_update_callback_(event);
                     },
                     [this] {
                       if (restart_service_callback_) restart_service_callback_();
                     }};
}

// Catches failures itself because deiconify and refocus call it directly, without the guard that
// wraps the signal's connection.
void SettingUI::tab_command() {
  if (!windows_show_ || !tab_view_) return;
  try {
    if (auto* page = dynamic_cast<SettingsPage*>(tab_view_->currentWidget())) page->activated();
  } catch (const std::exception& e) {
    get_logger()->error("settings window: tab command failed: {}", e.what());
  }
}

void SettingUI::deiconify() {
  if (!windows_show_ || !setting_root_ || !setting_root_->isMinimized()) return;
  setting_root_->showNormal();
  tab_command();
}

void SettingUI::refocus() {
  if (!windows_show_ || !setting_root_) return;
  setting_root_->raise();
  setting_root_->activateWindow();
  setting_root_->setFocus(Qt::ActiveWindowFocusReason);
  tab_command();
}

void SettingUI::arm_refresh(QWidget* window) {
  // The timer belongs to the window: closing the window ends it.
  QTimer::singleShot(REFRESH_INTERVAL_MS, window, [this, window] {
    // A window replaced or closed may still exist until its deferred deletion; its last timer then
    // finds another current window, or none, and the chain stops.
    if (setting_root_ == window) update_ui_regular();
  });
}

void SettingUI::update_ui_regular() {
  if (!windows_show_ || !setting_root_) return;
  for (const QPointer<SettingsPage>& page : pages_) {
    if (!page) continue;
    // Caught page by page, so one failing page neither keeps the others from refreshing nor stops
    // the next timer from being armed.
    try {
      page->refresh();
    } catch (const std::exception& e) {
      get_logger()->error("settings window: refresh failed: {}", e.what());
    }
  }
  arm_refresh(setting_root_);
}

// Clears the shared state before hiding the window, so code that runs meanwhile sees no window.
// The pointer is copied first because setting_root_ is reset before the last steps.
void SettingUI::on_closed() {
  windows_show_ = false;
  pages_.clear();
  context_.set_shown_pages({});
  if (!setting_root_) return;
  QWidget* window = setting_root_;
  setting_root_ = nullptr;
  window->removeEventFilter(this);
  window->hide();
  // The close request is still being delivered to the window: destroy it once
  // that is done. Its timers die with it and check that their window is current.
  window->deleteLater();
}

void SettingUI::handle_user_login_changed(QEvent* /*event*/) {
  if (auto* account = page<AccountPage>()) account->rebuild();
}

bool SettingUI::logined_ui() const {
  const AccountPage* account = page<AccountPage>();
  return account != nullptr && account->logined_ui();
}

bool SettingUI::eventFilter(QObject* watched, QEvent* event) {
  if (watched == setting_root_) {
    if (event->type() == QEvent::Close) {
      // Ignoring the event and returning true keep Qt from closing the window on its own;
      // on_closed hides it and schedules its destruction.
      event->ignore();
      on_closed();
      return true;
    }
    if (event->type() == USER_EVENT_USER_LOGIN) {
      handle_user_login_changed(event);
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// The link calls this without a guard, so failures are caught here. The constructor replaces an
// empty open_url_ with the desktop's opener, so no check is needed before the call.
void SettingUI::open_web_site() {
  try {
    open_url_(QUrl(QString::fromStdString(std::string(WEB_SITE))));
  } catch (const std::exception& e) {
    get_logger()->error("cannot open the web site: {}", e.what());
  }
}

}  // namespace tolvira
