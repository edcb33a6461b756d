// The Channel tab: on its left the user opens a channel as its host and sees
// its id, code, running time and number of followers, and closes it; on its
// right the user enters another user's channel id and code, joins that channel
// as a follower, sees how long it has been followed, and quits it.
//
// The channel itself is held by the channel manager, which carries on while the
// settings window is closed; the page is built from the manager's state at each
// opening and lives only while its window is shown.
//
// Threads. The page lives on the UI thread. Each button press runs one
// short-lived worker thread, which never touches a widget: its texts, button
// states and refreshes are posted to the UI thread through the page's own queue.
// The channel listener runs on a thread of the messaging client and only posts.
// Destroying the page drops what is still waiting to be posted; a worker still
// running carries on to its end without it.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/pubsub_client.h"
#include "common/clock.h"
#include "qtsupport/ui_task_queue.h"
#include "settings/settings_page.h"

class QResizeEvent;

namespace tolvira {

class LocalStorage;
class PageContext;
class ServiceClient;
class Translator;

// The id and code line without a channel: "Channel Id:", seven blanks, "Code:"
// and four blanks, 27 characters.
inline constexpr const char* CHANNEL_LINE_PLACEHOLDER = "Channel Id:       Code:    ";

// The whole seconds of `elapsed_seconds` (truncated) as H:MM:SS, hours without
// a leading zero; from 24 hours on the whole days come first, as "1 day, " or
// "N days, ". A negative or non-finite time reads as 0:00:00.
std::string format_running_time(double elapsed_seconds);

// "Channel Id: {id}   Code: {code}", or the placeholder when `code` is empty.
std::string channel_id_code_line(const std::string& id, const std::string& code);

// A channel id as the user reads it: a text as it is, any other JSON value in
// its JSON form.
std::string channel_id_text(const nlohmann::ordered_json& channel_id);

// The wrap width of the two description labels on a page `page_width` pixels
// wide: half the width, rounded down, minus 120 px. Zero or less means no wrapping.
int channel_hint_wrap_width(int page_width);

class ChannelPage final : public SettingsPage {
 public:
  // Asks an OK/Cancel question; true for OK.
  using QuestionBox = std::function<bool(QWidget* parent, const QString& text)>;

  // Runs a worker's body on some thread. The body may outlive the page; it
  // then changes no widget.
  using StartWorker = std::function<void(const char* name, std::function<void()> body)>;

  // The collaborators must outlive the page, and the workers' bodies. `ask`
  // defaults to the modal OK/Cancel box titled "Warning"; tests pass a
  // recorder. Without `start_worker` each action runs on a thread of the
  // page's own, which the page waits for when it is destroyed; a starter that
  // owns longer-lived threads spares the closing window that wait.
  ChannelPage(PubSubManager& pubsub, LocalStorage& storage, ServiceClient& service,
              Translator& translator, const Clock& clock, QuestionBox ask = {},
              StartWorker start_worker = {}, QWidget* parent = nullptr);
  // Stops posting, unregisters the listener, then waits for its own workers.
  ~ChannelPage() override;

  ChannelPage(const ChannelPage&) = delete;
  ChannelPage& operator=(const ChannelPage&) = delete;

  // The one-second refresh: keeps the running time (and the host's follower
  // count) of a running channel current.
  void refresh() override;

  // The buttons' commands, on the UI thread. Each starts one worker.
  void open_channel();
  void close_channel();
  void join_channel();
  void quit_channel();

  // The two sides' refreshes from the manager's state.
  void update_start_frame();
  void update_join_frame();
  // Writes the id and code line (only when its text changes) and the open
  // side's running time for the whole seconds of `duration`.
  void update_channel_id_code(const std::string& id, const std::string& code, double duration = 0);

  // The channel listener: a stopped messaging client brings both sides back.
  void pubsub_callback(ChannelEvent event, const std::optional<std::string>& data);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  enum class OpenCommand { open_channel, close_channel };
  enum class JoinCommand { join_channel, quit_channel };

  // The page's widgets; all are children of the page.
  struct Widgets {
    QLabel* open_description = nullptr;
    QPushButton* confirm_open = nullptr;
    QLineEdit* open_info_label = nullptr;
    QLabel* open_time_label = nullptr;
    QLabel* open_hint_label = nullptr;
    QLabel* join_description = nullptr;
    QLineEdit* join_id_field = nullptr;
    QLineEdit* join_pwd_field = nullptr;
    QLabel* join_duration_label = nullptr;
    QPushButton* confirm_join = nullptr;
    QLabel* join_hint_label = nullptr;
  };

  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // What the workers and the listener use: the long-lived collaborators, and
  // the way to the page's widgets until the page closes it. Shared, because a
  // worker may run on after the page (see StartWorker) and the messaging client
  // may still be running the listener after the page has unregistered it.
  class Link;

  void build_open_side(QWidget* open_frame);
  void build_join_side(QWidget* join_frame);
  void fill_join_entries();
  void apply_hint_wraps();

  // The workers' bodies. They touch no widget: what they show is posted.
  static void open_channel_block(Link& link);
  static void close_channel_block(Link& link);
  static void join_channel_block(Link& link, const std::string& channel_id,
                                 const std::string& code);
  static void quit_channel_block(Link& link);
  // What the open worker shows in the open hint, if anything.
  static std::optional<QString> open_channel_outcome(Link& link);
  // What the join worker shows in the join hint, if anything.
  static std::optional<QString> join_channel_outcome(Link& link, const std::string& channel_id,
                                                     const std::string& code);
  static void post_open_hint(Link& link, const QString& text);
  static void post_join_hint(Link& link, const QString& text);

  // Runs `body` on a worker (the given starter's, or a thread of the page's
  // own); a failure it does not handle is logged at ERROR.
  void start_worker(const char* name, std::function<void()> body);

  PubSubManager& pubsub_;
  LocalStorage& storage_;
  Translator& translator_;
  const Clock& clock_;
  QuestionBox ask_;
  StartWorker start_worker_;
  Widgets widgets_;
  OpenCommand open_command_ = OpenCommand::open_channel;
  JoinCommand join_command_ = JoinCommand::join_channel;
  UiTaskQueue ui_tasks_{this};
  std::shared_ptr<Link> link_;
  ChannelSubscription subscription_;
  // Last: joined first, while everything the workers use still exists.
  std::vector<Worker> workers_;
};

// The settings window's maker of this page: each opening gets a new page whose
// workers run on the window's page context, so closing the window waits for none.
std::function<SettingsPage*(QWidget* parent, PageContext& context)> channel_page_maker(
    PubSubManager& pubsub, LocalStorage& storage, ServiceClient& service, Translator& translator,
    const Clock& clock);

}  // namespace tolvira
