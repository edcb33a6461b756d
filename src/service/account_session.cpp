/*
 * Signs a user in and out of the account service, refreshes the billing record and formats it as
 * two lines of text. The session keeps no account data itself: tokens, user name and bill are read
 * from and written to the storage, and requests go through an interface that a caller supplies or
 * that wraps a ServiceClient. A login has to store a full token pair before a billing refresh
 * makes any request.
 */
#include "service/account_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/bounded_json.h"
#include "common/translator_logger.h"
#include "storage/local_storage.h"

namespace tolvira {

namespace {

double seconds_field(const nlohmann::ordered_json& record, const char* key) {
  const auto& value = record.at(key);
  if (!value.is_number()) {
    throw std::invalid_argument(fmt::format("billing field \"{}\" is not a number", key));
  }
  return value.get<double>();
}

// Whole minutes, rounded down. Amounts far beyond any account are clamped so the
// conversion to an integer stays defined.
long long whole_minutes(double seconds) {
  // Even 1e15 / 60, about 1.7e13, fits easily in a long long. Floor rounds towards minus infinity:
  // 119 seconds give 1 minute, -1 second gives -1.
  constexpr double LIMIT = 1e15;
  return static_cast<long long>(std::floor(std::clamp(seconds, -LIMIT, LIMIT) / 60.0));
}

// Subtracts before rounding, so the result can differ from the two rounded figures: total 120 and
// used 61 leave 59 seconds, shown as 0 minutes. Overuse also gives 0, never a negative number.
long long remaining_minutes(double total, double used) {
  return total > used ? whole_minutes(total - used) : 0;
}

// A member of the login reply that must be a text; "" otherwise.
std::string token_member(const nlohmann::ordered_json& reply, const char* key) {
  const auto found = reply.find(key);
  if (found == reply.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

std::string ServiceAccountRequests::login(const std::string& email, const std::string& password) {
  return client_.login(email, password);
}

BillingResult ServiceAccountRequests::request_billing() {
  return client_.request_billing();
}

BillLines bill_info_lines(const nlohmann::ordered_json& bill) {
  BillLines lines;
  // Only an absent "subs" means no subscription; one that is present but null fails the object
  // check below and throws.
  if (bill.is_object() && bill.contains("subs")) {
    const auto& subs = bill.at("subs");
    if (!subs.is_object()) throw std::invalid_argument("billing field \"subs\" is not an object");
    const auto& name = subs.at("name");
    if (!name.is_string()) throw std::invalid_argument("billing field \"name\" is not a text");
    const double total = seconds_field(subs, "total");
    const double used = seconds_field(subs, "used");
    lines.subscription =
        fmt::format("Subscription: {}, Total time: {} min, remaining: {} min",
                    name.get<std::string>(), whole_minutes(total), remaining_minutes(total, used));
  } else {
    lines.subscription = "Subscription: You have no subscription yet";
  }
  // These two are needed with or without a subscription. A bill that is not an object passes the
  // test above as unsubscribed and throws here, in at().
  const double total = seconds_field(bill, "total_sec");
  const double used = seconds_field(bill, "used_sec");
  lines.one_time = fmt::format("One-time Total time: {} min, remaining: {} min",
                               whole_minutes(total), remaining_minutes(total, used));
  return lines;
}

AccountSession::AccountSession(LocalStorage& storage, AccountRequests& requests)
    : storage_(storage), requests_(requests) {}

// own_requests_ is declared before requests_ in the class, so it is already built when the
// reference binds to it. Swapping the two members would dereference an unset pointer.
AccountSession::AccountSession(LocalStorage& storage, ServiceClient& client)
    : storage_(storage),
      own_requests_(std::make_unique<ServiceAccountRequests>(client)),
      requests_(*own_requests_) {}

AccountSession::~AccountSession() = default;

bool AccountSession::token_pair_stored() const {
  const auto [access, refresh] = storage_.get_token();
  return !access.empty() && !refresh.empty();
}

LoginOutcome AccountSession::log_in(const std::string& email, const std::string& password) {
  if (email.empty() || password.empty()) return LoginOutcome::empty_input;
  const std::string reply = requests_.login(email, password);
  if (reply.empty()) return LoginOutcome::no_answer;
  const nlohmann::ordered_json parsed = parse_bounded_json_or_discarded(reply);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // The reply itself is not logged: it may hold anything.
    get_logger()->error("login failed: the reply is not a JSON object");
    return LoginOutcome::no_answer;
  }
  const std::string access = token_member(parsed, "access");
  const std::string refresh = token_member(parsed, "refresh");
  if (access.empty() || refresh.empty()) return LoginOutcome::refused;
  // The pair is saved last, so this login cannot make token_pair_stored() true before its user
  // name is in the store. If saving the name throws, the tokens are not touched.
  storage_.save_username(email);
  storage_.save_token(access, refresh);
  return LoginOutcome::signed_in;
}

void AccountSession::log_out() {
  // Tokens go first: if a later clear throws, refresh_billing() already finds no pair and makes no
  // request.
  storage_.clear_token();
  storage_.clear_username();
  storage_.clear_bill_info();
}

BillingRefresh AccountSession::refresh_billing() {
  if (!token_pair_stored()) return {};
  try {
    BillingResult result = requests_.request_billing();
    if (!result.success) return {};
    return BillingRefresh{BillingOutcome::updated, std::move(result.billing)};
  } catch (const TokenError& e) {
    get_logger()->error("billing failed: {}", e.what());
    return BillingRefresh{BillingOutcome::token_refused, std::nullopt};
  }
}

std::string AccountSession::user_name() const {
  return storage_.get_username();
}

std::optional<nlohmann::ordered_json> AccountSession::stored_bill() const {
  return storage_.get_bill_info();
}

}  // namespace tolvira
