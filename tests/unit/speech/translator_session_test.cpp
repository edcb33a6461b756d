// The session lifecycle: start, stop, the token cache, the two jobs, the
// fan-out, and the ways a session can end.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/http_request.h"
#include "translator_test_fixture.h"

namespace tolvira {
namespace {

using testing::OrderedJson;
using testing::TranslatorTest;

// The start time is read before start_session and compared by exact value. Nothing here moves the
// clock in between, so the token request, the session start and the transcript name must all carry
// the same number.
TEST_F(TranslatorTest, StartFetchesATokenRegistersBothJobsAndStartsTheRecognizer) {
  const double start = clock.now();
  start_session();

  // Comparing the whole vector checks count and value together: one request, made with the session
  // start as its argument.
  EXPECT_EQ(services.token_requests(), (std::vector<double>{start}));
  EXPECT_EQ(translator.session_start(), start);
  EXPECT_EQ(jobs.count(SCHED_TAG_UPDATE_TOKEN), 1u);
  EXPECT_EQ(jobs.count(SCHED_TAG_REPORT_SESSION), 1u);
  EXPECT_EQ(translator.transcripts_handler(), format_transcripts_stem(start));
  EXPECT_TRUE(std::filesystem::is_directory(transcripts_dir()));

  const auto built = recognizers.built();
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].token, "speech-token-1");
  EXPECT_EQ(built[0].region, "local");
  // Microphone with one channel and a two-channel loopback: one channel.
  EXPECT_EQ(built[0].channels, 1);
  EXPECT_EQ(built[0].script->start_count(), 1);
  EXPECT_EQ(translator.recognizer(), built[0].recognizer);
}

// One stored language sets a fixed recognition language and leaves detection unset. Two or more
// leave the recognition language empty, switch the mode to Continuous and pass the candidates on
// in their stored order.
TEST_F(TranslatorTest, SourceLanguagesDecideRecognitionLanguageOrDetection) {
  struct Case {
    std::vector<std::string> stored;
    std::string recognition_language;
    std::string language_id_mode;
    std::optional<std::vector<std::string>> detection;
  };
  const std::vector<Case> cases = {
      {{"English"}, "en-US", "", std::nullopt},
      {{"English", "Chinese"}, "", "Continuous", std::vector<std::string>{"en-US", "zh-CN"}},
      {{"Japanese", "German", "French"},
       "",
       "Continuous",
       std::vector<std::string>{"ja-JP", "de-DE", "fr-FR"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The languages are saved before each start because the recognizer is built from them during
    // the start. The stop at the end of the loop lets the next round start.
    storage().save_source_languages(cases[i].stored);
    start_session();
    // Recognizers of earlier rounds stay in the list, so the newest one is at the back.
    const auto built = recognizers.built().back();
    EXPECT_EQ(built.recognition_language, cases[i].recognition_language);
    EXPECT_EQ(built.language_id_mode, cases[i].language_id_mode);
    EXPECT_EQ(built.detection, cases[i].detection);
    stop_session();
  }
}

TEST_F(TranslatorTest, StartRefusesWhileNotStoppedAndChangesNothing) {
  start_session();
  EXPECT_FALSE(translator.start_translation());  // STATUS_RUNNING
  // Only the stop is requested here. Without the recognizer's own stopped event the session stays
  // in STATUS_STOPPING, which is the second state to refuse a start.
  translator.stop_translation();
  ASSERT_EQ(translator.get_status(), STATUS_STOPPING);
  EXPECT_FALSE(translator.start_translation());  // STATUS_STOPPING
  EXPECT_EQ(services.token_requests().size(), 1u);
  EXPECT_EQ(recognizers.built().size(), 1u);
  // Zero shows two things: the stop removed both jobs, and the refused start put none back.
  EXPECT_EQ(jobs.size(), 0u);
}

// In the first case both sources are switched off although the devices exist. In the other two the
// only source switched on has no device. The refusal comes before any token is requested.
TEST_F(TranslatorTest, NoUsableAudioDeviceRefusesTheStartWithItsChannelCount) {
  struct Case {
    int mic;
    int speaker;
    bool has_default_mic;
    bool has_loopback;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {0, 0, true, true, "failed to init audio. channel=2"},
      {0, 1, true, false, "failed to init audio. channel=2"},
      {1, 0, false, true, "failed to init audio. channel=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning + " " + std::to_string(c.mic) + std::to_string(c.speaker));
    log.clear();
    storage().save_audio_source(c.mic, c.speaker);
    if (!c.has_default_mic) capture.default_mic.reset();
    // This relies on the fixture keeping the loopback last in its device list.
    if (!c.has_loopback) capture.devices.pop_back();
    EXPECT_FALSE(translator.start_translation());
    EXPECT_TRUE(log.contains(c.warning)) << testing::describe(log.lines());
    EXPECT_TRUE(services.token_requests().empty());
    EXPECT_EQ(translator.get_status(), STATUS_STOP);
    // The devices are shared by all cases, so what this round removed is put back for the next
    // one.
    capture.reset_devices();
  }
}

// A reply whose first member is false is a refusal, not an error: the start returns false and
// throws nothing.
TEST_F(TranslatorTest, TokenRefusalLeavesNoSessionBehind) {
  services.token_reply = [](double) { return TranscribeTokenReply{false, "", ""}; };
  const double attempt = clock.now();
  EXPECT_FALSE(translator.start_translation());
  EXPECT_EQ(translator.get_status(), STATUS_STOP);
  EXPECT_EQ(jobs.size(), 0u);
  EXPECT_FALSE(translator.transcripts_handler().has_value());
  EXPECT_TRUE(recognizers.built().empty());
  // A refused start keeps the time of the attempt, whereas a start that throws half way puts the
  // value back to 0.0.
  EXPECT_EQ(translator.session_start(), attempt);
}

// The region becomes part of the speech service's host name: only a plain
// label is used; anything else refuses the start with one ERROR line before a
// recogniser, a recorder or a job exists.
TEST_F(TranslatorTest, RegionThatIsNotAPlainLabelRefusesTheStart) {
  // The length limit lies between 63 and 64 characters. Lower-case letters, digits and inner
  // hyphens pass; an empty text, spaces, dots, slashes, colons, line breaks, braces and non-ASCII
  // bytes do not.
  const std::vector<std::pair<std::string, bool>> regions = {
      {"local", true},
      {"westeurope", true},
      {"us-east-2", true},
      {std::string(63, 'a'), true},
      {"", false},
      {std::string(64, 'a'), false},
      {"west europe", false},
      {"evil.example.com", false},
      {"evil.example.com/x?", false},
      {"host:8080", false},
      {"local\r\nX-Header: 1", false},
      {"r\xC3\xA9gion", false},
      {"{region}", false},
  };
  for (const auto& [region, usable] : regions) {
    SCOPED_TRACE(region);
    log.clear();
    // The init capture gives the handler its own copy of the string, so the reply does not depend
    // on the loop's reference.
    services.token_reply = [region = region](double) {
      return TranscribeTokenReply{true, "speech-token-1", region};
    };
    // Both counts grow over the whole loop, so each round is measured against its own baseline.
    const auto built_before = recognizers.built().size();
    const int opened_before = capture.opened();
    EXPECT_EQ(translator.start_translation(), usable);
    if (usable) {
      EXPECT_EQ(recognizers.built().size(), built_before + 1);
      EXPECT_EQ(recognizers.built().back().region, region);
      stop_session();
      // The session's recorder thread opens its recorders on its own time; it
      // must be gone before a refused start is checked for opening none.
      EXPECT_TRUE(capture.wait_recorders_done(opened_before));
      continue;
    }
    EXPECT_EQ(translator.get_status(), STATUS_STOP);
    EXPECT_EQ(jobs.size(), 0u);
    EXPECT_EQ(recognizers.built().size(), built_before);
    EXPECT_EQ(capture.opened(), opened_before);
    // The log is cleared at the top of the round, so exactly one line belongs to this region.
    EXPECT_EQ(log.count(spdlog::level::err), 1u);
  }
}

// Unlike a plain refusal, which returns false, these two errors leave start_translation as
// exceptions. The second throw also proves that the first left the status at STATUS_STOP, since a
// start in another state returns false before asking for a token.
TEST_F(TranslatorTest, FeeAndTokenErrorsOfTheStartReachTheCaller) {
  services.token_reply = [](double) -> TranscribeTokenReply { throw FeeError(); };
  EXPECT_THROW(translator.start_translation(), FeeError);
  services.token_reply = [](double) -> TranscribeTokenReply { throw TokenError(); };
  EXPECT_THROW(translator.start_translation(), TokenError);
  EXPECT_EQ(translator.get_status(), STATUS_STOP);
  EXPECT_EQ(jobs.size(), 0u);
  EXPECT_TRUE(recognizers.built().empty());
}

TEST_F(TranslatorTest, TokenIsCachedFor480SecondsThenRefreshedWithoutASessionStart) {
  const double start = clock.now();
  start_session();
  auto& engine = recognizers.last();
  // The start has already used speech-token-1, so counting from 1 makes the first refresh return
  // speech-token-2.
  int served = 1;
  services.token_reply = [&](double) {
    return TranscribeTokenReply{true, "speech-token-" + std::to_string(++served), "local"};
  };

  tick_for(100);  // token jobs at 30, 60, 90 s
  EXPECT_EQ(services.token_requests().size(), 1u);
  // A job that finds the cached token young enough does not hand it to the recognizer again.
  EXPECT_TRUE(engine.set_tokens().empty());

  // The last token job in this span runs at 450 s and still uses the cache, so the limit lies
  // above 450 and no higher than 480.
  tick_for(379);  // up to 479 s
  EXPECT_EQ(services.token_requests().size(), 1u);

  tick_for(1);  // the job at 480 s finds the token 480 s old
  // The refresh passes 0.0 where the first request passed the session start, so the service can
  // tell a refresh from a new session.
  EXPECT_EQ(services.token_requests(), (std::vector<double>{start, 0.0}));
  EXPECT_EQ(engine.set_tokens(), (std::vector<std::string>{"speech-token-2"}));
  EXPECT_EQ(translator.service_token(), "speech-token-2");

  // The job at 510 s finds a token that is 30 s old and asks for nothing.
  tick_for(30);  // the new token is young again
  EXPECT_EQ(services.token_requests().size(), 2u);
}

TEST_F(TranslatorTest, ReportsEveryFiveSecondsThenOnceMoreAfterTheStop) {
  const double start = clock.now();
  start_session();
  tick_for(15);
  const auto reports = services.reports();
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // With i = 0 the report is due at start + 5, with i = 2 at start + 15.
    EXPECT_EQ(reports[i], (OrderedJson{{"start", start}, {"current", start + 5.0 * (i + 1)}}));
    // Members in the order "start", "current".
    EXPECT_EQ(reports[i].begin().key(), "start");
  }

  // Two more seconds bring the session to 17 s, short of the next regular report at 20 s. The
  // fourth report can therefore only come from the stop, and it carries the time of the stop.
  clock.advance(2.0);
  translator.stop_translation();
  // The last report may still be under way when stop_translation returns, so the test waits before
  // counting.
  translator.wait_idle();
  const auto after_stop = services.reports();
  ASSERT_EQ(after_stop.size(), 4u);
  EXPECT_EQ(after_stop[3], (OrderedJson{{"start", start}, {"current", start + 17.0}}));

  tick_for(60);  // no job of the stopped session is left
  EXPECT_EQ(services.reports().size(), 4u);
}

TEST_F(TranslatorTest, StopWithAReasonDeliversItOnceBeforeTheSessionEnds) {
  struct Case {
    std::string reason;
    std::size_t reason_events;
  };
  for (const Case& c : {Case{"", 0}, Case{"The time has been used up", 1}}) {
    SCOPED_TRACE(c.reason);
    // Events of the previous round would otherwise shift the positions checked below.
    clear_events();
    start_session();
    translator.stop_translation(c.reason);
    EXPECT_EQ(translator.get_status(), STATUS_STOPPING);
    EXPECT_EQ(recognizers.last().stop_count(), 1);
    // A second stop while STATUS_STOPPING does nothing.
    translator.stop_translation("again");
    // This event from the recognizer completes the stop: the status goes from STATUS_STOPPING to
    // STATUS_STOP before the listeners hear of it.
    recognizers.last().session_stopped();

    const auto all = events();
    std::vector<std::string> types;
    for (const auto& event : all) types.push_back(event.type);
    // An empty reason gives only the session stop. A given reason comes first, while the status is
    // still STATUS_STOPPING.
    std::vector<std::string> expected;
    if (c.reason_events == 1) expected.push_back(EVENT_TYPE_RUNTIME_ERROR);
    expected.push_back(EVENT_TYPE_SESSION_STOP);
    EXPECT_EQ(types, expected);
    if (c.reason_events == 1) {
      EXPECT_EQ(std::get<std::string>(all[0].payload), c.reason);
      EXPECT_EQ(all[0].status_seen, STATUS_STOPPING);
    }
    EXPECT_EQ(all.back().status_seen, STATUS_STOP);
    EXPECT_EQ(translator.session_start(), 0.0);
  }
  translator.wait_idle();
  EXPECT_EQ(services.reports().size(), 2u);  // one last report per session
}

// If the stop without a reason wins, no reason is delivered; if the other wins, exactly one is.
// Either way the stop work must run once. The rounds are repeated to give the threads a chance to
// meet in different orders.
TEST_F(TranslatorTest, TwoRacingStopsGiveOneLastReportAndAtMostOneReason) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    clear_events();
    const std::size_t reports_before = services.reports().size();
    start_session();
    // The barrier holds each thread until both have arrived, so neither stop gets a head start
    // from thread creation.
    std::barrier sync(2);
    std::thread button([&] {
      sync.arrive_and_wait();
      translator.stop_translation();
    });
    std::thread job([&] {
      sync.arrive_and_wait();
      translator.stop_translation("The time has been used up");
    });
    button.join();
    job.join();
    translator.wait_idle();
    // The clock does not move in this test, so no regular report is added and the single new one
    // is the last report of this session.
    EXPECT_EQ(services.reports().size(), reports_before + 1);
    EXPECT_LE(events_of(EVENT_TYPE_RUNTIME_ERROR).size(), 1u);
    EXPECT_EQ(recognizers.last().stop_count(), 1);
    recognizers.last().session_stopped();
    // An assertion, because a session left in another state would refuse the next round's start.
    ASSERT_EQ(translator.get_status(), STATUS_STOP);
  }
}

TEST_F(TranslatorTest, FinalResultWhileStoppingReachesNoListenerAndNoFile) {
  storage().save_display_languages({"original"});
  start_session();
  auto& engine = recognizers.last();
  engine.recognized("before the stop");
  translator.stop_translation();
  // The recognizer can still deliver results between the stop request and its stopped event. Both
  // kinds must be dropped in that gap.
  engine.recognized("after the stop");
  engine.recognizing("after the stop, intermediate");
  engine.session_stopped();

  const auto finals = events_of(EVENT_TYPE_RECOGNIZED);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].map().at("original"), "before the stop");
  EXPECT_TRUE(events_of(EVENT_TYPE_RECOGNIZING).empty());
  // The file is the second path a late result could take, so it is checked apart from the events.
  EXPECT_EQ(transcript("original"), "before the stop\r\n");
}

TEST_F(TranslatorTest, TranscriptWriterHearsEachEventBeforeTheOtherListeners) {
  storage().save_display_languages({"original"});
  std::vector<std::string> file_when_called;
  translator.add_callback([&](const std::string& type, const TranslatorPayload&) {
    if (type != EVENT_TYPE_RECOGNIZED) return;
    // Draining the writer makes the order visible: had this listener been called before the
    // writer, the line would not be queued yet and the file would lack it.
    translator.transcript_writer().wait_idle();
    file_when_called.push_back(transcript("original"));
  });
  start_session();
  recognizers.last().recognized("first");
  recognizers.last().recognized("second");
  EXPECT_EQ(file_when_called, (std::vector<std::string>{"first\r\n", "first\r\nsecond\r\n"}));
}

TEST_F(TranslatorTest, FailingJobsStopTheSessionWithTheirReason) {
  struct Case {
    std::string name;
    std::function<void()> fail;  // makes the next service call fail
    std::string reason;          // "" when the session goes on
  };
  // FeeError and TokenError end the session with their own reason from either job. Another
  // exception is only logged, and the session keeps both jobs.
  const std::vector<Case> cases = {
      {"report over due",
       [&] { services.report_reply = [](const OrderedJson&) -> bool { throw FeeError(); }; },
       REASON_TIME_USED_UP},
      {"report token refused",
       [&] { services.report_reply = [](const OrderedJson&) -> bool { throw TokenError(); }; },
       REASON_TOKEN_EXPIRED},
      {"report reply not JSON",
       [&] {
         // The parser throws at the first character, so is_null is never reached and the handler
         // leaves with an exception that is neither FeeError nor TokenError.
         services.report_reply = [](const OrderedJson&) -> bool {
           return OrderedJson::parse("<html>").is_null();
         };
       },
       ""},
      {"token over due",
       [&] { services.token_reply = [](double) -> TranscribeTokenReply { throw FeeError(); }; },
       REASON_TIME_USED_UP},
      {"token refused",
       [&] { services.token_reply = [](double) -> TranscribeTokenReply { throw TokenError(); }; },
       REASON_TOKEN_EXPIRED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_events();
    log.clear();
    // The failing reply of the previous round is removed first; otherwise the start itself could
    // fail on its token request.
    services.reset_replies();
    start_session();
    // The failure is set only after the start, so it hits a job of the running session.
    c.fail();
    // The token job only asks once the cached token is old.
    tick_for(c.name.starts_with("token") ? 480 : 5);
    const auto reasons = events_of(EVENT_TYPE_RUNTIME_ERROR);
    if (c.reason.empty()) {
      EXPECT_TRUE(reasons.empty());
      EXPECT_EQ(translator.get_status(), STATUS_RUNNING);
      EXPECT_EQ(jobs.size(), 2u);
      EXPECT_GE(log.count(spdlog::level::err), 1u);
      // This session survived the failure and is stopped by hand, so that the stopped event below
      // ends every case in the same way.
      translator.stop_translation();
    } else {
      ASSERT_EQ(reasons.size(), 1u);
      EXPECT_EQ(std::get<std::string>(reasons[0].payload), c.reason);
      EXPECT_EQ(translator.get_status(), STATUS_STOPPING);
      EXPECT_EQ(jobs.size(), 0u);
    }
    // The last report fails the same way: its stop does nothing, no second message.
    translator.wait_idle();
    EXPECT_LE(events_of(EVENT_TYPE_RUNTIME_ERROR).size(), 1u);
    recognizers.last().session_stopped();
    ASSERT_EQ(translator.get_status(), STATUS_STOP);
  }
}

TEST_F(TranslatorTest, SessionEndedByTheServiceDoesTheStopWork) {
  const double start = clock.now();
  start_session();
  tick_for(5);
  // The session ends without a call to stop_translation. It reaches STATUS_STOP directly, and the
  // jobs, the start time and the last report must still be dealt with.
  recognizers.last().canceled();

  EXPECT_EQ(translator.get_status(), STATUS_STOP);
  EXPECT_EQ(jobs.size(), 0u);
  EXPECT_EQ(translator.session_start(), 0.0);
  const auto cancels = events_of(EVENT_TYPE_SESSION_CANCEL);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].status_seen, STATUS_STOP);
  EXPECT_TRUE(std::holds_alternative<speechsdk::CanceledEventArgs>(cancels[0].payload));
  EXPECT_TRUE(events_of(EVENT_TYPE_RUNTIME_ERROR).empty());

  translator.wait_idle();
  const auto reports = services.reports();
  ASSERT_EQ(reports.size(), 2u);  // the one at 5 s and the last one
  // The report still carries the real start although session_start() already reads 0.0, so the
  // value must be taken before it is cleared.
  EXPECT_EQ(reports[1]["start"], start);
  // A report job left behind would send twelve more reports in this time.
  tick_for(60);
  EXPECT_EQ(services.reports().size(), 2u);
  EXPECT_TRUE(log.contains("SESSION_CANCEL: evt:CanceledEventArgs(session_id=SESSION1"));

  // A new session starts normally with one pair of jobs.
  start_session();
  EXPECT_EQ(jobs.size(), 2u);
}

TEST_F(TranslatorTest, HalfStartedSessionIsUndoneAndCanStartAgain) {
  struct Case {
    std::string name;
    std::function<void()> break_it;
    std::function<void()> mend_it;
  };
  // The cases break the start at different steps. A plain file where the folder should be keeps
  // the folder from being created, and an accepting reply without a token throws, unlike a
  // refusing one.
  const std::vector<Case> cases = {
      {"transcripts folder blocked",
       [&] { std::ofstream(transcripts_dir()) << "a file in the way"; },
       [&] { std::filesystem::remove(transcripts_dir()); }},
      {"recognizer refused", [&] { recognizers.fail = true; }, [&] { recognizers.fail = false; }},
      {"token reply without a token",
       [&] {
         services.token_reply = [](double) { return TranscribeTokenReply{true, {}, "local"}; };
       },
       [&] { services.reset_replies(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_it();
    EXPECT_ANY_THROW(translator.start_translation());
    EXPECT_EQ(translator.get_status(), STATUS_STOP);
    EXPECT_EQ(jobs.size(), 0u);
    EXPECT_EQ(translator.recognizer(), nullptr);
    EXPECT_EQ(translator.session_start(), 0.0);
    c.mend_it();
    // Starting again after the cause is gone shows that the undone attempt left nothing to block
    // or double the new session.
    start_session();
    EXPECT_EQ(jobs.size(), 2u);
    stop_session();
  }
}

TEST_F(TranslatorTest, StopDuringTheStartStopsTheNewRecognizer) {
  // The hook makes the stop arrive while the start is still building its recognizer, before there
  // is a started one to stop.
  recognizers.on_build = [&] { translator.stop_translation(); };
  EXPECT_TRUE(translator.start_translation());
  auto& engine = recognizers.last();
  EXPECT_EQ(translator.get_status(), STATUS_STOPPING);
  // The start still returns true. The new recognizer is started once and then stopped once, so its
  // stopped event can end the session in the usual way.
  EXPECT_EQ(engine.start_count(), 1);
  EXPECT_EQ(engine.stop_count(), 1);
  EXPECT_EQ(jobs.size(), 0u);
  EXPECT_EQ(capture.opened(), 0);  // no recorder thread for a stopped session
  engine.session_stopped();
  EXPECT_EQ(translator.get_status(), STATUS_STOP);
  translator.wait_idle();
  EXPECT_EQ(services.reports().size(), 1u);
}

TEST_F(TranslatorTest, LateStopOfAnEarlierRecognizerDoesNotEndTheNewSession) {
  start_session();
  auto& first = recognizers.last();
  stop_session();
  start_session();
  // Neither kind of end event from the first recognizer may touch the status or the jobs, which
  // now belong to the second session.
  first.session_stopped();
  first.canceled();
  EXPECT_EQ(translator.get_status(), STATUS_RUNNING);
  EXPECT_EQ(jobs.size(), 2u);
}

TEST_F(TranslatorTest, RecorderThreadFeedsTheStreamUntilTheSessionStops) {
  start_session();
  const auto stream = recognizers.built().back().stream;
  // Mixed blocks of the microphone and the loopback, one channel: 2048 bytes each.
  std::vector<std::uint8_t> audio;
  // The recorder thread runs in real time, so the limit uses the steady clock and not the test's
  // own clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (audio.size() < 2048 && std::chrono::steady_clock::now() < deadline) {
    const auto taken = stream->wait_and_take(deadline);
    // One take may return less than a block, so the pieces are collected until at least 2048 bytes
    // are there.
    audio.insert(audio.end(), taken.begin(), taken.end());
  }
  ASSERT_GE(audio.size(), 2048u);
  EXPECT_EQ(audio.size() % 2048, 0u);
  EXPECT_EQ(capture.opened(), 2);  // microphone and loopback

  stop_session();
  // The count is read only after the recorders have closed, since it could still grow before that.
  ASSERT_TRUE(capture.wait_all_closed());
  const auto written = stream->bytes_written();
  translator.wait_idle();
  EXPECT_EQ(stream->bytes_written(), written);  // the thread has ended
  EXPECT_FALSE(stream->closed());               // the stream is never closed by it
}

TEST_F(TranslatorTest, SessionStartedEventPassesWithoutChangingTheStatus) {
  start_session();
  recognizers.last().session_started();
  const auto starts = events_of(EVENT_TYPE_SESSION_START);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].status_seen, STATUS_RUNNING);
  EXPECT_TRUE(log.contains("SESSION_START: evt:SessionEventArgs(session_id=SESSION1)"));
}

TEST_F(TranslatorTest, FailingListenerEndsTheFanOutAndReachesTheCaller) {
  int later_calls = 0;
  // Listeners are called in the order they were added, so this one throws before the counting
  // listener gets its turn.
  translator.add_callback([](const std::string&, const TranslatorPayload&) {
    throw std::runtime_error("listener broke");
  });
  translator.add_callback([&](const std::string&, const TranslatorPayload&) { ++later_calls; });
  EXPECT_THROW(translator.call_callbacks(EVENT_TYPE_RUNTIME_ERROR, std::string("x")),
               std::runtime_error);
  EXPECT_EQ(later_calls, 0);
  // In a recogniser handler the failure is caught and logged; the thread goes on.
  start_session();
  // The listener throws here too, but the call returns normally: the handler keeps the exception
  // from the recognizer's thread.
  recognizers.last().session_started();
  EXPECT_TRUE(log.contains("listener broke"));

  // A stop whose reason listener fails still finishes its work before the
  // failure reaches the caller.
  EXPECT_THROW(translator.stop_translation("The time has been used up"), std::runtime_error);
  // The status, the jobs, the start time and the recognizer are all checked after the throw, to
  // show that none of the stop work was skipped.
  EXPECT_EQ(translator.get_status(), STATUS_STOPPING);
  EXPECT_EQ(jobs.size(), 0u);
  EXPECT_EQ(translator.session_start(), 0.0);
  EXPECT_EQ(recognizers.last().stop_count(), 1);
  recognizers.last().session_stopped();
  EXPECT_EQ(translator.get_status(), STATUS_STOP);
}

// A subscribed listener hears events while its subscription lives and none
// after it is reset or destroyed; the other listeners go on hearing them. A
// listener may drop its own subscription from inside its call.
TEST_F(TranslatorTest, ASubscribedListenerIsNotCalledOnceItsSubscriptionIsGone) {
  int kept_calls = 0;
  int dropped_calls = 0;
  int self_dropping_calls = 0;
  TranslatorSubscription kept =
      translator.subscribe([&](const std::string&, const TranslatorPayload&) { ++kept_calls; });
  std::optional<TranslatorSubscription> dropped =
      translator.subscribe([&](const std::string&, const TranslatorPayload&) { ++dropped_calls; });
  // Declared empty first, because the listener refers to the variable that its own subscription is
  // then assigned to.
  TranslatorSubscription self_dropping;
  self_dropping = translator.subscribe([&](const std::string&, const TranslatorPayload&) {
    ++self_dropping_calls;
    // The drop runs inside the call it belongs to. Waiting for that call to return, as a drop from
    // another thread does, would never end here.
    self_dropping.reset();
  });

  translator.call_callbacks(EVENT_TYPE_RUNTIME_ERROR, std::string("first"));
  dropped.reset();
  translator.call_callbacks(EVENT_TYPE_RUNTIME_ERROR, std::string("second"));
  // Moving hands the subscription over without ending it, so the listener still hears the third
  // event. Only resetting the new owner silences it.
  TranslatorSubscription moved = std::move(kept);
  translator.call_callbacks(EVENT_TYPE_RUNTIME_ERROR, std::string("third"));
  moved.reset();
  translator.call_callbacks(EVENT_TYPE_RUNTIME_ERROR, std::string("fourth"));

  // The kept listener hears the first three events; the other two hear just the first.
  EXPECT_EQ(kept_calls, 3);
  EXPECT_EQ(dropped_calls, 1);
  EXPECT_EQ(self_dropping_calls, 1);
  // The fixture's own listener heard all four.
  EXPECT_EQ(events_of(EVENT_TYPE_RUNTIME_ERROR).size(), 4u);
}

// Dropping a subscription while its listener runs on another thread returns
// only once that call has returned.
TEST_F(TranslatorTest, DroppingASubscriptionWaitsForTheCallUnderWay) {
  std::promise<void> entered;
  std::promise<void> dropping;
  std::shared_future<void> drop_begun = dropping.get_future().share();
  std::atomic<bool> call_returned{false};
  std::optional<TranslatorSubscription> subscription =
      translator.subscribe([&](const std::string&, const TranslatorPayload&) {
        // A promise can be set only once, so this listener must be called a single time; the test
        // raises one event.
        entered.set_value();
        drop_begun.wait();
        call_returned = true;
      });
  std::thread raiser(
      [&] { translator.call_callbacks(EVENT_TYPE_RUNTIME_ERROR, std::string("event")); });
  // Waiting here makes sure the listener is inside its call before the drop begins.
  entered.get_future().wait();
  bool returned_at_drop = false;
  std::thread dropper([&] {
    // The signal must come before the reset: the listener waits for it, and the reset waits for
    // the listener, so the other order would hang.
    dropping.set_value();
    subscription.reset();
    // Read straight after the reset. It is true only if the reset held on until the listener had
    // reached its last statement.
    returned_at_drop = call_returned.load();
  });
  dropper.join();
  raiser.join();
  EXPECT_TRUE(returned_at_drop);
}

}  // namespace
}  // namespace tolvira
