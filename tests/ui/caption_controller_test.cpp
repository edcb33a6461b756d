// The caption window as the caption controller's view, on Qt's offscreen
// platform with the real Translator (scripted services, recogniser and capture
// devices): one wiring test. The controller's rules themselves are tested
// without Qt in tests/unit/caption.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest/QTest>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/translation_ui.h"
#include "caption/strings.h"
#include "service/http_request.h"
#include "storage/local_config.h"
#include "ui/caption_app_fixture.h"

namespace tolvira {

namespace {

using testing::CaptionApp;

// Each button of the window reaches the controller, and what the controller
// shows reaches the window: the settings window, the start/stop image, the
// captions, the settings changes, the close. The rules behind each button,
// and what a failing click shows, are the unit tests'.
TEST(CaptionControllerTest, TheWindowsButtonsAndCaptionsAreWiredToTheController) {
  CaptionApp app;
  app.build();
  // Start/stop without a token pair, then the settings button: one settings window.
  app.click_start_stop();
  ASSERT_TRUE(app.setting_ui().is_windows_show());
  QWidget* const first_window = app.setting_ui().setting_root();
  QTest::mouseClick(app.ui().setting_button(), Qt::LeftButton);
  EXPECT_EQ(app.setting_ui().setting_root(), first_window);
  EXPECT_TRUE(app.services().token_requests().empty());
  app.setting_ui().on_closed();

  // Start: the session runs, the image follows, results reach the caption box.
  app.log_in();
  EXPECT_FALSE(app.ui().shows_stop_image());
  app.click_start_stop();
  ASSERT_EQ(app.translator().get_status(), STATUS_RUNNING);
  EXPECT_TRUE(app.ui().shows_stop_image());
  app.recognizers().last().recognized("good morning everyone");
  ASSERT_TRUE(testing::process_until([&] { return !app.ui().result_text().empty(); }));
  EXPECT_EQ(app.ui().result_text().back(), "good morning everyone");
  EXPECT_TRUE(app.box_text().contains("good morning everyone"));

  // Stop: the image stays until the session has ended.
  app.click_start_stop();
  EXPECT_EQ(app.translator().get_status(), STATUS_STOPPING);
  EXPECT_TRUE(app.ui().shows_stop_image());
  app.recognizers().last().session_stopped();
  ASSERT_TRUE(testing::process_until([&] { return !app.ui().shows_stop_image(); }));

  // Settings changes: the font resizes the window, the appearance recolours
  // it, a new display-language choice shows its prompt below the history.
  app.storage().save_font_size(FONT_OPTION_XLARGE);
  app.ui().setting_update_ui(SETTING_EVENT_FONT);
  EXPECT_EQ(app.ui().caption_font_pixel_size(), FONT_SIZE_XLARGE);
  EXPECT_EQ(app.ui().win_height(), INIT_HEIGHT_XLARGE);
  app.storage().save_ui_mode("Dark");
  app.ui().setting_update_ui(SETTING_EVENT_UI_MODE);
  EXPECT_EQ(app.ui().size_grip_background(), QColor("#383838"));
  app.storage().save_username("someone@example.com");
  app.storage().save_display_languages({"English", "Chinese"});
  app.ui().setting_update_ui(SETTING_EVENT_LANG);
  QCoreApplication::processEvents();
  EXPECT_TRUE(app.box_text().endsWith(QStringLiteral("English\nChinese")))
      << app.box_text().toStdString();

  // Close while listening: the session stops once and the window goes.
  app.click_start_stop();
  ASSERT_EQ(app.translator().get_status(), STATUS_RUNNING);
  QTest::mouseClick(app.ui().close_button(), Qt::LeftButton);
  EXPECT_FALSE(app.ui().is_windows_show());
  EXPECT_FALSE(app.root().isVisible());
  EXPECT_EQ(app.translator().get_status(), STATUS_STOPPING);
  EXPECT_EQ(app.recognizers().last().stop_count(), 1);
  EXPECT_TRUE(app.unexpected_boxes().empty());
}

}  // namespace
}  // namespace tolvira
