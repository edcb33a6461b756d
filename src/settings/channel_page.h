// The Channel tab: on its left the user opens a channel as its host and sees
// its id, code, running time and number of followers, and closes it; on its
// right the user enters another user's channel id and code, joins that channel
// as a follower, sees how long it has been followed, and quits it.
//
// The channel itself is held by the channel manager, which carries on while the
// settings window is closed; the page is built from the manager's state at each
// opening and lives only while its window is shown.
//
// The rules and the four actions are the channel controller's
// (caption/channel_controller.h); the page shows the manager's state and is
// the controller's view through PageChannelView.
//
// Threads. The page lives on the UI thread. Each button press runs one
// short-lived worker thread on the settings window's page context; the worker
// never touches a widget: what it shows is posted to the UI thread and applied
// to the Channel page of the window shown then, even if the window was closed
// and opened again meanwhile. The channel listener runs on a thread of the
// messaging client and only posts.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "caption/channel_controller.h"
#include "channel/pubsub_client.h"
#include "common/clock.h"
#include "settings/settings_page.h"

class QResizeEvent;

namespace tolvira {

class LocalStorage;
class PageContext;
class ServiceClient;
class Translator;

// The channel controller's view over the settings window's page context:
// workers on the context, changes applied to the Channel page of the window
// shown when they run (at once on the UI thread, posted from any other).
class PageChannelView final : public ChannelView {
 public:
  // `context` must outlive this object, which must outlive its workers.
  explicit PageChannelView(PageContext& context) : context_(context) {}
  void start_worker(const char* name, std::function<void()> body) override;
  void show_hint(ChannelSide side, const std::string& text) override;
  void set_button_enabled(ChannelSide side, bool enabled) override;
  void refresh(ChannelSide side) override;

 private:
  PageContext& context_;
};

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

  // The collaborators must outlive the page; `channels` and `view` also the
  // workers the page starts. `ask` defaults to the modal OK/Cancel box titled
  // "Warning"; tests pass a recorder.
  ChannelPage(ChannelController& channels, ChannelView& view, PubSubManager& pubsub,
              LocalStorage& storage, const Clock& clock, QuestionBox ask = {},
              QWidget* parent = nullptr);
  // Unregisters the listener; workers still running carry on without the page.
  ~ChannelPage() override = default;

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

  // The controller's changes, through PageChannelView. UI thread.
  void show_hint(ChannelSide side, const std::string& text);
  void set_button_enabled(ChannelSide side, bool enabled);
  void refresh_side(ChannelSide side);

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

  void build_open_side(QWidget* open_frame);
  void build_join_side(QWidget* join_frame);
  void fill_join_entries();
  void apply_hint_wraps();

  ChannelController& channels_;
  ChannelView& view_;
  PubSubManager& pubsub_;
  LocalStorage& storage_;
  const Clock& clock_;
  QuestionBox ask_;
  Widgets widgets_;
  OpenCommand open_command_ = OpenCommand::open_channel;
  JoinCommand join_command_ = JoinCommand::join_channel;
  ChannelSubscription subscription_;
};

// The settings window's maker of this page: each opening gets a new page whose
// workers run on the window's page context (always the same one), so closing
// the window waits for none. The channel controller and the view live as long
// as the maker.
std::function<SettingsPage*(QWidget* parent, PageContext& context)> channel_page_maker(
    PubSubManager& pubsub, LocalStorage& storage, ServiceClient& service, Translator& translator,
    const Clock& clock);

}  // namespace tolvira
