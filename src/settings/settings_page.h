// src/settings/settings_page.h
// One page (tab) of the settings window. Pages are built anew at each opening of the window.
#pragma once
#include <QWidget>
namespace tolvira {
class SettingsPage : public QWidget {
 public:
  explicit SettingsPage(QWidget* parent = nullptr) : QWidget(parent) {}
  // The window's one-second refresh, on the UI thread. Most pages have nothing to refresh.
  virtual void refresh() {}
  // The tab view's command when this page is brought to the front (or the window refocused).
  virtual void activated() {}
};
}  // namespace tolvira
