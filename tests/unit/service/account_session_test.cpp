// The account session against the local service stack: what a login stores,
// every way a login fails, the billing refresh's outcomes and the logout.
#include "service/account_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/http_request.h"
#include "service_fixture.h"
#include "storage/local_storage.h"

namespace tolvira {
namespace {

using server::Fault;
using testing::kEmail;
using testing::kPassword;

// Used both to count requests and to place faults, so these must equal the paths the client really
// calls; otherwise a fault would never fire.
constexpr const char* PATH_LOGIN = "/api/token/";
constexpr const char* PATH_BILLING = "/billing/billing_info/";

class AccountSessionTest : public testing::ServiceFixture {
 protected:
  // Reads the storage directly, so a test can compare what was saved with what the session
  // reports.
  std::pair<std::string, std::string> stored_pair() { return store_.storage().get_token(); }
  std::size_t requests_to_path(const char* path) const { return requests_to(path).size(); }

  // Base classes are constructed before members, so the fixture's storage and client exist here.
  // The client pointer must be set by the base constructor, because it is dereferenced before any
  // SetUp runs.
  AccountSession session_{store_.storage(), *client_};
};

TEST_F(AccountSessionTest, LogInStoresNameAndPairBillingRefreshesAndLogOutClearsAll) {
  EXPECT_FALSE(session_.token_pair_stored());
  ASSERT_EQ(session_.log_in(kEmail, kPassword), LoginOutcome::signed_in);
  EXPECT_TRUE(session_.token_pair_stored());
  EXPECT_EQ(session_.user_name(), kEmail);
  EXPECT_EQ(store_.storage().get_username(), kEmail);
  // Order is ignored, but the match is exact: the service issued two tokens and they are the two
  // now stored.
  EXPECT_THAT(stack_->issued_tokens(),
              ::testing::UnorderedElementsAre(stored_pair().first, stored_pair().second));
  // Logging in does not fetch the bill; that takes the refresh below.
  EXPECT_FALSE(session_.stored_bill().has_value());

  const BillingRefresh refresh = session_.refresh_billing();
  ASSERT_EQ(refresh.outcome, BillingOutcome::updated);
  ASSERT_TRUE(refresh.record.has_value());
  // A new account has 3600 seconds, which the line further down shows as 60 minutes.
  EXPECT_EQ(refresh.record->at("total_sec"), 60 * 60);
  // The service client stored the record the session handed back.
  EXPECT_EQ(session_.stored_bill(), refresh.record);
  EXPECT_EQ(bill_info_lines(*session_.stored_bill()).one_time,
            "One-time Total time: 60 min, remaining: 60 min");

  session_.log_out();
  EXPECT_FALSE(session_.token_pair_stored());
  // The storage is checked as well as the session, since a session that merely forgot its pair
  // would pass the check above.
  EXPECT_EQ(stored_pair(), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(session_.user_name(), "");
  EXPECT_FALSE(session_.stored_bill().has_value());

  // Signed out: a billing refresh sends nothing.
  const std::size_t billing_requests = requests_to_path(PATH_BILLING);
  // The outcome alone proves little, because an unanswered request also gives no_change. The
  // unchanged request count is what shows that nothing was sent.
  EXPECT_EQ(session_.refresh_billing().outcome, BillingOutcome::no_change);
  EXPECT_EQ(requests_to_path(PATH_BILLING), billing_requests);
}

TEST_F(AccountSessionTest, FailedLoginsStoreNothingAndSayWhy) {
  struct Case {
    const char* name;
    const char* email;
    const char* password;
    std::optional<Fault> fault;
    LoginOutcome outcome;
    bool request_made;
    bool logs_not_json;
  };
  // The outcomes divide by what came back. A JSON object without two usable tokens is a refusal,
  // while a dropped connection or a reply that is no JSON object counts as no answer. The log line
  // is expected just for the latter kind of reply, not for the lost connection. Empty input is
  // stopped before a request is made.
  const std::vector<Case> cases = {
      {"empty e-mail", "", kPassword, std::nullopt, LoginOutcome::empty_input, false, false},
      {"empty password", kEmail, "", std::nullopt, LoginOutcome::empty_input, false, false},
      {"wrong password", kEmail, "wrong", std::nullopt, LoginOutcome::refused, true, false},
      {"unknown account", "nobody@example.org", kPassword, std::nullopt, LoginOutcome::refused,
       true, false},
      {"empty access", kEmail, kPassword,
       Fault::reply(PATH_LOGIN, 200, R"({"access": "", "refresh": "r"})"), LoginOutcome::refused,
       true, false},
      {"refresh not a text", kEmail, kPassword,
       Fault::reply(PATH_LOGIN, 200, R"({"access": "a", "refresh": 5})"), LoginOutcome::refused,
       true, false},
      {"no connection", kEmail, kPassword, Fault::drop_connection(PATH_LOGIN),
       LoginOutcome::no_answer, true, false},
      {"HTML error page", kEmail, kPassword, Fault::html_page(PATH_LOGIN), LoginOutcome::no_answer,
       true, true},
      {"JSON array", kEmail, kPassword, Fault::reply(PATH_LOGIN, 200, "[1, 2]"),
       LoginOutcome::no_answer, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture each round keeps a line logged by an earlier row from satisfying this one.
    testing::LogCapture log;
    if (c.fault) faults().add(*c.fault);
    // The count grows across rows, so each row is measured against its own starting point. A
    // connection dropped by the service still counts as a request.
    const std::size_t before = requests_to_path(PATH_LOGIN);
    EXPECT_EQ(session_.log_in(c.email, c.password), c.outcome);
    EXPECT_EQ(requests_to_path(PATH_LOGIN), before + (c.request_made ? 1 : 0));
    EXPECT_EQ(log.contains("login failed: the reply is not a JSON object"), c.logs_not_json)
        << testing::describe(log.lines());
    EXPECT_FALSE(session_.token_pair_stored());
    EXPECT_EQ(session_.user_name(), "");
    // A fault left in place could answer the next row's login.
    faults().clear();
  }
}

TEST_F(AccountSessionTest, LoginToAStoppedServiceHasNoAnswer) {
  // Here no service is listening at all, unlike the dropped connection above, yet the caller sees
  // the same outcome.
  stack_->stop();
  EXPECT_EQ(session_.log_in(kEmail, kPassword), LoginOutcome::no_answer);
  EXPECT_FALSE(session_.token_pair_stored());
}

TEST_F(AccountSessionTest, BillingRefreshOutcomes) {
  ASSERT_EQ(session_.log_in(kEmail, kPassword), LoginOutcome::signed_in);
  // A total of 600 differs from the 3600 the service gives a new account, so a refresh that
  // wrongly stored a record would show in the comparisons.
  store_.storage().save_bill_info(R"({"total_sec": 600, "used_sec": 0})");
  const auto stored = session_.stored_bill();

  // Not "OK", or no answer: nothing changes.
  for (Fault fault : {Fault::reply(PATH_BILLING, 200, R"({"result": "Err"})"),
                      Fault::drop_connection(PATH_BILLING)}) {
    faults().add(std::move(fault));
    EXPECT_EQ(session_.refresh_billing().outcome, BillingOutcome::no_change);
    EXPECT_EQ(session_.stored_bill(), stored);
    EXPECT_TRUE(session_.token_pair_stored());
  }

  // An "OK" without its record is a failure the caller logs.
  faults().add(Fault::without_member(PATH_BILLING, "billing"));
  // The failed refresh must not sign the user out: the token pair is still there afterwards.
  EXPECT_ANY_THROW(session_.refresh_billing());
  EXPECT_TRUE(session_.token_pair_stored());

  // Both tokens expired: the renewal is refused, the pair is cleared, and the
  // session says so after one ERROR line.
  testing::LogCapture log;
  clock_.advance(300'000.0);
  // Unlike no_change, this outcome tells the caller that a new login is needed.
  EXPECT_EQ(session_.refresh_billing().outcome, BillingOutcome::token_refused);
  EXPECT_FALSE(session_.token_pair_stored());
  EXPECT_TRUE(log.contains("billing failed: refresh token expire."))
      << testing::describe(log.lines());
}

TEST(BillInfoLines, SubscriptionAndOneTimeLinesInWholeMinutes) {
  struct Case {
    const char* record;
    const char* subscription;
    const char* one_time;
  };
  // Seconds are subtracted first and then cut to whole minutes: 5400 - 1000 = 4400 seconds gives
  // 73, where cutting each side first would give 90 - 16 = 74. Use beyond the total shows 0, not a
  // negative number, as with 600 and 900. Fractions are cut as well: 7199.9 seconds is 119
  // minutes. The subscription's status may be missing, and a record without subs gets a fixed
  // sentence.
  const std::vector<Case> cases = {
      {R"({"subs": {"name": "Pro", "total": 5400, "used": 1000, "status": "active"},
           "total_sec": 600, "used_sec": 900})",
       "Subscription: Pro, Total time: 90 min, remaining: 73 min",
       "One-time Total time: 10 min, remaining: 0 min"},
      {R"({"total_sec": 119, "used_sec": 0})", "Subscription: You have no subscription yet",
       "One-time Total time: 1 min, remaining: 1 min"},
      {R"({"subs": {"name": "Basic", "total": 3600, "used": 3600}, "total_sec": 60,
           "used_sec": 61})",
       "Subscription: Basic, Total time: 60 min, remaining: 0 min",
       "One-time Total time: 1 min, remaining: 0 min"},
      {R"({"total_sec": 7199.9, "used_sec": 59.5})", "Subscription: You have no subscription yet",
       "One-time Total time: 119 min, remaining: 119 min"},
  };
  for (const Case& c : cases) {
    const BillLines lines = bill_info_lines(Json::parse(c.record));
    EXPECT_EQ(lines.subscription, c.subscription) << c.record;
    EXPECT_EQ(lines.one_time, c.one_time) << c.record;
  }
}

// Leaving out subs is allowed, but once present it must be an object with a text name and both
// numbers. Numbers sent as text are not converted, so a total of "600" is refused.
TEST(BillInfoLines, RecordMissingAFieldOrWithAWrongKindIsRefused) {
  for (const char* record : {
           R"({"used_sec": 10})",
           R"({"total_sec": 10})",
           R"({"subs": {"name": "Pro", "total": 60}, "total_sec": 1, "used_sec": 0})",
           R"({"subs": "Pro", "total_sec": 1, "used_sec": 0})",
           R"({"subs": {"name": 7, "total": 60, "used": 0}, "total_sec": 1, "used_sec": 0})",
           R"({"total_sec": "600", "used_sec": 0})",
       }) {
    EXPECT_ANY_THROW(bill_info_lines(Json::parse(record))) << record;
  }
}

}  // namespace
}  // namespace tolvira
