// The Channel tab. Sharing and following channels is not built yet: the page
// holds one line that says so, and the one-second refresh has nothing to update.
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "settings/settings_ui.h"
#include "settings/settings_widgets.h"

namespace tolvira {

void SettingUI::init_channel_tab(QWidget* channel_tab) {
  auto* layout = new QVBoxLayout(channel_tab);
  QLabel* notice = make_label(
      QStringLiteral(
          "Nothing here yet: sharing and joining channels will come in a later version."),
      16, channel_tab);
  notice->setObjectName("channel_placeholder_label");
  notice->setAlignment(Qt::AlignCenter);
  notice->setWordWrap(true);
  layout->addWidget(notice);
}

// No channel widgets exist yet, so a running channel has nothing to show here.
void SettingUI::refresh_open_side() {}
void SettingUI::refresh_join_side() {}

}  // namespace tolvira
