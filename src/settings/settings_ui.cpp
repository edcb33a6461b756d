#include "settings/settings_ui.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>
#include <utility>

#include "settings/settings_widgets.h"
#include "storage/local_config.h"
#include "storage/translator_logger.h"

namespace tolvira {

namespace {

constexpr int REFRESH_INTERVAL_MS = 1000;
constexpr int ICON_DELAY_MS = 250;
constexpr double WINDOW_OPACITY = 0.99;

}  // namespace

SettingUI::SettingUI(LocalStorage& storage, PubSubManager& pubsub, AccountRequests& account,
                     OpenUrl open_url)
    : storage_(storage), pubsub_(pubsub), account_(account), open_url_(std::move(open_url)) {
  if (!open_url_) {
    open_url_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  }
  initialize();
  logined_ui_ = false;
}

SettingUI::~SettingUI() {
  // Workers post to this object and use the store and the service: let them end first.
  workers_.clear();
  if (setting_root_) {
    setting_root_->removeEventFilter(this);
    // The window is ours to destroy when it is still shown (its owner may outlive us).
    std::unique_ptr<QWidget> window(setting_root_.data());
  }
}

void SettingUI::initialize() {
  windows_show_ = false;
  display_languages_checkbox_.clear();
  try {
    target_languages_ = storage_.get_display_languages();
    source_languages_ = storage_.get_source_languages();
  } catch (const std::exception& e) {
    // An unreadable store leaves the grids at the defaults; nothing is stored here.
    get_logger()->error("settings window: cannot read the stored languages: {}", e.what());
    target_languages_.clear();
    source_languages_ = {SUPPORTED_LANGUAGES.front()};
  }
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

  QTimer::singleShot(REFRESH_INTERVAL_MS, window, [this, window] {
    if (setting_root_ == window) update_ui_regular();
  });
  QTimer::singleShot(ICON_DELAY_MS, window, [window] {
    const std::filesystem::path icon_path = resource_path("images/tolvira-32.ico");
    window->setWindowIcon(QIcon(QString::fromStdString(icon_path.string())));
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
  windows_show_ = true;
}

void SettingUI::init_tab_view() {
  const auto add_tab = [this](const char* title) {
    auto* page = new QWidget(tab_view_);
    page->setObjectName(QString::fromLatin1(title).toLower() + "_tab");
    tab_view_->addTab(page, QString::fromLatin1(title));
    return page;
  };
  account_tab_ = add_tab(TAB_ACCOUNT);
  init_account_tab(account_tab_);
  init_channel_tab(add_tab(TAB_CHANNEL));
  init_lang_tab(add_tab(TAB_LANGUAGE));
  init_pref_tab(add_tab(TAB_PREFERENCE));
  // The tab command is connected after this selection, so it does not run here.
  tab_view_->setCurrentIndex(0);
  // USER_EVENT_USER_LOGIN is taken by eventFilter on the window.
}

void SettingUI::tab_command() {
  if (!windows_show_ || !tab_view_ || tab_view_->currentWidget() != account_tab_) return;
  try {
    const auto [access, refresh] = storage_.get_token();
    const bool token_present = !access.empty() && !refresh.empty();
    if (token_present && logined_ui_) {
      start_billing_worker();
    } else if (token_present != logined_ui_) {
      init_account_tab(account_tab_);
    }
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

void SettingUI::update_ui_regular() {
  if (!windows_show_ || !setting_root_) return;
  switch (pubsub_.get_status()) {
    case STATUS_JOINED_CHANNEL:
      refresh_join_side();
      break;
    case STATUS_STARTED_CHANNEL:
      refresh_open_side();
      break;
    default:
      break;
  }
  QWidget* window = setting_root_;
  QTimer::singleShot(REFRESH_INTERVAL_MS, window, [this, window] {
    if (setting_root_ == window) update_ui_regular();
  });
}

void SettingUI::on_closed() {
  windows_show_ = false;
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
  if (account_tab_) init_account_tab(account_tab_);
}

bool SettingUI::eventFilter(QObject* watched, QEvent* event) {
  if (watched == setting_root_) {
    if (event->type() == QEvent::Close) {
      event->ignore();
      on_closed();
      return true;
    }
    if (event->type() == USER_EVENT_USER_LOGIN) {
      handle_user_login_changed(event);
      return true;
    }
  }
  if (event->type() == QEvent::Resize &&
      (watched == lang_root_frame_.data() || watched == pref_tab_.data())) {
    apply_hint_wraps();
  }
  return QObject::eventFilter(watched, event);
}

void SettingUI::start_worker(const char* name, std::function<void()> body) {
  std::erase_if(workers_, [](const Worker& worker) { return worker.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::jthread([name, body = std::move(body), done] {
                              try {
                                body();
                              } catch (const std::exception& e) {
                                get_logger()->error("{} failed: {}", name, e.what());
                              } catch (...) {
                                get_logger()->error("{} failed with an unknown error", name);
                              }
                              done->store(true);
                            }),
                            done});
}

void SettingUI::post(std::function<void()> change) {
  // The queue logs a change that throws.
  ui_tasks_.post([this, change = std::move(change)] {
    if (windows_show_) change();
  });
}

void SettingUI::raise_user_login_changed() {
  if (!windows_show_ || !setting_root_) return;
  QEvent event(USER_EVENT_USER_LOGIN);
  QCoreApplication::sendEvent(setting_root_, &event);
}

int hint_wrap_width(int container_width) {
  return container_width / 2 - 100;
}

}  // namespace tolvira
