// The Language tab: the source languages the speech service listens for, and at
// most two target (display) languages. Every click is stored at once.
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <exception>
#include <string>

#include "settings/settings_ui.h"
#include "settings/settings_widgets.h"
#include "storage/local_config.h"
#include "storage/translator_logger.h"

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

QLabel* make_hint(const char* text, QWidget* parent) {
  QLabel* hint = make_label(QString::fromLatin1(text), 14, parent);
  hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return hint;
}

}  // namespace

// Builds the tab's two columns inside lang_tab. source_languages_ and target_languages_ must hold
// the stored choices before this runs, because the grids set their ticks from them while they are
// being built.
void SettingUI::init_lang_tab(QWidget* lang_tab) {
  auto* page_layout = new QVBoxLayout(lang_tab);
  page_layout->setContentsMargins(0, 0, 0, 0);
  auto* root_frame = new QWidget(lang_tab);
  root_frame->setObjectName("lang_root_frame");
  lang_root_frame_ = root_frame;
  page_layout->addWidget(root_frame);
  auto* columns = new QHBoxLayout(root_frame);

  // Builds one column and returns its hint and the still empty frame for the grid. The widgets
  // belong to their Qt parents, so the raw pointers returned carry no ownership.
  const auto make_column = [root_frame, columns](const char* name, const char* title,
                                                 const char* hint_text, int title_gap) {
    auto* column = new QWidget(root_frame);
    column->setObjectName(name);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addSpacing(title_gap);
    QLabel* title_label = make_label(QString::fromLatin1(title), 18, column);
    title_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_label);
    QLabel* hint = make_hint(hint_text, column);
    layout->addWidget(hint, 0, Qt::AlignHCenter);
    auto* grid_frame = new QWidget(column);
    layout->addWidget(grid_frame);
    // The stretch takes the spare height below the grid, so title, hint and boxes stay together at
    // the top of the column.
    layout->addStretch(1);
    columns->addWidget(column, 1);
    return std::tuple{hint, grid_frame};
  };

  auto [source_hint, source_frame] =
      make_column("left_frame", "Source languages:",
                  "The languages to be transcribed. Selecting multiple languages will increase the "
                  "initialization latency.",
                  15);
  source_hint_label_ = source_hint;
  source_frame->setObjectName("source_languages_frame");
  init_source_language_grid(source_frame);

  auto [target_hint, target_frame] = make_column(
      "right_frame", "Target languages:",
      "The languages displayed on the translation window, two languages are selected at most.", 15);
  target_hint_label_ = target_hint;
  target_frame->setObjectName("target_languages_frame");
  init_language_grid(target_frame);

  // From here on the frame's events pass through this object's eventFilter first. The direct call
  // after it gives the hints their first size without waiting for a resize.
  root_frame->installEventFilter(this);
  apply_hint_wraps();
}

void SettingUI::init_source_language_grid(QWidget* language_grid_frame) {
  QGridLayout* grid = make_grid(language_grid_frame);
  int index = 0;
  for (const auto& entry : SUPPORTED_LANGUAGES) {
    const std::string lang(entry);
    QCheckBox* box = init_checkobx(language_grid_frame, lang);
    // Only a click runs the handler: the setChecked that follows emits toggled, not clicked, so
    // filling the grid stores nothing. box and lang are captured by value because both locals end
    // with the loop pass.
    connect(box, &QCheckBox::clicked, this,
            guarded("source language", [this, box, lang] { select_source_language(box, lang); }));
    box->setChecked(contains(source_languages_, lang));
    // For example, index 7 lands in row 2, column 1.
    grid->addWidget(box, index / 3, index % 3);
    ++index;
  }
}

// The fallback entry counts towards the limit of two. Starting from an empty list, a tick on A
// leaves {LANG_ORIGINAL, A}; a further tick on B pushes LANG_ORIGINAL out and leaves {A, B}.
void SettingUI::init_language_grid(QWidget* language_grid_frame) {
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
    display_languages_checkbox_.emplace_back(box);
    ++index;
  }
}

// The box already shows its new state when this is called. The list runs from oldest to newest
// choice: with {A, B}, ticking C appends it, the size of 3 exceeds the limit, and {B, C} remains.
void SettingUI::select_target_language(QCheckBox* box, const std::string& lang) {
  if (box->isChecked()) {
    target_languages_.push_back(lang);
    if (target_languages_.size() > 2) {
      // Keep the newest two choices; the oldest one's box is cleared.
      const std::string dropped = target_languages_.front();
      target_languages_.erase(target_languages_.begin());
      unselect(display_languages_checkbox_, dropped);
    }
  } else {
    // Removes the name wherever it stands and keeps the order of the rest, so the front stays the
    // oldest choice.
    std::erase(target_languages_, lang);
  }
  try {
    storage_.save_display_languages(target_languages_);
  } catch (const std::exception& e) {
    get_logger()->error("cannot store the display languages: {}", e.what());
    return;
  }
  if (ui_update_callback_) ui_update_callback_(SETTING_EVENT_LANG);
}

void SettingUI::unselect(const std::vector<QPointer<QCheckBox>>& checkbox_list,
                         const std::string& lang) {
  const QString text = QString::fromStdString(lang);
  for (const auto& box : checkbox_list) {
    if (box && box->text() == text) {
      // Changing the box from code does not emit clicked, so select_target_language is not entered
      // again for the dropped language while it is still handling the new one.
      box->setChecked(false);
      return;
    }
  }
}

void SettingUI::select_source_language(QCheckBox* box, const std::string& lang) {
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
  // Ticking and unticking both lead here once the list is stored; an unset callback is skipped.
  if (restart_service_callback_) restart_service_callback_();
}

// Also serves the audio hint on pref_tab_, so the two containers are tested separately and one
// that does not exist is skipped.
void SettingUI::apply_hint_wraps() {
  const auto wrap = [](QLabel* hint, int container_width) {
    if (!hint) return;
    const int width = hint_wrap_width(container_width);
    if (width > 0) {
      // A fixed box of the wrapped text's size: layouts do not ask a label
      // narrower than its cell for its height at its own width.
      hint->setWordWrap(true);
      hint->setFixedWidth(width);
      // The height comes last because it depends on the wrap mode and width set above: a narrower
      // width gives more lines and a taller box.
      hint->setFixedHeight(hint->heightForWidth(width));
    } else {
      hint->setWordWrap(false);
      // A fixed size sets both minimum and maximum, so both have to be released before the label
      // can return to its natural size.
      hint->setMinimumSize(0, 0);
      hint->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
  };
  if (lang_root_frame_) {
    wrap(source_hint_label_, lang_root_frame_->width());
    wrap(target_hint_label_, lang_root_frame_->width());
  }
  if (pref_tab_) wrap(audio_hint_label_, pref_tab_->width());
}

}  // namespace tolvira
