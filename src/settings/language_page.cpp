/*
 * Builds a settings page with two columns of check boxes from two language tables and keeps the
 * ticked names in two lists. The constructor loads the lists from storage first, because the grids
 * take their initial ticks from them. After that a click changes the matching list, saves the
 * whole list and only then reports the change, so a failed save is logged but not reported. A
 * third target tick pushes out the oldest choice. An event filter on the frame around both columns
 * rewraps the hints when it is resized.
 */
#include "settings/language_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <utility>

#include "common/translator_logger.h"
#include "settings/settings_widgets.h"
#include "storage/local_config.h"
#include "storage/local_storage.h"

namespace tolvira {

namespace {

// A language box: at least 85 px wide, 18 px high.
QCheckBox* init_checkobx(QWidget* master, const std::string& text) {
  auto* box = new QCheckBox(QString::fromStdString(text), master);
  box->setObjectName(QString::fromStdString(text));
  box->setMinimumSize(85, 18);
  return box;
}

// Box i of a three-column grid sits in row i / 3, column i % 3, with 4 px left
// and right and 2 px above and below.
QGridLayout* make_grid(QWidget* frame) {
  auto* grid = new QGridLayout(frame);
  grid->setContentsMargins(4, 2, 4, 2);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(4);
  grid->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  return grid;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

LanguagePage::LanguagePage(LocalStorage& storage, PageChanges changes, QWidget* parent)
    : SettingsPage(parent), storage_(storage), changes_(std::move(changes)) {
  read_stored_languages();
  auto* page_layout = new QVBoxLayout(this);
  page_layout->setContentsMargins(0, 0, 0, 0);
  auto* root_frame = new QWidget(this);
  root_frame->setObjectName("lang_root_frame");
  lang_root_frame_ = root_frame;
  page_layout->addWidget(root_frame);
  // The layout installs itself on the frame, so no pointer is kept; add_column fetches it back
  // through lang_root_frame_ and needs both in place.
  new QHBoxLayout(root_frame);

  QWidget* source_frame =
      add_column("left_frame", "Source languages:",
                 "The languages to be transcribed. Selecting multiple languages will increase the "
                 "initialization latency.",
                 source_hint_label_);
  source_frame->setObjectName("source_languages_frame");
  init_source_language_grid(source_frame);

  QWidget* target_frame = add_column(
      "right_frame", "Target languages:",
      "The languages displayed on the translation window, two languages are selected at most.",
      target_hint_label_);
  target_frame->setObjectName("target_languages_frame");
  init_language_grid(target_frame);

  // The hints wrap again whenever the root frame changes size.
  root_frame->installEventFilter(this);
  apply_hint_wraps();
}

void LanguagePage::read_stored_languages() {
  try {
    target_languages_ = storage_.get_display_languages();
    source_languages_ = storage_.get_source_languages();
  } catch (const std::exception& e) {
    // An unreadable store leaves the grids at the defaults; nothing is stored here.
    get_logger()->error("settings window: cannot read the stored languages: {}", e.what());
    // The first read may have succeeded before the second threw, so both lists are reset together.
    // The empty target list becomes LANG_ORIGINAL in init_language_grid.
    target_languages_.clear();
    source_languages_ = {SUPPORTED_LANGUAGES.front()};
  }
}

QWidget* LanguagePage::add_column(const char* name, const char* title, const char* hint_text,
                                  QPointer<QLabel>& hint) {
  auto* column = new QWidget(lang_root_frame_);
  column->setObjectName(name);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addSpacing(15);
  QLabel* title_label = make_label(QString::fromLatin1(title), 18, column);
  title_label->setAlignment(Qt::AlignCenter);
  layout->addWidget(title_label);
  QLabel* hint_label = make_label(QString::fromLatin1(hint_text), 14, column);
  hint_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(hint_label, 0, Qt::AlignHCenter);
  hint = hint_label;
  auto* grid_frame = new QWidget(column);
  label_field(title_label, grid_frame);
  layout->addWidget(grid_frame);
  layout->addStretch(1);
  // The cast relies on the constructor having given the root frame a QHBoxLayout. Stretch 1 gives
  // both columns an equal claim on the spare width.
  static_cast<QHBoxLayout*>(lang_root_frame_->layout())->addWidget(column, 1);
  return grid_frame;
}

void LanguagePage::init_source_language_grid(QWidget* language_grid_frame) {
  QGridLayout* grid = make_grid(language_grid_frame);
  int index = 0;
  for (const auto& entry : SUPPORTED_LANGUAGES) {
    const std::string lang(entry);
    QCheckBox* box = init_checkobx(language_grid_frame, lang);
    // The signal is clicked rather than toggled, so the setChecked below sets the initial tick
    // without saving or reporting anything. The lambda copies lang, which ends with this pass of
    // the loop.
    connect(box, &QCheckBox::clicked, this,
            guarded("source language", [this, box, lang] { select_source_language(box, lang); }));
    box->setChecked(contains(source_languages_, lang));
    grid->addWidget(box, index / 3, index % 3);
    ++index;
  }
}

// The fallback name takes one of the two places like a user's choice: from an empty list, ticking
// A gives {LANG_ORIGINAL, A}, and ticking B then gives {A, B} and drops LANG_ORIGINAL.
void LanguagePage::init_language_grid(QWidget* language_grid_frame) {
  // Shown ticked, not stored: an empty stored list already reads back as this.
  if (target_languages_.empty()) target_languages_.push_back(LANG_ORIGINAL);
  QGridLayout* grid = make_grid(language_grid_frame);
  int index = 0;
  for (const auto& entry : LANGUAGES) {
    const std::string lang(entry);
    QCheckBox* box = init_checkobx(language_grid_frame, lang);
    connect(box, &QCheckBox::clicked, this,
            guarded("target language", [this, box, lang] { select_target_language(box, lang); }));
    box->setChecked(contains(target_languages_, lang));
    grid->addWidget(box, index / 3, index % 3);
    // Only the target boxes are kept, because a third choice has to clear a box other than the one
    // clicked; source choices have no limit.
    display_languages_checkbox_.emplace_back(box);
    ++index;
  }
}

// Runs after Qt has flipped the box, so isChecked gives the new state. With {A, B} chosen, ticking
// C makes {A, B, C}, then A is dropped and {B, C} is stored.
void LanguagePage::select_target_language(QCheckBox* box, const std::string& lang) {
  if (box->isChecked()) {
    target_languages_.push_back(lang);
    if (target_languages_.size() > 2) {
      // Keep the newest two choices; the oldest one's box is cleared.
      const std::string dropped = target_languages_.front();
      target_languages_.erase(target_languages_.begin());
      unselect(display_languages_checkbox_, dropped);
    }
  } else {
    std::erase(target_languages_, lang);
  }
  try {
    storage_.save_display_languages(target_languages_);
  } catch (const std::exception& e) {
    get_logger()->error("cannot store the display languages: {}", e.what());
    return;
  }
  if (changes_.setting_changed) changes_.setting_changed(SETTING_EVENT_LANG);
}

void LanguagePage::unselect(const std::vector<QPointer<QCheckBox>>& checkbox_list,
                            const std::string& lang) {
  const QString text = QString::fromStdString(lang);
  for (const auto& box : checkbox_list) {
    if (box && box->text() == text) {
      // setChecked emits toggled but not clicked, so the dropped language's handler does not run;
      // select_target_language has already taken the name off the list and saves once for both
      // changes.
      box->setChecked(false);
      return;
    }
  }
}

void LanguagePage::select_source_language(QCheckBox* box, const std::string& lang) {
  if (box->isChecked()) {
    source_languages_.push_back(lang);
  } else {
    std::erase(source_languages_, lang);
  }
  try {
    storage_.save_source_languages(source_languages_);
  } catch (const std::exception& e) {
    get_logger()->error("cannot store the source languages: {}", e.what());
    return;
  }
  // Reached only after the save went through, so a listener that reads the storage finds the new
  // list.
  if (changes_.recognizer_settings_changed) changes_.recognizer_settings_changed();
}

bool LanguagePage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && watched == lang_root_frame_.data()) apply_hint_wraps();
  return SettingsPage::eventFilter(watched, event);
}

void LanguagePage::apply_hint_wraps() {
  if (!lang_root_frame_) return;
  // Both hints are measured against the root frame, which spans the two columns, and not against
  // their own column.
  wrap_hint(source_hint_label_, lang_root_frame_->width());
  wrap_hint(target_hint_label_, lang_root_frame_->width());
}

}  // namespace tolvira
