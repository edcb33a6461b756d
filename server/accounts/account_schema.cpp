#include "server/accounts/account_schema.h"

#include <array>
#include <string>

namespace tolvira::server {
namespace {

// kMigrations[i] brings a database of version i to version i + 1.
constexpr std::array<const char*, kAccountSchemaVersion> kMigrations = {
    // 0 -> 1: the tables as they were before the schema had a version (made
    // when missing), and indexes for the lookups by account that signing an
    // account out and deleting it make.
    "CREATE TABLE IF NOT EXISTS accounts ("
    " id INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL, salt BLOB NOT NULL,"
    " password_hash BLOB NOT NULL, iterations INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS billing_records ("
    " id INTEGER PRIMARY KEY, account INTEGER NOT NULL REFERENCES accounts(id),"
    " kind TEXT NOT NULL CHECK (kind IN ('one_time', 'subscription')), name TEXT NOT NULL,"
    " status TEXT NOT NULL, total_sec REAL NOT NULL, used_sec REAL NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tokens ("
    " digest BLOB PRIMARY KEY, kind TEXT NOT NULL, account INTEGER NOT NULL,"
    " expires REAL NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sessions ("
    " account INTEGER NOT NULL, start REAL NOT NULL, billed_until REAL NOT NULL,"
    " PRIMARY KEY (account, start));"
    "CREATE INDEX IF NOT EXISTS tokens_by_account ON tokens (account, kind);"
    "CREATE INDEX IF NOT EXISTS billing_records_by_account ON billing_records (account, id);",
};

}  // namespace

int account_schema_version(Database& db) {
  auto statement = db.prepare("PRAGMA user_version");
  statement.step();
  return static_cast<int>(statement.integer(0));
}

void migrate_account_schema(Database& db, const std::filesystem::path& file) {
  // BEGIN IMMEDIATE: a second process opening the database at the same time
  // waits, then finds it migrated.
  Transaction transaction(db);
  const int version = account_schema_version(db);
  if (version > kAccountSchemaVersion) {
    throw SchemaTooNew(file.string() + " has schema version " + std::to_string(version) +
                       ", newer than the version " + std::to_string(kAccountSchemaVersion) +
                       " this tolvira-server knows; run the tolvira-server that wrote it or a "
                       "newer one, or restore a backup made before the upgrade");
  }
  if (version == kAccountSchemaVersion) return;
  for (int step = version; step < kAccountSchemaVersion; ++step) {
    db.execute(kMigrations.at(static_cast<std::size_t>(step)));
  }
  db.execute("PRAGMA user_version = " + std::to_string(kAccountSchemaVersion));
  transaction.commit();
}

}  // namespace tolvira::server
