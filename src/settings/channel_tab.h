// The Channel page while sharing and following channels is not part of the
// window yet: one line that says so, and nothing to refresh.
#pragma once

#include "settings/settings_page.h"

namespace tolvira {

class ChannelPlaceholderPage : public SettingsPage {
 public:
  explicit ChannelPlaceholderPage(QWidget* parent = nullptr);
};

}  // namespace tolvira
