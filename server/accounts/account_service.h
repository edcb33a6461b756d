// The account service of the local stack: log-in with e-mail and password,
// access/refresh token pairs, billing of listening time, and the short-lived
// tokens for the speech and translation services. Accounts live in an
// AccountStore with PBKDF2-hashed passwords; tokens are random and opaque, and
// only their SHA-256 digests are stored.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "server/accounts/account_store.h"
#include "server/http/server.h"
#include "server/messaging/messaging_channels.h"

namespace tolvira::server {

struct TokenLifetimes {
  double access_seconds = 300.0;
  double refresh_seconds = 86'400.0;
  double speech_seconds = 600.0;
  double translation_seconds = 600.0;
};

struct AccountOptions {
  TokenLifetimes lifetimes;
  int pbkdf2_iterations = 100'000;
  // The region handed out with speech tokens.
  std::string speech_region = "local";
  // The code join requests are signed with (the build-time setting by default).
  std::string win_sig_code;
  // Listening time is not billed: no account runs out of time (a stack whose
  // own engines do the work on this machine).
  bool unmetered = false;
  // Cloud mode: speech and translation tokens come from these (the real
  // services' token endpoint) instead of being the stack's own; nullopt when
  // none could be had. Called without the service's lock held.
  std::function<std::optional<std::string>()> cloud_speech_token;
  std::function<std::optional<std::string>()> cloud_translation_token;
};

class AccountService {
 public:
  // Registers the account routes on `server` (before it starts). `clock` decides
  // token expiry; both must outlive the service. `store` keeps the accounts.
  AccountService(StackServer& server, const Clock& clock, std::unique_ptr<AccountStore> store,
                 AccountOptions options);

  // Creates the account (or sets a new password for an existing one) and adds a
  // one-time record of `minutes` of listening time.
  void add_user(const std::string& email, const std::string& password, double minutes);
  // Adds a one-time record of `minutes` of listening time to an existing
  // account; throws std::invalid_argument when there is none.
  void add_time(const std::string& email, double minutes);
  // Gives an existing account a new password; throws std::invalid_argument
  // when there is none. Its sign-ins go on until revoked.
  void set_password(const std::string& email, const std::string& password);
  // Removes the account and everything kept of it: its tokens stop working at
  // once. False when there is none.
  bool delete_user(const std::string& email);
  // Ends every sign-in of an existing account: its refresh and access tokens
  // stop working at once, so it must log in again. Returns the number of
  // refresh tokens ended; throws std::invalid_argument when there is none.
  std::int64_t revoke(const std::string& email);
  bool has_user(const std::string& email);
  // Every account by e-mail, with its billing and its sign-ins still valid.
  std::vector<AccountSummary> users();
  // Adds an active subscription of `total_seconds` to the account.
  void add_subscription(const std::string& email, const std::string& name, double total_seconds);
  // Marks `used_seconds` of the account's one-time time as used.
  void use_time(const std::string& email, double used_seconds);
  AccountBilling billing(const std::string& email);

  void set_token_lifetimes(const TokenLifetimes& lifetimes);

  // Where /message/ opens, joins and stops channels; without it they are
  // refused with "Internal error.". Set before the server starts.
  void set_channels(ChannelRegistry* channels) { channels_ = channels; }

  // For the other services of the stack.
  bool is_valid_speech_token(std::string_view token);
  bool is_valid_translation_token(std::string_view token);
  bool is_valid_access_token(std::string_view token);
  // The account id of a valid access token.
  std::optional<std::int64_t> account_of_access_token(std::string_view token);

 private:
  HttpResponse login(const HttpRequest& request);
  HttpResponse refresh(const HttpRequest& request);
  HttpResponse billing_info(const HttpRequest& request);
  HttpResponse transcribe_token(const HttpRequest& request);
  HttpResponse translation_token(const HttpRequest& request);
  HttpResponse report_session(const HttpRequest& request);
  HttpResponse start_group(const HttpRequest& request);
  HttpResponse stop_group(const HttpRequest& request);
  HttpResponse join_group(const HttpRequest& request);

  // The account of the request's bearer token, or the 401 reply to send.
  std::optional<std::int64_t> authenticate(const HttpRequest& request, HttpResponse& refusal);
  TokenLifetimes lifetimes() const;
  std::string issue_token(std::string_view kind, std::int64_t account, double lifetime_seconds);
  std::optional<std::int64_t> account_of_token(std::string_view kind, std::string_view token);
  std::int64_t existing_account(const std::string& email);
  // A fresh salt and the PBKDF2 hash of `password` with it.
  PasswordHash hashed(const std::string& password) const;

  const Clock& clock_;
  std::unique_ptr<AccountStore> store_;
  // Guards the options (token lifetimes change at run time).
  mutable std::mutex mutex_;
  AccountOptions options_;
  // What a log-in for an unknown e-mail is checked against: PBKDF2 runs all
  // the same, and nothing matches this random hash.
  const std::string dummy_salt_;
  const std::string dummy_hash_;
  ChannelRegistry* channels_ = nullptr;
};

}  // namespace tolvira::server
