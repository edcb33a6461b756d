#include "settings/channel_page.h"

#include <fmt/format.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "common/translator_logger.h"
#include "settings/page_context.h"
#include "settings/settings_widgets.h"
#include "storage/local_storage.h"

namespace tolvira {

namespace {

constexpr const char* kOpenDescription =
    "By opening a channel, You can share with others your real time transcriptions and "
    "translations for free.";
constexpr const char* kJoinDescription =
    "By joining a channel, you can get the real time transcriptions and translations shared by "
    "others for free.";
constexpr const char* kClickToOpen = "Click to Open";
constexpr const char* kClickToClose = "Click to Close";
constexpr const char* kClickToJoin = "Click to Join";
constexpr const char* kClickToQuit = "Click to Quit";

// The width of the id and code line, and of the two join entries.
constexpr int kInfoLineWidth = 240;
// Room either side of the text inside the entry.
constexpr int kInfoLinePadding = 6;
constexpr int kChannelIdFieldWidth = 70;
constexpr int kChannelCodeFieldWidth = 50;

// The modal OK/Cancel box titled "Warning"; true for OK.
bool ask_warning_box(QWidget* parent, const QString& text) {
  return QMessageBox::warning(parent, QStringLiteral("Warning"), text,
                              QMessageBox::Ok | QMessageBox::Cancel,
                              QMessageBox::Cancel) == QMessageBox::Ok;
}

QString running_text(double elapsed_seconds) {
  return QStringLiteral("Running ") + QString::fromStdString(format_running_time(elapsed_seconds));
}

// A column or row frame without a border or a background of its own.
QFrame* make_frame(const char* name, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QString::fromLatin1(name));
  frame->setFrameShape(QFrame::NoFrame);
  return frame;
}

// A side's title, 10 px below the top of its column.
void add_title(QVBoxLayout* column, const char* text, QWidget* parent) {
  column->addSpacing(10);
  column->addWidget(make_label(QString::fromLatin1(text), 18, parent), 0, Qt::AlignHCenter);
}

QLabel* add_description(QVBoxLayout* column, const char* name, const char* text, QWidget* parent) {
  QLabel* label = make_label(QString::fromLatin1(text), 14, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  column->addWidget(label, 0, Qt::AlignHCenter);
  return label;
}

QLabel* make_named_label(const char* name, int pixel_size, QWidget* parent) {
  QLabel* label = make_label(QString(), pixel_size, parent);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

// Wraps `label` at `width` pixels, or not at all when `width` is zero or less.
void wrap_label(QLabel* label, int width) {
  if (width > 0) {
    // A fixed box of the wrapped text's size: layouts do not ask a label
    // narrower than its cell for its height at its own width.
    label->setWordWrap(true);
    label->setFixedWidth(width);
    label->setFixedHeight(label->heightForWidth(width));
  } else {
    label->setWordWrap(false);
    label->setMinimumSize(0, 0);
    label->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
}

}  // namespace

std::string format_running_time(double elapsed_seconds) {
  // About 31 million years: far past any channel, and well inside 64 bits.
  constexpr double kLongest = 1e15;
  if (!(elapsed_seconds > 0)) elapsed_seconds = 0;  // negative, or not a number
  if (elapsed_seconds > kLongest) elapsed_seconds = kLongest;
  const auto total = static_cast<std::int64_t>(elapsed_seconds);
  const std::int64_t days = total / 86'400;
  const std::int64_t rest = total % 86'400;
  std::string clock = fmt::format("{}:{:02}:{:02}", rest / 3600, rest % 3600 / 60, rest % 60);
  if (days == 0) return clock;
  return fmt::format("{} {}, {}", days, days == 1 ? "day" : "days", clock);
}

std::string channel_id_code_line(const std::string& id, const std::string& code) {
  if (code.empty()) return CHANNEL_LINE_PLACEHOLDER;
  return "Channel Id: " + id + "   Code: " + code;
}

std::string channel_id_text(const nlohmann::ordered_json& channel_id) {
  return channel_id.is_string() ? channel_id.get<std::string>() : channel_id.dump();
}

int channel_hint_wrap_width(int page_width) {
  return page_width / 2 - 120;
}

void PageChannelView::start_worker(const char* name, std::function<void()> body) {
  context_.start_worker(name, std::move(body));
}

void PageChannelView::show_hint(ChannelSide side, const std::string& text) {
  context_.apply_to<ChannelPage>([side, text](ChannelPage& page) { page.show_hint(side, text); });
}

void PageChannelView::set_button_enabled(ChannelSide side, bool enabled) {
  context_.apply_to<ChannelPage>(
      [side, enabled](ChannelPage& page) { page.set_button_enabled(side, enabled); });
}

void PageChannelView::refresh(ChannelSide side) {
  context_.apply_to<ChannelPage>([side](ChannelPage& page) { page.refresh_side(side); });
}

ChannelPage::ChannelPage(ChannelController& channels, ChannelView& view, PubSubManager& pubsub,
                         LocalStorage& storage, const Clock& clock, QuestionBox ask,
                         QWidget* parent)
    : SettingsPage(parent),
      channels_(channels),
      view_(view),
      pubsub_(pubsub),
      storage_(storage),
      clock_(clock),
      ask_(ask ? std::move(ask) : QuestionBox(ask_warning_box)) {
  auto* columns = new QHBoxLayout(this);
  QFrame* open_frame = make_frame("open_frame", this);
  QFrame* join_frame = make_frame("join_frame", this);
  columns->addWidget(open_frame, 1);
  columns->addWidget(join_frame, 1);
  build_open_side(open_frame);
  build_join_side(join_frame);
  apply_hint_wraps();
  // The listener runs on the messaging client's thread and may outlive the
  // page's unregistering by a notification under way, so it reaches the page
  // only through the view, which posts to the page shown.
  subscription_ = pubsub_.subscribe([&view](ChannelEvent event, const std::optional<std::string>&) {
    if (event != ChannelEvent::STOPPED) return;
    try {
      view.refresh(ChannelSide::join);
      view.refresh(ChannelSide::open);
    } catch (const std::exception& e) {
      get_logger()->error("channel page listener failed: {}", e.what());
    }
  });
}

void ChannelPage::build_open_side(QWidget* open_frame) {
  auto* column = new QVBoxLayout(open_frame);
  add_title(column, "Open Channel", open_frame);
  widgets_.open_description =
      add_description(column, "open_description_label", kOpenDescription, open_frame);
  widgets_.confirm_open = new QPushButton(QString::fromLatin1(kClickToOpen), open_frame);
  widgets_.confirm_open->setObjectName(QStringLiteral("confirm_open"));
  connect(widgets_.confirm_open, &QPushButton::clicked, this, guarded("open side", [this] {
            if (open_command_ == OpenCommand::close_channel) {
              close_channel();
            } else {
              open_channel();
            }
          }));
  column->addWidget(widgets_.confirm_open, 0, Qt::AlignHCenter);

  QFrame* info_row = make_frame("open_info_frame", open_frame);
  auto* row = new QHBoxLayout(info_row);
  row->setContentsMargins(0, 0, 0, 0);
  widgets_.open_info_label = new QLineEdit(info_row);
  widgets_.open_info_label->setObjectName(QStringLiteral("open_info_label"));
  widgets_.open_info_label->setFixedWidth(kInfoLineWidth);
  widgets_.open_info_label->setFont(ui_font(14));
  widgets_.open_info_label->setAlignment(Qt::AlignCenter);
  widgets_.open_info_label->setFrame(false);
  widgets_.open_info_label->setReadOnly(true);
  widgets_.open_info_label->setStyleSheet(
      QStringLiteral("QLineEdit { background: transparent; border: none; border-radius: 0px; }"));
  widgets_.open_time_label = make_named_label("open_time_label", 14, info_row);
  row->addWidget(widgets_.open_info_label);
  row->addWidget(widgets_.open_time_label);
  column->addWidget(info_row, 0, Qt::AlignHCenter);
  update_channel_id_code("", "");

  widgets_.open_hint_label = make_named_label("open_hint_label", 14, open_frame);
  column->addWidget(widgets_.open_hint_label, 0, Qt::AlignHCenter);
  column->addStretch(1);
  update_start_frame();
}

void ChannelPage::build_join_side(QWidget* join_frame) {
  auto* column = new QVBoxLayout(join_frame);
  add_title(column, "Join Channel", join_frame);
  widgets_.join_description =
      add_description(column, "join_description_label", kJoinDescription, join_frame);

  QFrame* id_row = make_frame("join_id_frame", join_frame);
  auto* row = new QHBoxLayout(id_row);
  row->setContentsMargins(0, 0, 0, 0);
  auto* id_label = new QLabel(QStringLiteral("Channel Id"), id_row);
  row->addWidget(id_label);
  widgets_.join_id_field = new QLineEdit(id_row);
  label_field(id_label, widgets_.join_id_field);
  widgets_.join_id_field->setObjectName(QStringLiteral("join_id_field"));
  widgets_.join_id_field->setFixedWidth(kChannelIdFieldWidth);
  row->addWidget(widgets_.join_id_field);
  row->addSpacing(20);
  auto* code_label = new QLabel(QStringLiteral("Code"), id_row);
  row->addWidget(code_label);
  widgets_.join_pwd_field = new QLineEdit(id_row);
  label_field(code_label, widgets_.join_pwd_field);
  widgets_.join_pwd_field->setObjectName(QStringLiteral("join_pwd_field"));
  widgets_.join_pwd_field->setFixedWidth(kChannelCodeFieldWidth);
  row->addWidget(widgets_.join_pwd_field);
  widgets_.join_duration_label = new QLabel(id_row);
  widgets_.join_duration_label->setObjectName(QStringLiteral("join_duration_label"));
  widgets_.join_duration_label->setTextFormat(Qt::PlainText);
  // The 10 px before it go with it when it is hidden.
  widgets_.join_duration_label->setContentsMargins(10, 0, 0, 0);
  row->addWidget(widgets_.join_duration_label);
  column->addWidget(id_row, 0, Qt::AlignHCenter);
  fill_join_entries();

  column->addSpacing(10);
  widgets_.confirm_join = new QPushButton(QString::fromLatin1(kClickToJoin), join_frame);
  widgets_.confirm_join->setObjectName(QStringLiteral("confirm_join"));
  connect(widgets_.confirm_join, &QPushButton::clicked, this, guarded("join side", [this] {
            if (join_command_ == JoinCommand::quit_channel) {
              quit_channel();
            } else {
              join_channel();
            }
          }));
  column->addWidget(widgets_.confirm_join, 0, Qt::AlignHCenter);
  widgets_.join_hint_label = make_named_label("join_hint_label", 14, join_frame);
  column->addWidget(widgets_.join_hint_label, 0, Qt::AlignHCenter);
  column->addStretch(1);
  update_join_frame();
}

void ChannelPage::fill_join_entries() {
  // The id and code of the last join attempt. A store that cannot be read
  // leaves the entries empty rather than the window unopened.
  try {
    widgets_.join_id_field->setText(QString::fromStdString(storage_.get_channel_id()));
    widgets_.join_pwd_field->setText(QString::fromStdString(storage_.get_channel_code()));
  } catch (const std::exception& e) {
    get_logger()->error("reading the last channel id and code failed: {}", e.what());
  }
}

void ChannelPage::resizeEvent(QResizeEvent* event) {
  SettingsPage::resizeEvent(event);
  apply_hint_wraps();
}

void ChannelPage::apply_hint_wraps() {
  const int width = channel_hint_wrap_width(this->width());
  wrap_label(widgets_.open_description, width);
  wrap_label(widgets_.join_description, width);
}

void ChannelPage::refresh() {
  const ChannelStatus status = pubsub_.get_status();
  if (status == STATUS_JOINED_CHANNEL) {
    update_join_frame();
  } else if (status == STATUS_STARTED_CHANNEL) {
    update_start_frame();
  }
}

void ChannelPage::update_channel_id_code(const std::string& id, const std::string& code,
                                         double duration) {
  const QString wanted = QString::fromStdString(channel_id_code_line(id, code));
  widgets_.open_time_label->setText(code.empty() ? QString() : running_text(duration));
  // Rewriting an unchanged line each second would drop the user's selection
  // (the id and code are there to be copied and passed on).
  QLineEdit* line = widgets_.open_info_label;
  if (line->text() == wanted) return;
  line->setReadOnly(false);
  line->clear();
  line->insert(wanted);
  line->setReadOnly(true);
  // The line is 240 px wide; where the desktop's font sets a longer line wider
  // than that, the entry grows to show all of it rather than cut the id off.
  const int text_width = line->fontMetrics().horizontalAdvance(wanted) + 2 * kInfoLinePadding;
  line->setFixedWidth(std::max(kInfoLineWidth, text_width));
  line->setCursorPosition(0);
}

void ChannelPage::update_start_frame() {
  // One read of each field, each under the channel lock.
  if (pubsub_.get_status() == STATUS_STARTED_CHANNEL) {
    widgets_.confirm_open->setText(QString::fromLatin1(kClickToClose));
    open_command_ = OpenCommand::close_channel;
    const auto channel_id = pubsub_.get_channel_id();
    update_channel_id_code(channel_id ? channel_id_text(*channel_id) : std::string(),
                           pubsub_.get_code().value_or(""), clock_.now() - pubsub_.get_timestamp());
    widgets_.open_hint_label->setText(
        QStringLiteral("Channel subscribers: %1").arg(pubsub_.get_follower_count()));
  } else {
    widgets_.confirm_open->setText(QString::fromLatin1(kClickToOpen));
    open_command_ = OpenCommand::open_channel;
    update_channel_id_code("", "");
  }
}

void ChannelPage::update_join_frame() {
  if (pubsub_.get_status() == STATUS_JOINED_CHANNEL) {
    widgets_.join_duration_label->setText(running_text(clock_.now() - pubsub_.get_timestamp()));
    widgets_.join_duration_label->show();
    widgets_.confirm_join->setText(QString::fromLatin1(kClickToQuit));
    join_command_ = JoinCommand::quit_channel;
    widgets_.join_hint_label->clear();
  } else {
    widgets_.confirm_join->setText(QString::fromLatin1(kClickToJoin));
    join_command_ = JoinCommand::join_channel;
    widgets_.join_duration_label->hide();
  }
}

void ChannelPage::pubsub_callback(ChannelEvent event, const std::optional<std::string>& /*data*/) {
  if (event != ChannelEvent::STOPPED) return;
  // The manager is back in STATUS_INIT: both sides return to their buttons,
  // and the open hint keeps its last text.
  update_join_frame();
  update_start_frame();
}

void ChannelPage::show_hint(ChannelSide side, const std::string& text) {
  QLabel* hint = side == ChannelSide::open ? widgets_.open_hint_label : widgets_.join_hint_label;
  hint->setText(QString::fromStdString(text));
}

void ChannelPage::set_button_enabled(ChannelSide side, bool enabled) {
  (side == ChannelSide::open ? widgets_.confirm_open : widgets_.confirm_join)->setEnabled(enabled);
}

void ChannelPage::refresh_side(ChannelSide side) {
  if (side == ChannelSide::open) {
    update_start_frame();
  } else {
    update_join_frame();
  }
}

// --- The buttons: the controller runs each action on a worker.

void ChannelPage::open_channel() {
  channels_.open(view_);
}

void ChannelPage::close_channel() {
  channels_.close(view_);
}

void ChannelPage::join_channel() {
  const auto ask = [this](const std::string& text) {
    return ask_(this, QString::fromStdString(text));
  };
  if (!channels_.may_join(ask)) return;
  // The entries are read here, on the UI thread, before the worker starts.
  channels_.join(view_, widgets_.join_id_field->text().trimmed().toStdString(),
                 widgets_.join_pwd_field->text().trimmed().toStdString());
}

void ChannelPage::quit_channel() {
  channels_.quit(view_);
}

std::function<SettingsPage*(QWidget* parent, PageContext& context)> channel_page_maker(
    PubSubManager& pubsub, LocalStorage& storage, ServiceClient& service, Translator& translator,
    const Clock& clock) {
  // Shared by every opening: the controller, and the view over the window's
  // page context, made at the first opening.
  struct Shared {
    ChannelController channels;
    std::unique_ptr<PageChannelView> view;
  };
  auto shared = std::make_shared<Shared>(
      Shared{ChannelController(pubsub, storage, service, translator), nullptr});
  return [shared, &pubsub, &storage, &clock](QWidget* parent, PageContext& context) {
    if (!shared->view) shared->view = std::make_unique<PageChannelView>(context);
    return new ChannelPage(shared->channels, *shared->view, pubsub, storage, clock, {}, parent);
  };
}

}  // namespace tolvira
