#include "app/translation_ui.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTextEdit>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "app/theme.h"
#include "common/translator_logger.h"
#include "qtsupport/image_file.h"
#include "settings/settings_ui.h"
#include "storage/local_config.h"
#include "storage/local_storage.h"

namespace tolvira {
namespace {

constexpr int BUTTON_SIZE = 24;
constexpr int BUTTON_IMAGE_SIZE = 20;
constexpr int GRIP_SIZE = 16;
// Marks the channel button, which only holds its place in its row.
constexpr const char* PLACEHOLDER_PROPERTY = "tolvira_placeholder";

// Assistive technology sees the channel button as blank space that keeps the row's
// layout, not as a button without a name or an action. Factories installed
// later are asked first, so this one comes before Qt's own for tool buttons.
QAccessibleInterface* placeholder_accessible(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr || !widget->property(PLACEHOLDER_PROPERTY).toBool()) return nullptr;
  // Qt's accessibility cache owns the interface.
  return new QAccessibleWidget(widget, QAccessible::Whitespace);
}

// The grip in the bottom-right corner: a square in the grip colour with a
// diagonal of dots. Dragging it resizes the window (TranslationUI::resize).
class SizeGrip final : public QWidget {
 public:
  explicit SizeGrip(QWidget* parent) : QWidget(parent) {
    setFixedSize(GRIP_SIZE, GRIP_SIZE);
    setCursor(Qt::SizeFDiagCursor);
    setAutoFillBackground(true);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QColor background = palette().color(QPalette::Window);
    const QColor dots =
        background.lightness() < 128 ? background.lighter(220) : background.darker(160);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dots);
    // Three rows of dots along the lower-right diagonal.
    for (int row = 0; row < 3; ++row) {
      for (int column = 2 - row; column < 3; ++column) {
        painter.drawRect(4 + column * 4, 4 + row * 4, 2, 2);
      }
    }
  }
  // The grip takes its own presses and motion so they do not also reach the
  // widgets beneath it; TranslationUI sees them through its event filter first.
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void mouseMoveEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
};

// The modal OK/Cancel box titled "Warning"; true for OK.
bool ask_warning_box(QWidget* parent, const QString& text) {
  return QMessageBox::warning(parent, QStringLiteral("Warning"), text,
                              QMessageBox::Ok | QMessageBox::Cancel,
                              QMessageBox::Cancel) == QMessageBox::Ok;
}

QFrame* make_transparent_frame(QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setFrameShape(QFrame::NoFrame);
  frame->setAutoFillBackground(false);
  return frame;
}

}  // namespace

int font_size_for_option(std::string_view font_option) {
  if (font_option == FONT_OPTION_XLARGE) return FONT_SIZE_XLARGE;
  if (font_option == FONT_OPTION_LARGE) return FONT_SIZE_LARGE;
  if (font_option == FONT_OPTION_SMALL) return FONT_SIZE_SMALL;
  return FONT_SIZE_NORMAL;
}

TranslationUI::TranslationUI(LocalStorage& storage, PubSubManager& pubsub, Translator& translator,
                             ServiceClient& service, SingleWorkerExecutor& start_executor,
                             SingleWorkerExecutor& pubsub_executor, const Clock& clock,
                             ConfirmBox confirm)
    : storage_(storage),
      clock_(clock),
      confirm_(confirm ? std::move(confirm) : ConfirmBox(ask_warning_box)),
      accessibility_sink_(
          [](QAccessibleEvent& event) { QAccessible::updateAccessibility(&event); }),
      controller_(*this, storage, pubsub, translator, service, start_executor, pubsub_executor) {}

TranslationUI::~TranslationUI() = default;

void TranslationUI::show_translation_ui(QWidget& root) {
  translation_root_ = &root;
  root.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  geometry_.xwin = root.x();
  geometry_.ywin = root.y();
  root.setWindowOpacity(0.9);
  geometry_.win_width = INIT_WIDTH;
  geometry_.win_height = 0;
  center_window();
  windows_show_ = true;

  auto* window_layout = new QVBoxLayout(&root);
  window_layout->setContentsMargins(0, 0, 0, 0);
  // The program sets the window's size itself (font updates, the grip), so the
  // layout must not impose its own minimum on the window.
  window_layout->setSizeConstraint(QLayout::SetNoConstraint);
  widgets_.root_frame = new QFrame(&root);
  widgets_.root_frame->setFrameShape(QFrame::NoFrame);
  widgets_.root_frame->setAutoFillBackground(true);
  widgets_.root_frame->setBackgroundRole(QPalette::Window);
  window_layout->addWidget(widgets_.root_frame);
  auto* root_layout = new QHBoxLayout(widgets_.root_frame);
  root_layout->setContentsMargins(0, 0, 0, 0);
  root_layout->setSpacing(0);

  build_caption_area(*root_layout);
  update_font_size();
  build_operation_area(*root_layout);
  setup_keyboard(root);

  bind_drag(root);
  for (QWidget* child : root.findChildren<QWidget*>()) bind_drag(*child);
  controller_.init_translation_callbacks();
  make_resizeable();
  bind_drag(*widgets_.grip);
  config_init_text();
  root.show();
}

void TranslationUI::build_caption_area(QHBoxLayout& root_layout) {
  widgets_.caption_frame = make_transparent_frame(widgets_.root_frame);
  auto* caption_layout = new QVBoxLayout(widgets_.caption_frame);
  // 4 px above and below the frame, then 4 px beside the box and 1 px under it.
  caption_layout->setContentsMargins(4, 4, 4, 4 + 1);
  caption_layout->setSpacing(0);
  auto* box = new QTextEdit(widgets_.caption_frame);
  widgets_.transcription_line1 = box;
  QFont transcription_font(QStringLiteral("Segoe UI"));
  transcription_font.setPixelSize(FONT_SIZE_SMALL);
  box->setFont(transcription_font);
  box->setReadOnly(true);
  box->setAcceptRichText(false);
  // Captions are for reading: a press anywhere drags the window, so the box
  // takes no selection and never hands one to the system selection.
  box->setTextInteractionFlags(Qt::NoTextInteraction);
  // It still takes the keyboard focus (Space starts and stops listening there)
  // and is what a screen reader reads the captions from.
  box->setFocusPolicy(Qt::StrongFocus);
  box->setAccessibleName(QString::fromLatin1(CAPTION_BOX_NAME));
  box->setTabChangesFocus(true);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  box->setLineWrapMode(QTextEdit::WidgetWidth);
  box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  box->setFrameShape(QFrame::NoFrame);
  box->document()->setDocumentMargin(1);
  box->viewport()->setCursor(Qt::ArrowCursor);
  box->setMinimumSize(0, 0);
  caption_layout->addWidget(box);
  root_layout.addWidget(widgets_.caption_frame, 1);
}

void TranslationUI::build_operation_area(QHBoxLayout& root_layout) {
  widgets_.operation_area_frame = new QFrame(widgets_.root_frame);
  widgets_.operation_area_frame->setFrameShape(QFrame::NoFrame);
  widgets_.operation_area_frame->setAutoFillBackground(true);
  widgets_.operation_area_frame->setBackgroundRole(QPalette::Button);
  auto* operation_layout = new QVBoxLayout(widgets_.operation_area_frame);
  operation_layout->setContentsMargins(0, 0, 0, 0);
  operation_layout->setSpacing(0);

  images_.start_png = load_image("images/start-96.png");
  images_.stop_png = load_image("images/stop-96.png");
  images_.cross_png = load_image("images/cross-96.png");
  images_.settings_png = load_image("images/settings-96.png");

  widgets_.tools_frame = make_transparent_frame(widgets_.operation_area_frame);
  widgets_.close_button = init_action_button(widgets_.tools_frame, images_.cross_png,
                                             &TranslationUI::on_closed, CLOSE_BUTTON_NAME);
  widgets_.setting_button = init_action_button(widgets_.tools_frame, images_.settings_png,
                                               &TranslationUI::open_settings, SETTINGS_BUTTON_NAME);
  // Upper row: settings then close, 2 px around each button.
  auto* tools_layout = new QHBoxLayout(widgets_.tools_frame);
  tools_layout->setContentsMargins(2, 2, 2, 2);
  tools_layout->setSpacing(2 + 2);
  tools_layout->addWidget(widgets_.setting_button);
  tools_layout->addWidget(widgets_.close_button);
  tools_layout->addStretch(1);

  widgets_.action_frame = make_transparent_frame(widgets_.operation_area_frame);
  widgets_.start_stop_button = init_action_button(widgets_.action_frame, images_.start_png,
                                                  &TranslationUI::switch_status, START_BUTTON_NAME);
  // The channel button holds its place in the row; it has no image or action yet.
  widgets_.channel_button = init_action_button(widgets_.action_frame, QIcon(), nullptr, nullptr);
  widgets_.channel_button->setProperty(PLACEHOLDER_PROPERTY, true);
  // Lower row: start/stop then channel, 2 px left, 4 px right, 2 px above and below.
  auto* action_layout = new QHBoxLayout(widgets_.action_frame);
  action_layout->setContentsMargins(2, 2, 4, 2);
  action_layout->setSpacing(4 + 2);
  action_layout->addWidget(widgets_.start_stop_button);
  action_layout->addWidget(widgets_.channel_button);
  action_layout->addStretch(1);

  operation_layout->addWidget(widgets_.tools_frame, 1);
  operation_layout->addWidget(widgets_.action_frame, 1);
  root_layout.addWidget(widgets_.operation_area_frame, 0);
}

QToolButton* TranslationUI::init_action_button(QWidget* parent, const QIcon& image, Action command,
                                               const char* name) {
  auto* button = new QToolButton(parent);
  button->setFixedSize(BUTTON_SIZE, BUTTON_SIZE);
  button->setIcon(image);
  button->setIconSize(QSize(BUTTON_IMAGE_SIZE, BUTTON_IMAGE_SIZE));
  button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  button->setAutoRaise(true);
  // Tab reaches a button; a click leaves the focus where it was, so Space in
  // the caption box goes on starting and stopping.
  button->setFocusPolicy(command != nullptr ? Qt::TabFocus : Qt::NoFocus);
  // The focused button wears a ring in the theme's highlight colour.
  button->setStyleSheet(
      QStringLiteral("QToolButton { border: 0px; border-radius: 4px; "
                     "background: transparent; padding: 0px; }"
                     "QToolButton:hover { background: %1; }"
                     "QToolButton:focus { border: 2px solid palette(highlight); }")
          .arg(QLatin1String(BUTTON_HOVER_COLOR)));
  if (name != nullptr) {
    button->setAccessibleName(QString::fromLatin1(name));
    button->setToolTip(QString::fromLatin1(name));
  }
  if (command != nullptr) {
    connect(button, &QToolButton::clicked, this, [this, command] { (this->*command)(); });
  }
  return button;
}

void TranslationUI::setup_keyboard(QWidget& root) {
  QAccessible::removeFactory(placeholder_accessible);
  QAccessible::installFactory(placeholder_accessible);
  // The captions first, then the main action, then the upper row.
  QWidget::setTabOrder(widgets_.transcription_line1, widgets_.start_stop_button);
  QWidget::setTabOrder(widgets_.start_stop_button, widgets_.setting_button);
  QWidget::setTabOrder(widgets_.setting_button, widgets_.close_button);
  widgets_.transcription_line1->setFocus(Qt::OtherFocusReason);

  auto* settings = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), &root);
  connect(settings, &QShortcut::activated, this, [this] { open_settings(); });
  // Ctrl+Q closes the caption window from the settings window too, as the
  // close button does.
  auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), &root);
  close->setContext(Qt::ApplicationShortcut);
  connect(close, &QShortcut::activated, this, [this] { on_closed(); });
}

bool TranslationUI::caption_box_key(const QKeyEvent& event) {
  if (event.key() != Qt::Key_Space || event.modifiers() != Qt::NoModifier) return false;
  // Holding Space down toggles once, not once per repeat.
  if (!event.isAutoRepeat()) switch_status();
  return true;
}

QIcon TranslationUI::load_image(const char* relative_path) const {
  return QIcon(read_image_file(resource_path(relative_path), "png"));
}

void TranslationUI::center_window() {
  QWidget& root = *translation_root_;
  const QScreen* screen =
      root.screen() != nullptr ? root.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect screen_area = screen->geometry();
  const QRect available = screen->availableGeometry();
  const int x = screen_area.x() + screen_area.width() / 2 - INIT_WIDTH / 2;
  // The window opens near the bottom of the screen, where captions usually sit,
  // at the height the stored font option is about to give it.
  const int height = font_size_to_height(font_size_for_option(storage_.get_font_size()));
  const int y =
      std::max(available.y(), available.y() + available.height() - height - INIT_BOTTOM_MARGIN);
  root.move(x, y);
}

void TranslationUI::refocus() {
  if (translation_root_ == nullptr) return;
  translation_root_->raise();
  translation_root_->activateWindow();
  translation_root_->setFocus(Qt::OtherFocusReason);
}

// --- the controller's view ---------------------------------------------------

void TranslationUI::post(std::function<void()> task) {
  if (QThread::currentThread() == thread()) {
    task();
    return;
  }
  ui_tasks_.post(std::move(task));
}

void TranslationUI::show_lines(const std::vector<std::string>& lines) {
  if (widgets_.transcription_line1 == nullptr) return;
  widgets_.transcription_line1->setPlainText(QString::fromStdString(join_caption_lines(lines)));
  widgets_.transcription_line1->moveCursor(QTextCursor::End);
  widgets_.transcription_line1->ensureCursorVisible();
  QScrollBar* scroll = widgets_.transcription_line1->verticalScrollBar();
  scroll->setValue(scroll->maximum());
}

void TranslationUI::show_running(bool running) {
  shows_stop_image_ = running;
  if (widgets_.start_stop_button == nullptr) return;
  QToolButton& button = *widgets_.start_stop_button;
  button.setIcon(shows_stop_image_ ? images_.stop_png : images_.start_png);
  const QString name =
      QString::fromLatin1(shows_stop_image_ ? STOP_BUTTON_NAME : START_BUTTON_NAME);
  button.setAccessibleName(name);
  button.setToolTip(name);
  button.update();
}

void TranslationUI::announce_final_lines(const std::vector<std::string>& lines) {
  QTextEdit* box = widgets_.transcription_line1;
  if (box == nullptr) return;
  const QString shown = box->toPlainText();
  for (const auto& line : lines) {
    const QString text = QString::fromStdString(line);
    // The line's place in the box: the history ends with it.
    const qsizetype at = shown.lastIndexOf(text);
    QAccessibleTextInsertEvent event(box, static_cast<int>(std::max<qsizetype>(at, 0)), text);
    accessibility_sink_(event);
  }
}

void TranslationUI::show_settings() {
  if (setting_ui_ == nullptr) {
    get_logger()->error("open_settings: no settings window is attached");
    return;
  }
  if (!setting_ui_->is_windows_show()) {
    setting_ui_->show_setting_ui(
        translation_root_, [this](int event) { controller_.setting_update_ui(event); },
        [this] { controller_.setting_restart_recognize(); });
  } else {
    setting_ui_->deiconify();
    setting_ui_->refocus();
  }
}

bool TranslationUI::ask_channel_question(const std::string& text) {
  return confirm_(translation_root_, QString::fromStdString(text));
}

void TranslationUI::apply_appearance() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    apply_theme(*app, storage_.get_ui_mode());
  }
  update_size_grip_bg();
}

void TranslationUI::close_window() {
  windows_show_ = false;
  if (translation_root_ != nullptr) translation_root_->close();
}

// --- size and colours -------------------------------------------------------

void TranslationUI::update_font_size() {
  const int font_size = font_size_for_option(storage_.get_font_size());
  if (widgets_.transcription_line1 != nullptr) {
    QFont font = widgets_.transcription_line1->font();
    font.setPixelSize(font_size);
    widgets_.transcription_line1->setFont(font);
  }
  update_proper_height(font_size_to_height(font_size));
}

void TranslationUI::update_proper_height(int new_height) {
  if (geometry_.win_height > new_height) return;
  geometry_.win_height = new_height;
  if (translation_root_ != nullptr)
    translation_root_->resize(geometry_.win_width, geometry_.win_height);
}

void TranslationUI::update_size_grip_bg() {
  grip_color_ = size_grip_color(storage_.get_ui_mode());
  if (widgets_.grip == nullptr) return;
  QPalette palette = widgets_.grip->palette();
  palette.setColor(QPalette::Window, grip_color_);
  widgets_.grip->setPalette(palette);
  widgets_.grip->update();
}

QColor TranslationUI::size_grip_background() const {
  return widgets_.grip != nullptr ? widgets_.grip->palette().color(QPalette::Window) : grip_color_;
}

int TranslationUI::caption_font_pixel_size() const {
  return widgets_.transcription_line1 != nullptr ? widgets_.transcription_line1->font().pixelSize()
                                                 : 0;
}

// --- drag and resize --------------------------------------------------------

void TranslationUI::make_resizeable() {
  widgets_.grip = new SizeGrip(translation_root_);
  update_size_grip_bg();
  place_grip();
  widgets_.grip->raise();
}

void TranslationUI::place_grip() {
  if (widgets_.grip == nullptr || translation_root_ == nullptr) return;
  widgets_.grip->move(translation_root_->width() - widgets_.grip->width(),
                      translation_root_->height() - widgets_.grip->height());
  widgets_.grip->raise();
}

void TranslationUI::bind_drag(QWidget& widget) {
  widget.installEventFilter(this);
}

QPoint TranslationUI::get_relative_pos(const QWidget& widget) const {
  return widget.mapToGlobal(QPoint(0, 0)) - translation_root_->mapToGlobal(QPoint(0, 0));
}

bool TranslationUI::settled_after_resize() const {
  return clock_.now() - geometry_.resize_ts > RESIZE_SETTLE_SECONDS;
}

void TranslationUI::get_pos(const QMouseEvent& event, const QWidget& widget) {
  if (!settled_after_resize()) return;
  const QPoint offset = event.position().toPoint() + get_relative_pos(widget);
  geometry_.xwin = offset.x();
  geometry_.ywin = offset.y();
}

void TranslationUI::move_window(const QMouseEvent& event) {
  if (!settled_after_resize()) return;
  const QPoint pointer = event.globalPosition().toPoint();
  translation_root_->move(pointer.x() - geometry_.xwin, pointer.y() - geometry_.ywin);
}

void TranslationUI::resize(const QMouseEvent& event) {
  geometry_.resize_ts = clock_.now();
  const QPoint pointer = event.globalPosition().toPoint();
  const QPoint window = translation_root_->mapToGlobal(QPoint(0, 0));
  // A pointer above or left of the window would give no size at all.
  geometry_.win_width = std::max(MIN_RESIZE_WIDTH, pointer.x() - window.x());
  geometry_.win_height = std::max(MIN_RESIZE_HEIGHT, pointer.y() - window.y());
  translation_root_->resize(geometry_.win_width, geometry_.win_height);
}

bool window_moves_through_compositor(std::string_view platform_name) {
  return platform_name == "wayland" || platform_name.starts_with("wayland-");
}

bool TranslationUI::start_system_drag(const QWidget& widget) {
  QWindow* window = translation_root_->windowHandle();
  if (window == nullptr) return false;
  // Started on the first motion, not at the press, so a click on a button
  // still reaches the button.
  if (&widget == widgets_.grip) return window->startSystemResize(Qt::BottomEdge | Qt::RightEdge);
  return window->startSystemMove();
}

bool TranslationUI::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || translation_root_ == nullptr) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      const auto& mouse = static_cast<const QMouseEvent&>(*event);
      if (mouse.button() == Qt::LeftButton) get_pos(mouse, *widget);
      break;
    }
    case QEvent::MouseMove: {
      const auto& mouse = static_cast<const QMouseEvent&>(*event);
      if (!(mouse.buttons() & Qt::LeftButton)) break;
      if (window_moves_through_compositor(QGuiApplication::platformName().toStdString())) {
        return start_system_drag(*widget);
      }
      // The grip's own step runs first, so the window-wide drag below sees the
      // fresh resize time and leaves the window where it is.
      if (widget == widgets_.grip) resize(mouse);
      move_window(mouse);
      break;
    }
    case QEvent::Resize:
      if (widget == translation_root_) {
        place_grip();
        // Under Wayland the compositor sizes the window; the size it gives is
        // the one later font changes start from.
        if (window_moves_through_compositor(QGuiApplication::platformName().toStdString())) {
          geometry_.win_width = translation_root_->width();
          geometry_.win_height = translation_root_->height();
        }
      }
      break;
    case QEvent::KeyPress:
      if (widget == widgets_.transcription_line1) {
        return caption_box_key(static_cast<const QKeyEvent&>(*event));
      }
      break;
    case QEvent::Close:
      // A close that did not come through the close button (the window
      // manager, a shortcut) ends the session the same way.
      if (widget == translation_root_) {
        windows_show_ = false;
        controller_.on_window_closing();
      }
      break;
    default:
      break;
  }
  return false;
}

}  // namespace tolvira
