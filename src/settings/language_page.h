// The Language page: the source languages the speech service listens for, and
// at most two target (display) languages. Every click is stored at once and
// reported to the frame.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <string>
#include <vector>

#include "settings/settings_events.h"
#include "settings/settings_page.h"

namespace tolvira {

class LocalStorage;

class LanguagePage : public SettingsPage {
 public:
  // `storage` must outlive the page. A stored change of the display languages
  // is reported as SETTING_EVENT_LANG; one of the source languages as a change
  // of the recogniser's settings.
  LanguagePage(LocalStorage& storage, PageChanges changes, QWidget* parent = nullptr);

  // The chosen display languages, oldest choice first.
  const std::vector<std::string>& target_languages() const { return target_languages_; }
  // The chosen source languages, in the order they were chosen.
  const std::vector<std::string>& source_languages() const { return source_languages_; }

  // The boxes' commands.
  void select_target_language(QCheckBox* box, const std::string& lang);
  void select_source_language(QCheckBox* box, const std::string& lang);
  // Clears the first box whose text is `lang`, without running its command.
  static void unselect(const std::vector<QPointer<QCheckBox>>& checkbox_list,
                       const std::string& lang);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void read_stored_languages();
  // One column: a title, a hint and an empty frame for the grid; returns the frame.
  QWidget* add_column(const char* name, const char* title, const char* hint_text,
                      QPointer<QLabel>& hint);
  void init_source_language_grid(QWidget* language_grid_frame);
  void init_language_grid(QWidget* language_grid_frame);
  void apply_hint_wraps();

  LocalStorage& storage_;
  PageChanges changes_;
  std::vector<QPointer<QCheckBox>> display_languages_checkbox_;
  std::vector<std::string> target_languages_;
  std::vector<std::string> source_languages_;
  QPointer<QWidget> lang_root_frame_;
  QPointer<QLabel> source_hint_label_;
  QPointer<QLabel> target_hint_label_;
};

}  // namespace tolvira
