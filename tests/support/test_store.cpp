/*
 * Sets up a settings store in a temporary folder and writes raw rows into its SQLite table.
 */
#include "support/test_store.h"

#include "storage/sqlite_handle.h"

namespace tolvira::testing {

// dir_ is declared first, so its folder outlives the members built on its path.
TestStore::TestStore()
    : kv_(dir_.path()),
      protection_(dir_.path() / "key" / "tolvira-key"),
      storage_(kv_, protection_) {}

void TestStore::put_raw(std::string_view key, std::string_view stored_text, bool as_text) {
  put_raw_row(kv_.database_path(), key, stored_text, as_text);
}

void put_raw_row(const std::filesystem::path& database, std::string_view key,
                 std::string_view stored_text, bool as_text) {
  SqliteDatabase db(database);
  auto statement = db.prepare("INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)");
  // SQLite compares TEXT and BLOB as unequal even with the same bytes, so neither form replaces
  // the other's row.
  if (as_text) {
    statement.bind_text(1, key);
    statement.bind_text(2, stored_text);
  } else {
    statement.bind_blob(1, key);
    statement.bind_blob(2, stored_text);
  }
  statement.step();
}

}  // namespace tolvira::testing
