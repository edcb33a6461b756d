// The session's lifecycle: stopped, starting, running or stopping, with the
// one transition that ends a live session. Every end (the user, a job's
// reason, a channel join, the program closing, the service) begins the stop
// here once; the session becomes stopped when the stop work, a start still
// under way and the recogniser's own end are all done, whichever is last, so
// no thread ever waits for another.
//
// Each session has its own generation; the recogniser's handlers carry it, and
// an event whose generation is not the newest is an older recogniser's.
//
// Not locked by itself: every call is made under the owner's session lock, so
// an old event is recognised as old in the same locked step that acts on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "speech/translator_events.h"

namespace tolvira {

class SessionLifecycle {
 public:
  // Session events held while stopping, delivered once the session is stopped.
  using Events = std::vector<std::pair<std::string, TranslatorPayload>>;

  // STATUS_STOP, STATUS_RUNNING (starting or running) or STATUS_STOPPING.
  int status() const;
  bool running(std::uint64_t generation) const;
  bool current(std::uint64_t generation) const { return generation == generation_; }
  std::uint64_t generation() const { return generation_; }
  // Whether a new session may start: stopped and the program not closing.
  bool can_start() const { return std::holds_alternative<Stopped>(state_) && !closing_; }
  bool closing() const { return closing_; }
  // The program is closing: no new start.
  void close() { closing_ = true; }

  // Stopped to starting with a new generation.
  std::uint64_t begin_start();
  // The start built its recogniser. True when the session now runs; false when
  // a stop came meanwhile: that recogniser must then report its end too.
  bool start_built(std::uint64_t generation);
  // The start that met a stop is done; the events to deliver.
  Events start_done(std::uint64_t generation);
  // A start failed. Nothing when `generation` is not the newest. Otherwise the
  // events to deliver, and whether the session was still starting or running
  // (then it is now stopped and its state must be reset). Old events of the
  // dropped recogniser are ignored from now on.
  std::optional<std::pair<Events, bool>> undo_start(std::uint64_t generation);

  // The one end transition of a live session: its generation, or nothing when
  // no live session exists (the stop was already begun). `has_recognizer` tells
  // whether a running session's recogniser must still report its end.
  std::optional<std::uint64_t> begin_stop(bool recognizer_ended, bool has_recognizer);
  // The stop work of `generation` is done; the events to deliver.
  Events stop_work_done(std::uint64_t generation);
  // The current recogniser's canceled or stopped event. Begins the stop when
  // the service ended a live session (the generation is returned and the stop
  // work must follow); the event is then held until the session is stopped.
  std::pair<std::optional<std::uint64_t>, Events> recognizer_ended(const std::string& event_type,
                                                                   const TranslatorPayload& evt);
  // Back to stopped unconditionally (the program's last step).
  void reset() { state_ = Stopped{}; }

 private:
  struct Stopped {};
  // The start is building the recogniser; it owns the session until it is built.
  struct Starting {
    std::uint64_t generation = 0;
  };
  struct Running {
    std::uint64_t generation = 0;
  };
  struct Stopping {
    std::uint64_t generation = 0;
    bool stop_work_pending = true;
    bool start_pending = false;
    bool recognizer_pending = false;
    Events held_events;
  };
  using State = std::variant<Stopped, Starting, Running, Stopping>;

  // Makes the change to stopped when nothing is pending; the held events.
  Events complete();
  Stopping* stopping(std::uint64_t generation);

  State state_ = Stopped{};
  std::uint64_t generation_ = 0;
  bool closing_ = false;
};

}  // namespace tolvira
