// The Channel tab (offscreen) against the local stack on 127.0.0.1: its account
// service opens, joins and ends channels, its messaging service carries them,
// and its speech service serves the listening sessions. Two programs meet
// there, a host and a follower, each composed as main composes it over its own
// working folder, with its own page. Running times are read from a clock the
// test moves.
#include "settings/channel_page.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "channel/pubsub_client.h"
#include "channel/webpubsub/webpubsub_client.h"
#include "common/bounded_json.h"
#include "common/clock.h"
#include "composition/composition.h"
#include "service/http_request.h"
#include "settings/page_context.h"
#include "speech/translation_rest_api.h"
#include "storage/local_storage.h"
#include "support/log_capture.h"
#include "support/running_stack.h"
#include "support/session_doubles.h"
#include "support/temp_dir.h"
#include "support/test_composition.h"

namespace tolvira::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPassword = "correct horse";
// The page hands its question over as QString text, and the tests compare the recorded questions
// with this string as a whole.
constexpr const char* kJoinQuestion =
    "You are currently translating audio, stop translating and join the channel?";

// Polls the condition while the Qt event loop keeps running, which is what delivers results posted
// to the page from worker threads; a plain sleep would hold them back. Returns false once 20
// seconds pass without the condition coming true, so callers assert on the result.
bool wait_until(const std::function<bool()>& condition) {
  return QTest::qWaitFor(condition, 20'000);
}

// Short delays and two reconnect attempts let a client that lost its service give up well inside
// the 20 seconds of wait_until. The test that stops the stack under two running channels depends
// on this.
webpubsub::ClientOptions quick_options() {
  webpubsub::ClientOptions options;
  options.recovery_delay = std::chrono::milliseconds(50);
  options.recovery_window = std::chrono::milliseconds(200);
  options.reconnect_delay = std::chrono::milliseconds(50);
  options.reconnect_delay_cap = std::chrono::milliseconds(100);
  options.max_reconnect_attempts = 2;
  return options;
}

TEST(ChannelPageTexts, RunningTimeLineAndWrapWidth) {
  // Fractions are cut off, not rounded, so 59.99 stays at 59 seconds. 3725 is 1 x 3600 + 2 x 60 +
  // 5, shown as 1:02:05. From 86,400 seconds on, whole days are split off first: 86,405 leaves 5
  // seconds after one day. A negative time shows as zero.
  const struct {
    double seconds;
    const char* text;
  } times[] = {
      {0, "0:00:00"},
      {59, "0:00:59"},
      {59.99, "0:00:59"},
      {307, "0:05:07"},
      {3725, "1:02:05"},
      {43'200, "12:00:00"},
      {86'399, "23:59:59"},
      {86'405, "1 day, 0:00:05"},
      {90'061, "1 day, 1:01:01"},
      {172'800, "2 days, 0:00:00"},
      {-4, "0:00:00"},
  };
  for (const auto& t : times) {
    EXPECT_EQ(format_running_time(t.seconds), t.text) << t.seconds;
  }

  // The padding adds up to 11 + 7 + 5 + 4 = 27 characters, the size checked next.
  EXPECT_EQ(std::string(CHANNEL_LINE_PLACEHOLDER),
            "Channel Id:" + std::string(7, ' ') + "Code:" + std::string(4, ' '));
  EXPECT_EQ(std::string(CHANNEL_LINE_PLACEHOLDER).size(), 27u);
  EXPECT_EQ(channel_id_code_line("", ""), CHANNEL_LINE_PLACEHOLDER);
  // An id without its code counts as no channel, so the placeholder is shown and not half a line.
  EXPECT_EQ(channel_id_code_line("123456", ""), CHANNEL_LINE_PLACEHOLDER);
  EXPECT_EQ(channel_id_code_line("123456", "7890"), "Channel Id: 123456   Code: 7890");
  // The id may be a JSON number or a JSON string; both come out as bare text, a string without its
  // quotes.
  EXPECT_EQ(channel_id_text(Json(123456)), "123456");
  EXPECT_EQ(channel_id_text(Json("abc 1")), "abc 1");

  // The wrap width is half the page width, in whole pixels, less 120: 801 gives 400 - 120 = 280.
  // It is not held at zero, so a 100 px page gives 50 - 120 = -70.
  const struct {
    int page_width;
    int wrap;
  } wraps[] = {{800, 280}, {801, 280}, {240, 0}, {100, -70}};
  for (const auto& w : wraps) EXPECT_EQ(channel_hint_wrap_width(w.page_width), w.wrap);
}

// A program over `dir` as main composes it, against the local stack: the real
// speech client and services, synthetic capture devices (no sound card here)
// and `channel_clock` for the channel manager's running times. The test runs
// no periodic jobs.
CompositionOptions program_options(const std::filesystem::path& dir, RunningStack& local,
                                   const Clock& channel_clock) {
  CompositionOptions options = composition_options(dir);
  options.endpoints = local.endpoints();
  // The messaging clients get the short delays of quick_options in place of the defaults.
  options.messaging_clients = webpubsub::webpubsub_client_factory(quick_options());
  options.capture = std::make_unique<SyntheticCapture>();
  options.translator = TranslatorOptions{dir / "transcripts", local.stack.speech_endpoint()};
  // Only the address is handed over, so the clock has to outlive the composition built from these
  // options. The fixture declares its clock ahead of both programs for that.
  options.channel_clock = &channel_clock;
  options.run_jobs = false;
  return options;
}

// One program's side of a channel: everything the page talks to, and the page.
struct Program {
  // The folder path can be used for the composition because dir is declared before app; members
  // are initialised in order of declaration, whatever the order written here.
  Program(RunningStack& local, ManualClock& channel_clock)
      : local(local),
        channel_clock(channel_clock),
        app(program_options(dir.path(), local, channel_clock)) {}

  // The page goes first because it works on the manager, the storage and the controller. Then the
  // channel is stopped, and the composition is shut down last.
  ~Program() {
    close_window();
    pubsub.stop();
    app.shutdown();
  }

  // Registers the user with the stack's account service, logs in through the program's own service
  // client and stores the token pair, which is where the channel code later finds it. The stack
  // has to be running.
  void log_in(const std::string& email) {
    local.stack.accounts().add_user(email, kPassword, 60);
    const Json tokens = parse_bounded_json(client.login(email, kPassword));
    storage.save_token(tokens.at("access").get<std::string>(),
                       tokens.at("refresh").get<std::string>());
  }

  // Builds the page as the settings window does at an opening, over `shown_view`
  // (by default the one over the page context).
  ChannelPage& build(ChannelView* shown_view = nullptr) {
    // Destroys the earlier page before the new one is made, so two pages never exist side by side
    // over the same manager and storage.
    page.reset();
    // The last argument takes the place of a message box: it records the question and returns the
    // preset answer at once, so no test blocks on a dialog.
    page = std::make_unique<ChannelPage>(channels, shown_view ? *shown_view : view, pubsub, storage,
                                         channel_clock, [this](QWidget*, const QString& text) {
                                           questions.push_back(text);
                                           return answer;
                                         });
    // Outcomes of workers are shown on the pages listed here. The context gets a plain pointer
    // while this struct keeps ownership, which is why close_window empties the list again.
    context.set_shown_pages({page.get()});
    // At 800 px the descriptions wrap at 800 / 2 - 120 = 280 px, the width the tests expect.
    page->resize(800, 262);
    page->show();
    return *page;
  }
  // Closes the window: the page goes and none is shown.
  void close_window() {
    // Workers still running are not waited for here. Calling it with no page is harmless, which
    // the destructor relies on after a test has closed the window itself.
    page.reset();
    context.set_shown_pages({});
  }

  template <class T>
  T* find(const char* name) {
    // Looks a child up by object name and type, giving null when either does not match. A page has
    // to be built first.
    return page->findChild<T*>(QString::fromLatin1(name));
  }
  // Tries the widget types in turn, since the object names do not tell them apart: open_info_label
  // is a QLineEdit. A missing widget yields a marker text, so a comparison fails with the widget's
  // name in the message instead of crashing on null.
  QString text(const char* name) {
    if (auto* label = find<QLabel>(name)) return label->text();
    if (auto* entry = find<QLineEdit>(name)) return entry->text();
    if (auto* button = find<QPushButton>(name)) return button->text();
    return QStringLiteral("<no widget %1>").arg(QString::fromLatin1(name));
  }
  QPushButton* open_button() { return find<QPushButton>("confirm_open"); }
  QPushButton* join_button() { return find<QPushButton>("confirm_join"); }

  // The click is handled before mouseClick returns, so a test can check the disabled button and
  // the waiting hint straight afterwards.
  void click_open() { QTest::mouseClick(open_button(), Qt::LeftButton); }
  void click_join(const QString& id, const QString& code) {
    find<QLineEdit>("join_id_field")->setText(id);
    find<QLineEdit>("join_pwd_field")->setText(code);
    QTest::mouseClick(join_button(), Qt::LeftButton);
  }
  // Waits until the side's worker has handed back its button.
  bool open_settled() {
    // An enabled button is the sign that the work is over, so this makes sense only after a click
    // has disabled it; before that it returns true at once.
    return wait_until([this] { return open_button()->isEnabled(); });
  }
  bool join_settled() {
    return wait_until([this] { return join_button()->isEnabled(); });
  }

  // Dereferences what the manager holds, so it may be called only while a channel is open or
  // joined. The same goes for code().
  std::string channel_id() const { return channel_id_text(*pubsub.get_channel_id()); }
  std::string code() const { return *pubsub.get_code(); }

  RunningStack& local;
  ManualClock& channel_clock;
  TempDir dir;
  Composition app;
  // These four references point into app and must stay declared after it.
  LocalStorage& storage = app.storage();
  ServiceClient& client = app.service();
  Translator& translator = app.translator();
  PubSubManager& pubsub = app.pubsub();
  // What the settings window keeps for the whole run: the controller, the view
  // over the page context, and the context, whose workers are joined first.
  QObject window_owner;
  ChannelController channels{pubsub, storage, client, translator};
  PageChannelView view{context};
  // Declared after the view, the controller and app because members are destroyed in reverse
  // order: the context joins its workers while the objects their bodies use are still alive. The
  // view above is bound to it by reference before it is constructed.
  PageContext context{&window_owner};
  std::unique_ptr<ChannelPage> page;
  std::vector<QString> questions;
  // The default declines the question; a test that wants the join to go on sets it to true.
  bool answer = false;
};

// Gives a test one running stack and two programs on it. Both programs read the same manual clock,
// so one advance moves the running time of host and follower alike.
class ChannelPageTest : public ::testing::Test {
 protected:
  // The programs go before the stack stops, so their shutdown still has services to talk to.
  ~ChannelPageTest() override {
    host_.reset();
    follower_.reset();
    local_.stack.stop();
  }

  // Opens a channel for the host through its manager.
  void host_opens() {
    // Works on the manager directly, without a page or a worker, so the channel is already running
    // when a test builds its page. The login also leaves the host with a token pair for later
    // calls.
    host_->log_in("host@example.com");
    ASSERT_TRUE(host_->pubsub.start_channel());
  }

  SystemClock system_clock_;
  // Stands still until a test advances it, which makes the running times exact however long the
  // services take to answer.
  ManualClock channel_clock_;
  TempDir server_dir_;
  RunningStack local_{system_clock_, server_dir_.path()};
  std::unique_ptr<Program> host_ = std::make_unique<Program>(local_, channel_clock_);
  std::unique_ptr<Program> follower_ = std::make_unique<Program>(local_, channel_clock_);
};

TEST_F(ChannelPageTest, WithoutAChannelThePageShowsTheBuildTextsAndTheStoredJoinEntries) {
  // Stored before the page is built, because the page reads the join entries from storage when it
  // is constructed.
  follower_->storage.save_channel_id("482913");
  follower_->storage.save_channel_code("5521");
  Program& p = *follower_;
  ChannelPage& page = p.build();

  for (const char* name : {"open_frame", "join_frame", "open_info_frame", "join_id_frame"}) {
    EXPECT_NE(p.find<QFrame>(name), nullptr) << name;
  }
  EXPECT_EQ(p.text("confirm_open"), "Click to Open");
  EXPECT_EQ(p.text("open_info_label"), QString::fromLatin1(CHANNEL_LINE_PLACEHOLDER));
  EXPECT_EQ(p.text("open_info_label").size(), 27);
  EXPECT_TRUE(p.find<QLineEdit>("open_info_label")->isReadOnly());
  EXPECT_EQ(p.find<QLineEdit>("open_info_label")->width(), 240);
  EXPECT_EQ(p.text("open_time_label"), "");
  EXPECT_EQ(p.text("open_hint_label"), "");
  EXPECT_EQ(p.text("confirm_join"), "Click to Join");
  EXPECT_EQ(p.text("join_id_field"), "482913");
  EXPECT_EQ(p.text("join_pwd_field"), "5521");
  // Each entry is named by the label before it.
  for (const auto& [field, label] :
       {std::pair{"join_id_field", "Channel Id"}, std::pair{"join_pwd_field", "Code"}}) {
    // Asks Qt's accessibility layer which widgets label the entry, as a screen reader would.
    // Exactly one is expected, and the size is asserted before front() is used.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(p.find<QLineEdit>(field));
    ASSERT_NE(iface, nullptr) << field;
    const auto labels = iface->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1) << field;
    EXPECT_EQ(labels.front().first->text(QAccessible::Name), label) << field;
  }
  // isHidden tells whether this label itself was hidden; isVisible would also depend on its
  // parents.
  EXPECT_TRUE(p.find<QLabel>("join_duration_label")->isHidden());
  EXPECT_EQ(p.text("join_hint_label"), "");
  EXPECT_EQ(p.text("open_description_label"),
            "By opening a channel, You can share with others your real time transcriptions and "
            "translations for free.");
  EXPECT_EQ(p.text("join_description_label"),
            "By joining a channel, you can get the real time transcriptions and translations "
            "shared by others for free.");

  // The descriptions wrap at half the page's width less 120 px, recalculated
  // when the page changes size.
  for (auto* description :
       {p.find<QLabel>("open_description_label"), p.find<QLabel>("join_description_label")}) {
    EXPECT_TRUE(description->wordWrap());
    EXPECT_EQ(description->width(), 280);
  }
  // Half of 1000 less 120 is 380.
  page.resize(1000, 262);
  EXPECT_EQ(p.find<QLabel>("open_description_label")->width(), 380);
  EXPECT_EQ(p.find<QLabel>("join_description_label")->width(), 380);

  // With no channel the one-second refresh changes nothing.
  page.refresh();
  EXPECT_EQ(p.text("open_info_label"), QString::fromLatin1(CHANNEL_LINE_PLACEHOLDER));
  EXPECT_EQ(p.text("open_time_label"), "");
}

TEST_F(ChannelPageTest, HostOpensSeesRunningTimeAndFollowersAndCloses) {
  Program& host = *host_;
  host.log_in("host@example.com");
  host.build();
  host.click_open();
  // The event loop has not run since the click, so nothing the worker posts can have enabled the
  // button yet.
  EXPECT_FALSE(host.open_button()->isEnabled());
  EXPECT_EQ(host.text("open_hint_label"), "Starting, please wait...");
  ASSERT_TRUE(host.open_settled());
  ASSERT_EQ(host.pubsub.get_status(), STATUS_STARTED_CHANNEL);
  // The service chooses the id and code, so the expected line is built from what the manager
  // received.
  const QString line =
      QString::fromStdString("Channel Id: " + host.channel_id() + "   Code: " + host.code());
  EXPECT_EQ(host.text("confirm_open"), "Click to Close");
  EXPECT_EQ(host.text("open_info_label"), line);
  // The whole line shows, from its start, whatever the font's width.
  const auto* info = host.find<QLineEdit>("open_info_label");
  // The placeholder fits the 240 px field, while a real line may need more, depending on the font;
  // hence a lower bound and not a fixed width.
  EXPECT_GE(info->width(), info->fontMetrics().horizontalAdvance(line));
  EXPECT_EQ(info->cursorPosition(), 0);
  EXPECT_EQ(host.text("open_time_label"), "Running 0:00:00");
  EXPECT_EQ(host.text("open_hint_label"), "Channel subscribers: 0");
  EXPECT_EQ(host.text("confirm_join"), "Click to Join");
  EXPECT_TRUE(host.find<QLabel>("join_duration_label")->isHidden());

  // The one-second refresh keeps the running time and the follower count current.
  channel_clock_.advance(3725.6);
  // Followers are entered in the manager by hand; no second program joins in this test.
  host.pubsub.add_group_follower("win123456");
  host.pubsub.add_group_follower("win654321");
  host.page->refresh();
  EXPECT_EQ(host.text("open_time_label"), "Running 1:02:05");
  EXPECT_EQ(host.text("open_hint_label"), "Channel subscribers: 2");

  // A new opening of the window shows the channel that carried on.
  host.build();
  EXPECT_EQ(host.text("confirm_open"), "Click to Close");
  EXPECT_EQ(host.text("open_info_label"), line);
  EXPECT_EQ(host.text("open_time_label"), "Running 1:02:05");

  // Read before the close, since afterwards the manager is back in its initial state. It is needed
  // below to see that the stop request named this channel.
  const std::string group = *host.pubsub.get_message_group();
  host.click_open();
  EXPECT_FALSE(host.open_button()->isEnabled());
  EXPECT_EQ(host.text("open_hint_label"), "Closing, please wait...");
  ASSERT_TRUE(host.open_settled());
  EXPECT_EQ(host.text("open_hint_label"), "The channel is closed");
  EXPECT_EQ(host.text("confirm_open"), "Click to Open");
  EXPECT_EQ(host.text("open_info_label"), QString::fromLatin1(CHANNEL_LINE_PLACEHOLDER));
  EXPECT_EQ(host.text("open_time_label"), "");
  EXPECT_EQ(host.pubsub.get_status(), STATUS_INIT);
  const auto stops = local_.stack.requests_to("/message/stop/");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_NE(stops[0].body.find(group), std::string::npos);
  // The hint keeps its text until the next action on the open side.
  channel_clock_.advance(1);
  // With no channel left, the refresh must not write a subscriber count over the closing text.
  host.page->refresh();
  EXPECT_EQ(host.text("open_hint_label"), "The channel is closed");
}

TEST_F(ChannelPageTest, ClosingTheWindowDuringAnOpenLeavesTheChannelToTheNextOpening) {
  Program& host = *host_;
  host.log_in("host@example.com");
  // Holding the reply back for 300 ms keeps the worker busy while the window is closed.
  local_.stack.faults().add(
      server::Fault::delay_reply("/message/start/", std::chrono::milliseconds(300)));
  host.build();
  host.click_open();
  // The window closes while the worker waits for the service: the worker runs
  // to its end and what it posted finds no page.
  host.close_window();
  ASSERT_TRUE(wait_until([&] { return host.pubsub.get_status() == STATUS_STARTED_CHANNEL; }));
  // Delivers what has been posted so far while no page is shown, before the next page is built.
  QCoreApplication::processEvents();
  host.build();
  EXPECT_EQ(host.text("confirm_open"), "Click to Close");
  // The earlier page was closed with its button disabled; that state must not carry over to the
  // new page.
  EXPECT_TRUE(host.open_button()->isEnabled());
  EXPECT_EQ(host.text("open_hint_label"), "Channel subscribers: 0");
}

TEST_F(ChannelPageTest, AWorkerThatOutlivesItsPageChangesNoWidget) {
  Program& host = *host_;
  host.log_in("host@example.com");
  // The view holds the open worker's body until the window is closed.
  struct HoldingView final : ChannelView {
    explicit HoldingView(ChannelView& shown) : shown(shown) {}
    // Keeps the body instead of starting a thread, so the test decides when the work runs. The
    // other calls pass through to the program's real view.
    void start_worker(const char*, std::function<void()> body) override {
      held.push_back(std::move(body));
    }
    void show_hint(ChannelSide side, const std::string& text) override {
      shown.show_hint(side, text);
    }
    void set_button_enabled(ChannelSide side, bool enabled) override {
      shown.set_button_enabled(side, enabled);
    }
    void refresh(ChannelSide side) override { shown.refresh(side); }
    ChannelView& shown;
    std::vector<std::function<void()>> held;
  } holding(host.view);
  host.build(&holding);
  host.click_open();
  // One body is held and has not run, so the channel is still unopened when the window closes.
  ASSERT_EQ(holding.held.size(), 1u);
  host.close_window();
  // Runs the body off the GUI thread, as a real worker would, and joins it, so whatever it posted
  // is already queued when processEvents delivers it with no page shown.
  std::thread([&holding] { holding.held.front()(); }).join();
  QCoreApplication::processEvents();
  EXPECT_EQ(host.pubsub.get_status(), STATUS_STARTED_CHANNEL);
  // Goes back to the program's own view; the new page has to take its state from the manager, as
  // nothing was written to a widget.
  host.build();
  EXPECT_EQ(host.text("confirm_open"), "Click to Close");
  EXPECT_TRUE(host.open_button()->isEnabled());
}

TEST_F(ChannelPageTest, AnOutcomeReachesThePageShownWhenItArrives) {
  // The window is closed and opened again while the join worker waits for the
  // service: the refusal it brings back shows on the new page.
  local_.stack.faults().add(
      server::Fault::delay_reply("/message/join/", std::chrono::milliseconds(500)));
  Program& follower = *follower_;
  follower.build();
  follower.click_join(QStringLiteral("777001"), QStringLiteral("4321"));
  follower.close_window();
  follower.build();
  // The new page starts with an empty hint, so the first text to appear is the outcome of the join
  // begun on the old page.
  ASSERT_TRUE(wait_until([&] { return follower.text("join_hint_label") != ""; }));
  EXPECT_EQ(follower.text("join_hint_label"), "No active channel found");
  EXPECT_TRUE(follower.join_button()->isEnabled());
  EXPECT_EQ(follower.text("confirm_join"), "Click to Join");
}

TEST_F(ChannelPageTest, ACloseWithoutATokenPairStopsTheChannelHere) {
  host_opens();
  Program& host = *host_;
  // Takes away the token pair while the channel runs. The close then resets the manager locally,
  // and no stop request reaches the service, as the last check shows.
  host.storage.clear_token();
  host.build();
  host.click_open();
  ASSERT_TRUE(host.open_settled());
  EXPECT_EQ(host.text("open_hint_label"), "The channel is closed");
  EXPECT_EQ(host.text("confirm_open"), "Click to Open");
  EXPECT_EQ(host.pubsub.get_status(), STATUS_INIT);
  EXPECT_TRUE(local_.stack.requests_to("/message/stop/").empty());
}

TEST_F(ChannelPageTest, TheIdAndCodeLineIsRewrittenOnlyWhenItChanges) {
  host_opens();
  Program& host = *host_;
  host.build();
  QLineEdit* line = host.find<QLineEdit>("open_info_label");
  const QString shown = line->text();
  // The user selects the id to pass it on; the refreshes leave the selection.
  line->setSelection(0, 10);
  // QLineEdit drops its selection on setText even when the text is the same, so a surviving
  // selection proves that the refresh did not rewrite the line. The running time must still move
  // on with each second.
  for (int second = 1; second <= 3; ++second) {
    channel_clock_.advance(1);
    host.page->refresh();
    EXPECT_EQ(line->text(), shown);
    EXPECT_EQ(line->selectedText(), shown.left(10));
    EXPECT_EQ(host.text("open_time_label"), QStringLiteral("Running 0:00:0%1").arg(second));
  }
  // A changed id or code is written, and that clears the selection. The last argument is the
  // running time in seconds.
  host.page->update_channel_id_code("42", "9999", 59);
  EXPECT_EQ(line->text(), "Channel Id: 42   Code: 9999");
  EXPECT_FALSE(line->hasSelectedText());
  EXPECT_EQ(host.text("open_time_label"), "Running 0:00:59");
  EXPECT_TRUE(line->isReadOnly());
}

TEST_F(ChannelPageTest, FollowerJoinsSeesRunningTimeAndQuitsLeavingTheHintAsItWas) {
  host_opens();
  Program& follower = *follower_;
  follower.build();
  // The entries are read without surrounding blanks.
  follower.click_join(QString::fromStdString(" " + host_->channel_id() + "\t"),
                      QString::fromStdString(host_->code() + "  "));
  EXPECT_FALSE(follower.join_button()->isEnabled());
  EXPECT_EQ(follower.text("join_hint_label"), "Joining, please wait...");
  ASSERT_TRUE(follower.join_settled());
  ASSERT_EQ(follower.pubsub.get_status(), STATUS_JOINED_CHANNEL);
  // Equality with the host's id also shows that the stored id was trimmed, since the entry was
  // typed with a leading blank and a trailing tab.
  EXPECT_EQ(follower.storage.get_channel_id(), host_->channel_id());
  EXPECT_EQ(follower.text("confirm_join"), "Click to Quit");
  EXPECT_EQ(follower.text("join_hint_label"), "");
  EXPECT_FALSE(follower.find<QLabel>("join_duration_label")->isHidden());
  EXPECT_EQ(follower.text("join_duration_label"), "Running 0:00:00");
  EXPECT_EQ(follower.text("confirm_open"), "Click to Open");

  // 90,061 is 86,400 + 3,600 + 60 + 1, so one day and 1:01:01. The further 86,400 below changes
  // only the day count and brings in the plural.
  channel_clock_.advance(90'061);
  follower.page->refresh();
  EXPECT_EQ(follower.text("join_duration_label"), "Running 1 day, 1:01:01");
  channel_clock_.advance(86'400);
  follower.page->refresh();
  EXPECT_EQ(follower.text("join_duration_label"), "Running 2 days, 1:01:01");

  // Read while still joined, because the check for the leave event needs the group name after the
  // manager has let go of it.
  const std::string group = *follower.pubsub.get_message_group();
  QTest::mouseClick(follower.join_button(), Qt::LeftButton);
  EXPECT_FALSE(follower.join_button()->isEnabled());
  ASSERT_TRUE(follower.join_settled());
  EXPECT_EQ(follower.text("confirm_join"), "Click to Join");
  EXPECT_TRUE(follower.find<QLabel>("join_duration_label")->isHidden());
  EXPECT_EQ(follower.text("join_hint_label"), "");
  EXPECT_EQ(follower.pubsub.get_status(), STATUS_INIT);
  // The leave message reaches the messaging service on its own time, so it is awaited; the button
  // coming back does not prove that it has arrived.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& event : local_.stack.messaging().events()) {
      if (event.event == "leave_group" && event.data == "group_name=" + group) return true;
    }
    return false;
  }));
}

TEST_F(ChannelPageTest, TheJoinEntriesKeepTheLastAttemptAcrossRunsEvenWhenRefused) {
  {
    Program& follower = *follower_;
    follower.build();
    follower.click_join(QStringLiteral("777001"), QStringLiteral("4321"));
    ASSERT_TRUE(follower.join_settled());
    EXPECT_EQ(follower.text("join_hint_label"), "No active channel found");
    EXPECT_EQ(follower.pubsub.get_status(), STATUS_INIT);
  }
  // The first run's window is closed; its working folder stays.
  follower_->close_window();
  const std::filesystem::path dir = follower_->dir.path();

  // The next run opens the same working folder.
  Composition next(program_options(dir, local_, channel_clock_));
  ChannelController channels(next.pubsub(), next.storage(), next.service(), next.translator());
  QObject window_owner;
  PageContext context(&window_owner);
  PageChannelView view(context);
  // Never shown or refreshed, so the entries read below can only have been filled in by the
  // constructor.
  ChannelPage page(channels, view, next.pubsub(), next.storage(), next.channel_clock());
  EXPECT_EQ(page.findChild<QLineEdit*>("join_id_field")->text(), "777001");
  EXPECT_EQ(page.findChild<QLineEdit*>("join_pwd_field")->text(), "4321");
}

TEST_F(ChannelPageTest, JoiningWhileListeningAsksFirst) {
  host_opens();
  Program& follower = *follower_;
  // The follower is logged in for the sake of listening; joining a channel needs no login, as
  // other tests here show.
  follower.log_in("follower@example.com");
  ASSERT_TRUE(follower.translator.start_translation());
  ASSERT_EQ(follower.translator.get_status(), STATUS_RUNNING);
  follower.build();
  const QString id = QString::fromStdString(host_->channel_id());
  const QString code = QString::fromStdString(host_->code());

  // Cancel: nothing changes and nothing is asked of the service.
  follower.answer = false;
  // A declined question ends the click there: no worker starts, so the button is still enabled and
  // no join request is recorded.
  follower.click_join(id, code);
  ASSERT_EQ(follower.questions, std::vector<QString>{kJoinQuestion});
  EXPECT_EQ(follower.translator.get_status(), STATUS_RUNNING);
  EXPECT_TRUE(follower.join_button()->isEnabled());
  EXPECT_EQ(follower.text("join_hint_label"), "");
  EXPECT_TRUE(local_.stack.requests_to("/message/join/").empty());

  // OK: listening stops and the join goes on.
  follower.answer = true;
  follower.click_join(id, code);
  EXPECT_EQ(follower.questions.size(), 2u);
  // Checked before the event loop runs again, so listening has to stop within the click and not
  // later in the worker.
  EXPECT_NE(follower.translator.get_status(), STATUS_RUNNING);
  ASSERT_TRUE(follower.join_settled());
  EXPECT_EQ(follower.text("confirm_join"), "Click to Quit");
  EXPECT_EQ(follower.pubsub.get_status(), STATUS_JOINED_CHANNEL);

  // A listening host is asked too; after OK the join is refused while hosting.
  Program& host = *host_;
  ASSERT_TRUE(host.translator.start_translation());
  host.build();
  host.answer = true;
  // The question comes before the check for hosting, so listening has stopped even though the join
  // is then refused and the host's own channel stays open.
  host.click_join(id, code);
  EXPECT_EQ(host.questions, std::vector<QString>{kJoinQuestion});
  EXPECT_NE(host.translator.get_status(), STATUS_RUNNING);
  ASSERT_TRUE(host.join_settled());
  EXPECT_EQ(host.text("join_hint_label"), "Cannot join a channel while starting a channel");
  EXPECT_EQ(host.pubsub.get_status(), STATUS_STARTED_CHANNEL);
}

TEST_F(ChannelPageTest, AChannelThatStopsByItselfReturnsBothSides) {
  host_opens();
  Program& host = *host_;
  Program& follower = *follower_;
  // Joins through the manager, so both pages are first built over channels already running; first
  // tells whether the join succeeded.
  ASSERT_TRUE(follower.pubsub.join_channel(host.channel_id(), host.code()).first);
  host.pubsub.add_group_follower("win102938");
  host.build();
  follower.build();
  ASSERT_EQ(host.text("open_hint_label"), "Channel subscribers: 1");
  ASSERT_EQ(host.text("confirm_open"), "Click to Close");
  ASSERT_EQ(follower.text("confirm_join"), "Click to Quit");

  // The messaging service goes away; both clients give up and stop.
  local_.stack.stop();
  // No button is pressed here: the pages have to notice by themselves that their clients gave up.
  // Waiting for both texts in one condition leaves open which side stops first.
  ASSERT_TRUE(wait_until([&] {
    return host.text("confirm_open") == "Click to Open" &&
           follower.text("confirm_join") == "Click to Join";
  }));
  EXPECT_EQ(host.text("open_info_label"), QString::fromLatin1(CHANNEL_LINE_PLACEHOLDER));
  EXPECT_EQ(host.text("open_time_label"), "");
  // The last count stays in place, because without a channel the refresh leaves the hint alone.
  EXPECT_EQ(host.text("open_hint_label"), "Channel subscribers: 1");
  EXPECT_TRUE(follower.find<QLabel>("join_duration_label")->isHidden());
}

TEST_F(ChannelPageTest, FailureTexts) {
  auto& stack = local_.stack;
  // Reads the id and code when the button is pressed, after the case has opened the host's
  // channel; they do not exist yet when the table is built.
  const auto join_host = [this](Program& p) {
    p.click_join(QString::fromStdString(host_->channel_id()),
                 QString::fromStdString(host_->code()));
  };
  const auto join_typed = [](const char* id, const char* code) {
    return [id, code](Program& p) {
      p.click_join(QString::fromLatin1(id), QString::fromLatin1(code));
    };
  };
  const auto open = [](Program& p) { p.click_open(); };
  // open_side selects both the button to wait for and the hint to read, so it has to match the
  // button that press clicks.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Program* actor;
    bool open_side;
    std::function<void(Program&)> press;
    const char* hint;
  };
  // Each case presses one button of a fresh page after its arrangement and
  // reads that side's hint once the worker has handed the button back.
  Program* host = host_.get();
  Program* follower = follower_.get();
  // One login serves all the host cases, as the clean-up below clears only the follower's tokens.
  host->log_in("host@example.com");
  const std::vector<Case> cases = {
      {"open without a stored token pair", [] {}, follower, true, open,
       "Login first before you can open your channel"},
      {"open with a refresh token the service refuses",
       [&] { follower->storage.save_token("stale access", "stale refresh"); }, follower, true, open,
       "Token expired. Please login first"},
      {"open without an answer",
       [&] { stack.faults().add(server::Fault::drop_connection("/message/start/")); }, host, true,
       open, "Service unavailable, try again later"},
      {"open without the channel fields",
       [&] { stack.faults().add(server::Fault::without_member("/message/start/", "code")); }, host,
       true, open, "Service unavailable, try again later"},
      {"open while following",
       [&] {
         // The follower joins first and logs in afterwards, so the open is refused for the joined
         // channel and not for a missing token pair.
         ASSERT_TRUE(host->pubsub.start_channel());
         ASSERT_TRUE(follower->pubsub.join_channel(host->channel_id(), host->code()).first);
         follower->log_in("follower@example.com");
       },
       follower, true, open, "Cannot open a channel while joining a channel"},
      {"join with an empty id", [] {}, follower, false, join_typed("", "1234"),
       "Input the channel Id and code firstly"},
      {"join with a blank code", [] {}, follower, false, join_typed("123456", "  "),
       "Input the channel Id and code firstly"},
      {"join refused", [&] { ASSERT_TRUE(host->pubsub.start_channel()); }, follower, false,
       join_typed("1", "2"), "No active channel found"},
      {"join refused for a reason outside the table",
       [&] {
         // The channel is real and the typed id is right, so the refusal comes from the fault
         // alone. An unknown reason leaves the hint empty.
         ASSERT_TRUE(host->pubsub.start_channel());
         stack.faults().add(
             server::Fault::reply("/message/join/", 200, R"({"result": "Err", "reason": "odd"})"));
       },
       follower, false, join_host, ""},
      {"join without an answer",
       [&] {
         ASSERT_TRUE(host->pubsub.start_channel());
         stack.faults().add(server::Fault::drop_connection("/message/join/"));
       },
       follower, false, join_host, "Service unavailable, try again later"},
      {"join while hosting", [&] { ASSERT_TRUE(host->pubsub.start_channel()); }, host, false,
       join_typed("123456", "7890"), "Cannot join a channel while starting a channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the page is built, so the page starts from the state the case describes.
    c.arrange();
    Program& p = *c.actor;
    p.build();
    c.press(p);
    if (c.open_side) {
      ASSERT_TRUE(p.open_settled());
      EXPECT_EQ(p.text("open_hint_label"), c.hint);
    } else {
      ASSERT_TRUE(p.join_settled());
      EXPECT_EQ(p.text("join_hint_label"), c.hint);
    }
    // Brings both managers back to their initial state and removes tokens and faults, so that no
    // case depends on the one before it. The stale tokens of the second case, for example, must
    // not reach a later one.
    follower->pubsub.stop();
    host->pubsub.stop();
    follower->storage.clear_token();
    stack.faults().clear();
  }
}

TEST_F(ChannelPageTest, AFailedCloseLeavesTheChannelOpenAndTheButtonDisabled) {
  host_opens();
  Program& host = *host_;
  host.build();
  // Set up before the click so that the worker's failure line cannot be missed.
  LogCapture logs;
  // The stop request is answered with an HTML page, which makes the close fail in the worker.
  local_.stack.faults().add(server::Fault::html_page("/message/stop/"));
  host.click_open();
  // The log line marks the end of the work here. Waiting with open_settled would run into its
  // timeout, since the button is not handed back.
  ASSERT_TRUE(logs.wait_for([](const std::vector<CapturedLine>& lines) {
    for (const auto& line : lines) {
      if (line.message.find("close_channel_block failed") != std::string::npos) return true;
    }
    return false;
  }));
  // Delivers anything the worker posted, so the checks below do not pass merely because they ran
  // too early.
  QCoreApplication::processEvents();
  EXPECT_EQ(host.pubsub.get_status(), STATUS_STARTED_CHANNEL);
  EXPECT_FALSE(host.open_button()->isEnabled());
  EXPECT_EQ(host.text("open_hint_label"), "Closing, please wait...");
  // The channel is still open, so the refresh replaces the closing text with the subscriber count.
  host.page->refresh();
  EXPECT_EQ(host.text("open_hint_label"), "Channel subscribers: 0");
  EXPECT_EQ(host.text("confirm_open"), "Click to Close");
}

}  // namespace
}  // namespace tolvira::testing
