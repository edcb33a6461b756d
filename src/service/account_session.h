// The account session: logging in and out of the account service, and the
// billing refresh, over the settings store. The Account page of the settings
// window and the command-line tool tolvira-sign-in both use it, so the reply
// parsing, the token checks and what is stored live in one place.
//
// Threads: log_in and refresh_billing block on the network and run on worker
// threads; the other operations only touch the store. The store serialises its
// own access, so one session may be used from several threads at once.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "service/http_request.h"

namespace tolvira {

class LocalStorage;

// The two account-service calls the session makes, behind a small interface so
// that the settings window can be driven by a scripted service in tests.
class AccountRequests {
 public:
  virtual ~AccountRequests() = default;

  // The login endpoint's reply text, unchanged; "" when no reply arrived.
  virtual std::string login(const std::string& email, const std::string& password) = 0;

  // On "OK" (true, billing record), the record then stored; otherwise false.
  // Throws TokenError when the service refused the refresh token (the stored
  // token pair is then already cleared), and parse or lookup failures.
  virtual BillingResult request_billing() = 0;
};

// The program's AccountRequests: forwards to the service client.
class ServiceAccountRequests final : public AccountRequests {
 public:
  // `client` must outlive this object.
  explicit ServiceAccountRequests(ServiceClient& client) : client_(client) {}

  std::string login(const std::string& email, const std::string& password) override;
  BillingResult request_billing() override;

 private:
  ServiceClient& client_;
};

// How a login ended.
enum class LoginOutcome {
  signed_in,    // the token pair and the user name are stored
  empty_input,  // the e-mail or the password is empty; no request was made
  no_answer,    // no reply, or a reply that is not a JSON object
  refused,      // the reply lacks a non-empty "access" or "refresh" text
};

// How a billing refresh ended.
enum class BillingOutcome {
  no_change,      // no token pair stored (no request made), no answer, or not "OK"
  updated,        // a new record, already stored
  token_refused,  // the refresh token was refused; the stored pair is cleared
};

struct BillingRefresh {
  BillingOutcome outcome = BillingOutcome::no_change;
  // The new record when `outcome` is `updated`.
  std::optional<nlohmann::ordered_json> record;
};

// The subscription and one-time lines of the Account page for a billing record.
// Throws (a std::exception) when a field the lines need is missing or is not of
// its kind: "subs" not an object, a name that is not a text, an amount that is
// not a number.
struct BillLines {
  std::string subscription;
  std::string one_time;
};
BillLines bill_info_lines(const nlohmann::ordered_json& bill);

class AccountSession {
 public:
  // Both collaborators must outlive the session.
  AccountSession(LocalStorage& storage, AccountRequests& requests);
  // The program's form: requests go to `client` (which must outlive the session).
  AccountSession(LocalStorage& storage, ServiceClient& client);
  ~AccountSession();

  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  // Whether a token pair is stored: both tokens non-empty. Throws when the
  // store cannot be read.
  bool token_pair_stored() const;

  // Logs in with `email` and `password` as given (callers trim what a person
  // typed). On success stores the e-mail as the user name, then the token pair.
  // A reply that is not a JSON object is logged at ERROR (without its text).
  // Store failures throw.
  LoginOutcome log_in(const std::string& email, const std::string& password);

  // Clears the token pair, the user name and the billing record. Makes no
  // service call. Throws when the store cannot be written.
  void log_out();

  // Asks the service for the billing record when a token pair is stored. A
  // refused refresh token is logged at ERROR and reported as `token_refused`;
  // other failures throw.
  BillingRefresh refresh_billing();

  // The stored user name and billing record (none when nothing is stored).
  std::string user_name() const;
  std::optional<nlohmann::ordered_json> stored_bill() const;

 private:
  LocalStorage& storage_;
  std::unique_ptr<AccountRequests> own_requests_;  // set by the ServiceClient constructor
  AccountRequests& requests_;
};

}  // namespace tolvira
