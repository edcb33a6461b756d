// The settings window frame: title, size, tabs, opening, raising and closing.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTabWidget>
#include <QWidget>

#include "settings/settings_ui.h"
#include "settings/settings_widgets.h"
#include "settings_test_support.h"

namespace tolvira::testing {
namespace {

using SettingsFrame = SettingsFixture;

TEST_F(SettingsFrame, OpensWithTitleFixedSizeOpacityAndTheFourTabsAccountFirst) {
  open();
  QWidget* window = ui().setting_root();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Tolvira1.0  Settings"));
  EXPECT_EQ(window->minimumSize(), QSize(800, 290));
  EXPECT_EQ(window->maximumSize(), QSize(800, 290));
  EXPECT_NEAR(window->windowOpacity(), 0.99, 0.01);
  EXPECT_TRUE(window->isWindow());
  EXPECT_EQ(window->parentWidget(), root_.get());

  QTabWidget* tabs = ui().tab_view();
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(0), QStringLiteral("Account"));
  EXPECT_EQ(tabs->tabText(1), QStringLiteral("Channel"));
  EXPECT_EQ(tabs->tabText(2), QStringLiteral("Language"));
  EXPECT_EQ(tabs->tabText(3), QStringLiteral("Preference"));
  EXPECT_EQ(tabs->currentIndex(), 0);
  // Each tab is a page named after it; this window has no channel page maker,
  // so its Channel page is empty (the channel page has tests of its own).
  EXPECT_EQ(tabs->widget(1)->objectName(), QStringLiteral("channel_tab"));
  EXPECT_TRUE(tabs->widget(1)->children().isEmpty());
}

TEST_F(SettingsFrame, OpeningAgainRaisesTheSameWindowAndNeverMakesASecond) {
  open();
  QWidget* first = ui().setting_root();
  // What the caption window's open operation does while the window is shown.
  ui().deiconify();
  ui().refocus();
  EXPECT_EQ(ui().setting_root(), first);
  int windows = 0;
  for (QWidget* child : root_->findChildren<QWidget*>(QStringLiteral("setting_root"))) {
    if (child->isWindow()) ++windows;
  }
  EXPECT_EQ(windows, 1);
}

TEST_F(SettingsFrame, MinimisedWindowIsRestoredByDeiconify) {
  open();
  QWidget* window = ui().setting_root();
  window->showMinimized();
  ASSERT_TRUE(window->isMinimized());
  ui().deiconify();
  EXPECT_FALSE(window->isMinimized());
  EXPECT_TRUE(ui().is_windows_show());
}

TEST_F(SettingsFrame, CloseRequestForgetsTheWindowAndTheNextOpeningShowsAccountFirst) {
  open();
  select_tab("Language");
  QPointer<QWidget> first = ui().setting_root();
  close_window();
  EXPECT_FALSE(ui().is_windows_show());
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(ui().setting_root(), nullptr);

  open();
  EXPECT_EQ(ui().tab_view()->currentIndex(), 0);
  EXPECT_NE(ui().setting_root(), nullptr);
}

TEST(HintWrapWidth, HalfTheContainerMinusOneHundredAndNothingWhileNarrow) {
  struct Case {
    int container_width;
    int expected;
  };
  for (const Case& c : {Case{800, 300}, Case{801, 300}, Case{200, 0}, Case{0, -100}}) {
    EXPECT_EQ(hint_wrap_width(c.container_width), c.expected) << c.container_width;
  }
}

}  // namespace
}  // namespace tolvira::testing
