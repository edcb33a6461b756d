/*
 * Owns an SQLite connection and its prepared statements, and turns SQLite result codes into
 * StoreError. A database is opened, prepare yields a statement, parameters are bound, and step is
 * called until it returns false, with columns read after each true. Statements keep a plain
 * pointer to the connection for their error messages, so they must be destroyed before the
 * database object that made them.
 */
#include "storage/sqlite_handle.h"

#include <sqlite3.h>

#include <utility>

namespace tolvira {
namespace {

// "settings store <file>: " so a message shown to the user names the file
// that failed (a damaged or foreign file can then be found and moved away).
std::string store_prefix(sqlite3* db) {
  const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  // A temporary or in-memory database has no file name, and the prefix then leaves it out.
  if (file == nullptr || *file == '\0') return "settings store: ";
  return "settings store " + std::string(file) + ": ";
}

[[noreturn]] void throw_store_error(sqlite3* db, const std::string& what) {
  std::string message = store_prefix(db) + what;
  // SQLite keeps only the message of the latest call on a connection, so this must run before any
  // other call on it.
  if (db != nullptr) message += ": " + std::string(sqlite3_errmsg(db));
  throw StoreError(message);
}

}  // namespace

SqliteStatement::~SqliteStatement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

// The source is left with null pointers, so its destructor finalizes nothing and the statement has
// one owner.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  // Without this test, a self-assignment would finalize the very statement it is meant to keep.
  if (this != &other) {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go away
// before step runs.
void SqliteStatement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob still binds as a blob, not as NULL.
  if (sqlite3_bind_blob64(statement_, index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
    throw_store_error(db_, "bind");
  }
}

void SqliteStatement::bind_text(int index, std::string_view text) {
  // An empty view may have no data pointer, which SQLite would bind as NULL.
  if (sqlite3_bind_text64(statement_, index, text.empty() ? "" : text.data(), text.size(),
                          SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    throw_store_error(db_, "bind");
  }
}

bool SqliteStatement::step() {
  int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  throw_store_error(db_, "step");
}

std::string SqliteStatement::column_bytes(int index) const {
  // The blob is fetched before its size because the first call may convert the value, and the size
  // must describe the converted form. The bytes are copied out since the pointer lasts only until
  // the next step or finalize. NULL and a zero-length value both give an empty string.
  const void* data = sqlite3_column_blob(statement_, index);
  int size = sqlite3_column_bytes(statement_, index);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

SqliteDatabase::SqliteDatabase(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // SQLite takes UTF-8 file names on every platform.
  const std::u8string name = file.u8string();
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so callers must keep two
  // threads from using it at once.
  int result =
      sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (result != SQLITE_OK) {
    std::string message = "settings store: cannot open " + file.string();
    // A failed open usually still yields a handle, which holds the error text and must be closed
    // here: the destructor does not run when a constructor throws.
    if (db != nullptr) {
      message += ": " + std::string(sqlite3_errmsg(db));
      sqlite3_close(db);
    }
    throw StoreError(message);
  }
  db_ = db;
}

SqliteDatabase::~SqliteDatabase() {
  // sqlite3_close refuses to close while a statement is unfinalized, and the connection would then
  // stay open.
  if (db_ != nullptr) sqlite3_close(db_);
}

SqliteDatabase::SqliteDatabase(SqliteDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void SqliteDatabase::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = store_prefix(db_);
    message += error != nullptr ? error : sqlite3_errmsg(db_);
    // The text was allocated by SQLite and is already copied into the message; freeing a null
    // pointer does nothing.
    sqlite3_free(error);
    throw StoreError(message);
  }
}

SqliteStatement SqliteDatabase::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed, so `sql` needs no terminating zero. Only the first statement in the text
  // is compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    throw_store_error(db_, "prepare");
  }
  return SqliteStatement(db_, statement);
}

}  // namespace tolvira
