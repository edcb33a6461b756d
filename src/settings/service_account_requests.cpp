// The program's wiring of the Account tab to the service client. Kept apart so
// that tests which drive the tab through their own AccountRequests do not need
// the service client linked in.
#include <QDesktopServices>
#include <memory>
#include <utility>

#include "settings/settings_ui.h"

namespace tolvira {

SettingUI::SettingUI(LocalStorage& storage, PubSubManager& pubsub, ServiceClient& service,
                     OpenUrl open_url)
    : storage_(storage),
      pubsub_(pubsub),
      own_account_(std::make_unique<ServiceAccountRequests>(service)),
      account_(*own_account_),
      open_url_(std::move(open_url)) {
  if (!open_url_) {
    open_url_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  }
  initialize();
  logined_ui_ = false;
}

}  // namespace tolvira
