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
#include <mutex>
#include <utility>

#include "common/translator_logger.h"
#include "service/http_request.h"
#include "settings/page_context.h"
#include "settings/settings_widgets.h"
#include "speech/translation_rest_api.h"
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
constexpr const char* kServiceUnavailable = "Service unavailable, try again later";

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

class ChannelPage::Link {
 public:
  Link(PubSubManager& pubsub, LocalStorage& storage, ServiceClient& service, UiTaskQueue& queue,
       ChannelPage& page)
      : pubsub(pubsub), storage(storage), service(service), queue_(&queue), page_(&page) {}

  // Runs `change` with the page on the UI thread; dropped once the page is
  // going. The queue is the page's child, so a change it runs finds the page.
  void post(std::function<void(ChannelPage&)> change) {
    std::lock_guard lock(mutex_);
    if (queue_ == nullptr) return;
    queue_->post([page = page_, change = std::move(change)] { change(*page); });
  }
  void close() {
    std::lock_guard lock(mutex_);
    queue_ = nullptr;
    page_ = nullptr;
  }

  PubSubManager& pubsub;
  LocalStorage& storage;
  ServiceClient& service;

 private:
  std::mutex mutex_;
  UiTaskQueue* queue_;
  ChannelPage* page_;
};

ChannelPage::ChannelPage(PubSubManager& pubsub, LocalStorage& storage, ServiceClient& service,
                         Translator& translator, const Clock& clock, QuestionBox ask,
                         StartWorker start_worker, QWidget* parent)
    : SettingsPage(parent),
      pubsub_(pubsub),
      storage_(storage),
      translator_(translator),
      clock_(clock),
      ask_(ask ? std::move(ask) : QuestionBox(ask_warning_box)),
      start_worker_(std::move(start_worker)),
      link_(std::make_shared<Link>(pubsub, storage, service, ui_tasks_, *this)) {
  auto* columns = new QHBoxLayout(this);
  QFrame* open_frame = make_frame("open_frame", this);
  QFrame* join_frame = make_frame("join_frame", this);
  columns->addWidget(open_frame, 1);
  columns->addWidget(join_frame, 1);
  build_open_side(open_frame);
  build_join_side(join_frame);
  apply_hint_wraps();
  // The listener may run on the messaging client's thread after the page has
  // unregistered it, so it reaches the page only through the link.
  subscription_ =
      pubsub_.subscribe([link = link_](ChannelEvent event, const std::optional<std::string>&) {
        if (event != ChannelEvent::STOPPED) return;
        try {
          link->post(
              [](ChannelPage& page) { page.pubsub_callback(ChannelEvent::STOPPED, std::nullopt); });
        } catch (const std::exception& e) {
          get_logger()->error("channel page listener failed: {}", e.what());
        }
      });
}

ChannelPage::~ChannelPage() {
  link_->close();
  subscription_.reset();
  workers_.clear();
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
  row->addWidget(new QLabel(QStringLiteral("Channel Id"), id_row));
  widgets_.join_id_field = new QLineEdit(id_row);
  widgets_.join_id_field->setObjectName(QStringLiteral("join_id_field"));
  widgets_.join_id_field->setFixedWidth(kChannelIdFieldWidth);
  row->addWidget(widgets_.join_id_field);
  row->addSpacing(20);
  row->addWidget(new QLabel(QStringLiteral("Code"), id_row));
  widgets_.join_pwd_field = new QLineEdit(id_row);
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

// --- Open and close.

void ChannelPage::open_channel() {
  widgets_.confirm_open->setEnabled(false);
  widgets_.open_hint_label->setText(QStringLiteral("Starting, please wait..."));
  start_worker("open_channel_block", [link = link_] { open_channel_block(*link); });
}

void ChannelPage::open_channel_block(Link& link) {
  try {
    if (const auto hint = open_channel_outcome(link)) post_open_hint(link, *hint);
  } catch (const std::exception& e) {
    get_logger()->error("open_channel_block failed: {}", e.what());
  }
  link.post([](ChannelPage& page) { page.widgets_.confirm_open->setEnabled(true); });
}

std::optional<QString> ChannelPage::open_channel_outcome(Link& link) {
  const auto [access_token, refresh_token] = link.storage.get_token();
  if (access_token.empty() || refresh_token.empty()) {
    return QStringLiteral("Login first before you can open your channel");
  }
  const ChannelStatus status = link.pubsub.get_status();
  if (status == STATUS_INIT) {
    try {
      link.pubsub.start_channel();
    } catch (const TokenError& e) {
      get_logger()->error("{}", e.what());
      return QStringLiteral("Token expired. Please login first");
    } catch (const std::exception& e) {
      get_logger()->error("{}", e.what());
      return QString::fromLatin1(kServiceUnavailable);
    }
    link.post([](ChannelPage& page) { page.update_start_frame(); });
    return std::nullopt;
  }
  if (status == STATUS_JOINING || status == STATUS_JOINED_CHANNEL) {
    return QStringLiteral("Cannot open a channel while joining a channel");
  }
  return std::nullopt;  // already opening or hosting
}

void ChannelPage::close_channel() {
  widgets_.confirm_open->setEnabled(false);
  widgets_.open_hint_label->setText(QStringLiteral("Closing, please wait..."));
  start_worker("close_channel_block", [link = link_] { close_channel_block(*link); });
}

void ChannelPage::close_channel_block(Link& link) {
  // A failure here skips the rest: the channel stays open and the button
  // disabled, and the next one-second refresh shows the follower count again.
  link.service.request_stop_group(link.pubsub.get_message_group().value_or(""));
  link.pubsub.stop();
  post_open_hint(link, QStringLiteral("The channel is closed"));
  link.post([](ChannelPage& page) {
    page.update_start_frame();
    page.widgets_.confirm_open->setEnabled(true);
  });
}

// --- Join and quit.

void ChannelPage::join_channel() {
  if (translator_.get_status() == STATUS_RUNNING) {
    if (!ask_(this,
              QStringLiteral("You are currently translating audio, stop translating and join the "
                             "channel?"))) {
      return;
    }
    translator_.stop_translation();
  }
  widgets_.confirm_join->setEnabled(false);
  widgets_.join_hint_label->setText(QStringLiteral("Joining, please wait..."));
  std::string channel_id = widgets_.join_id_field->text().trimmed().toStdString();
  std::string code = widgets_.join_pwd_field->text().trimmed().toStdString();
  start_worker("join_channel_block",
               [link = link_, channel_id = std::move(channel_id), code = std::move(code)] {
                 join_channel_block(*link, channel_id, code);
               });
}

void ChannelPage::join_channel_block(Link& link, const std::string& channel_id,
                                     const std::string& code) {
  try {
    if (const auto hint = join_channel_outcome(link, channel_id, code)) {
      post_join_hint(link, *hint);
    }
  } catch (const std::exception& e) {
    get_logger()->error("join_channel_block failed: {}", e.what());
  }
  link.post([](ChannelPage& page) { page.widgets_.confirm_join->setEnabled(true); });
}

std::optional<QString> ChannelPage::join_channel_outcome(Link& link, const std::string& channel_id,
                                                         const std::string& code) {
  if (channel_id.empty() || code.empty()) {
    return QStringLiteral("Input the channel Id and code firstly");
  }
  const ChannelStatus status = link.pubsub.get_status();
  if (status == STATUS_INIT) {
    std::pair<bool, std::string> joined;
    try {
      joined = link.pubsub.join_channel(channel_id, code);
    } catch (...) {
      // The channel manager has logged it.
      return QString::fromLatin1(kServiceUnavailable);
    }
    if (!joined.first) return QString::fromStdString(joined.second);
    link.post([](ChannelPage& page) { page.update_join_frame(); });
    return std::nullopt;
  }
  if (status == STATUS_STARTING || status == STATUS_STARTED_CHANNEL) {
    return QStringLiteral("Cannot join a channel while starting a channel");
  }
  return std::nullopt;  // already joining or following
}

void ChannelPage::quit_channel() {
  widgets_.confirm_join->setEnabled(false);
  start_worker("quit_channel_block", [link = link_] { quit_channel_block(*link); });
}

void ChannelPage::quit_channel_block(Link& link) {
  // A failure here skips the rest: the channel stays joined and the button disabled.
  link.pubsub._leave_group(link.pubsub.get_message_group().value_or(""));
  link.pubsub.stop();
  link.post([](ChannelPage& page) {
    page.widgets_.confirm_join->setEnabled(true);
    page.update_join_frame();
  });
}

// --- Workers and posting.

void ChannelPage::start_worker(const char* name, std::function<void()> body) {
  auto guarded_body = [name, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      get_logger()->error("{} failed: {}", name, e.what());
    } catch (...) {
      get_logger()->error("{} failed with an unknown error", name);
    }
  };
  if (start_worker_) {
    start_worker_(name, std::move(guarded_body));
    return;
  }
  std::erase_if(workers_, [](const Worker& worker) { return worker.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::jthread([guarded_body = std::move(guarded_body), done] {
                              guarded_body();
                              done->store(true);
                            }),
                            done});
}

void ChannelPage::post_open_hint(Link& link, const QString& text) {
  link.post([text](ChannelPage& page) { page.widgets_.open_hint_label->setText(text); });
}

void ChannelPage::post_join_hint(Link& link, const QString& text) {
  link.post([text](ChannelPage& page) { page.widgets_.join_hint_label->setText(text); });
}

std::function<SettingsPage*(QWidget* parent, PageContext& context)> channel_page_maker(
    PubSubManager& pubsub, LocalStorage& storage, ServiceClient& service, Translator& translator,
    const Clock& clock) {
  return [&pubsub, &storage, &service, &translator, &clock](QWidget* parent, PageContext& context) {
    auto start_worker = [&context](const char* name, std::function<void()> body) {
      context.start_worker(name, std::move(body));
    };
    return new ChannelPage(pubsub, storage, service, translator, clock, {}, std::move(start_worker),
                           parent);
  };
}

}  // namespace tolvira
