#include "app/translation_ui.h"

#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "app/theme.h"
#include "common/translator_logger.h"
#include "settings/settings_ui.h"
#include "storage/local_config.h"
#include "storage/local_storage.h"

namespace tolvira {
namespace {

constexpr int BUTTON_SIZE = 24;
constexpr int BUTTON_IMAGE_SIZE = 20;
constexpr int GRIP_SIZE = 16;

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

static_assert(CaptionController::FONT_CHANGED == SETTING_EVENT_FONT &&
              CaptionController::LANG_CHANGED == SETTING_EVENT_LANG &&
              CaptionController::UI_MODE_CHANGED == SETTING_EVENT_UI_MODE);

TranslationUI::TranslationUI(LocalStorage& storage, PubSubManager& pubsub, Translator& translator,
                             ServiceClient& service, SingleWorkerExecutor& start_executor,
                             SingleWorkerExecutor& pubsub_executor, const Clock& clock,
                             ConfirmBox confirm)
    : storage_(storage),
      clock_(clock),
      confirm_(confirm ? std::move(confirm) : ConfirmBox(ask_warning_box)),
      controller_(*this, storage, pubsub, translator, service, start_executor, pubsub_executor) {}

TranslationUI::~TranslationUI() = default;

void TranslationUI::show_translation_ui(QWidget& root) {
  translation_root_ = &root;
  root.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  xwin_ = root.x();
  ywin_ = root.y();
  root.setWindowOpacity(0.9);
  win_width_ = INIT_WIDTH;
  win_height_ = 0;
  center_window();
  windows_show_ = true;

  auto* window_layout = new QVBoxLayout(&root);
  window_layout->setContentsMargins(0, 0, 0, 0);
  // The program sets the window's size itself (font updates, the grip), so the
  // layout must not impose its own minimum on the window.
  window_layout->setSizeConstraint(QLayout::SetNoConstraint);
  root_frame_ = new QFrame(&root);
  root_frame_->setFrameShape(QFrame::NoFrame);
  root_frame_->setAutoFillBackground(true);
  root_frame_->setBackgroundRole(QPalette::Window);
  window_layout->addWidget(root_frame_);
  auto* root_layout = new QHBoxLayout(root_frame_);
  root_layout->setContentsMargins(0, 0, 0, 0);
  root_layout->setSpacing(0);

  caption_frame_ = make_transparent_frame(root_frame_);
  auto* caption_layout = new QVBoxLayout(caption_frame_);
  // 4 px above and below the frame, then 4 px beside the box and 1 px under it.
  caption_layout->setContentsMargins(4, 4, 4, 4 + 1);
  caption_layout->setSpacing(0);
  transcription_line1_ = new QTextEdit(caption_frame_);
  QFont transcription_font(QStringLiteral("Segoe UI"));
  transcription_font.setPixelSize(FONT_SIZE_SMALL);
  transcription_line1_->setFont(transcription_font);
  transcription_line1_->setReadOnly(true);
  transcription_line1_->setAcceptRichText(false);
  // Captions are for reading: a press anywhere drags the window, so the box
  // takes no selection and never hands one to the system selection.
  transcription_line1_->setTextInteractionFlags(Qt::NoTextInteraction);
  transcription_line1_->setFocusPolicy(Qt::NoFocus);
  transcription_line1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  transcription_line1_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  transcription_line1_->setLineWrapMode(QTextEdit::WidgetWidth);
  transcription_line1_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  transcription_line1_->setFrameShape(QFrame::NoFrame);
  transcription_line1_->document()->setDocumentMargin(1);
  transcription_line1_->viewport()->setCursor(Qt::ArrowCursor);
  transcription_line1_->setMinimumSize(0, 0);
  caption_layout->addWidget(transcription_line1_);
  root_layout->addWidget(caption_frame_, 1);

  update_font_size();

  operation_area_frame_ = new QFrame(root_frame_);
  operation_area_frame_->setFrameShape(QFrame::NoFrame);
  operation_area_frame_->setAutoFillBackground(true);
  operation_area_frame_->setBackgroundRole(QPalette::Button);
  auto* operation_layout = new QVBoxLayout(operation_area_frame_);
  operation_layout->setContentsMargins(0, 0, 0, 0);
  operation_layout->setSpacing(0);
  tools_frame_ = make_transparent_frame(operation_area_frame_);

  start_png_ = load_image("images/start-96.png");
  stop_png_ = load_image("images/stop-96.png");
  cross_png_ = load_image("images/cross-96.png");
  settings_png_ = load_image("images/settings-96.png");

  close_button_ = init_action_button(tools_frame_, cross_png_, &TranslationUI::on_closed);
  setting_button_ = init_action_button(tools_frame_, settings_png_, &TranslationUI::open_settings);
  // Upper row: settings then close, 2 px around each button.
  auto* tools_layout = new QHBoxLayout(tools_frame_);
  tools_layout->setContentsMargins(2, 2, 2, 2);
  tools_layout->setSpacing(2 + 2);
  tools_layout->addWidget(setting_button_);
  tools_layout->addWidget(close_button_);
  tools_layout->addStretch(1);

  action_frame_ = make_transparent_frame(operation_area_frame_);
  start_stop_button_ = init_action_button(action_frame_, start_png_, &TranslationUI::switch_status);
  // The channel button holds its place in the row; it has no image or action yet.
  channel_button_ = init_action_button(action_frame_, QIcon(), nullptr);
  // Lower row: start/stop then channel, 2 px left, 4 px right, 2 px above and below.
  auto* action_layout = new QHBoxLayout(action_frame_);
  action_layout->setContentsMargins(2, 2, 4, 2);
  action_layout->setSpacing(4 + 2);
  action_layout->addWidget(start_stop_button_);
  action_layout->addWidget(channel_button_);
  action_layout->addStretch(1);

  operation_layout->addWidget(tools_frame_, 1);
  operation_layout->addWidget(action_frame_, 1);
  root_layout->addWidget(operation_area_frame_, 0);

  bind_drag(root);
  for (QWidget* child : root.findChildren<QWidget*>()) bind_drag(*child);
  controller_.init_translation_callbacks();
  make_resizeable();
  bind_drag(*grip_);
  config_init_text();
  root.show();
}

QToolButton* TranslationUI::init_action_button(QWidget* parent, const QIcon& image,
                                               Action command) {
  auto* button = new QToolButton(parent);
  button->setFixedSize(BUTTON_SIZE, BUTTON_SIZE);
  button->setIcon(image);
  button->setIconSize(QSize(BUTTON_IMAGE_SIZE, BUTTON_IMAGE_SIZE));
  button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::NoFocus);
  button->setStyleSheet(QStringLiteral("QToolButton { border: 0px; border-radius: 4px; "
                                       "background: transparent; padding: 0px; }"
                                       "QToolButton:hover { background: %1; }")
                            .arg(QLatin1String(BUTTON_HOVER_COLOR)));
  if (command != nullptr) {
    connect(button, &QToolButton::clicked, this, [this, command] { (this->*command)(); });
  }
  return button;
}

QIcon TranslationUI::load_image(const char* relative_path) const {
  const std::filesystem::path path(resource_path(relative_path));
  QPixmap pixmap;
  if (!pixmap.load(QString::fromStdString(path.string()))) {
    throw std::runtime_error("cannot read the image " + path.string());
  }
  return QIcon(pixmap);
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
  if (transcription_line1_ == nullptr) return;
  transcription_line1_->setPlainText(QString::fromStdString(join_caption_lines(lines)));
  transcription_line1_->moveCursor(QTextCursor::End);
  transcription_line1_->ensureCursorVisible();
  QScrollBar* scroll = transcription_line1_->verticalScrollBar();
  scroll->setValue(scroll->maximum());
}

void TranslationUI::show_running(bool running) {
  shows_stop_image_ = running;
  if (start_stop_button_ == nullptr) return;
  start_stop_button_->setIcon(shows_stop_image_ ? stop_png_ : start_png_);
  start_stop_button_->update();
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
  if (transcription_line1_ != nullptr) {
    QFont font = transcription_line1_->font();
    font.setPixelSize(font_size);
    transcription_line1_->setFont(font);
  }
  update_proper_height(font_size_to_height(font_size));
}

void TranslationUI::update_proper_height(int new_height) {
  if (win_height_ > new_height) return;
  win_height_ = new_height;
  if (translation_root_ != nullptr) translation_root_->resize(win_width_, win_height_);
}

void TranslationUI::update_size_grip_bg() {
  grip_color_ = size_grip_color(storage_.get_ui_mode());
  if (grip_ == nullptr) return;
  QPalette palette = grip_->palette();
  palette.setColor(QPalette::Window, grip_color_);
  grip_->setPalette(palette);
  grip_->update();
}

QColor TranslationUI::size_grip_background() const {
  return grip_ != nullptr ? grip_->palette().color(QPalette::Window) : grip_color_;
}

int TranslationUI::caption_font_pixel_size() const {
  return transcription_line1_ != nullptr ? transcription_line1_->font().pixelSize() : 0;
}

// --- drag and resize --------------------------------------------------------

void TranslationUI::make_resizeable() {
  grip_ = new SizeGrip(translation_root_);
  update_size_grip_bg();
  place_grip();
  grip_->raise();
}

void TranslationUI::place_grip() {
  if (grip_ == nullptr || translation_root_ == nullptr) return;
  grip_->move(translation_root_->width() - grip_->width(),
              translation_root_->height() - grip_->height());
  grip_->raise();
}

void TranslationUI::bind_drag(QWidget& widget) {
  widget.installEventFilter(this);
}

QPoint TranslationUI::get_relative_pos(const QWidget& widget) const {
  return widget.mapToGlobal(QPoint(0, 0)) - translation_root_->mapToGlobal(QPoint(0, 0));
}

bool TranslationUI::settled_after_resize() const {
  return clock_.now() - resize_ts_ > RESIZE_SETTLE_SECONDS;
}

void TranslationUI::get_pos(const QMouseEvent& event, const QWidget& widget) {
  if (!settled_after_resize()) return;
  const QPoint offset = event.position().toPoint() + get_relative_pos(widget);
  xwin_ = offset.x();
  ywin_ = offset.y();
}

void TranslationUI::move_window(const QMouseEvent& event) {
  if (!settled_after_resize()) return;
  const QPoint pointer = event.globalPosition().toPoint();
  translation_root_->move(pointer.x() - xwin_, pointer.y() - ywin_);
}

void TranslationUI::resize(const QMouseEvent& event) {
  resize_ts_ = clock_.now();
  const QPoint pointer = event.globalPosition().toPoint();
  const QPoint window = translation_root_->mapToGlobal(QPoint(0, 0));
  // A pointer above or left of the window would give no size at all.
  win_width_ = std::max(MIN_RESIZE_WIDTH, pointer.x() - window.x());
  win_height_ = std::max(MIN_RESIZE_HEIGHT, pointer.y() - window.y());
  translation_root_->resize(win_width_, win_height_);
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
      // The grip's own step runs first, so the window-wide drag below sees the
      // fresh resize time and leaves the window where it is.
      if (widget == grip_) resize(mouse);
      move_window(mouse);
      break;
    }
    case QEvent::Resize:
      if (widget == translation_root_) place_grip();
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
