/*
 * Turns recognition results, channel messages and button clicks into caption text and session
 * changes. Results from the translator are composed into two caption lines, posted to the view
 * and, while this side hosts a channel, also sent to its group; a follower's captions come from
 * group messages through the same composing step. Session starts run on start_executor_, while
 * sends and channel endings run on pubsub_executor_. Events arrive on other threads, so caption
 * and status changes go through view_.post. The translator and the channel manager outlive the
 * controller, so its destructor has to cut both event paths before the members go.
 */
#include "caption/caption_controller.h"

#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "caption/channel_message.h"
#include "caption/strings.h"
#include "common/log_failure.h"
#include "common/translator_logger.h"
#include "service/http_request.h"
#include "speech/translation_rest_api.h"
#include "storage/local_storage.h"

namespace tolvira {
namespace {

// A channel id as the user reads it: a text as it is, any other JSON value in
// its JSON form.
std::string channel_id_text(const nlohmann::ordered_json& id) {
  // Calling dump() on a text would put quotes around it, so only other values take that path: the
  // text room stays room, and the number 42 becomes 42.
  return id.is_string() ? id.get<std::string>() : id.dump();
}

const char* event_name(ChannelEvent event) {
  switch (event) {
    case ChannelEvent::CONNECTED:
      return "CONNECTED";
    case ChannelEvent::DISCONNECTED:
      return "DISCONNECTED";
    case ChannelEvent::STOPPED:
      return "STOPPED";
    case ChannelEvent::SERVER_MESSAGE:
      return "SERVER_MESSAGE";
    case ChannelEvent::GROUP_MESSAGE:
      return "GROUP_MESSAGE";
    case ChannelEvent::REJOIN_GROUP_FAILED:
      return "REJOIN_GROUP_FAILED";
  }
  return "UNKNOWN";
}

}  // namespace

CaptionController::CaptionController(CaptionView& view, LocalStorage& storage,
                                     PubSubManager& pubsub, Translator& translator,
                                     ServiceClient& service, SingleWorkerExecutor& start_executor,
                                     SingleWorkerExecutor& pubsub_executor)
    : view_(view),
      storage_(storage),
      pubsub_(pubsub),
      translator_(translator),
      start_executor_(start_executor),
      pubsub_executor_(pubsub_executor),
      channels_(pubsub, storage, service, translator) {
  // Set before subscribing, because an event may arrive as soon as the listener is registered, and
  // the listener ignores events while this pointer is null.
  guard_->controller = this;
  // The listener holds the guard, not this object: the manager outlives the
  // controller and raises events on the messaging client's thread.
  channel_subscription_ = pubsub_.subscribe(
      [guard = guard_](ChannelEvent event, const std::optional<std::string>& data) {
        // Held for the whole callback, so the destructor's exclusive lock waits until the event
        // has been handled. The shared mode lets several events through at once. Nothing called
        // from here may destroy the controller, since its destructor would then wait for a lock
        // its own thread holds.
        std::shared_lock lock(guard->mutex);
        if (guard->controller != nullptr) guard->controller->pubsub_callback(event, data);
      });
}

CaptionController::~CaptionController() {
  translator_subscription_.reset();
  channel_subscription_.reset();
  // A notification already under way finishes first; the ones after it pass
  // this object by.
  std::unique_lock lock(guard_->mutex);
  // The lock is released at the end of this body, before the members are destroyed. A listener
  // waiting on the mutex then finds null; its own copy of the guard keeps the mutex alive for it.
  guard_->controller = nullptr;
}

// --- caption text -----------------------------------------------------------

void CaptionController::update_translation(const std::string& transcription, bool is_final_result1,
                                           const std::string& translation, bool is_final_result2) {
  // The texts are copied into the step because the caller's strings may be gone by the time it
  // runs. Only final, non-empty lines are announced: a final "Hello" above an interim translation
  // announces just "Hello", and two interim lines announce nothing.
  view_.post(
      [this, lines = CaptionLines{transcription, is_final_result1, translation, is_final_result2}] {
        view_.show_lines(caption_text_.configure_text(lines));
        std::vector<std::string> final_lines;
        if (lines.is_final_result1 && !lines.line1.empty()) final_lines.push_back(lines.line1);
        if (lines.is_final_result2 && !lines.line2.empty()) final_lines.push_back(lines.line2);
        if (!final_lines.empty()) view_.announce_final_lines(final_lines);
      });
}

void CaptionController::update_info_label(const std::string& info) {
  // Passed as not final, so a notice is displayed without being announced the way a finished
  // caption is.
  update_translation(info, false);
}

void CaptionController::config_init_text() {
  const CaptionLines lines = compose_init_text(storage_.get_username(), pubsub_.get_status(),
                                               storage_.get_display_languages());
  update_translation(lines.line1, false, lines.line2, false);
}

void CaptionController::update_translation_message(std::string_view event_type,
                                                   const CaptionResult& result) {
  // Checked before the storage read, so other events cost no lookup. A failed read is logged and
  // drops this one caption; the exception does not reach the caller.
  if (!is_recognition_event(event_type)) return;
  std::vector<std::string> display_languages;
  try {
    display_languages = storage_.get_display_languages();
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
    return;
  }
  update_translation_message(event_type, result, display_languages);
}

void CaptionController::update_translation_message(
    std::string_view event_type, const CaptionResult& result,
    const std::vector<std::string>& display_languages) {
  // Tested again here because translation_callback calls this overload directly, with the
  // languages that came with the event instead of those in storage.
  if (!is_recognition_event(event_type)) return;
  log_failure_of("update_translation_message: unknown failure", [&] {
    const CaptionLines lines =
        compose_translation_message(event_type, result, display_languages, pubsub_.get_status());
    update_translation(lines.line1, lines.is_final_result1, lines.line2, lines.is_final_result2);
  });
}

void CaptionController::update_translation_message(std::string_view event_type,
                                                   const nlohmann::ordered_json& result) {
  if (!is_recognition_event(event_type)) return;
  CaptionResult entries;
  try {
    // Entries that cannot be converted are logged and the caption is dropped. Converted ones go on
    // to the overload that reads the display languages from storage.
    entries = caption_result_from_json(result);
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
    return;
  }
  update_translation_message(event_type, entries);
}

// --- listening --------------------------------------------------------------

void CaptionController::init_translation_callbacks() {
  // Later calls do nothing, so the first subscription stays in place until the destructor drops
  // it.
  if (callbacks_registered_) return;
  callbacks_registered_ = true;
  // The Translator outlives the controller and may raise events while it is
  // being destroyed: the destructor drops the subscription first, which waits
  // for an event under way.
  translator_subscription_ =
      translator_.subscribe([this](const std::string& event_type, const TranslatorPayload& result,
                                   const std::vector<std::string>& display) {
        translation_callback(event_type, result, display);
      });
}

void CaptionController::translation_callback(const std::string& event_type,
                                             const TranslatorPayload& result,
                                             const std::vector<std::string>& display_languages) {
  log_failure_of(
      FailureLines{"translation_callback: ", "translation_callback: unknown failure"}, [&] {
        get_logger()->warn("receiving callbacks.....{}", event_type);
        if (event_type == EVENT_TYPE_RECOGNIZED || event_type == EVENT_TYPE_RECOGNIZING) {
          const auto* map = std::get_if<ResultMap>(&result);
          // A recognition event whose payload is not a result map is ignored, neither shown nor
          // broadcast.
          if (map == nullptr) return;
          CaptionResult entries;
          entries.reserve(map->size());
          for (const auto& [code, text] : *map) entries.emplace_back(code, text);
          update_translation_message(event_type, entries, display_languages);
          broadcast_message_async(event_type, entries);
        } else if (event_type == EVENT_TYPE_SESSION_CANCEL ||
                   event_type == EVENT_TYPE_SESSION_STOP ||
                   event_type == EVENT_TYPE_SESSION_START) {
          update_status();
        } else if (event_type == EVENT_TYPE_RUNTIME_ERROR) {
          if (const auto* text = std::get_if<std::string>(&result)) update_info_label(*text);
        }
      });
}

// Any status but STATUS_STOP counts as running, so a session that is still stopping keeps the
// running image until a later event reports its end.
void CaptionController::update_status() {
  // The status is read when the step runs on the UI thread, so the image
  // always shows the latest status whatever order the events arrived in.
  view_.post([this] { view_.show_running(translator_.get_status() != STATUS_STOP); });
}

// Runs a user action so that a failure ends here: it is logged under the action's name, such as
// "switch_status: ", and the user sees ACTION_FAILED.
template <typename Action>
void CaptionController::run_button(const char* name, Action&& action) {
  const std::string prefix = std::string(name) + ": ";
  if (!log_failure_of(FailureLines{prefix, prefix + "unknown failure"},
                      std::forward<Action>(action))) {
    update_info_label(ACTION_FAILED);
  }
}

void CaptionController::switch_status() {
  run_button("switch_status", [this] { start_or_stop(); });
}

void CaptionController::start_or_stop() {
  const auto [access, refresh] = storage_.get_token();
  // Both tokens are needed. Without them the click opens the settings and queues nothing.
  if (access.empty() || refresh.empty()) {
    view_.show_settings();
    return;
  }
  const int status = translator_.get_status();
  if (status == STATUS_STOP) {
    const auto ask = [this](const std::string& text) { return view_.ask_channel_question(text); };
    // The channel check may put a question to the user through ask; a refusal ends the click
    // before any session work is queued.
    if (!channels_.may_listen(ask, channel_warning_text())) return;
    // This posted read may run before the job below has changed the status, so
    // start_translation_block asks for another once the start returns.
    update_status();
    start_executor_.submit([this] { start_translation_block(); });
  } else if (status == STATUS_RUNNING) {
    update_status();
    translator_.stop_translation();
    const ChannelStatus channel = pubsub_.get_status();
    // With no channel there is nothing more to end. A hosted channel goes through the closing
    // steps, and any other state, such as a joined channel, needs just a plain stop.
    if (channel != STATUS_INIT) {
      if (channel == STATUS_STARTED_CHANNEL) {
        // The group is read now: the channel stop clears it. Each step is a
        // job of its own, so a failed stop request still ends the channel.
        for (auto& step : channels_.close_steps(pubsub_.get_message_group().value_or(""))) {
          pubsub_executor_.submit(std::move(step));
        }
      } else {
        pubsub_executor_.submit([this] { pubsub_.stop(); });
      }
    }
  }
  // STATUS_STOPPING: the session is ending; the click does nothing.
}

std::string CaptionController::channel_warning_text() const {
  std::string id;
  if (const auto channel_id = pubsub_.get_channel_id()) {
    id = channel_id_text(*channel_id);
  } else {
    // A join under way has no id of its own yet: name the one being joined.
    id = storage_.get_channel_id();
  }
  return CHANNEL_WARNING_PREFIX + id + CHANNEL_WARNING_SUFFIX;
}

void CaptionController::start_translation_block() {
  // The job may have waited in the queue while the window closed. Without this test it would start
  // a session after on_window_closing had already looked for one to stop.
  if (closing_) {
    get_logger()->info("start_translation_block: the window has closed, no session begins");
    return;
  }
  try {
    // Read again because the tokens may have changed between the click and this job.
    const auto [access, refresh] = storage_.get_token();
    if (access.empty() || refresh.empty()) {
      update_info_label(PLEASE_LOGIN_FIRST);
      open_settings();
      return;
    }
    const bool started = translator_.start_translation();
    update_status();
    // A start can fail without throwing; a false result gives the same notice as a general
    // failure.
    if (!started) update_info_label(SERVICE_UNAVAILABLE);
  } catch (const TokenError& error) {
    // The token and fee handlers stand before the general one so that each keeps its own notice;
    // only a token failure also opens the settings.
    get_logger()->error("{}", error.what());
    open_settings();
    update_info_label(TOKEN_EXPIRED);
  } catch (const FeeError& error) {
    get_logger()->error("{}", error.what());
    update_info_label(TIME_USED_UP);
  } catch (const std::exception& error) {
    get_logger()->error("{}", error.what());
    update_info_label(SERVICE_UNAVAILABLE);
  } catch (...) {
    get_logger()->error("start_translation_block: unknown failure");
    update_info_label(SERVICE_UNAVAILABLE);
  }
}

void CaptionController::open_settings() {
  // Posted because the start job calls this from its worker. run_button sits inside the step,
  // since a failure there happens after the caller's try block has been left.
  view_.post([this] { run_button("open_settings", [this] { view_.show_settings(); }); });
}

void CaptionController::setting_update_ui(int event) {
  switch (event) {
    case SETTING_EVENT_LANG:
      // A language change replaces the current caption with the start text, composed afresh from
      // the stored languages.
      config_init_text();
      break;
    case SETTING_EVENT_FONT:
      view_.apply_font_size();
      break;
    case SETTING_EVENT_UI_MODE:
      view_.apply_appearance();
      break;
    default:
      break;
  }
}

void CaptionController::setting_restart_recognize() {}

void CaptionController::on_closed() {
  // Stopping and closing form one action: if the stop throws, close_window is not reached and
  // ACTION_FAILED is shown.
  run_button("on_closed", [this] {
    on_window_closing();
    view_.close_window();
  });
}

void CaptionController::on_window_closing() {
  // Set before the status is read, so a start job that has not begun yet gives up. A session
  // already stopping gets no second stop request.
  closing_ = true;
  if (translator_.get_status() == STATUS_RUNNING) translator_.stop_translation();
}

// --- channel messages -------------------------------------------------------

void CaptionController::broadcast_message_async(std::string_view event_type,
                                                const CaptionResult& result) {
  // Only the host sends results on; a follower's own recognition stays local.
  if (pubsub_.get_status() != STATUS_STARTED_CHANNEL) return;
  const auto channel_id = pubsub_.get_channel_id();
  const auto group = pubsub_.get_message_group();
  // The channel was stopped between the reads: nothing to send to.
  if (!channel_id || !group) return;
  // Written now, with the channel and group just read, so the queued job does not depend on what
  // they are when it runs.
  std::string message = write_result_broadcast(event_type, result, *channel_id, *group);
  pubsub_executor_.submit([this, message = std::move(message)] { pubsub_.send_msg(message); });
}

// The channel status at the time of the event decides the role: a joined channel reads the message
// as a follower, a started one as its host. Events other than a non-empty group message are logged
// and go no further.
void CaptionController::pubsub_callback(ChannelEvent event,
                                        const std::optional<std::string>& data) {
  log_failure_of("pubsub_callback: unknown failure", [&] {
    get_logger()->warn("main ui receiving {}", event_name(event));
    const ChannelStatus status = pubsub_.get_status();
    const bool message = event == ChannelEvent::GROUP_MESSAGE && data && !data->empty();
    if (status == STATUS_JOINED_CHANNEL) {
      if (message) on_follower_message(*data);
    } else if (status == STATUS_STARTED_CHANNEL) {
      if (message) on_host_message(*data);
    } else {
      get_logger()->warn("message {} without channel context.", event_name(event));
    }
  });
}

void CaptionController::on_follower_message(const std::string& text) {
  const ChannelMessage message = read_follower_message(text);
  if (message.kind == ChannelMessage::Kind::OTHER) return;
  // Drops messages meant for another group, so they neither replace this caption nor end this
  // channel.
  if (message.group != pubsub_.get_message_group()) return;
  if (message.kind == ChannelMessage::Kind::RESULT) {
    update_translation_message(message.type, message.result);
  } else if (message.kind == ChannelMessage::Kind::STOP_GROUP) {
    handler_stop_channel_async();
  }
}

void CaptionController::on_host_message(const std::string& text) {
  const ChannelMessage message = read_host_message(text);
  if (message.kind != ChannelMessage::Kind::JOIN_GROUP) return;
  // A join request counts only when it names the group being hosted; the sender is then added as a
  // follower.
  if (message.group == pubsub_.get_message_group()) pubsub_.add_group_follower(message.user_id);
}

// Called from within the channel listener while the guard is locked, so the quitting steps are
// queued as separate jobs instead of being run in place. The group is read first and handed to
// them, as an empty text when there is none.
void CaptionController::handler_stop_channel_async() {
  for (auto& step : channels_.quit_steps(pubsub_.get_message_group().value_or(""))) {
    pubsub_executor_.submit(std::move(step));
  }
}

}  // namespace tolvira
