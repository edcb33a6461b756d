// The Preference page: audio sources (never neither), caption font size and
// appearance, and the support link. Every change is stored and reported at once.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <functional>
#include <string>
#include <utility>

#include "settings/settings_events.h"
#include "settings/settings_page.h"

class QResizeEvent;
class QVBoxLayout;

namespace tolvira {

class LocalStorage;

class PreferencePage : public SettingsPage {
 public:
  // `storage` must outlive the page. A stored font size or appearance is
  // reported as SETTING_EVENT_FONT or SETTING_EVENT_UI_MODE; stored audio
  // sources as a change of the recogniser's settings. `open_web_site` runs on a
  // click on the support line.
  PreferencePage(LocalStorage& storage, PageChanges changes, std::function<void()> open_web_site,
                 QWidget* parent = nullptr);

  // The drop-downs' commands.
  void change_font_size(const std::string& val);
  void change_ui_mode(const std::string& val);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Serves both audio boxes. `mic_value` and `speaker_value` hold the pair as
  // it was before the click, so the box the user cleared can be told apart.
  struct AudioSourceWrapper {
    QPointer<QCheckBox> mic_var;
    QPointer<QCheckBox> speaker_var;
    int mic_value = 0;
    int speaker_value = 0;
    PreferencePage* page = nullptr;

    void command();
  };

  void add_audio_row(QWidget* pref_frame, QVBoxLayout* column,
                     std::pair<int, int> stored_audio_source);
  void add_drop_downs(QWidget* pref_frame, QVBoxLayout* column, const std::string& font_size,
                      const std::string& ui_mode);
  void add_support_link(QWidget* pref_frame, QVBoxLayout* column);
  void change_audio_settings();

  LocalStorage& storage_;
  PageChanges changes_;
  std::function<void()> open_web_site_;
  AudioSourceWrapper audio_source_wrapper_;
  QPointer<QLabel> audio_hint_label_;
};

}  // namespace tolvira
