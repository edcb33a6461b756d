// The account store in one SQLite file (WAL journal), created with its tables
// when missing and migrated to the current schema when older (a newer one is
// refused: see account_schema.h). One connection, used under one lock.
#pragma once

#include <filesystem>
#include <mutex>

#include "server/accounts/account_store.h"
#include "server/accounts/sqlite_db.h"

namespace tolvira::server {

class SqliteAccountStore final : public AccountStore {
 public:
  explicit SqliteAccountStore(const std::filesystem::path& database);

  void put_account(const std::string& email, const PasswordHash& password,
                   double one_time_seconds) override;
  std::optional<StoredAccount> account(const std::string& email) override;
  std::vector<AccountSummary> accounts(std::string_view refresh_kind, double now) override;
  bool delete_account(const std::string& email) override;
  void add_record(std::int64_t account, RecordKind kind, const std::string& name,
                  double total_seconds) override;
  AccountBilling billing(std::int64_t account) override;
  void charge(std::int64_t account, double seconds) override;
  void put_token(std::string_view digest, std::string_view kind, std::int64_t account,
                 double expires, double now) override;
  std::optional<std::int64_t> token_account(std::string_view digest, std::string_view kind,
                                            double now) override;
  std::int64_t delete_tokens(std::int64_t account, std::string_view kind) override;
  void report_session(std::int64_t account, double start, double current, bool charged) override;

 private:
  // Under mutex_.
  std::optional<std::int64_t> account_id(const std::string& email);
  void insert_record(std::int64_t account, RecordKind kind, const std::string& name,
                     double total_seconds);
  AccountBilling billing_locked(std::int64_t account);
  void charge_locked(std::int64_t account, double seconds);

  std::mutex mutex_;
  Database db_;
};

}  // namespace tolvira::server
