#include "server/program/backup_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "server/accounts/account_schema.h"
#include "server/accounts/sqlite_db.h"

namespace tolvira::server {
namespace {

// How long the copy waits for a moment the source can be read.
constexpr int kBusyRetries = 200;
constexpr std::chrono::milliseconds kBusyPause{50};

// An empty file only its owner can read, made before SQLite opens it so the
// password hashes are never readable by others.
void create_private_file(const std::filesystem::path& file) {
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0) throw std::runtime_error("cannot create " + file.string());
  ::close(descriptor);
}

// Copies every page of `source` into `destination` in one step: one read
// transaction, so the copy is the database as it was at one moment, and in
// WAL mode the stack's writers go on meanwhile.
void copy_pages(Database& source, Database& destination) {
  sqlite3_backup* backup =
      sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
  if (backup == nullptr) throw SqliteError(sqlite3_errmsg(destination.handle()));
  int result = SQLITE_OK;
  for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
    result = sqlite3_backup_step(backup, -1);
    if (result != SQLITE_BUSY && result != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  sqlite3_backup_finish(backup);
  if (result != SQLITE_DONE) throw SqliteError(sqlite3_errstr(result));
}

std::string integrity_of(Database& db) {
  auto check = db.prepare("PRAGMA integrity_check");
  std::string verdict;
  while (check.step()) verdict += (verdict.empty() ? "" : "; ") + check.text(0);
  return verdict;
}

std::int64_t account_count(Database& db) {
  auto count = db.prepare("SELECT count(*) FROM accounts");
  return count.step() ? count.integer(0) : 0;
}

// Makes the copy in `partial`; returns the line to print.
std::string make_copy(const std::filesystem::path& source_file,
                      const std::filesystem::path& partial) {
  create_private_file(partial);
  Database source(source_file);
  Database copy(partial);
  copy_pages(source, copy);
  copy.execute("PRAGMA journal_mode=DELETE");
  const std::string verdict = integrity_of(copy);
  if (verdict != "ok") throw SqliteError("the copy fails its integrity check: " + verdict);
  return std::to_string(account_count(copy)) + " accounts, schema version " +
         std::to_string(account_schema_version(copy)) + ", integrity ok";
}

}  // namespace

int run_backup(const std::filesystem::path& data_dir, const std::filesystem::path& destination,
               std::ostream& out, std::ostream& err) {
  const auto source = data_dir / "accounts.db";
  std::error_code ignored;
  if (!std::filesystem::exists(source)) {
    err << "tolvira-server: no account database in " << data_dir.string() << "\n";
    return 1;
  }
  if (std::filesystem::equivalent(source, destination, ignored)) {
    err << "tolvira-server: " << destination.string() << " is the live database itself\n";
    return 1;
  }
  auto partial = destination;
  partial += ".partial-" + std::to_string(::getpid());
  try {
    const std::string summary = make_copy(source, partial);
    std::filesystem::rename(partial, destination);
    out << "backed up " << source.string() << " to " << destination.string() << ": " << summary
        << "\n";
    return 0;
  } catch (const std::exception& failure) {
    std::filesystem::remove(partial, ignored);
    err << "tolvira-server: backup failed: " << failure.what() << "\n";
    return 1;
  }
}

}  // namespace tolvira::server
