// The Language and Preference tabs: grids, the two-language rule, the audio
// sources, the drop-downs and the defaults of an empty store.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QTest>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "settings/language_page.h"
#include "settings/settings_ui.h"
#include "settings_test_support.h"
#include "storage/local_config.h"

namespace tolvira::testing {
namespace {

using LanguagePreference = SettingsFixture;
using Names = std::vector<std::string>;

// The names whose boxes are ticked, in grid order.
Names ticked(QWidget* grid_frame) {
  // Names come out in the order findChildren walks the frame. The text compared is each box's
  // visible label, not its object name. A grid with nothing ticked gives an empty list.
  Names names;
  for (QCheckBox* box : grid_frame->findChildren<QCheckBox*>()) {
    if (box->isChecked()) names.push_back(box->text().toStdString());
  }
  return names;
}

// Looks up a box inside one grid by its object name, which is the language name. The grid has to
// be given because a name such as "English" occurs in both grids, where a search of the whole
// window would stop at the first match. The frames belong to the current window, so fetch them
// again after each open().
class GridFixture : public LanguagePreference {
 protected:
  QWidget* target_grid() { return find<QWidget>("target_languages_frame"); }
  QWidget* source_grid() { return find<QWidget>("source_languages_frame"); }
  QCheckBox* box_in(QWidget* grid, const std::string& name) {
    return grid->findChild<QCheckBox*>(QString::fromStdString(name));
  }
};

// The defaults are only shown: opening the window on an empty store must neither write a key nor
// raise an event. Otherwise a mere look at the settings would turn a default into a stored choice.
TEST_F(GridFixture, EmptyStoreGivesTheDefaultsAndStoresNothing) {
  open();
  EXPECT_EQ(ticked(target_grid()), Names{"original"});
  EXPECT_EQ(ticked(source_grid()), Names{"English"});
  EXPECT_TRUE(find<QCheckBox>("Microphone")->isChecked());
  EXPECT_TRUE(find<QCheckBox>("Speaker")->isChecked());
  EXPECT_EQ(find<QComboBox>("font_size_combo")->currentText(), QStringLiteral("Medium"));
  EXPECT_EQ(find<QComboBox>("ui_mode_combo")->currentText(), QStringLiteral("Light"));
  for (const char* key :
       {"display_langs", "source_langs", "audio_source", "font_size", "ui_mode"}) {
    EXPECT_FALSE(store_.kv().exist(key)) << key;
  }
  EXPECT_TRUE(events_.empty());
}

// Item i belongs in row i / 3 and column i % 3, so item 4 sits in row 1, column 1. The order has
// to follow the language list as well, not just the shape of the grid.
TEST_F(GridFixture, GridsHoldTheLanguagesInRowsOfThree) {
  open();
  struct Case {
    QWidget* grid;
    const std::vector<std::string>& names;
  };
  for (const Case& c : {Case{source_grid(), SUPPORTED_LANGUAGES}, Case{target_grid(), LANGUAGES}}) {
    auto* layout = qobject_cast<QGridLayout*>(c.grid->layout());
    ASSERT_NE(layout, nullptr);
    // This must stop the test on a mismatch, because the loop below indexes names by the layout's
    // own count.
    ASSERT_EQ(layout->count(), static_cast<int>(c.names.size()));
    for (int i = 0; i < layout->count(); ++i) {
      int row = 0, column = 0, row_span = 0, column_span = 0;
      layout->getItemPosition(i, &row, &column, &row_span, &column_span);
      EXPECT_EQ(row, i / 3);
      EXPECT_EQ(column, i % 3);
      auto* box = qobject_cast<QCheckBox*>(layout->itemAt(i)->widget());
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->text().toStdString(), c.names[i]);
    }
  }
}

// A third choice pushes out the oldest one, and unticking frees a place. In the fifth case
// {original, Chinese} becomes {Chinese, Spanish}, then {Spanish, Italian}, and the click on
// Chinese, no longer ticked by then, ends at {Italian, Chinese}.
TEST_F(GridFixture, TargetLanguageClicksKeepAtMostTheTwoNewestChoices) {
  struct Case {
    Names stored;
    // Each click toggles the named box.
    Names clicks;
    Names expected;  // stored afterwards and ticked (in choice order)
  };
  const std::vector<Case> cases = {
      {{}, {"English"}, {"original", "English"}},
      {{"original", "English"}, {"German"}, {"English", "German"}},
      {{"English", "German"}, {"German"}, {"English"}},
      {{"Chinese"}, {"Japanese", "French"}, {"Japanese", "French"}},
      {{"original", "Chinese"}, {"Spanish", "Italian", "Chinese"}, {"Italian", "Chinese"}},
      {{"original", "English"}, {"original", "English"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.stored) + " + " + ::testing::PrintToString(c.clicks));
    // The list is stored before the window opens, since the page takes its starting ticks from the
    // store. The events are cleared because all cases share one fixture.
    store_.storage().save_display_languages(c.stored);
    events_.clear();
    open();
    for (const std::string& name : c.clicks) box_in(target_grid(), name)->click();

    ASSERT_NE(ui().page<LanguagePage>(), nullptr);
    EXPECT_EQ(ui().page<LanguagePage>()->target_languages(), c.expected);
    // An empty choice leaves no key behind, so the last case expects the key to be gone and skips
    // the read-back.
    EXPECT_EQ(store_.kv().exist("display_langs"), !c.expected.empty());
    if (!c.expected.empty()) {
      EXPECT_EQ(store_.storage().get_display_languages(), c.expected);
    }
    // The expected list is in choice order while ticked() answers in grid order, so it is put into
    // the order of LANGUAGES before the comparison.
    Names expected_ticks;
    for (const std::string& name : LANGUAGES) {
      if (std::find(c.expected.begin(), c.expected.end(), name) != c.expected.end()) {
        expected_ticks.push_back(name);
      }
    }
    EXPECT_EQ(ticked(target_grid()), expected_ticks);
    // One event per click, even when the click also unticks an older box. Japanese and then French
    // on {Chinese} change three boxes but report twice.
    EXPECT_EQ(events_, std::vector<int>(c.clicks.size(), SETTING_EVENT_LANG));
    close_window();
  }
}

// With no key stored, the open window keeps showing an empty grid; the default tick comes back
// only when the window is built anew.
TEST_F(GridFixture, ClearingEveryTargetBoxStoresNoneAndTheNextOpeningTicksOriginal) {
  open();
  box_in(target_grid(), "original")->click();
  EXPECT_TRUE(ticked(target_grid()).empty());
  EXPECT_FALSE(store_.kv().exist("display_langs"));
  EXPECT_EQ(events_, std::vector<int>{SETTING_EVENT_LANG});
  close_window();
  open();
  EXPECT_EQ(ticked(target_grid()), Names{"original"});
}

TEST_F(GridFixture, SourceLanguagesHaveNoLimitAndAnEmptyChoiceReadsBackAsEnglish) {
  open();
  for (const char* name : {"German", "Japanese", "Italian", "French"}) {
    box_in(source_grid(), name)->click();
  }
  // English was only a displayed default until now, yet the first click stores it ahead of the
  // added language. The others follow in the order of the clicks.
  EXPECT_EQ(store_.storage().get_source_languages(),
            (Names{"English", "German", "Japanese", "Italian", "French"}));
  EXPECT_EQ(restarts_, 4);
  EXPECT_TRUE(events_.empty());

  // Five more clicks bring the restarts from 4 to 9, one for each change. The last one removes the
  // key instead of storing an empty list.
  for (const char* name : {"English", "German", "Japanese", "Italian", "French"}) {
    box_in(source_grid(), name)->click();
  }
  EXPECT_FALSE(store_.kv().exist("source_langs"));
  EXPECT_TRUE(ticked(source_grid()).empty());
  EXPECT_EQ(restarts_, 9);
  close_window();
  open();
  EXPECT_EQ(ticked(source_grid()), Names{"English"});
}

// Pairs are (microphone, speaker), with 1 for on. The six rows are both clicks from each of the
// three allowed pairs. Unticking the only source ticks the other one, so (1,0) with a click on
// Microphone gives (0,1).
TEST_F(LanguagePreference, AudioSourceTableNeverStoresTwoZeros) {
  struct Case {
    std::pair<int, int> before;
    const char* click;
    std::pair<int, int> after;
  };
  const std::vector<Case> cases = {
      {{1, 1}, "Microphone", {0, 1}}, {{1, 1}, "Speaker", {1, 0}}, {{1, 0}, "Microphone", {0, 1}},
      {{0, 1}, "Speaker", {1, 0}},    {{1, 0}, "Speaker", {1, 1}}, {{0, 1}, "Microphone", {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before.first) + "," + std::to_string(c.before.second) + " " +
                 c.click);
    store_.storage().save_audio_source(c.before.first, c.before.second);
    restarts_ = 0;
    open();
    QCheckBox* mic = find<QCheckBox>("Microphone");
    QCheckBox* speaker = find<QCheckBox>("Speaker");
    EXPECT_EQ(mic->isChecked(), c.before.first == 1);
    EXPECT_EQ(speaker->isChecked(), c.before.second == 1);
    find<QCheckBox>(c.click)->click();
    EXPECT_EQ(std::make_pair(mic->isChecked() ? 1 : 0, speaker->isChecked() ? 1 : 0), c.after);
    EXPECT_EQ(store_.storage().get_audio_source(), c.after);
    // When the tick moves, two boxes change but the session restarts once. The box changed by the
    // code must not count as a second click.
    EXPECT_EQ(restarts_, 1);
    close_window();
  }
}

// Unlike the table test, all clicks happen in one window, so each must start from the result of
// the one before. Working from the pair read at opening, (1,1), the last click would give (1,0)
// instead of (1,1).
TEST_F(LanguagePreference, AudioWrapperRemembersThePairBetweenClicks) {
  open();
  find<QCheckBox>("Microphone")->click();  // (1,1) -> (0,1)
  find<QCheckBox>("Speaker")->click();     // (0,1) -> (1,0): the tick moves
  find<QCheckBox>("Speaker")->click();     // (1,0) -> (1,1)
  EXPECT_EQ(store_.storage().get_audio_source(), std::make_pair(1, 1));
  EXPECT_EQ(restarts_, 3);
}

TEST_F(LanguagePreference, DropDownsStartAtTheStoredValuesAndStoreAndSignalAtOnce) {
  store_.storage().save_font_size("Large");
  store_.storage().save_ui_mode("Dark");
  open();
  select_tab("Preference");
  QComboBox* font = find<QComboBox>("font_size_combo");
  QComboBox* mode = find<QComboBox>("ui_mode_combo");
  ASSERT_TRUE(font && mode);
  EXPECT_FALSE(font->isEditable());
  QStringList font_values;
  for (int i = 0; i < font->count(); ++i) font_values << font->itemText(i);
  // The order matters to the key presses below: one step down from Large is Extra Large, and one
  // from Dark is Light.
  EXPECT_EQ(font_values, (QStringList{"Small", "Medium", "Large", "Extra Large"}));
  EXPECT_EQ(mode->itemText(0), QStringLiteral("Dark"));
  EXPECT_EQ(mode->itemText(1), QStringLiteral("Light"));
  EXPECT_EQ(font->currentText(), QStringLiteral("Large"));
  EXPECT_EQ(mode->currentText(), QStringLiteral("Dark"));

  // The user picks the next entry: stored and reported before the window closes.
  QTest::keyClick(font, Qt::Key_Down);
  EXPECT_EQ(store_.storage().get_font_size(), "Extra Large");
  EXPECT_EQ(events_, std::vector<int>{SETTING_EVENT_FONT});
  QTest::keyClick(mode, Qt::Key_Down);
  EXPECT_EQ(store_.storage().get_ui_mode(), "Light");
  EXPECT_EQ(events_, (std::vector<int>{SETTING_EVENT_FONT, SETTING_EVENT_UI_MODE}));
  // Font and appearance changes are reported as events only; they do not restart the session as
  // source languages and audio sources do.
  EXPECT_EQ(restarts_, 0);
}

TEST_F(LanguagePreference, HintsWrapAtHalfTheirContainerMinusOneHundred) {
  open();
  select_tab("Language");
  QWidget* lang_root = find<QWidget>("lang_root_frame");
  ASSERT_NE(lang_root, nullptr);
  // The frame gets its real width only once the layout has run. Above 200 the expected wrap width
  // is also positive: 200 / 2 - 100 is 0, while a frame 800 wide gives 300.
  ASSERT_TRUE(wait_until([&] { return lang_root->width() > 200; }));
  const int expected = lang_root->width() / 2 - 100;
  int wrapped = 0;
  for (QLabel* label : lang_root->findChildren<QLabel*>()) {
    if (label->wordWrap()) {
      EXPECT_EQ(label->maximumWidth(), expected);
      ++wrapped;
    }
  }
  // Without this count the loop would pass even if no label wrapped at all.
  EXPECT_EQ(wrapped, 2);
  EXPECT_EQ(label_text("support_label"),
            QString::fromStdString("Need support ? Click to go " + WEB_SITE));
}

}  // namespace
}  // namespace tolvira::testing
