// The Account tab: the face chosen by the stored token pair, login outcomes,
// billing lines, logout and the link lines.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <string>
#include <vector>

#include "service/http_request.h"
#include "settings/settings_ui.h"
#include "settings_test_support.h"
#include "storage/local_config.h"
#include "support/log_capture.h"

namespace tolvira::testing {
namespace {

using AccountTab = SettingsFixture;

// Texts of the line under the login form. A click shows LOGGING_IN first, even when a field is
// empty, and one of the other three replaces it when the attempt fails.
const QString LOGGING_IN = QStringLiteral("Logging in, please wait...");
const QString EMPTY_INPUT = QStringLiteral("Please input your Email and password");
const QString NO_ANSWER = QStringLiteral("Login Failed, Please check your network");
const QString REFUSED = QStringLiteral("Login Failed, Please check your email and password");

// --- Faces.

TEST_F(AccountTab, FaceFollowsTheStoredTokenPair) {
  struct Case {
    const char* access;
    const char* refresh;
    bool logged_in;
  };
  // An access token without a refresh token counts as logged out; both are needed for the
  // logged-in face.
  for (const Case& c : {Case{"", "", false}, Case{"acc", "", false}, Case{"acc", "ref", true}}) {
    SCOPED_TRACE(std::string(c.access) + "/" + c.refresh);
    // The store is shared by the cases, so the pair from the case before has to be removed. The
    // first case then saves nothing at all.
    store_.storage().clear_token();
    if (*c.access) store_.storage().save_token(c.access, c.refresh);
    open();
    EXPECT_EQ(ui().logined_ui(), c.logged_in);
    EXPECT_EQ(find<QPushButton>("logout_button") != nullptr, c.logged_in);
    EXPECT_EQ(find<QPushButton>("login_button") != nullptr, !c.logged_in);
    // The face is chosen when the window opens, so each case has to close it and open it anew.
    close_window();
  }
}

TEST_F(AccountTab, LoginFormStartsEmptyWithPlaceholdersAndMaskedPassword) {
  open();
  QLineEdit* email = find<QLineEdit>("email_field");
  QLineEdit* password = find<QLineEdit>("password_field");
  ASSERT_TRUE(email && password);
  EXPECT_TRUE(email->text().isEmpty());
  EXPECT_EQ(email->placeholderText(), QStringLiteral("Input your email"));
  EXPECT_EQ(password->placeholderText(), QStringLiteral("Input your password"));
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(label_text("email_label"), QStringLiteral("Email:"));
  // The object name is spelled this way in the window as well. Lookup is by exact name, so
  // changing it on one side only would leave the label unfound.
  EXPECT_EQ(label_text("passpord_label"), QStringLiteral("Password:"));
  EXPECT_EQ(label_text("register_label"),
            QString::fromStdString("No Account or forgot password? Click to go " + WEB_SITE));
  EXPECT_TRUE(label_text("login_info_label").isEmpty());
}

TEST_F(AccountTab, LoggedInFaceShowsStoredRecordAtOnceThenTheRefreshedOne) {
  store_.storage().save_token("acc", "ref");
  store_.storage().save_username("ann@example.com");
  // 600 seconds in total with 60 used gives 10 min and 9 min remaining. The record has no "subs"
  // member, which reads as no subscription yet.
  store_.storage().save_bill_info(R"({"total_sec": 600, "used_sec": 60})");
  account_.hold_login(false);
  // The refresh answers with a newer record; until it is posted the stored one shows.
  account_.answer_billing(Json::parse(R"({"subs": {"name": "Pro", "total": 5400, "used": 1000},
                                          "total_sec": 600, "used_sec": 120})"));
  open();
  EXPECT_EQ(label_text("email_label"), QStringLiteral("Email: ann@example.com"));
  EXPECT_EQ(label_text("subs_label"), QStringLiteral("Subscription: You have no subscription yet"));
  EXPECT_EQ(label_text("billing_label"),
            QStringLiteral("One-time Total time: 10 min, remaining: 9 min"));
  EXPECT_EQ(label_text("buy_label"),
            QString::fromStdString("Need more time? click to go " + WEB_SITE));

  // The new record has 5400 - 1000 = 4400 seconds of subscription left, or 73.3 minutes, shown
  // rounded down as 73. The one-time part has 600 - 120 = 480 seconds left, which is 8 min.
  ASSERT_TRUE(wait_until([&] {
    return label_text("subs_label") ==
           QStringLiteral("Subscription: Pro, Total time: 90 min, remaining: 73 min");
  }));
  EXPECT_EQ(label_text("billing_label"),
            QStringLiteral("One-time Total time: 10 min, remaining: 8 min"));
}

TEST_F(AccountTab, NoStoredRecordAndNoAnswerLeaveBothLinesEmpty) {
  store_.storage().save_token("acc", "ref");
  account_.set_billing_reply([] { return BillingResult{}; });
  open();
  // The call count shows that the request was made, but not that its result has reached the
  // window. The processEvents() below handles what was posted before the labels are checked.
  ASSERT_TRUE(wait_until([&] { return account_.billing_calls() == 1; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(label_text("subs_label").isEmpty());
  EXPECT_TRUE(label_text("billing_label").isEmpty());
}

TEST_F(AccountTab, BillingRecordMissingFieldsLogsOneErrorAndLeavesTheLines) {
  // The capture has to start before the window opens, because the first error is logged while the
  // face is being built.
  LogCapture log;
  store_.storage().save_token("acc", "ref");
  // This record lacks used_sec. The refreshed one below has both one-time values and lacks only
  // the subscription's total and used, and that alone is enough to be rejected.
  store_.storage().save_bill_info(R"({"total_sec": 600})");
  account_.answer_billing(
      Json::parse(R"({"subs": {"name": "Pro"}, "total_sec": 1, "used_sec": 0})"));
  open();
  // Built from the stored record: the lines stay empty, the rest of the face is built.
  EXPECT_TRUE(label_text("subs_label").isEmpty());
  EXPECT_TRUE(label_text("billing_label").isEmpty());
  EXPECT_NE(find<QPushButton>("logout_button"), nullptr);
  // The refresh's record lacks fields too: one more ERROR line, lines unchanged.
  ASSERT_TRUE(wait_until([&] { return log.count(spdlog::level::err) >= 2; }));
  // The wait stops at two or more errors; this check makes sure each bad record logged exactly
  // one.
  EXPECT_EQ(log.count(spdlog::level::err), 2u) << describe(log.lines());
  EXPECT_TRUE(label_text("subs_label").isEmpty());
}

TEST_F(AccountTab, RefusedRefreshTokenDuringBillingSendsTheUserBackToTheLoginForm) {
  LogCapture log;
  store_.storage().save_token("acc", "ref");
  // The reply throws where the billing request would return, so the window has to handle
  // TokenError and change to the login form by itself, without a click or a tab change.
  account_.set_billing_reply([this]() -> BillingResult {
    // As the transport does: the pair is deleted before TokenError leaves.
    store_.storage().clear_token();
    throw TokenError();
  });
  open();
  ASSERT_TRUE(wait_until([&] { return find<QPushButton>("login_button") != nullptr; }));
  EXPECT_FALSE(ui().logined_ui());
  EXPECT_TRUE(log.contains("refresh token expire."));
}

// --- Login.

TEST_F(AccountTab, LoginFailuresShowTheirMessageAndEnableTheButtonAgain) {
  // request_made tells whether the service may be contacted at all, and error_lines how many ERROR
  // lines the attempt may log.
  struct Case {
    const char* email;
    const char* password;
    const char* reply;
    QString message;
    bool request_made;
    std::size_t error_lines;
  };
  // The replies fall into three groups. Blank input, including spaces and tabs, never reaches the
  // service. An empty reply, or one that is not a JSON object, counts as no answer, and only the
  // non-empty ones log an error. An object without two usable tokens, such as an empty access
  // token or a number as refresh token, counts as refused.
  const std::vector<Case> cases = {
      {"", "secret", "", EMPTY_INPUT, false, 0},
      {"   ", "secret", "", EMPTY_INPUT, false, 0},
      {"ann@example.com", " \t ", "", EMPTY_INPUT, false, 0},
      {"ann@example.com", "secret", "", NO_ANSWER, true, 0},
      {"ann@example.com", "secret", "<html><body>502 Bad Gateway</body></html>", NO_ANSWER, true,
       1},
      {"ann@example.com", "secret", "[1, 2]", NO_ANSWER, true, 1},
      {"ann@example.com", "secret", R"({"detail": "No active account found"})", REFUSED, true, 0},
      {"ann@example.com", "secret", R"({"access": "", "refresh": "r"})", REFUSED, true, 0},
      {"ann@example.com", "secret", R"({"access": "a", "refresh": 5})", REFUSED, true, 0},
  };
  // One window serves all the cases, so each attempt also shows that the form still works after
  // the failure before it.
  open();
  // The account keeps its list of logins across the cases, so the expected count adds up: it stays
  // 0 for the three blank inputs and ends at 6.
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.email) + " | " + c.reply);
    // A new capture for each case keeps its error count apart from the earlier ones.
    LogCapture log;
    account_.set_login_reply(c.reply);
    QLineEdit* email = find<QLineEdit>("email_field");
    QPushButton* button = find<QPushButton>("login_button");
    ASSERT_TRUE(email && button);
    email->setText(QString::fromLatin1(c.email));
    find<QLineEdit>("password_field")->setText(QString::fromLatin1(c.password));
    QTest::mouseClick(button, Qt::LeftButton);
    // Checked straight after the click, before the event loop runs again, so the posted outcome
    // cannot have replaced the progress state yet.
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(label_text("login_info_label"), LOGGING_IN);
    ASSERT_TRUE(wait_until([&] { return label_text("login_info_label") == c.message; }));
    // The message and the button are waited for separately, so the test does not rely on both
    // changing at the same moment.
    ASSERT_TRUE(wait_until([&] { return button->isEnabled(); }));
    if (c.request_made) ++requests;
    EXPECT_EQ(account_.logins().size(), requests);
    EXPECT_EQ(log.count(spdlog::level::err), c.error_lines) << describe(log.lines());
    EXPECT_FALSE(ui().logined_ui());
    auto [access, refresh] = store_.storage().get_token();
    // A refused reply must store nothing, even when it carried a usable access token, as in the
    // last case.
    EXPECT_TRUE(access.empty());
  }
}

TEST_F(AccountTab, SuccessfulLoginStoresTrimmedValuesAndShowsTheLoggedInFace) {
  // The members come with the refresh token first, so the pair has to be read by name and not by
  // position.
  account_.set_login_reply(R"({"refresh": "ref-1", "access": "acc-1"})");
  account_.answer_billing(Json::parse(R"({"total_sec": 3600, "used_sec": 0})"));
  open();
  find<QLineEdit>("email_field")->setText(QStringLiteral("  ann@example.com "));
  // Only the blanks at both ends are removed; the one inside the password is part of it and must
  // be sent.
  find<QLineEdit>("password_field")->setText(QStringLiteral(" pass word  "));
  QTest::mouseClick(find<QPushButton>("login_button"), Qt::LeftButton);

  ASSERT_TRUE(wait_until([&] { return find<QPushButton>("logout_button") != nullptr; }));
  ASSERT_EQ(account_.logins().size(), 1u);
  EXPECT_EQ(account_.logins()[0].first, "ann@example.com");
  EXPECT_EQ(account_.logins()[0].second, "pass word");
  EXPECT_EQ(store_.storage().get_username(), "ann@example.com");
  EXPECT_EQ(store_.storage().get_token(),
            std::make_pair(std::string("acc-1"), std::string("ref-1")));
  EXPECT_TRUE(ui().logined_ui());
  EXPECT_EQ(label_text("email_label"), QStringLiteral("Email: ann@example.com"));
  // The rebuilt face starts its own billing refresh.
  ASSERT_TRUE(wait_until([&] {
    return label_text("billing_label") ==
           QStringLiteral("One-time Total time: 60 min, remaining: 60 min");
  }));
}

TEST_F(AccountTab, LoginThatEndsAfterTheWindowClosedIsStoredAndItsChangesDropped) {
  account_.set_login_reply(R"({"access": "acc-2", "refresh": "ref-2"})");
  // Holds the answer back so that the login is still under way when the window closes.
  account_.hold_login(true);
  open();
  find<QLineEdit>("email_field")->setText(QStringLiteral("bob@example.com"));
  find<QLineEdit>("password_field")->setText(QStringLiteral("pw"));
  QTest::mouseClick(find<QPushButton>("login_button"), Qt::LeftButton);
  // Waits until the service has the request. Closing any sooner could test a login that had not
  // started.
  ASSERT_TRUE(account_.wait_for_logins(1));
  close_window();
  account_.hold_login(false);
  // The tokens must be stored although no window is open. The events processed next carry the
  // changes meant for the closed window, which must neither fail nor open it again.
  ASSERT_TRUE(wait_until([&] { return !store_.storage().get_token().first.empty(); }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(ui().is_windows_show());

  // The new window learns of the login from the store alone, since the changes posted for the
  // first window were dropped.
  open();
  EXPECT_TRUE(ui().logined_ui());
  EXPECT_EQ(label_text("email_label"), QStringLiteral("Email: bob@example.com"));
}

TEST_F(AccountTab, FailedLoginAfterReopeningLandsOnTheShownForm) {
  // A posted change goes to the window shown when it runs, even a newer one.
  account_.set_login_reply("");
  account_.hold_login(true);
  open();
  find<QLineEdit>("email_field")->setText(QStringLiteral("bob@example.com"));
  find<QLineEdit>("password_field")->setText(QStringLiteral("pw"));
  QTest::mouseClick(find<QPushButton>("login_button"), Qt::LeftButton);
  ASSERT_TRUE(account_.wait_for_logins(1));
  close_window();
  // The second window opens while the first one's login is still held back, so the failure arrives
  // at a form that did not start it.
  open();
  account_.hold_login(false);
  ASSERT_TRUE(wait_until([&] { return label_text("login_info_label") == NO_ANSWER; }));
  EXPECT_TRUE(find<QPushButton>("login_button")->isEnabled());
}

// --- Logout, tab command, links.

TEST_F(AccountTab, LogoutClearsTheAccountAndSwitchingTabsKeepsTheLoginForm) {
  store_.storage().save_token("acc", "ref");
  store_.storage().save_username("ann@example.com");
  store_.storage().save_bill_info(R"({"total_sec": 60, "used_sec": 0})");
  open();
  // Lets the first billing request happen before the logout, so that the count of 1 at the end can
  // only grow if a tab change starts another.
  ASSERT_TRUE(wait_until([&] { return account_.billing_calls() == 1; }));
  QTest::mouseClick(find<QPushButton>("logout_button"), Qt::LeftButton);

  EXPECT_NE(find<QPushButton>("login_button"), nullptr);
  // Logging out has to clear the token pair, the username and the billing record together;
  // anything left would show up for the next account.
  EXPECT_EQ(store_.storage().get_token(), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(store_.storage().get_username(), "");
  EXPECT_FALSE(store_.storage().get_bill_info().has_value());

  select_tab("Preference");
  select_tab("Account");
  EXPECT_NE(find<QPushButton>("login_button"), nullptr);
  // Coming back to the tab while logged out must not ask for billing, so the count stays where it
  // was before the logout.
  EXPECT_EQ(account_.billing_calls(), 1);
}

TEST_F(AccountTab, TabCommandBringsTheFaceInStepWithTheStore) {
  store_.storage().save_token("acc", "ref");
  open();
  ASSERT_TRUE(wait_until([&] { return account_.billing_calls() == 1; }));

  // Logged in and still stored: coming back to Account refreshes billing.
  select_tab("Language");
  // Leaving for another tab starts no request; only the return to Account does.
  EXPECT_EQ(account_.billing_calls(), 1);
  select_tab("Account");
  ASSERT_TRUE(wait_until([&] { return account_.billing_calls() == 2; }));

  // The pair was cleared elsewhere (a refused refresh token): the login form returns.
  store_.storage().clear_token();
  select_tab("Channel");
  select_tab("Account");
  // There is no wait here: the tab change itself compares the stored pair with the face and swaps
  // it before returning.
  EXPECT_NE(find<QPushButton>("login_button"), nullptr);
  EXPECT_FALSE(ui().logined_ui());

  // Stored by a login that finished elsewhere: the logged-in face returns.
  store_.storage().save_token("acc", "ref");
  select_tab("Language");
  select_tab("Account");
  EXPECT_NE(find<QPushButton>("logout_button"), nullptr);
}

TEST_F(AccountTab, LinkLinesOpenTheWebSite) {
  open();
  QTest::mouseClick(find<QLabel>("register_label"), Qt::LeftButton);
  // The register line exists only on the login form and the buy line only on the logged-in face.
  // Storing a pair and then leaving and re-entering the tab switches from one to the other without
  // a login.
  store_.storage().save_token("acc", "ref");
  select_tab("Channel");
  select_tab("Account");
  QTest::mouseClick(find<QLabel>("buy_label"), Qt::LeftButton);
  select_tab("Preference");
  QTest::mouseClick(find<QLabel>("support_label"), Qt::LeftButton);
  // A right click is no link click.
  QTest::mouseClick(find<QLabel>("support_label"), Qt::RightButton);

  // Three left clicks were made, so a count of four would mean that the right click opened the
  // site too.
  ASSERT_EQ(opened_.size(), 3u);
  for (const QUrl& url : opened_) EXPECT_EQ(url, QUrl(QString::fromStdString(WEB_SITE)));
}

}  // namespace
}  // namespace tolvira::testing
