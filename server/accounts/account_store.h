// What the account service keeps: accounts with their password hashes,
// billing records of listening time, the digests of the tokens handed out, and
// how far each reported listening session has been billed. The service knows
// only this interface; SqliteAccountStore is its one backend. Every call is
// one atomic change and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvira::server {

struct AccountBilling {
  // One-time records summed.
  double total_sec = 0.0;
  double used_sec = 0.0;
  // The active subscription, if any.
  bool has_subscription = false;
  std::string subscription_name;
  std::string subscription_status;
  double subscription_total = 0.0;
  double subscription_used = 0.0;

  double remaining_sec() const {
    return (total_sec - used_sec) + (has_subscription ? subscription_total - subscription_used : 0);
  }
};

// A password as it is kept: PBKDF2 (SHA-256) of the password with `salt`.
struct PasswordHash {
  std::string salt;
  std::string hash;
  int iterations = 0;
};

struct StoredAccount {
  std::int64_t id = 0;
  PasswordHash password;
};

// One account as the operator's list shows it.
struct AccountSummary {
  std::string email;
  AccountBilling billing;
  // Refresh tokens still valid: the places the account is signed in.
  std::int64_t sign_ins = 0;
};

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // Creates the account, or gives an existing one `password`; then adds a
  // one-time record of `one_time_seconds` when that is above 0.
  virtual void put_account(const std::string& email, const PasswordHash& password,
                           double one_time_seconds) = 0;
  virtual std::optional<StoredAccount> account(const std::string& email) = 0;
  // Every account by e-mail, with the refresh tokens of `kind` valid at `now`.
  virtual std::vector<AccountSummary> accounts(std::string_view refresh_kind, double now) = 0;
  // Removes the account with its tokens, records and sessions; false when
  // there is none.
  virtual bool delete_account(const std::string& email) = 0;

  // Adds an active one-time record ("Time pack") or subscription (`name`).
  enum class RecordKind { one_time, subscription };
  virtual void add_record(std::int64_t account, RecordKind kind, const std::string& name,
                          double total_seconds) = 0;
  virtual AccountBilling billing(std::int64_t account) = 0;
  // Books `seconds` as used: the subscription's time first, then the one-time
  // records in order; what nothing covers is booked on the last record, so the
  // account shows it as used.
  virtual void charge(std::int64_t account, double seconds) = 0;

  // Keeps a token's `digest` of `kind` until `expires` (clock seconds); tokens
  // that expired by `now` are forgotten.
  virtual void put_token(std::string_view digest, std::string_view kind, std::int64_t account,
                         double expires, double now) = 0;
  // The account of a token of `kind` with `digest` still valid at `now`.
  virtual std::optional<std::int64_t> token_account(std::string_view digest, std::string_view kind,
                                                    double now) = 0;
  // Forgets every token of `kind` of the account; returns how many there were.
  virtual std::int64_t delete_tokens(std::int64_t account, std::string_view kind) = 0;

  // A listening session that started at `start` has run until `current`: the
  // time not reported before is charged (when `charged`), and the session is
  // billed until `current` from now on. Repeated reports of one session add up
  // to its length.
  virtual void report_session(std::int64_t account, double start, double current, bool charged) = 0;
};

}  // namespace tolvira::server
