// A small RAII layer over SQLite for the account store's database.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tolvira::server {

class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One prepared statement, owned and finalized here; it can be moved but not copied. It must be
// gone before its Database closes, because sqlite3_close refuses while statements are still open.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    // On an error SQLite sets the statement pointer to null, so nothing leaks although the
    // destructor does not run after a throwing constructor.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) !=
        SQLITE_OK) {
      throw SqliteError(sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept
      : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}
  // Swapping hands the old statement to `other`, whose destructor finalizes it.
  Statement& operator=(Statement&& other) noexcept {
    std::swap(db_, other.db_);
    std::swap(statement_, other.statement_);
    return *this;
  }

  // Parameters count from 1, while the columns read below count from 0. SQLITE_TRANSIENT makes
  // SQLite copy the bytes at once, so a temporary string may be bound.
  Statement& bind(int index, std::string_view text) {
    check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  // SQLite never treats a blob and a text as equal, so a value stored with bind_blob must also be
  // looked up with it, as the token digests are.
  Statement& bind_blob(int index, std::string_view bytes) {
    check(sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, double value) {
    check(sqlite3_bind_double(statement_, index, value));
    return *this;
  }
  // A plain int fits this overload and the double one equally well and does not compile; callers
  // convert it to std::int64_t first.
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
  }

  // True while a row is available.
  bool step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    throw SqliteError(sqlite3_errmsg(db_));
  }
  void run() {
    while (step()) {
    }
  }

  std::string text(int column) const {
    // Reading by pointer and length keeps zero bytes, which salts and hashes may contain. The
    // pointer is null for NULL and for an empty blob, and both come back as "". The pointer is
    // fetched before the length because fetching it may convert the value.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    return data == nullptr
               ? std::string()
               : std::string(data,
                             static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  double real(int column) const { return sqlite3_column_double(statement_, column); }
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

 private:
  void check(int result) const {
    if (result != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

class Database {
 public:
  explicit Database(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // A failed open usually still yields a handle, which holds the message and has to be closed;
      // the message is therefore copied first. The handle is null only when SQLite could not
      // allocate it.
      std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw SqliteError("cannot open " + file.string() + ": " + message);
    }
    // When another connection holds a lock, calls wait up to 5000 ms before they fail as busy.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept {
    std::swap(db_, other.db_);
    return *this;
  }

  void execute(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error != nullptr ? error : "unknown error";
      sqlite3_free(error);
      throw SqliteError(message);
    }
  }
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  std::int64_t last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
  // Rows the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  // For the calls this layer does not wrap (the online backup).
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN on construction, ROLLBACK unless commit() was called.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so a transaction that reads first and writes
  // later, as report_session does, cannot lose its turn to another writer in between.
  explicit Transaction(Database& db) : db_(db) { db_.execute("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!committed_) {
      // A destructor must not throw, least of all while another exception is passing through.
      // ROLLBACK can fail when SQLite has already ended the transaction itself after an error.
      try {
        db_.execute("ROLLBACK");
      } catch (const SqliteError&) {
      }
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    db_.execute("COMMIT");
    // Set only after COMMIT went through: if it throws, the destructor still rolls back.
    committed_ = true;
  }

 private:
  Database& db_;
  bool committed_ = false;
};

}  // namespace tolvira::server
