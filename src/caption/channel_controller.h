// The program's channel rules in one place, without any window: the exclusion
// between listening and following a channel, and the four channel actions of
// the Channel page (open, close, join, quit) with their outcomes and failure
// texts. The Channel page is a view over it (ChannelView); the caption
// controller asks it before listening starts and when listening ends a channel.
//
// Threads. The entries named for a button (open, close, join, quit) and the two
// questions run on the UI thread; each action's body (the *_block members) runs
// on the short-lived worker the view starts for it, so an open and a join may
// run at once: the channel manager settles that race under its lock. Whatever a
// worker shows goes through the view, which hands it to the UI thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "channel/channel_status.h"

namespace tolvira {

class LocalStorage;
class PubSubManager;
class ServiceClient;
class Translator;

// The two sides of the Channel page: opening a channel as its host, and
// joining another user's channel.
enum class ChannelSide { open, join };

// What the channel actions need of the page.
class ChannelView {
 public:
  virtual ~ChannelView() = default;
  // UI thread: runs `body` on a short-lived worker thread; a failure the body
  // does not handle is logged at ERROR under `name`.
  virtual void start_worker(const char* name, std::function<void()> body) = 0;
  // From any thread. Each change reaches the page shown when it is applied
  // (the window may have been closed and opened again meanwhile), or none.
  virtual void show_hint(ChannelSide side, const std::string& text) = 0;
  virtual void set_button_enabled(ChannelSide side, bool enabled) = 0;
  // The side's refresh from the channel manager's state.
  virtual void refresh(ChannelSide side) = 0;
};

// Texts of the Channel page's actions.
inline constexpr const char* CHANNEL_STARTING = "Starting, please wait...";
inline constexpr const char* CHANNEL_CLOSING = "Closing, please wait...";
inline constexpr const char* CHANNEL_JOINING = "Joining, please wait...";
inline constexpr const char* CHANNEL_CLOSED = "The channel is closed";
inline constexpr const char* CHANNEL_LOGIN_FIRST = "Login first before you can open your channel";
inline constexpr const char* CHANNEL_TOKEN_EXPIRED = "Token expired. Please login first";
inline constexpr const char* CHANNEL_SERVICE_UNAVAILABLE = "Service unavailable, try again later";
inline constexpr const char* CHANNEL_OPEN_WHILE_JOINING =
    "Cannot open a channel while joining a channel";
inline constexpr const char* CHANNEL_JOIN_WHILE_STARTING =
    "Cannot join a channel while starting a channel";
inline constexpr const char* CHANNEL_ENTER_ID_AND_CODE = "Input the channel Id and code firstly";
inline constexpr const char* CHANNEL_JOIN_WHILE_LISTENING =
    "You are currently translating audio, stop translating and join the channel?";

class ChannelController {
 public:
  // Asks an OK/Cancel question on the UI thread; true for OK.
  using Ask = std::function<bool(const std::string& text)>;
  // One step of a channel end, run in order with the others.
  using Step = std::function<void()>;

  // Every collaborator must outlive this object and the workers it starts.
  ChannelController(PubSubManager& pubsub, LocalStorage& storage, ServiceClient& service,
                    Translator& translator);

  // --- Listening and following exclude each other. UI thread.

  // Before a channel join: while listening, asks CHANNEL_JOIN_WHILE_LISTENING;
  // OK stops the session and answers true, Cancel answers false and changes
  // nothing. True at once when not listening.
  bool may_join(const Ask& ask);
  // Before listening starts: while following or joining a channel, asks
  // `question`; OK stops the channel manager at once, on this thread, with no
  // leave and no service call, and answers true; Cancel answers false.
  bool may_listen(const Ask& ask, const std::string& question);

  // --- The ends of a channel, each as its steps in order, so a caller runs
  // them in one worker (a failure skips the rest) or submits each as a job.

  // A hosted channel: the service's stop request for `group`, then the stop.
  std::array<Step, 2> close_steps(const std::string& group);
  // A followed channel: the leave of `group`, then the stop.
  std::array<Step, 2> quit_steps(const std::string& group);

  // --- The Channel page's buttons. UI thread; each starts one worker on `view`.

  void open(ChannelView& view);
  void close(ChannelView& view);
  // `channel_id` and `code` as entered, already trimmed.
  void join(ChannelView& view, const std::string& channel_id, const std::string& code);
  void quit(ChannelView& view);

  // --- The workers' bodies; they touch only the view.

  void open_channel_block(ChannelView& view);
  void close_channel_block(ChannelView& view);
  void join_channel_block(ChannelView& view, const std::string& channel_id,
                          const std::string& code);
  void quit_channel_block(ChannelView& view);

 private:
  // What the open or join worker shows in its side's hint, if anything.
  std::optional<std::string> open_outcome(ChannelView& view);
  std::optional<std::string> join_outcome(ChannelView& view, const std::string& channel_id,
                                          const std::string& code);

  PubSubManager& pubsub_;
  LocalStorage& storage_;
  ServiceClient& service_;
  Translator& translator_;
};

}  // namespace tolvira
