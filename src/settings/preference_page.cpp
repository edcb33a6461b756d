/*
 * Builds two tick boxes, two drop-downs and a link from the stored values, then turns each choice
 * of the user into a save followed by a report. A click goes from the widget's signal through a
 * guarded lambda to a command, which writes to the storage and, if that did not throw, calls the
 * matching callback in changes_. The two boxes share one AudioSourceWrapper, which remembers the
 * pair from before the click. The storage is read only in the constructor; from then on the
 * widgets carry the current choice.
 */
#include "settings/preference_page.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include "common/translator_logger.h"
#include "settings/settings_widgets.h"
#include "storage/local_config.h"
#include "storage/local_storage.h"

namespace tolvira {

namespace {

// An audio box: at least 100 px wide, 18 px high.
QCheckBox* init_pref_checkobx(QWidget* master, const char* text) {
  auto* box = new QCheckBox(QString::fromLatin1(text), master);
  box->setObjectName(QString::fromLatin1(text));
  box->setMinimumSize(100, 18);
  return box;
}

// A read-only drop-down, 120 px wide, showing `current` (blank when it is none of the values).
QComboBox* make_drop_down(QWidget* parent, const char* name, const QStringList& values,
                          const std::string& current) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(name);
  combo->setEditable(false);
  combo->setFixedWidth(120);
  combo->addItems(values);
  combo->setCurrentIndex(combo->findText(QString::fromStdString(current)));
  return combo;
}

// The label has to be the first item of the row's layout, because add_row_field fetches it from
// index 0.
QWidget* make_row(QWidget* parent, QVBoxLayout* column, int gap_above, const char* label_text) {
  column->addSpacing(gap_above);
  auto* row = new QWidget(parent);
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->addWidget(make_label(QString::fromLatin1(label_text), 16, row));
  column->addWidget(row, 0, Qt::AlignLeft);
  return row;
}

// Adds `field` to a row made by make_row, named by the row's label.
void add_row_field(QWidget* row, QWidget* field) {
  label_field(qobject_cast<QLabel*>(row->layout()->itemAt(0)->widget()), field);
  row->layout()->addWidget(field);
}

}  // namespace

// Runs after Qt has toggled the clicked box, so the boxes show the new state and the two values
// still the old one. From the pair 1, 0 a click clears the microphone box; mic_value is still 1,
// so the speaker box is ticked and 0, 1 is stored. From 1, 1 the same click finds the speaker box
// ticked already and also ends at 0, 1.
void PreferencePage::AudioSourceWrapper::command() {
  if (!mic_var || !speaker_var) return;
  // Clearing the only ticked source moves the tick to the other one.
  if (mic_value == 1 && !mic_var->isChecked()) speaker_var->setChecked(true);
  if (speaker_value == 1 && !speaker_var->isChecked()) mic_var->setChecked(true);
  // Updated after both checks, which need the old pair, and before the save, so the next click is
  // compared with what the boxes show even when the save throws.
  mic_value = mic_var->isChecked() ? 1 : 0;
  speaker_value = speaker_var->isChecked() ? 1 : 0;
  try {
    page->storage_.save_audio_source(mic_value, speaker_value);
  } catch (const std::exception& e) {
    get_logger()->error("cannot store the audio sources: {}", e.what());
    return;
  }
  page->change_audio_settings();
}

PreferencePage::PreferencePage(LocalStorage& storage, PageChanges changes,
                               std::function<void()> open_web_site, QWidget* parent)
    : SettingsPage(parent),
      storage_(storage),
      changes_(std::move(changes)),
      open_web_site_(std::move(open_web_site)) {
  auto* outer = new QHBoxLayout(this);
  auto* pref_frame = new QWidget(this);
  pref_frame->setObjectName("pref_frame");
  outer->addWidget(pref_frame, 1);
  auto* column = new QVBoxLayout(pref_frame);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);

  // Fallbacks for reads that fail. The values are assigned in turn: when get_font_size throws, the
  // audio pair already read is kept, while font size and appearance stay at these defaults.
  std::pair<int, int> audio_source{1, 1};
  std::string font_size(FONT_OPTION_MEDIUM);
  std::string ui_mode(UI_MODE_Light);
  try {
    audio_source = storage_.get_audio_source();
    font_size = storage_.get_font_size();
    ui_mode = storage_.get_ui_mode();
  } catch (const std::exception& e) {
    get_logger()->error("Preference tab: cannot read the stored preferences: {}", e.what());
  }

  add_audio_row(pref_frame, column, audio_source);
  add_drop_downs(pref_frame, column, font_size, ui_mode);
  add_support_link(pref_frame, column);
  wrap_hint(audio_hint_label_, width());
}

void PreferencePage::add_audio_row(QWidget* pref_frame, QVBoxLayout* column,
                                   std::pair<int, int> stored_audio_source) {
  QWidget* audio_row = make_row(pref_frame, column, 15, "Audio source:");
  auto* audio_source_frame = new QWidget(audio_row);
  audio_source_frame->setObjectName("audio_source_frame");
  auto* audio_grid = new QGridLayout(audio_source_frame);
  audio_grid->setContentsMargins(0, 2, 0, 2);
  QCheckBox* mic_box = init_pref_checkobx(audio_source_frame, "Microphone");
  QCheckBox* speaker_box = init_pref_checkobx(audio_source_frame, "Speaker");
  mic_box->setChecked(stored_audio_source.first == 1);
  speaker_box->setChecked(stored_audio_source.second == 1);
  audio_grid->addWidget(mic_box, 0, 0);
  audio_grid->addWidget(speaker_box, 0, 1);
  add_row_field(audio_row, audio_source_frame);

  // Filled from the boxes, not from the stored pair, so the remembered values are 0 or 1 and agree
  // with what is shown before a click can reach command().
  audio_source_wrapper_ = AudioSourceWrapper{mic_box, speaker_box, mic_box->isChecked() ? 1 : 0,
                                             speaker_box->isChecked() ? 1 : 0, this};
  // setChecked does not emit clicked, so the tick that command() moves to the other box does not
  // start a second run.
  for (QCheckBox* box : {mic_box, speaker_box}) {
    connect(box, &QCheckBox::clicked, this,
            guarded("audio source", [this] { audio_source_wrapper_.command(); }));
  }

  QLabel* hint = make_label(
      QStringLiteral("Audio source to be be transcribed. Select Speaker for what you hear, "
                     "Microphone for what you speak."),
      14, pref_frame);
  hint->setObjectName("audio_hint_label");
  hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  audio_hint_label_ = hint;
  column->addWidget(hint, 0, Qt::AlignLeft);
}

void PreferencePage::add_drop_downs(QWidget* pref_frame, QVBoxLayout* column,
                                    const std::string& font_size, const std::string& ui_mode) {
  QWidget* font_row = make_row(pref_frame, column, 20, "Font Size:");
  QComboBox* font_combo = make_drop_down(
      font_row, "font_size_combo",
      {QString::fromStdString(FONT_OPTION_SMALL), QString::fromStdString(FONT_OPTION_MEDIUM),
       QString::fromStdString(FONT_OPTION_LARGE), QString::fromStdString(FONT_OPTION_XLARGE)},
      font_size);
  // textActivated reports a choice made by the user, even of the entry already shown, but not a
  // selection set by code.
  connect(
      font_combo, &QComboBox::textActivated, this,
      guarded("font size", [this](const QString& val) { change_font_size(val.toStdString()); }));
  add_row_field(font_row, font_combo);

  QWidget* mode_row = make_row(pref_frame, column, 20, "UI Appearance:");
  QComboBox* mode_combo = make_drop_down(
      mode_row, "ui_mode_combo",
      {QString::fromStdString(UI_MODE_DARK), QString::fromStdString(UI_MODE_Light)}, ui_mode);
  connect(mode_combo, &QComboBox::textActivated, this,
          guarded("appearance", [this](const QString& val) { change_ui_mode(val.toStdString()); }));
  add_row_field(mode_row, mode_combo);
}

void PreferencePage::add_support_link(QWidget* pref_frame, QVBoxLayout* column) {
  column->addStretch(1);
  auto* support_label = new LinkLabel(
      QString::fromStdString("Need support ? Click to go " + std::string(WEB_SITE)),
      [this] {
        if (open_web_site_) open_web_site_();
      },
      pref_frame);
  support_label->setObjectName("support_label");
  support_label->setFont(ui_font(14));
  support_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  column->addWidget(support_label);
  column->addSpacing(10);
}

// A wrapped hint has a fixed size and would not follow the page by itself. A page 800 px wide
// gives 800 / 2 - 100 = 300 px for the text; at 200 px or less the hint is unwrapped.
void PreferencePage::resizeEvent(QResizeEvent* event) {
  SettingsPage::resizeEvent(event);
  wrap_hint(audio_hint_label_, width());
}

// The event carries only its kind, not the size, so the save has to come first for a receiver that
// reads the storage. After a failed save nothing is reported.
void PreferencePage::change_font_size(const std::string& val) {
  try {
    storage_.save_font_size(val);
  } catch (const std::exception& e) {
    get_logger()->error("cannot store the font size: {}", e.what());
    return;
  }
  if (changes_.setting_changed) changes_.setting_changed(SETTING_EVENT_FONT);
}

// Keeps the order of change_font_size. The text of the chosen entry is itself the value stored.
void PreferencePage::change_ui_mode(const std::string& val) {
  try {
    storage_.save_ui_mode(val);
  } catch (const std::exception& e) {
    get_logger()->error("cannot store the appearance: {}", e.what());
    return;
  }
  if (changes_.setting_changed) changes_.setting_changed(SETTING_EVENT_UI_MODE);
}

// Called by AudioSourceWrapper::command() once the pair is stored; an empty callback is skipped.
void PreferencePage::change_audio_settings() {
  if (changes_.recognizer_settings_changed) changes_.recognizer_settings_changed();
}

}  // namespace tolvira
