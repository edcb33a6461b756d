/*
 * Decides whether a channel may be opened, closed, joined or quit, and keeps following a channel
 * apart from listening and from hosting. Each button entry disables its button and hands a block
 * to a worker started by the view; the block calls the channel manager or the service and reports
 * back through the same view. The channel manager's status steers these choices: opening and
 * joining proceed only from STATUS_INIT. The view is captured by reference, so it must outlive the
 * worker's job.
 */
#include "caption/channel_controller.h"

#include <exception>
#include <utility>

#include "channel/pubsub_client.h"
#include "common/translator_logger.h"
#include "service/http_request.h"
#include "speech/translation_rest_api.h"
#include "storage/local_storage.h"

namespace tolvira {

ChannelController::ChannelController(PubSubManager& pubsub, LocalStorage& storage,
                                     ServiceClient& service, Translator& translator)
    : pubsub_(pubsub), storage_(storage), service_(service), translator_(translator) {}

// Asks only while the translator is running. A refusal changes nothing; on consent the session is
// stopped before true is returned, so the caller can go on to join.
bool ChannelController::may_join(const Ask& ask) {
  if (translator_.get_status() != STATUS_RUNNING) return true;
  if (!ask(CHANNEL_JOIN_WHILE_LISTENING)) return false;
  translator_.stop_translation();
  return true;
}

// Only joining or following a channel stands in the way of listening. A host passes without a
// question, since hosting and listening go together.
bool ChannelController::may_listen(const Ask& ask, const std::string& question) {
  const ChannelStatus status = pubsub_.get_status();
  if (status != STATUS_JOINED_CHANNEL && status != STATUS_JOINING) return true;
  if (!ask(question)) return false;
  pubsub_.stop();
  return true;
}

std::array<ChannelController::Step, 2> ChannelController::close_steps(const std::string& group) {
  // `group` is copied into the step because callers pass a temporary that is gone before the steps
  // run. The group request comes before stop(), while the steps hold `this` and so must not
  // outlive the controller.
  return {[this, group] { service_.request_stop_group(group); }, [this] { pubsub_.stop(); }};
}

std::array<ChannelController::Step, 2> ChannelController::quit_steps(const std::string& group) {
  return {[this, group] { pubsub_._leave_group(group); }, [this] { pubsub_.stop(); }};
}

// --- Open and close.

void ChannelController::open(ChannelView& view) {
  // Disabled before the worker starts, so a second press cannot launch a second job alongside the
  // first.
  view.set_button_enabled(ChannelSide::open, false);
  view.show_hint(ChannelSide::open, CHANNEL_STARTING);
  view.start_worker("open_channel_block", [this, &view] { open_channel_block(view); });
}

void ChannelController::open_channel_block(ChannelView& view) {
  try {
    if (const auto hint = open_outcome(view)) view.show_hint(ChannelSide::open, *hint);
  } catch (const std::exception& e) {
    get_logger()->error("open_channel_block failed: {}", e.what());
  }
  // Placed after the handler so that the button comes back on success, on a refusal and after a
  // logged exception alike.
  view.set_button_enabled(ChannelSide::open, true);
}

// Returns the hint to show, or nullopt when there is nothing to tell. Tokens are checked before
// the status, so a user without both of them gets the login hint whatever the channel is doing.
std::optional<std::string> ChannelController::open_outcome(ChannelView& view) {
  const auto [access_token, refresh_token] = storage_.get_token();
  if (access_token.empty() || refresh_token.empty()) return CHANNEL_LOGIN_FIRST;
  const ChannelStatus status = pubsub_.get_status();
  if (status == STATUS_INIT) {
    try {
      pubsub_.start_channel();
    } catch (const TokenError& e) {
      get_logger()->error("{}", e.what());
      return CHANNEL_TOKEN_EXPIRED;
    } catch (const std::exception& e) {
      get_logger()->error("{}", e.what());
      return CHANNEL_SERVICE_UNAVAILABLE;
    }
    view.refresh(ChannelSide::open);
    return std::nullopt;
  }
  if (status == STATUS_JOINING || status == STATUS_JOINED_CHANNEL) {
    return CHANNEL_OPEN_WHILE_JOINING;
  }
  return std::nullopt;  // already opening or hosting
}

void ChannelController::close(ChannelView& view) {
  view.set_button_enabled(ChannelSide::open, false);
  view.show_hint(ChannelSide::open, CHANNEL_CLOSING);
  view.start_worker("close_channel_block", [this, &view] { close_channel_block(view); });
}

void ChannelController::close_channel_block(ChannelView& view) {
  // A failure here skips the rest: the channel stays open and the button
  // disabled, and the next one-second refresh shows the follower count again.
  for (const Step& step : close_steps(pubsub_.get_message_group().value_or(""))) step();
  view.show_hint(ChannelSide::open, CHANNEL_CLOSED);
  view.refresh(ChannelSide::open);
  view.set_button_enabled(ChannelSide::open, true);
}

// --- Join and quit.

void ChannelController::join(ChannelView& view, const std::string& channel_id,
                             const std::string& code) {
  view.set_button_enabled(ChannelSide::join, false);
  view.show_hint(ChannelSide::join, CHANNEL_JOINING);
  // The id and code are copied, as the caller's strings may be gone by the time the worker runs.
  view.start_worker("join_channel_block", [this, &view, channel_id, code] {
    join_channel_block(view, channel_id, code);
  });
}

void ChannelController::join_channel_block(ChannelView& view, const std::string& channel_id,
                                           const std::string& code) {
  try {
    if (const auto hint = join_outcome(view, channel_id, code)) {
      view.show_hint(ChannelSide::join, *hint);
    }
  } catch (const std::exception& e) {
    get_logger()->error("join_channel_block failed: {}", e.what());
  }
  view.set_button_enabled(ChannelSide::join, true);
}

std::optional<std::string> ChannelController::join_outcome(ChannelView& view,
                                                           const std::string& channel_id,
                                                           const std::string& code) {
  // Tested before the status, so blank input gets this hint even while a channel is open or
  // joined.
  if (channel_id.empty() || code.empty()) return CHANNEL_ENTER_ID_AND_CODE;
  const ChannelStatus status = pubsub_.get_status();
  if (status == STATUS_INIT) {
    std::pair<bool, std::string> joined;
    // Catches everything, whereas the handler in join_channel_block takes only std::exception;
    // whatever is thrown here ends as a hint.
    try {
      joined = pubsub_.join_channel(channel_id, code);
    } catch (...) {
      // The channel manager has logged it.
      return CHANNEL_SERVICE_UNAVAILABLE;
    }
    // A refused join is not an exception: the channel manager returns false with a text, which is
    // shown to the user as it stands.
    if (!joined.first) return joined.second;
    view.refresh(ChannelSide::join);
    return std::nullopt;
  }
  if (status == STATUS_STARTING || status == STATUS_STARTED_CHANNEL) {
    return CHANNEL_JOIN_WHILE_STARTING;
  }
  return std::nullopt;  // already joining or following
}

void ChannelController::quit(ChannelView& view) {
  view.set_button_enabled(ChannelSide::join, false);
  view.start_worker("quit_channel_block", [this, &view] { quit_channel_block(view); });
}

void ChannelController::quit_channel_block(ChannelView& view) {
  // A failure here skips the rest: the channel stays joined and the button disabled.
  for (const Step& step : quit_steps(pubsub_.get_message_group().value_or(""))) step();
  view.set_button_enabled(ChannelSide::join, true);
  view.refresh(ChannelSide::join);
}

}  // namespace tolvira
