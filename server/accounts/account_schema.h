// The account database's schema, versioned with PRAGMA user_version: a new
// database gets every table, an older one is migrated step by step as the
// stack (or an admin command) opens it, and a newer one is refused untouched,
// so a downgrade never runs on tables it does not know.
#pragma once

#include <filesystem>

#include "server/accounts/sqlite_db.h"

namespace tolvira::server {

// Version 0 is a database made before the schema had a version.
constexpr int kAccountSchemaVersion = 1;

// A database of a schema newer than this program's; what() says what to do.
class SchemaTooNew : public SqliteError {
 public:
  using SqliteError::SqliteError;
};

// Brings `db` (the file `file`) to kAccountSchemaVersion in one transaction;
// throws SchemaTooNew when it is newer.
void migrate_account_schema(Database& db, const std::filesystem::path& file);

// PRAGMA user_version of `db`.
int account_schema_version(Database& db);

}  // namespace tolvira::server
