/*
 * Builds a settings page that holds one centred, word-wrapped notice; the label is a child of the
 * page, so Qt deletes the two together.
 */
#include "settings/channel_tab.h"

#include <QLabel>
#include <QVBoxLayout>

#include "settings/settings_widgets.h"

namespace tolvira {

ChannelPlaceholderPage::ChannelPlaceholderPage(QWidget* parent) : SettingsPage(parent) {
  auto* layout = new QVBoxLayout(this);
  QLabel* notice = make_label(
      QStringLiteral(
          "Nothing here yet: sharing and joining channels will come in a later version."),
      16, this);
  notice->setObjectName("channel_placeholder_label");
  notice->setAlignment(Qt::AlignCenter);
  notice->setWordWrap(true);
  layout->addWidget(notice);
}

}  // namespace tolvira
