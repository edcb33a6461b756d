// The caption window on Qt's offscreen platform: its flags and opacity, its
// size for each stored font option, the grow-never-shrink rule, dragging and
// the resize settle time (driven by a manual clock), the grip colours, the
// prompt from the store, and caption updates posted from worker threads.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QMouseEvent>
#include <QScreen>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest/QTest>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/theme.h"
#include "app/translation_ui.h"
#include "caption/strings.h"
#include "channel/pubsub_client.h"
#include "common/clock.h"
#include "common/single_worker_executor.h"
#include "storage/local_config.h"
#include "support/test_store.h"
#include "ui/caption_app_fixture.h"

// Readable failure messages for Qt's geometry types.
inline void PrintTo(const QPoint& point, std::ostream* out) {
  *out << "(" << point.x() << ", " << point.y() << ")";
}
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads sit in the global
// namespace beside Qt's types. Inside tolvira they would not be found, and a failed size
// comparison would print raw bytes.
inline void PrintTo(const QSize& size, std::ostream* out) {
  *out << size.width() << " x " << size.height();
}

namespace tolvira {
namespace {

using CaptionWindow = testing::CaptionApp;

// Sends a primary-button press or held-button motion to `widget` at `local`,
// with the screen position that `local` has at this moment.
void press(QWidget& widget, QPoint local) {
  // For a press, Qt expects the left button both as the button that changed and among the buttons
  // now held. sendEvent() delivers synchronously, so callers can check the effect on the next
  // line.
  QMouseEvent event(QEvent::MouseButtonPress, QPointF(local), QPointF(widget.mapToGlobal(local)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&widget, &event);
}

// The local point is worked out from the screen point on each call, because the widget moves with
// its window and an earlier local point would then mean another place on the screen. A move
// changes no button, so the first button argument is NoButton and the held left button goes in the
// second.
void drag_to_screen(QWidget& widget, QPoint screen) {
  QMouseEvent event(QEvent::MouseMove, QPointF(widget.mapFromGlobal(screen)), QPointF(screen),
                    Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&widget, &event);
}

void release(QWidget& widget, QPoint local) {
  // The held-buttons argument is empty here because Qt reports the state after the release.
  QMouseEvent event(QEvent::MouseButtonRelease, QPointF(local), QPointF(widget.mapToGlobal(local)),
                    Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&widget, &event);
}

// Drags the grip so that the window's bottom-right corner lands at `size`.
void resize_with_grip(CaptionWindow& window, QSize size) {
  // The pointer's distance from the window's top-left corner becomes the new size, wherever in the
  // grip the press was: with the target 640 x 200 the pointer goes to pos + (640, 200). The helper
  // does not check the result, since a target below the lower bound ends at the bound.
  QWidget& grip = *window.ui().grip();
  press(grip, QPoint(8, 8));
  drag_to_screen(grip, window.root().pos() + QPoint(size.width(), size.height()));
  release(grip, QPoint(8, 8));
}

TEST(CaptionWindowTest, IsAFramelessTranslucentStripOnTopWithItsButtons) {
  CaptionWindow window;
  window.build();
  QWidget& root = window.root();

  EXPECT_TRUE(root.isVisible());
  EXPECT_TRUE(window.ui().is_windows_show());
  EXPECT_TRUE(root.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(root.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  // The opacity is kept in 255 steps: 0.9 reads back as 229/255.
  EXPECT_NEAR(root.windowOpacity(), 0.9, 0.01);
  // Nothing is stored for the font, so this is the height that goes with the default 26 px text.
  EXPECT_EQ(root.size(), QSize(800, 106));

  // Centred for the initial width, 60 px above the bottom of the available area.
  const QScreen& screen = *root.screen();
  // 400 is half the initial width of 800. On a screen 1920 px wide starting at 0, x would be 960 -
  // 400 = 560. The horizontal position comes from the full screen geometry, the vertical one below
  // from the available area, so a panel at the bottom lifts the window.
  EXPECT_EQ(root.x(), screen.geometry().x() + screen.geometry().width() / 2 - 400);
  EXPECT_EQ(root.y() + 106 + 60,
            screen.availableGeometry().y() + screen.availableGeometry().height());

  const QTextEdit& box = *window.ui().caption_box();
  EXPECT_TRUE(box.isReadOnly());
  EXPECT_EQ(box.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(box.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(box.lineWrapMode(), QTextEdit::WidgetWidth);
  EXPECT_EQ(box.font().pixelSize(), 26);

  // The channel button is the only one without an image, so has_image is compared with the icon
  // being set instead of simply requiring one.
  struct Button {
    const char* name;
    QToolButton* button;
    bool has_image;
  };
  for (const Button& b : {Button{"settings", window.ui().setting_button(), true},
                          Button{"close", window.ui().close_button(), true},
                          Button{"start/stop", window.ui().start_stop_button(), true},
                          Button{"channel", window.ui().channel_button(), false}}) {
    SCOPED_TRACE(b.name);
    ASSERT_NE(b.button, nullptr);
    EXPECT_EQ(b.button->size(), QSize(24, 24));
    EXPECT_EQ(b.button->iconSize(), QSize(20, 20));
    EXPECT_EQ(!b.button->icon().isNull(), b.has_image);
    EXPECT_TRUE(b.button->isVisible());
    // Only the style sheet text is checked for the hover colour; no hover is simulated.
    EXPECT_TRUE(b.button->styleSheet().contains(BUTTON_HOVER_COLOR))
        << b.button->styleSheet().toStdString();
  }
  // Upper row settings then close; the lower row below it; both at the right edge.
  const QPoint settings = window.ui().get_relative_pos(*window.ui().setting_button());
  const QPoint close = window.ui().get_relative_pos(*window.ui().close_button());
  const QPoint start = window.ui().get_relative_pos(*window.ui().start_stop_button());
  const QPoint channel = window.ui().get_relative_pos(*window.ui().channel_button());
  EXPECT_LT(settings.x(), close.x());
  EXPECT_EQ(settings.y(), close.y());
  EXPECT_LT(start.x(), channel.x());
  EXPECT_LT(close.y(), start.y());
  // Settings is the left button of the upper row, so this keeps that row within the last 100 px.
  // The next check adds the 24 px button width to show that the lower row does not run past the
  // right edge.
  EXPECT_GT(settings.x(), 700);
  EXPECT_LE(channel.x() + 24, 800);

  // The grip sits in the bottom-right corner, above the other widgets.
  const QWidget& grip = *window.ui().grip();
  const QPoint grip_pos = window.ui().get_relative_pos(grip);
  EXPECT_EQ(grip_pos + QPoint(grip.width(), grip.height()), QPoint(800, 106));
  // (799, 105) is the last pixel inside an 800 x 106 window. childAt() returns the topmost child
  // there, so this fails if another widget is stacked over the grip even when the grip's position
  // is right.
  EXPECT_EQ(root.childAt(799, 105), &grip);
}

TEST(CaptionWindowTest, ImagesShipBesideTheProgram) {
  for (const char* name : {"images/start-96.png", "images/stop-96.png", "images/cross-96.png",
                           "images/settings-96.png"}) {
    SCOPED_TRACE(name);
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString(resource_path(name).string())));
    EXPECT_EQ(image.size(), QSize(96, 96));
    EXPECT_TRUE(image.hasAlphaChannel());
  }
  // Qt reads .ico files through its ICO image plugin, so this load also needs that plugin to be
  // available at run time.
  QImage icon;
  ASSERT_TRUE(icon.load(QString::fromStdString(resource_path("images/tolvira-32.ico").string())));
  EXPECT_EQ(icon.size(), QSize(32, 32));
}

TEST(CaptionWindowTest, OpensAtTheHeightOfTheStoredFontOption) {
  struct Case {
    const char* stored;  // nullptr: nothing stored
    int font_size;
    int height;
  };
  // "Huge" is not a known option and must give the same result as nothing stored, 26 px and 106,
  // which is also what "Medium" gives.
  const std::vector<Case> cases = {
      {nullptr, 26, 106}, {"Small", 20, 90},        {"Medium", 26, 106},
      {"Large", 32, 123}, {"Extra Large", 40, 146}, {"Huge", 26, 106},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored == nullptr ? "nothing stored" : c.stored);
    CaptionWindow window;
    // The option has to be in the store before build(), because the height checked below is the
    // one the window opens with.
    if (c.stored != nullptr) window.storage().save_font_size(c.stored);
    window.build();
    EXPECT_EQ(window.ui().caption_font_pixel_size(), c.font_size);
    EXPECT_EQ(window.root().size(), QSize(800, c.height));
  }
}

TEST(CaptionWindowTest, FontChangesGrowTheWindowButNeverShrinkIt) {
  CaptionWindow window;
  window.storage().save_font_size(FONT_OPTION_XLARGE);
  window.build();
  ASSERT_EQ(window.root().size(), QSize(800, 146));

  window.storage().save_font_size(FONT_OPTION_SMALL);
  window.ui().update_font_size();
  EXPECT_EQ(window.ui().caption_font_pixel_size(), 20);
  // The small font needs a height of only 90, which is less than the current 146, so the text
  // shrinks and the window stays.
  EXPECT_EQ(window.root().size(), QSize(800, 146));

  window.clock().advance(1);
  resize_with_grip(window, QSize(1000, 300));
  ASSERT_EQ(window.root().size(), QSize(1000, 300));
  window.storage().save_font_size(FONT_OPTION_XLARGE);
  window.ui().update_font_size();
  EXPECT_EQ(window.ui().caption_font_pixel_size(), 40);
  // The 40 px font needs 146, which already fits in 300, so a size the user chose with the grip is
  // left alone.
  EXPECT_EQ(window.root().size(), QSize(1000, 300));

  // The grip may go below what the font needs: the text is still 40 px, which opens at 146, yet
  // 100 is accepted. Only the next font update applies the font's height.
  resize_with_grip(window, QSize(1000, 100));
  ASSERT_EQ(window.root().size(), QSize(1000, 100));
  window.storage().save_font_size(FONT_OPTION_LARGE);
  window.ui().update_font_size();
  // The 32 px font needs 123 and the window has 100, so the height grows to exactly 123. The width
  // the user set is not touched.
  EXPECT_EQ(window.root().size(), QSize(1000, 123));
}

TEST(CaptionWindowTest, GripResizesWithinALowerBoundAndKeepsToTheCorner) {
  CaptionWindow window;
  window.build();
  // Resizing must leave the top-left corner where it is, so the position is taken once here and
  // compared after each resize.
  const QPoint position = window.root().pos();

  resize_with_grip(window, QSize(640, 200));
  EXPECT_EQ(window.root().size(), QSize(640, 200));
  EXPECT_EQ(window.root().pos(), position);
  const QWidget& grip = *window.ui().grip();
  // The grip has to be moved along with each resize; its own bottom-right corner must land on the
  // window's new corner, (640, 200).
  EXPECT_EQ(window.ui().get_relative_pos(grip) + QPoint(grip.width(), grip.height()),
            QPoint(640, 200));

  // A pointer above and left of the window's corner leaves the smallest size.
  resize_with_grip(window, QSize(-50, -20));
  // The target of -50 x -20 is raised to the minimum in both directions instead of giving an empty
  // or negative size.
  EXPECT_EQ(window.root().size(), QSize(MIN_RESIZE_WIDTH, MIN_RESIZE_HEIGHT));
  // The size the UI keeps for itself must be the bounded one too, not the raw pointer distance, or
  // it would disagree with the real window.
  EXPECT_EQ(window.ui().win_width(), MIN_RESIZE_WIDTH);
  EXPECT_EQ(window.ui().win_height(), MIN_RESIZE_HEIGHT);
  EXPECT_EQ(window.root().pos(), position);
}

TEST(CaptionWindowTest, DragMovesTheWindowExceptWithinHalfASecondOfAResize) {
  CaptionWindow window;
  window.build();
  QWidget& root = window.root();
  // A QTextEdit gets its mouse input through its viewport, so a drag by the caption text has to be
  // sent there and not to the text box itself.
  QWidget& box = *window.ui().caption_box()->viewport();
  const QPoint start = root.pos();

  // A drag by the caption text moves the window with the pointer.
  press(box, QPoint(30, 20));
  // The press stores the distance from the window's corner to the pointer. Each later move places
  // the window at the pointer minus this offset, which is why the grabbed point stays under the
  // pointer.
  const QPoint offset = window.ui().drag_offset();
  EXPECT_EQ(offset, box.mapToGlobal(QPoint(30, 20)) - root.pos());
  // The pointer goes to start + offset + (-40, -100). Taking the offset away again leaves start +
  // (-40, -100), the position expected below.
  drag_to_screen(box, start + offset + QPoint(-40, -100));
  EXPECT_EQ(root.pos(), start + QPoint(-40, -100));
  release(box, QPoint(30, 20));

  // A resize step: for the next 0.5 s presses record nothing and drags move nothing.
  resize_with_grip(window, QSize(900, 150));
  // The manual clock moves only when the test advances it, so the recorded time can be compared
  // for equality.
  ASSERT_EQ(window.ui().resize_ts(), window.clock().now());
  const QPoint after_resize = root.pos();
  // Kept for comparison: a press during the settle time must leave the stored offset as it is at
  // this point.
  const QPoint grip_offset = window.ui().drag_offset();
  // The frame that holds the start/stop button is a second place to drag the window by, apart from
  // the caption text.
  QWidget& frame = *window.ui().start_stop_button()->parentWidget();
  // The limit itself still counts as settling: at 0.5 s after the resize the press and the drag
  // are ignored, and at 0.501 s, further down, they work.
  window.clock().advance(0.5);
  press(frame, QPoint(1, 1));
  EXPECT_EQ(window.ui().drag_offset(), grip_offset);
  drag_to_screen(frame, after_resize + QPoint(300, 10));
  EXPECT_EQ(root.pos(), after_resize);

  // Just after the half second both work again, here by a frame of the button area.
  window.clock().advance(0.001);
  press(frame, QPoint(1, 1));
  // This is worked out before the drag, because mapToGlobal() and pos() both change once the
  // window moves.
  const QPoint frame_offset = frame.mapToGlobal(QPoint(1, 1)) - root.pos();
  EXPECT_EQ(window.ui().drag_offset(), frame_offset);
  drag_to_screen(frame, after_resize + frame_offset + QPoint(25, 35));
  EXPECT_EQ(root.pos(), after_resize + QPoint(25, 35));
}

// Only Wayland, where a window cannot place itself, hands the drag and the grip
// to the compositor; everywhere else (this test's offscreen platform too) the
// window follows the pointer as the drag tests above show.
TEST(CaptionWindowTest, OnlyWaylandMovesTheWindowThroughTheCompositor) {
  // "wayland-egl" must match and "waylandish" must not, so a plain test for the prefix "wayland"
  // would be wrong here.
  const struct {
    const char* platform;
    bool through_compositor;
  } cases[] = {{"wayland", true},    {"wayland-egl", true}, {"xcb", false},
               {"offscreen", false}, {"windows", false},    {"waylandish", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(window_moves_through_compositor(c.platform), c.through_compositor) << c.platform;
  }
}

TEST(CaptionWindowTest, GripColourFollowsTheStoredAppearance) {
  struct Case {
    const char* stored;  // nullptr: nothing stored
    const char* color;
  };
  // An unknown stored value such as "Purple" gives the same light colour as nothing stored.
  for (const Case& c : {Case{nullptr, "#e0e0e0"}, Case{"Light", "#e0e0e0"}, Case{"Dark", "#383838"},
                        Case{"Purple", "#e0e0e0"}}) {
    SCOPED_TRACE(c.stored == nullptr ? "nothing stored" : c.stored);
    CaptionWindow window;
    if (c.stored != nullptr) window.storage().save_ui_mode(c.stored);
    window.build();
    EXPECT_EQ(window.ui().size_grip_background().name(), c.color);
  }

  // From here the appearance changes while the window is already open. update_size_grip_bg() takes
  // no argument, so it has to read the new mode from the store itself, and it is tried in both
  // directions.
  CaptionWindow window;
  window.build();
  window.storage().save_ui_mode(UI_MODE_DARK);
  window.ui().update_size_grip_bg();
  EXPECT_EQ(window.ui().size_grip_background().name(), "#383838");
  window.storage().save_ui_mode(UI_MODE_Light);
  window.ui().update_size_grip_bg();
  EXPECT_EQ(window.ui().size_grip_background().name(), "#e0e0e0");
}

TEST(CaptionWindowTest, DarkAppearanceDarkensTheWindow) {
  CaptionWindow light;
  light.build();
  // The lightness is read before the dark window is built. The theme is applied to the whole
  // application, so reading it later could give the dark palette for this window too.
  const int light_base = light.ui().caption_box()->palette().color(QPalette::Base).lightness();

  CaptionWindow dark;
  dark.storage().save_ui_mode(UI_MODE_DARK);
  dark.build();
  const int dark_base = dark.ui().caption_box()->palette().color(QPalette::Base).lightness();
  // Lightness runs from 0 to 255. The wide limits test light against dark without fixing the exact
  // palette colours.
  EXPECT_GT(light_base, 200);
  EXPECT_LT(dark_base, 60);
  // The application object outlives this test, so the light theme is put back for whatever runs
  // next in the process. The checks above do not end the test on failure, so this line is still
  // reached.
  apply_theme(*qApp, UI_MODE_Light);
}

TEST(CaptionWindowTest, PromptFromTheStoredAccountAndDisplayLanguages) {
  {
    CaptionWindow window;
    window.storage().save_display_languages({"original", "English"});
    window.build();
    // Display languages are stored but no username is, and the login prompt wins over the language
    // list.
    EXPECT_EQ(window.box_text(), QString::fromUtf8(LOGIN_OR_ACCOUNT));
  }
  {
    CaptionWindow window;
    window.storage().save_username("ann@example.com");
    window.storage().save_display_languages({"original", "English"});
    window.build();
    EXPECT_EQ(window.box_text(), "original\nEnglish");
    // The language names are only a prompt. They must not count as results, or they would stay
    // among the captions once real ones arrive.
    EXPECT_TRUE(window.ui().result_text().empty());
  }
  {
    CaptionWindow window;
    window.storage().save_username("ann@example.com");
    window.build();
    // With no display languages stored, the prompt falls back to "original" alone.
    EXPECT_EQ(window.box_text(), "original");
  }
}

TEST(CaptionWindowTest, UpdatesFromAWorkerThreadArePostedAndShownInOrder) {
  CaptionWindow window;
  window.storage().save_username("ann@example.com");
  window.storage().save_display_languages({"English", "original"});
  window.build();
  TranslationUI& ui = window.ui();

  for (int i = 1; i <= 12; ++i) {
    // The index is captured by value because the job runs later on the worker. The UI is captured
    // by reference, which holds because wait_idle() below returns before the window goes out of
    // scope. The expected text also relies on the jobs running in the order submitted.
    window.start_executor().submit([&ui, i] {
      const std::string n = std::to_string(i);
      // Each partial result must give way to the recognized one that follows, and the SESSION_STOP
      // text must be dropped: neither appears in the expected lines.
      ui.update_translation_message("RECOGNIZING", CaptionResult{{"en", "partial " + n}});
      ui.update_translation_message("RECOGNIZED",
                                    CaptionResult{{"en", "en " + n}, {"original", "or " + n}});
      ui.update_translation_message("SESSION_STOP", CaptionResult{{"en", "ignored"}});
    });
  }
  window.start_executor().submit([&ui] { ui.update_info_label("The time has been used up"); });
  // This waits for the worker without running the event loop, so the posted updates are still
  // queued when the next checks look at the box.
  window.start_executor().wait_idle();

  // Everything was posted: nothing reached the box from the worker itself.
  EXPECT_EQ(window.box_text(), "English\noriginal");
  EXPECT_TRUE(ui.result_text().empty());

  // Delivers everything queued for this thread at once, in posting order, so the box and the
  // results can be checked straight after.
  QCoreApplication::sendPostedEvents();

  std::vector<std::string> expected;
  for (int i = 1; i <= 12; ++i) {
    // A blank line separates two results, so it is added before each one except the first.
    if (!expected.empty()) expected.emplace_back();
    expected.push_back("en " + std::to_string(i));
    expected.push_back("or " + std::to_string(i));
  }
  // Twelve results of two lines with eleven blank lines between them make 35 lines. Only the
  // newest 20 are kept, so the first 15 go and the list starts with "en 6".
  expected.erase(expected.begin(), expected.end() - 20);
  EXPECT_EQ(std::vector<std::string>(ui.result_text().begin(), ui.result_text().end()), expected);

  // The box also holds 20 lines, and the notice takes two of them, a blank line and its text. So
  // "en 6" and "or 6" drop out of the shown text, while result_text() still has them.
  std::vector<std::string> shown(expected.begin() + 2, expected.end());
  shown.insert(shown.end(), {"", "The time has been used up"});
  QStringList lines;
  for (const auto& line : shown) lines << QString::fromStdString(line);
  EXPECT_EQ(window.box_text(), lines.join('\n'));
}

TEST(CaptionWindowTest, AResultThatCannotBeReadShowsNothing) {
  CaptionWindow window;
  window.storage().save_username("ann@example.com");
  window.build();
  // Two replies of the wrong shape: a number where text is expected, and then a bare string in
  // place of an object. Neither may throw out of the call or change the box.
  window.ui().update_translation_message("RECOGNIZED",
                                         nlohmann::ordered_json::parse(R"({"original": 42})"));
  window.ui().update_translation_message("RECOGNIZED",
                                         nlohmann::ordered_json::parse(R"("just text")"));
  // This "original" is the prompt for the default display language, still there because no result
  // replaced it.
  EXPECT_EQ(window.box_text(), "original");

  window.ui().update_translation_message(
      "RECOGNIZED", nlohmann::ordered_json::parse(R"({"de": "Hallo", "original": "Hallo!"})"));
  // German is not among the display languages, so its text is left out and only the original text
  // is shown and kept.
  EXPECT_EQ(window.box_text(), "Hallo!");
  EXPECT_EQ(window.ui().result_text(), std::deque<std::string>{"Hallo!"});
}

TEST(CaptionWindowTest, CloseButtonClosesTheWindow) {
  CaptionWindow window;
  window.build();
  EXPECT_TRUE(window.root().isVisible());
  EXPECT_TRUE(window.ui().is_windows_show());

  QTest::mouseClick(window.ui().close_button(), Qt::LeftButton);
  // root() is still used after the close, so closing has to hide the window without deleting it.
  EXPECT_FALSE(window.root().isVisible());
  EXPECT_FALSE(window.ui().is_windows_show());
}

}  // namespace
}  // namespace tolvira
