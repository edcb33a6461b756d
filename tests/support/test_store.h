// A settings store in a fresh temporary working folder, for tests of any unit
// that reads or writes settings: the store file is <dir>/runtime/datakv.db and
// the protection key <dir>/key/tolvira-key, both removed at the end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "storage/data_protection.h"
#include "storage/kv_store.h"
#include "storage/local_storage.h"
#include "support/temp_dir.h"

namespace tolvira::testing {

class TestStore {
 public:
  TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  // The temporary working folder.
  const std::filesystem::path& dir() const { return dir_.path(); }
  KvStore& kv() { return kv_; }
  DataProtection& protection() { return protection_; }
  LocalStorage& storage() { return storage_; }

  // Writes a row straight into the SQLite table through a separate connection,
  // as another program would: `stored_text` is put in the value column as it
  // is (no encoding). `as_text` stores key and value with SQLite's TEXT type
  // instead of BLOB.
  void put_raw(std::string_view key, std::string_view stored_text, bool as_text = false);

 private:
  TempDir dir_;
  KvStore kv_;
  DataProtection protection_;
  LocalStorage storage_;
};

// Inserts or replaces one row of the kv table of the database at `database`.
void put_raw_row(const std::filesystem::path& database, std::string_view key,
                 std::string_view stored_text, bool as_text = false);

}  // namespace tolvira::testing
