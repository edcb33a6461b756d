/*
 * Keeps accounts, billing records, tokens and billed sessions in SQLite tables, on one connection
 * that all callers share. Each public method takes the mutex for its whole run; the private
 * helpers expect it to be held and must not lock it again, since std::mutex is not recursive.
 * Methods that change several tables, or read before they write, wrap the work in a Transaction,
 * which rolls back unless commit() is reached. Listening time flows from report_session or charge
 * into charge_locked, which spreads it over the billing records, and billing_locked sums those
 * records up for display.
 */
#include "server/accounts/sqlite_account_store.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "server/accounts/account_schema.h"

namespace tolvira::server {

SqliteAccountStore::SqliteAccountStore(const std::filesystem::path& database) : db_(database) {
  // The version is checked first, so a database of a newer schema is left as
  // it was, journal mode included.
  migrate_account_schema(db_, database);
  db_.execute("PRAGMA journal_mode=WAL");
}

void SqliteAccountStore::put_account(const std::string& email, const PasswordHash& password,
                                     double one_time_seconds) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  // An existing e-mail is updated in place rather than replaced, so its id stays the same and the
  // tokens, records and sessions that refer to that id remain attached.
  db_.prepare(
         "INSERT INTO accounts (email, salt, password_hash, iterations) VALUES (?1, ?2, ?3, ?4)"
         " ON CONFLICT(email) DO UPDATE SET salt = ?2, password_hash = ?3, iterations = ?4")
      .bind(1, email)
      .bind_blob(2, password.salt)
      .bind_blob(3, password.hash)
      .bind(4, std::int64_t{password.iterations})
      .run();
  if (one_time_seconds > 0) {
    // The id is looked up because the statement above may have updated a row instead of inserting
    // one, when the last insert id would not be this account's. The row exists by now in this
    // transaction, so the optional holds a value.
    insert_record(*account_id(email), RecordKind::one_time, "Time pack", one_time_seconds);
  }
  transaction.commit();
}

std::optional<StoredAccount> SqliteAccountStore::account(const std::string& email) {
  std::lock_guard lock(mutex_);
  auto statement =
      db_.prepare("SELECT id, salt, password_hash, iterations FROM accounts WHERE email = ?1");
  statement.bind(1, email);
  if (!statement.step()) return std::nullopt;
  return StoredAccount{statement.integer(0), PasswordHash{statement.text(1), statement.text(2),
                                                          static_cast<int>(statement.integer(3))}};
}

std::vector<AccountSummary> SqliteAccountStore::accounts(std::string_view refresh_kind,
                                                         double now) {
  std::lock_guard lock(mutex_);
  auto statement = db_.prepare(
      "SELECT id, email, (SELECT count(*) FROM tokens WHERE account = accounts.id AND kind = ?1"
      " AND expires > ?2) FROM accounts ORDER BY email");
  statement.bind(1, refresh_kind).bind(2, now);
  // The ids are kept beside the summaries because billing_locked needs them and AccountSummary has
  // none. The account query runs to its end first, then each account takes one billing query; the
  // e-mail order is kept.
  std::vector<std::pair<std::int64_t, AccountSummary>> found;
  while (statement.step()) {
    found.push_back({statement.integer(0), {statement.text(1), {}, statement.integer(2)}});
  }
  std::vector<AccountSummary> summaries;
  for (auto& [id, summary] : found) {
    summary.billing = billing_locked(id);
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

bool SqliteAccountStore::delete_account(const std::string& email) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  const auto id = account_id(email);
  // Leaving without commit() rolls back the transaction, which has changed nothing yet.
  if (!id) return false;
  // The rows that refer to the account go before the account itself, and the transaction makes the
  // four deletes one change: an error in any of them brings all the rows back.
  for (const char* sql :
       {"DELETE FROM tokens WHERE account = ?1", "DELETE FROM sessions WHERE account = ?1",
        "DELETE FROM billing_records WHERE account = ?1", "DELETE FROM accounts WHERE id = ?1"}) {
    db_.prepare(sql).bind(1, *id).run();
  }
  transaction.commit();
  return true;
}

void SqliteAccountStore::add_record(std::int64_t account, RecordKind kind, const std::string& name,
                                    double total_seconds) {
  std::lock_guard lock(mutex_);
  insert_record(account, kind, name, total_seconds);
}

AccountBilling SqliteAccountStore::billing(std::int64_t account) {
  std::lock_guard lock(mutex_);
  return billing_locked(account);
}

void SqliteAccountStore::charge(std::int64_t account, double seconds) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  charge_locked(account, seconds);
  transaction.commit();
}

void SqliteAccountStore::put_token(std::string_view digest, std::string_view kind,
                                   std::int64_t account, double expires, double now) {
  std::lock_guard lock(mutex_);
  // Clears expired tokens of every account and kind, so the table shrinks without a separate
  // cleanup job. A token whose expiry equals `now` counts as expired, which matches the "expires >
  // ?3" test in token_account.
  db_.prepare("DELETE FROM tokens WHERE expires <= ?1").bind(1, now).run();
  db_.prepare("INSERT INTO tokens (digest, kind, account, expires) VALUES (?1, ?2, ?3, ?4)")
      .bind_blob(1, digest)
      .bind(2, kind)
      .bind(3, account)
      .bind(4, expires)
      .run();
}

std::optional<std::int64_t> SqliteAccountStore::token_account(std::string_view digest,
                                                              std::string_view kind, double now) {
  std::lock_guard lock(mutex_);
  auto statement =
      db_.prepare("SELECT account FROM tokens WHERE digest = ?1 AND kind = ?2 AND expires > ?3");
  statement.bind_blob(1, digest).bind(2, kind).bind(3, now);
  if (!statement.step()) return std::nullopt;
  return statement.integer(0);
}

std::int64_t SqliteAccountStore::delete_tokens(std::int64_t account, std::string_view kind) {
  std::lock_guard lock(mutex_);
  db_.prepare("DELETE FROM tokens WHERE account = ?1 AND kind = ?2")
      .bind(1, account)
      .bind(2, kind)
      .run();
  // The count belongs to the DELETE above because the lock is still held: no other caller can
  // change rows on this connection in between.
  return db_.changes();
}

void SqliteAccountStore::report_session(std::int64_t account, double start, double current,
                                        bool charged) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  // A session's first report bills from its start. For a start of 100, a report until 160 charges
  // 60 and one until 220 charges another 60; a repeated 220 or a late 200 charges nothing and
  // leaves billed_until at 220.
  double billed_until = start;
  auto previous =
      db_.prepare("SELECT billed_until FROM sessions WHERE account = ?1 AND start = ?2");
  previous.bind(1, account).bind(2, start);
  if (previous.step()) billed_until = previous.real(0);
  // Only time not reported before is billed.
  if (current > billed_until) {
    // billed_until moves on even when the time is not charged, so a later charged report does not
    // bill that stretch after all.
    if (charged) charge_locked(account, current - billed_until);
    billed_until = current;
  }
  // A session is known by its account and exact start value: a report with a slightly different
  // start opens a new session and is billed from there.
  db_.prepare(
         "INSERT INTO sessions (account, start, billed_until) VALUES (?1, ?2, ?3)"
         " ON CONFLICT(account, start) DO UPDATE SET billed_until = ?3")
      .bind(1, account)
      .bind(2, start)
      .bind(3, billed_until)
      .run();
  transaction.commit();
}

std::optional<std::int64_t> SqliteAccountStore::account_id(const std::string& email) {
  auto statement = db_.prepare("SELECT id FROM accounts WHERE email = ?1");
  statement.bind(1, email);
  if (!statement.step()) return std::nullopt;
  return statement.integer(0);
}

void SqliteAccountStore::insert_record(std::int64_t account, RecordKind kind,
                                       const std::string& name, double total_seconds) {
  // New records start active with nothing used; charge_locked draws only on records with this
  // status.
  db_.prepare(
         "INSERT INTO billing_records (account, kind, name, status, total_sec, used_sec)"
         " VALUES (?1, ?2, ?3, 'active', ?4, 0)")
      .bind(1, account)
      .bind(2, kind == RecordKind::one_time ? "one_time" : "subscription")
      .bind(3, name)
      .bind(4, total_seconds)
      .run();
}

AccountBilling SqliteAccountStore::billing_locked(std::int64_t account) {
  AccountBilling billing;
  auto statement = db_.prepare(
      "SELECT kind, name, status, total_sec, used_sec FROM billing_records WHERE account = ?1"
      " ORDER BY id");
  statement.bind(1, account);
  // One-time records add up, while each active subscription overwrites the fields of the one
  // before, so the one with the highest id is reported. Subscriptions with another status are left
  // out.
  while (statement.step()) {
    if (statement.text(0) == "one_time") {
      billing.total_sec += statement.real(3);
      billing.used_sec += statement.real(4);
    } else if (statement.text(2) == "active") {
      billing.has_subscription = true;
      billing.subscription_name = statement.text(1);
      billing.subscription_status = statement.text(2);
      billing.subscription_total = statement.real(3);
      billing.subscription_used = statement.real(4);
    }
  }
  return billing;
}

void SqliteAccountStore::charge_locked(std::int64_t account, double seconds) {
  // The comparison gives 0 for subscriptions and 1 for one-time records, so subscriptions come
  // first, and within each group the lowest id is used first.
  auto statement = db_.prepare(
      "SELECT id, total_sec, used_sec FROM billing_records WHERE account = ?1 AND status = 'active'"
      " ORDER BY kind = 'one_time', id");
  statement.bind(1, account);
  // The rows are read out before any is changed, so the updates below do not alter the table while
  // the SELECT is still walking it.
  std::vector<std::tuple<std::int64_t, double, double>> records;
  while (statement.step()) {
    records.emplace_back(statement.integer(0), statement.real(1), statement.real(2));
  }
  for (std::size_t i = 0; i < records.size() && seconds > 0; ++i) {
    auto [id, total, used] = records[i];
    const bool last = i + 1 == records.size();
    // The last record takes whatever is left, even beyond its total. With 100 seconds left on a
    // subscription and 30 on a pack, a charge of 150 books 100 and then 50, which leaves the pack
    // at -20. A record already overdrawn counts as having 0 left, so its negative rest never adds
    // to the charge passed on.
    const double take = last ? seconds : std::min(seconds, std::max(0.0, total - used));
    if (take <= 0) continue;
    db_.prepare("UPDATE billing_records SET used_sec = used_sec + ?1 WHERE id = ?2")
        .bind(1, take)
        .bind(2, id)
        .run();
    seconds -= take;
  }
}

}  // namespace tolvira::server
