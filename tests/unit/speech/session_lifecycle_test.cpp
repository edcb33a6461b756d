// The session lifecycle on its own: every way through a stop ends stopped
// exactly when the stop work, a start under way and the recogniser's end are
// all done, in whichever order they finish, and delivers held events once.
#include "speech/session_lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tolvira {
namespace {

// One event payload for all the tests here, as they count the events handed out and do not look at
// their content.
const speechsdk::SessionEventArgs kStopped{};

// Each case starts a session, begins a stop and then finishes the pending parts in its own order.
// The lifecycle must report STATUS_STOPPING before every part and STATUS_STOP only after the last
// one.
TEST(SessionLifecycle, StopEndsOnlyWhenEveryPendingPartIsDone) {
  enum Step { kStopWork, kStartDone, kRecognizerEnd };
  struct Case {
    std::string name;
    bool stop_while_starting;        // the stop came before the recogniser was built
    std::vector<Step> finish_order;  // the parts that must finish, in this order
  };
  // A running session waits for two parts, the stop work and the recogniser's end. A stop that
  // overtakes the start adds a third, the end of that start.
  const std::vector<Case> cases = {
      {"running, stop work first", false, {kStopWork, kRecognizerEnd}},
      {"running, recogniser first", false, {kRecognizerEnd, kStopWork}},
      {"starting, stop work first", true, {kStopWork, kStartDone, kRecognizerEnd}},
      {"starting, start first", true, {kStartDone, kRecognizerEnd, kStopWork}},
      {"starting, recogniser first", true, {kRecognizerEnd, kStartDone, kStopWork}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionLifecycle lifecycle;
    ASSERT_TRUE(lifecycle.can_start());
    // The generation names this start. Later calls pass it back, which lets the lifecycle tell
    // them from calls of an older session. The status is already running here, before the
    // recogniser is built.
    const auto generation = lifecycle.begin_start();
    EXPECT_EQ(lifecycle.status(), STATUS_RUNNING);
    if (!c.stop_while_starting) {
      ASSERT_TRUE(lifecycle.start_built(generation));
    }
    EXPECT_EQ(lifecycle.running(generation), !c.stop_while_starting);

    // begin_stop returns the generation it stops, or nothing when a stop is already under way, so
    // only one caller goes on to do the stop work.
    const auto begun = lifecycle.begin_stop(false, !c.stop_while_starting);
    ASSERT_EQ(begun, generation);
    EXPECT_FALSE(lifecycle.begin_stop(false, true)) << "a second stop begins nothing";
    if (c.stop_while_starting) {
      // The start learns from this refusal that a stop overtook it, but it still has to report
      // start_done before the session can end.
      EXPECT_FALSE(lifecycle.start_built(generation));
    }

    std::size_t delivered = 0;
    for (std::size_t i = 0; i < c.finish_order.size(); ++i) {
      // Checked before each part, so with the order stop work, start done, recogniser end it runs
      // three times and none of the first two parts may end the stop.
      EXPECT_EQ(lifecycle.status(), STATUS_STOPPING) << i;
      switch (c.finish_order[i]) {
        case kStopWork:
          // Each of the three calls can hand back events that were held. Summing the sizes catches
          // an event that is lost as well as one delivered twice, whichever call releases it.
          delivered += lifecycle.stop_work_done(generation).size();
          break;
        case kStartDone:
          delivered += lifecycle.start_done(generation).size();
          break;
        case kRecognizerEnd: {
          // The first value is a generation only when this call itself begins a stop; the second
          // holds the events to deliver now.
          auto [stop, events] = lifecycle.recognizer_ended(EVENT_TYPE_SESSION_STOP, kStopped);
          EXPECT_FALSE(stop) << "the stop was already begun";
          delivered += events.size();
          break;
        }
      }
    }
    EXPECT_EQ(lifecycle.status(), STATUS_STOP);
    EXPECT_EQ(delivered, 1u) << "the recogniser's end is delivered once, after the stop";
    EXPECT_TRUE(lifecycle.can_start());
  }
}

// Here no one calls begin_stop: the recogniser's end does that job. The second half starts a new
// session and checks that the old generation can no longer touch it.
TEST(SessionLifecycle, ServiceEndBeginsTheStopAndOldGenerationsAreTold) {
  SessionLifecycle lifecycle;
  const auto first = lifecycle.begin_start();
  ASSERT_TRUE(lifecycle.start_built(first));

  // The returned generation tells the caller that it now owes the stop work, while the cancel
  // event itself is kept back.
  auto [stop, events] = lifecycle.recognizer_ended(EVENT_TYPE_SESSION_CANCEL, kStopped);
  ASSERT_EQ(stop, first);
  EXPECT_TRUE(events.empty()) << "held until the stop work is done";
  EXPECT_EQ(lifecycle.status(), STATUS_STOPPING);
  // With the recogniser already ended, the stop work is the last pending part, so this call
  // releases the held event and ends the session.
  EXPECT_EQ(lifecycle.stop_work_done(first).size(), 1u);
  EXPECT_EQ(lifecycle.status(), STATUS_STOP);

  // A later stopped event of the same recogniser passes straight through.
  EXPECT_EQ(lifecycle.recognizer_ended(EVENT_TYPE_SESSION_STOP, kStopped).second.size(), 1u);

  const auto second = lifecycle.begin_start();
  EXPECT_FALSE(lifecycle.current(first));
  EXPECT_TRUE(lifecycle.current(second));
  EXPECT_FALSE(lifecycle.undo_start(first)) << "an old start undoes nothing";
  // The result carries a second flag beside its presence: an empty result means nothing was
  // undone, and a true flag that the start had not got past building.
  const auto undone = lifecycle.undo_start(second);
  ASSERT_TRUE(undone);
  EXPECT_TRUE(undone->second) << "undone from starting: the session state must be reset";
  EXPECT_FALSE(lifecycle.current(second)) << "the dropped recogniser's events are old";
  EXPECT_EQ(lifecycle.status(), STATUS_STOP);

  // Closing is stronger than a stop: the status was already STATUS_STOP, yet no further start is
  // allowed.
  lifecycle.close();
  EXPECT_FALSE(lifecycle.can_start());
}

}  // namespace
}  // namespace tolvira
