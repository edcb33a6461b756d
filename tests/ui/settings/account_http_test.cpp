// The Account tab against the local service stack over real HTTP: login, billing,
// faulty replies, a refused refresh token and an unreachable service.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>

#include "common/clock.h"
#include "service/http_request.h"
#include "settings/settings_ui.h"
#include "support/log_capture.h"
#include "support/server/test_stack.h"
#include "support/test_store.h"

namespace tolvira::testing {
namespace {

// qWaitFor() runs the event loop while it polls, which is what delivers the answers posted to the
// widgets; a plain sleep would never see them. It returns as soon as the condition holds, or false
// after 20 seconds, so callers wrap it in ASSERT_TRUE.
bool wait_until(const std::function<bool()>& condition) {
  return QTest::qWaitFor(condition, 20'000);
}

// Runs the real settings window and service client against a local server, with one user already
// registered. The server and the client share one manual clock, so advancing it ages the tokens
// for both sides at once.
class AccountOverHttp : public ::testing::Test {
 protected:
  AccountOverHttp() {
    server::StackOptions options;
    options.data_dir = store_.dir() / "server";
    // A low iteration count keeps the password hashing quick, since nearly every test logs in.
    options.accounts.pbkdf2_iterations = 1'000;
    stack_ = std::make_unique<TestStack>(clock_, options);
    stack_->start();
    stack_->accounts().add_user("ann@example.com", "correct horse", 60);
    ServiceEndpoints endpoints;
    // The addresses are read from the stack after start(), so the client is pointed at the server
    // that is actually running.
    endpoints.url_host = stack_->base_url();
    endpoints.translator_url = stack_->translator_url();
    client_ = std::make_unique<ServiceClient>(store_.storage(), clock_, endpoints);
    // Link clicks go to a callback that does nothing, so no test opens a browser.
    settings_ = std::make_unique<SettingUI>(store_.storage(), *client_, [](const QUrl&) {});
  }

  // The order matters. The settings window was given the client by reference, so it goes first.
  // Widgets queued with deleteLater() are then deleted explicitly, because no event loop will run
  // again to do it. The client and finally the server follow.
  void TearDown() override {
    settings_.reset();
    root_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    client_.reset();
    if (stack_) stack_->stop();
  }

  void open() {
    settings_->show_setting_ui(
        root_.get(), [](int) {}, [] {});
  }

  template <class T>
  T* find(const char* name) {
    QWidget* window = settings_->setting_root();
    if (!window) return nullptr;
    // More than one widget can carry the same name, so the first one not hidden is taken.
    // isHidden() looks only at the widget's own state, so a widget on a page that is hidden as a
    // whole is still found.
    for (T* widget : window->findChildren<T*>(QString::fromLatin1(name))) {
      if (!widget->isHidden()) return widget;
    }
    return nullptr;
  }

  QString text_of(const char* name) {
    QLabel* label = find<QLabel>(name);
    // A missing label gives an empty string, which lets the tests poll while the tab is being
    // rebuilt. An empty result therefore does not show that the label exists.
    return label ? label->text() : QString();
  }

  // The login form must be showing. The call returns right after the click, before the service has
  // answered, so each test waits for the outcome it expects.
  void log_in(const char* email, const char* password) {
    find<QLineEdit>("email_field")->setText(QString::fromLatin1(email));
    find<QLineEdit>("password_field")->setText(QString::fromLatin1(password));
    QTest::mouseClick(find<QPushButton>("login_button"), Qt::LeftButton);
  }

  TestStore store_;
  ManualClock clock_;
  std::unique_ptr<TestStack> stack_;
  std::unique_ptr<ServiceClient> client_;
  std::unique_ptr<QWidget> root_ = std::make_unique<QWidget>();
  std::unique_ptr<SettingUI> settings_;
};

TEST_F(AccountOverHttp, LoginStoresThePairAndShowsTheMinutesFromTheService) {
  // 5400 seconds is the 90 min expected in the subscription line. The 60 min in the one-time line
  // come from the account set up by the fixture.
  stack_->accounts().add_subscription("ann@example.com", "Monthly", 5400);
  stack_->accounts().use_time("ann@example.com", 119);
  open();
  // The blanks around the address must be trimmed before it is sent and shown; the label below has
  // none.
  log_in(" ann@example.com ", "correct horse");
  ASSERT_TRUE(wait_until([&] { return find<QPushButton>("logout_button") != nullptr; }));
  EXPECT_EQ(text_of("email_label"), QStringLiteral("Email: ann@example.com"));
  const auto [access, refresh] = store_.storage().get_token();
  EXPECT_FALSE(access.empty());
  EXPECT_FALSE(refresh.empty());
  // The logged-in face appears before its billing answer, so the lines need a wait of their own.
  // Only their beginnings are compared, which leaves the remaining minutes out of this test.
  ASSERT_TRUE(wait_until([&] { return !text_of("billing_label").isEmpty(); }))
      << text_of("subs_label").toStdString();
  EXPECT_TRUE(
      text_of("subs_label").startsWith(QStringLiteral("Subscription: Monthly, Total time: 90 min")))
      << text_of("subs_label").toStdString();
  EXPECT_TRUE(text_of("billing_label").startsWith(QStringLiteral("One-time Total time: 60 min")))
      << text_of("billing_label").toStdString();
  EXPECT_TRUE(store_.storage().get_bill_info().has_value());
}

// Markup in a subscription name from the service is shown as the characters it
// is, never rendered.
TEST_F(AccountOverHttp, ServiceTextIsShownAsPlainText) {
  stack_->accounts().add_subscription("ann@example.com", "<b>Gold</b><img src=x>", 5400);
  open();
  log_in("ann@example.com", "correct horse");
  ASSERT_TRUE(wait_until([&] { return !text_of("billing_label").isEmpty(); }));
  for (const char* name : {"subs_label", "email_label", "billing_label"}) {
    ASSERT_NE(find<QLabel>(name), nullptr) << name;
    // text() returns the same string whether or not a label renders markup, so the format has to
    // be checked separately from the text below.
    EXPECT_EQ(find<QLabel>(name)->textFormat(), Qt::PlainText) << name;
  }
  EXPECT_TRUE(text_of("subs_label").startsWith(QStringLiteral("Subscription: <b>Gold</b><img")))
      << text_of("subs_label").toStdString();
}

TEST_F(AccountOverHttp, WrongPasswordIsRefusedAndTheFormStaysUsable) {
  open();
  log_in("ann@example.com", "wrong");
  // The label shows a progress message first, so the wait is for the final text and not for just
  // any text.
  ASSERT_TRUE(wait_until([&] {
    return text_of("login_info_label") ==
           QStringLiteral("Login Failed, Please check your email and password");
  }));
  EXPECT_TRUE(find<QPushButton>("login_button")->isEnabled());
  EXPECT_TRUE(store_.storage().get_token().first.empty());
}

TEST_F(AccountOverHttp, HtmlErrorPageAndUnreachableServiceAskToCheckTheNetwork) {
  LogCapture log;
  open();
  // An HTML page in place of JSON counts as no answer, so the user is told to check the network
  // and not the password.
  stack_->faults().add(server::Fault::html_page("/api/token/"));
  log_in("ann@example.com", "correct horse");
  const QString no_answer = QStringLiteral("Login Failed, Please check your network");
  ASSERT_TRUE(wait_until([&] { return text_of("login_info_label") == no_answer; }));
  ASSERT_TRUE(wait_until([&] { return find<QPushButton>("login_button")->isEnabled(); }));

  // TearDown() stops the stack as well, so stop() has to cope with a second call.
  stack_->stop();
  // Without clearing the label, the message left by the first attempt could satisfy the next wait
  // at once.
  find<QLabel>("login_info_label")->clear();
  log_in("ann@example.com", "correct horse");
  ASSERT_TRUE(wait_until([&] { return text_of("login_info_label") == no_answer; }));
  ASSERT_TRUE(wait_until([&] { return find<QPushButton>("login_button")->isEnabled(); }));
  // The capture was started before the window opened, so this covers both failed attempts.
  EXPECT_FALSE(log.contains("correct horse"));
}

TEST_F(AccountOverHttp, BillingReplyWithoutItsRecordKeepsTheStoredLines) {
  store_.storage().save_bill_info(R"({"total_sec": 600, "used_sec": 0})");
  open();
  log_in("ann@example.com", "correct horse");
  ASSERT_TRUE(wait_until([&] { return find<QPushButton>("logout_button") != nullptr; }));
  // The lines first come from the stored record (10 min), then from the
  // billing request that follows the log-in (the account's 60 min).
  ASSERT_TRUE(wait_until([&] { return text_of("billing_label").contains("Total time: 60 min"); }));
  const QString shown = text_of("billing_label");

  // The capture starts only after the good billing answer has arrived, so an error seen below
  // belongs to the faulty reply.
  LogCapture log;
  stack_->faults().add(server::Fault::without_member("/billing/billing_info/", "billing"));
  settings_->tab_command();  // the user comes back to the Account tab
  ASSERT_TRUE(wait_until([&] { return log.count(spdlog::level::err) >= 1; }));
  // Lets a change that was posted along with the error reach the label; otherwise the comparison
  // could pass simply because it came too early.
  QCoreApplication::processEvents();
  EXPECT_EQ(text_of("billing_label"), shown);
  EXPECT_TRUE(settings_->logined_ui());
}

TEST_F(AccountOverHttp, RefusedRefreshTokenDuringBillingShowsTheLoginForm) {
  open();
  log_in("ann@example.com", "correct horse");
  ASSERT_TRUE(wait_until([&] { return find<QPushButton>("logout_button") != nullptr; }));
  // Both tokens expire: the renewal is refused and the pair deleted.
  clock_.advance(10 * 86'400.0);
  // Ten days have passed on the shared clock. Coming back to the tab starts a billing request, and
  // the refused renewal inside it is what brings the login form back.
  settings_->tab_command();
  ASSERT_TRUE(wait_until([&] { return find<QPushButton>("login_button") != nullptr; }));
  EXPECT_FALSE(settings_->logined_ui());
  EXPECT_TRUE(store_.storage().get_token().first.empty());
}

}  // namespace
}  // namespace tolvira::testing
