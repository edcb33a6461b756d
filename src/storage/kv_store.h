// The settings container: a text-to-text store in runtime/datakv.db (SQLite)
// under the working directory, every value kept in one encoding (zlib level 9,
// then base64url with padding). All access goes through the re-entrant store
// lock; every change is on disk when the call that made it returns.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/sqlite_handle.h"

namespace tolvira {

inline constexpr const char* RUNTIME = "runtime";
inline constexpr const char* DATA_FILE = "runtime/datakv";
inline constexpr const char* DATA_FILE_EXTENSION = ".db";
inline constexpr const char* ENCODING_UTF8 = "UTF-8";

// getV of a key that is not stored.
class KeyNotFoundError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A stored value that is not valid base64url, zlib or UTF-8.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value encoding: zlib stream at level 9, then base64url with "=" padding.
std::string obscure(std::string_view data);
// The reverse of obscure; throws DecodeError for bad base64url or a bad zlib stream.
std::string unobscure(std::string_view obscured);

// Throws DecodeError unless `text` is well-formed UTF-8.
void check_utf8(std::string_view text);

class KvStore {
 public:
  // Opens (creating as needed) `working_dir`/runtime/datakv.db. Throws StoreError
  // or std::filesystem::filesystem_error when the folder cannot be created or
  // the database cannot be opened.
  explicit KvStore(std::filesystem::path working_dir = std::filesystem::current_path());
  ~KvStore();

  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  // Stores the text `v` under `k`, replacing any earlier value.
  void writeKV(const std::string& k, const std::string& v);
  // Removes `k`; nothing happens when it is absent.
  void removeKV(const std::string& k);
  // The text stored under `k`. Throws KeyNotFoundError when absent, DecodeError
  // when the stored value is not valid base64url, zlib or UTF-8.
  std::string getV(const std::string& k);
  bool exist(const std::string& k);

  // Several keys replaced (a value) or removed (nullopt) in one transaction:
  // all of them or none reach the disk.
  using Change = std::pair<std::string, std::optional<std::string>>;
  void write_all(const std::vector<Change>& changes);
  // The same, inside the transaction, only when `accept` is true for the
  // decoded bytes stored under `guard_key` (nullopt when absent) at that
  // moment; returns whether the changes were made.
  bool write_all_if(const std::string& guard_key,
                    const std::function<bool(const std::optional<std::string>&)>& accept,
                    const std::vector<Change>& changes);

  // The decoded bytes stored under `k`, without the UTF-8 check (protected
  // values are binary). Throws like getV.
  std::string get_bytes(const std::string& k);

  // The store lock; hold it across several calls that must not be interleaved
  // with another thread's use of the store.
  std::recursive_mutex& lock() { return lock_; }

  // runtime/datakv.db under the working directory.
  const std::filesystem::path& database_path() const { return database_path_; }

 private:
  // Makes sure the runtime folder exists and the database is open.
  void ensure_open();
  void apply(const std::vector<Change>& changes);
  std::optional<std::string> read_encoded(const std::string& k);

  std::recursive_mutex lock_;
  std::filesystem::path runtime_dir_;
  std::filesystem::path database_path_;
  SqliteDatabase db_;
};

}  // namespace tolvira
