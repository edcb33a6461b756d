// The caption window without a mouse, on Qt's offscreen platform with the real
// Translator over scripted services: what assistive technology sees through
// QAccessible (names, roles, tooltips), the tab order, Space in the caption box
// and on a button, the two shortcuts, and one text-inserted event per final
// caption line.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest/QTest>
#include <string>
#include <vector>

#include "app/translation_ui.h"
#include "caption/caption_text.h"
#include "speech/translation_rest_api.h"
#include "ui/caption_app_fixture.h"

namespace tolvira {
namespace {

using testing::CaptionApp;

QString accessible_text(QWidget* widget, QAccessible::Text text = QAccessible::Name) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
  return iface != nullptr ? iface->text(text) : QStringLiteral("<no interface>");
}

QAccessible::Role accessible_role(QWidget* widget) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
  return iface != nullptr ? iface->role() : QAccessible::NoRole;
}

// Builds the window and makes it the active one, with the caption box focused.
void build_active(CaptionApp& app) {
  app.build();
  QApplication::setActiveWindow(&app.root());
  ASSERT_TRUE(QTest::qWaitForWindowActive(&app.root()));
  ASSERT_EQ(QApplication::focusWidget(), app.ui().caption_box());
}

TEST(CaptionKeyboardTest, TabVisitsTheCaptionsAndEveryButtonByName) {
  CaptionApp app;
  build_active(app);
  TranslationUI& ui = app.ui();

  struct Control {
    QWidget* widget;
    const char* name;
    QAccessible::Role role;
  };
  // In tab order, which wraps around to the caption box.
  const std::vector<Control> chain = {
      {ui.caption_box(), "Live captions", QAccessible::EditableText},
      {ui.start_stop_button(), "Start", QAccessible::Button},
      {ui.setting_button(), "Settings", QAccessible::Button},
      {ui.close_button(), "Close", QAccessible::Button},
  };
  for (const Control& control : chain) {
    SCOPED_TRACE(control.name);
    EXPECT_EQ(accessible_text(control.widget), control.name);
    EXPECT_EQ(accessible_role(control.widget), control.role);
    if (control.role == QAccessible::Button) {
      EXPECT_EQ(control.widget->toolTip(), control.name);
    }
  }

  for (std::size_t step = 1; step <= chain.size(); ++step) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), chain[step % chain.size()].widget)
        << "after " << step << " Tab presses";
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), ui.close_button());

  // The empty channel button only keeps the row's layout: no focus, and no
  // nameless button for a screen reader.
  EXPECT_EQ(ui.channel_button()->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(accessible_role(ui.channel_button()), QAccessible::Whitespace);

  // A click on a button leaves the keyboard focus in the caption box.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), ui.caption_box());
  QTest::mouseClick(ui.setting_button(), Qt::LeftButton);
  QApplication::setActiveWindow(&app.root());
  EXPECT_EQ(app.root().focusWidget(), ui.caption_box());
}

TEST(CaptionKeyboardTest, SpaceInTheCaptionBoxStartsAndStopsListening) {
  CaptionApp app;
  app.log_in();
  build_active(app);
  QWidget* box = app.ui().caption_box();
  QWidget* start_stop = app.ui().start_stop_button();

  QTest::keyClick(box, Qt::Key_Space);
  app.settle();
  ASSERT_EQ(app.translator().get_status(), STATUS_RUNNING);
  EXPECT_EQ(accessible_text(start_stop), "Stop");
  EXPECT_EQ(start_stop->toolTip(), "Stop");

  // A held key's repeats and Space with a modifier do not toggle.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
  QApplication::sendEvent(box, &repeat);
  QTest::keyClick(box, Qt::Key_Space, Qt::ShiftModifier);
  app.settle();
  EXPECT_EQ(app.translator().get_status(), STATUS_RUNNING);
  EXPECT_EQ(app.recognizers().last().stop_count(), 0);

  QTest::keyClick(box, Qt::Key_Space);
  app.settle();
  EXPECT_EQ(app.translator().get_status(), STATUS_STOPPING);
  EXPECT_EQ(app.recognizers().last().stop_count(), 1);
  app.recognizers().last().session_stopped();
  ASSERT_TRUE(testing::process_until([&] { return !app.ui().shows_stop_image(); }));
  EXPECT_EQ(accessible_text(start_stop), "Start");
  EXPECT_EQ(start_stop->toolTip(), "Start");

  // On a focused button Space presses that button, not start/stop.
  app.ui().setting_button()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(app.ui().setting_button(), Qt::Key_Space);
  app.settle();
  EXPECT_TRUE(app.setting_ui().is_windows_show());
  EXPECT_EQ(app.translator().get_status(), STATUS_STOP);
  EXPECT_EQ(app.recognizers().built().size(), 1u);
  EXPECT_TRUE(app.unexpected_boxes().empty());
}

TEST(CaptionKeyboardTest, CtrlCommaOpensTheSettingsAndCtrlQClosesLikeTheCloseButton) {
  CaptionApp app;
  app.log_in();
  build_active(app);
  QTest::keyClick(app.ui().caption_box(), Qt::Key_Space);
  app.settle();
  ASSERT_EQ(app.translator().get_status(), STATUS_RUNNING);

  QTest::keyClick(app.ui().caption_box(), Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_TRUE(app.setting_ui().is_windows_show());
  EXPECT_TRUE(app.ui().is_windows_show());

  // Ctrl+Q closes the caption window and stops the session, as the close button does.
  QTest::keyClick(app.ui().caption_box(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_FALSE(app.ui().is_windows_show());
  EXPECT_FALSE(app.root().isVisible());
  EXPECT_EQ(app.translator().get_status(), STATUS_STOPPING);
  EXPECT_EQ(app.recognizers().last().stop_count(), 1);
}

// A text-inserted event as the caption window hands it to QAccessible.
struct Inserted {
  QObject* object;
  int position;
  QString text;
};

TEST(CaptionKeyboardTest, EachFinalLineReachesAssistiveTechnologyOnce) {
  CaptionApp app;
  app.storage().save_username("ann@example.com");
  app.storage().save_display_languages({"English", "original"});
  app.build();
  EXPECT_EQ(accessible_text(app.ui().caption_box()), "Live captions");
  std::vector<Inserted> inserted;
  int other_events = 0;
  app.ui().set_accessibility_sink([&](QAccessibleEvent& event) {
    if (event.type() != QAccessible::TextInserted) {
      ++other_events;
      return;
    }
    const auto& insert = static_cast<const QAccessibleTextInsertEvent&>(event);
    inserted.push_back({event.object(), insert.changePosition(), insert.textInserted()});
  });
  QTextEdit* box = app.ui().caption_box();

  // Interim results and messages change the box but announce nothing.
  app.ui().update_translation_message("RECOGNIZING", CaptionResult{{"en", "Good mor"}});
  app.ui().update_info_label("The time has been used up");
  EXPECT_TRUE(inserted.empty());

  // A final result: one event per display language's line, in order.
  app.ui().update_translation_message(
      "RECOGNIZED", CaptionResult{{"en", "Good morning"}, {"original", "Buenos"}});
  app.ui().update_translation_message("RECOGNIZED",
                                      CaptionResult{{"en", "Thanks"}, {"original", ""}});
  std::vector<QString> texts;
  for (const auto& event : inserted) {
    EXPECT_EQ(event.object, box);
    // The position is where the line stands in the box.
    EXPECT_EQ(box->toPlainText().mid(event.position, event.text.size()), event.text);
    texts.push_back(event.text);
  }
  EXPECT_EQ(texts, (std::vector<QString>{"Good morning", "Buenos", "Thanks"}));
  EXPECT_EQ(other_events, 0);
}

}  // namespace
}  // namespace tolvira
