/*
 * Moves one variant through start and stop, with most steps acting only if the state or generation
 * they expect still holds. A stop that arrives during a start leaves start_built to mark the
 * recogniser as pending and start_done to clear the start. stop_work_done, start_done and
 * recognizer_ended each clear one flag and then try complete(), so the last of them gets the held
 * events, which its caller must deliver.
 */
#include "speech/session_lifecycle.h"

namespace tolvira {

int SessionLifecycle::status() const {
  if (std::holds_alternative<Stopped>(state_)) return STATUS_STOP;
  if (std::holds_alternative<Stopping>(state_)) return STATUS_STOPPING;
  return STATUS_RUNNING;
}

bool SessionLifecycle::running(std::uint64_t generation) const {
  const auto* running = std::get_if<Running>(&state_);
  return running != nullptr && running->generation == generation;
}

// The pointer refers into state_, so it must not be used after complete() has replaced the state.
SessionLifecycle::Stopping* SessionLifecycle::stopping(std::uint64_t generation) {
  auto* found = std::get_if<Stopping>(&state_);
  return found != nullptr && found->generation == generation ? found : nullptr;
}

std::uint64_t SessionLifecycle::begin_start() {
  // Replaces any state unchecked, so can_start() must be asked first under the same lock.
  state_ = Starting{++generation_};
  return generation_;
}

bool SessionLifecycle::start_built(std::uint64_t generation) {
  if (const auto* starting = std::get_if<Starting>(&state_);
      starting != nullptr && starting->generation == generation) {
    state_ = Running{generation};
    return true;
  }
  // start_pending is still set here, so the stop cannot complete before start_done, even if the
  // recogniser's end arrives first.
  if (auto* found = stopping(generation)) found->recognizer_pending = true;
  return false;
}

SessionLifecycle::Events SessionLifecycle::start_done(std::uint64_t generation) {
  auto* found = stopping(generation);
  if (found == nullptr) return {};
  found->start_pending = false;
  return complete();
}

std::optional<std::pair<SessionLifecycle::Events, bool>> SessionLifecycle::undo_start(
    std::uint64_t generation) {
  if (generation_ != generation) return std::nullopt;
  ++generation_;  // late events of the dropped recogniser are ignored
  // Stopping keeps its own generation: if start 3 fails, generation_ becomes 4, yet
  // stop_work_done(3) still matches and can finish the stop.
  if (auto* found = std::get_if<Stopping>(&state_)) {
    // A stop began meanwhile; its thread may still be doing its work.
    found->start_pending = false;
    found->recognizer_pending = false;
    return std::make_pair(complete(), false);
  }
  state_ = Stopped{};
  return std::make_pair(Events{}, true);
}

std::optional<std::uint64_t> SessionLifecycle::begin_stop(bool recognizer_ended,
                                                          bool has_recognizer) {
  Stopping next;
  if (const auto* running = std::get_if<Running>(&state_)) {
    next.generation = running->generation;
    // A recogniser that has already ended, or was never there, will not report an end, so waiting
    // for one would leave the session stopping.
    next.recognizer_pending = !recognizer_ended && has_recognizer;
  } else if (const auto* starting = std::get_if<Starting>(&state_)) {
    // No recogniser yet: the start hands its recogniser over when it is built.
    next.generation = starting->generation;
    next.start_pending = true;
  } else {
    return std::nullopt;
  }
  const std::uint64_t generation = next.generation;
  state_ = std::move(next);
  return generation;
}

SessionLifecycle::Events SessionLifecycle::stop_work_done(std::uint64_t generation) {
  auto* found = stopping(generation);
  if (found == nullptr) return {};
  found->stop_work_pending = false;
  return complete();
}

std::pair<std::optional<std::uint64_t>, SessionLifecycle::Events>
SessionLifecycle::recognizer_ended(const std::string& event_type, const TranslatorPayload& evt) {
  if (std::holds_alternative<Stopped>(state_)) {
    return {std::nullopt, Events{{event_type, evt}}};  // e.g. the stopped after a canceled
  }
  // The service ended a live session by itself: the same stop as every other
  // end; the event is delivered once the session is stopped.
  const std::optional<std::uint64_t> begun = begin_stop(true, false);
  Events events;
  if (auto* found = std::get_if<Stopping>(&state_)) {
    found->recognizer_pending = false;
    found->held_events.emplace_back(event_type, evt);
    // A stop begun just above still has its stop work pending; only one already under way can
    // finish here.
    if (!begun) events = complete();
  }
  return {begun, std::move(events)};
}

SessionLifecycle::Events SessionLifecycle::complete() {
  auto* found = std::get_if<Stopping>(&state_);
  if (found == nullptr || found->stop_work_pending || found->start_pending ||
      found->recognizer_pending) {
    return {};
  }
  // The events are moved out first because the assignment destroys the Stopping value that holds
  // them.
  Events events = std::move(found->held_events);
  state_ = Stopped{};
  return events;
}

}  // namespace tolvira
