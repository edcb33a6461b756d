// tolvira-server backup while a stack serves a stream of log-ins and session
// reports: every copy passes SQLite's integrity check and a stack started on
// it serves its accounts. The schema: a database made with the statements of
// the unversioned schema is migrated on start with its accounts, time and
// sign-ins kept, and one of a newer version is refused untouched.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/accounts/account_schema.h"
#include "stack_process.h"
#include "support/temp_dir.h"

namespace tolvira::testing {
namespace {

// A database opened with SQLite's own API, so nothing of the stack's code
// judges the files the stack wrote.
class RawDatabase {
 public:
  // SQLite creates a missing file when it opens it for writing, so make_unversioned_database can
  // start from nothing. A mistyped path shows up in the first query, not here.
  explicit RawDatabase(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open");
  }
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  void execute(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // SQLite allocates the message, so it is copied into a string before being freed and
      // outlives the throw.
      const std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + message);
    }
  }
  // The first column of the first row, as text.
  std::string value(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::string text;
    // No row and a NULL column both give "", so a lookup in sqlite_master that returns "" means
    // the object does not exist.
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      // The pointer belongs to the statement and dies with sqlite3_finalize, hence the copy made
      // first.
      text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return text;
  }

 private:
  sqlite3* db_ = nullptr;
};

void write_password(const std::filesystem::path& file, const std::string& password) {
  // The temporary stream closes at the end of the statement, so the password is on disk before the
  // admin command is started to read it.
  std::ofstream(file) << password << "\n";
}

// Log-ins and session reports of `email` in a loop until `stop`, counting the
// exchanges the stack answered.
void serve_traffic(int port, const std::string& email, const std::atomic<bool>& stop,
                   std::atomic<int>& answered) {
  // The session keeps its start of 1000 while `current` grows with the round: 1001 in round 1,
  // 1002 in round 2. Successive reports therefore lengthen one session instead of opening new
  // ones. A failed log-in still uses up a round, so the next report covers a longer stretch.
  for (int round = 1; !stop; ++round) {
    const Reply pair = log_in(port, email, "secret");
    if (pair.status != 200) continue;
    const Json session = {{"session", {{"start", 1000.0}, {"current", 1000.0 + round}}}};
    if (http_request(port, "POST", "/billing/report_session/", session,
                     pair.body.at("access").get<std::string>())
            .status == 200) {
      ++answered;
    }
  }
}

// Runs in three phases: two client threads keep the stack writing, three backups are taken
// meanwhile, and after the clients have stopped the copies are inspected and the last one is
// served by a second stack.
TEST(Backup, CopiesDuringLogInsAndReportsPassTheIntegrityCheckAndServe) {
  TempDir data;
  const auto password = data.path() / "password";
  write_password(password, "secret");
  const auto live = data.path() / "live";
  // Metered, so that the reports bill time the copies must keep.
  StackProcess stack(live, {"--metered"});
  const std::vector<std::string> emails = {"u0@b.c", "u1@b.c"};
  for (const auto& email : emails) {
    // Adds the account from a separate process while the stack already has the same data folder
    // open.
    ASSERT_EQ(admin(live, {"add-user", email, "--password-file", password.string()}).exit_code, 0);
  }

  std::atomic<bool> stop = false;
  // Both threads hold references to `stop` and `answered`, so they have to be joined before this
  // scope ends.
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (const auto& email : emails) {
    clients.emplace_back(serve_traffic, stack.port, email, std::cref(stop), std::ref(answered));
  }
  // Waits at most 3000 × 20 ms, about a minute, for four answered reports from the two clients
  // together, so that traffic is known to flow before the first backup.
  for (int wait = 0; wait < 3000 && answered < 4; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (answered < 4) {
    // FAIL() returns from the test, and destroying a thread that is still joinable ends the whole
    // program, so the clients are stopped and joined first.
    stop = true;
    for (auto& client : clients) client.join();
    FAIL() << "the stack answered no log-ins and reports: " << stack.process.output();
  }
  std::vector<std::filesystem::path> copies;
  // Starts at minus the current count, and the later count is added after the backups. With 4
  // reports before and 9 after, -4 + 9 leaves 5 answered in between.
  int answered_during_copies = -answered;
  for (int i = 0; i < 3; ++i) {
    copies.push_back(data.path() / ("copy-" + std::to_string(i) + ".db"));
    const Finished backup = run_to_end(
        {TOLVIRA_SERVER_PROGRAM, "backup", copies.back().string(), "--data", live.string()});
    EXPECT_EQ(backup.exit_code, 0) << backup.output;
    // The version is left open in the pattern because the copy's user_version is compared exactly
    // further down.
    EXPECT_TRUE(std::regex_search(backup.output,
                                  std::regex("2 accounts, schema version \\d+, integrity ok")))
        << backup.output;
  }
  // Has to be read before `stop` is set, or reports finished while the clients wind down would
  // count as traffic during the backups.
  answered_during_copies += answered;
  stop = true;
  for (auto& client : clients) client.join();
  EXPECT_GT(answered_during_copies, 0) << "no traffic went on while the copies were made";

  for (const auto& copy : copies) {
    SCOPED_TRACE(copy.filename().string());
    RawDatabase raw(copy);
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(raw.value("PRAGMA user_version"), std::to_string(server::kAccountSchemaVersion));
    EXPECT_EQ(raw.value("SELECT count(*) FROM accounts"), "2");
    struct stat mode {};
    ASSERT_EQ(stat(copy.c_str(), &mode), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for group or others.
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(copies.back().string() + "-wal"));

  // Restored: the last copy as the database of a stack of its own.
  const auto restored = data.path() / "restored";
  // accounts.db is the name the stack opens in its data folder. Just this one file is carried
  // over, so whatever the second stack knows came from the copy.
  std::filesystem::create_directory(restored);
  std::filesystem::copy_file(copies.back(), restored / "accounts.db");
  // The first stack is still running; listening on port 0 gives each its own port.
  StackProcess second(restored);
  const Reply pair = log_in(second.port, "u0@b.c", "secret");
  ASSERT_EQ(pair.status, 200);
  const Reply billing = http_request(second.port, "GET", "/billing/billing_info/", std::nullopt,
                                     pair.body.at("access").get<std::string>());
  // How many reports the last copy holds depends on timing, so the test asks for some billed time
  // rather than an exact figure.
  EXPECT_GT(billing.body.at("billing").at("used_sec").get<double>(), 0.0) << billing.body.dump();
  EXPECT_EQ(WEXITSTATUS(second.process.terminate()), 0);
  EXPECT_EQ(WEXITSTATUS(stack.process.terminate()), 0);
}

TEST(Backup, RefusesWhatItCannotCopyAndLeavesNoPartialFile) {
  TempDir data;
  const auto live = data.path() / "live";
  const auto password = data.path() / "password";
  write_password(password, "secret");
  // Nothing has made the `live` folder yet and no stack runs: the admin command sets up the
  // database that the later cases use.
  ASSERT_EQ(admin(live, {"add-user", "a@b.c", "--password-file", password.string()}).exit_code, 0);
  struct Case {
    std::filesystem::path data_dir;
    std::filesystem::path destination;
    std::string reason;
  };
  // The cases fail at different points: there is no source database, the destination is the
  // source, and the destination's folder does not exist.
  for (const auto& c : std::vector<Case>{
           {data.path() / "empty", data.path() / "copy.db", "no account database in"},
           {live, live / "accounts.db", "is the live database itself"},
           {live, data.path() / "missing" / "copy.db", "backup failed"},
       }) {
    SCOPED_TRACE(c.destination.string());
    const Finished backup = run_to_end(
        {TOLVIRA_SERVER_PROGRAM, "backup", c.destination.string(), "--data", c.data_dir.string()});
    EXPECT_EQ(backup.exit_code, 1);
    EXPECT_NE(backup.output.find(c.reason), std::string::npos) << backup.output;
  }
  // The walk goes into subfolders because the second case aims its destination inside `live`,
  // where a leftover would otherwise be missed.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
    EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
  }
  // The second case named this very file as its destination, so reading the account back shows
  // that the refusal came before anything was overwritten.
  EXPECT_EQ(RawDatabase(live / "accounts.db").value("SELECT email FROM accounts"), "a@b.c");
}

// Returns the 32 raw digest bytes, not text; hex() turns them into a form SQL can take.
std::string sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The high half of the byte comes first, so 0x3A becomes "3a". The loop variable is unsigned
  // because a negative char from 0x80 upwards would index outside the digits.
  for (unsigned char byte : bytes) out += {kDigits[byte >> 4], kDigits[byte & 0xF]};
  return out;
}

// A database as the stack made it before its schema had a version: the same
// statements, an account with a password, a time pack partly used and a
// sign-in that is still valid.
void make_unversioned_database(const std::filesystem::path& file) {
  // user_version is never set here and stays at SQLite's default of 0, which is what makes the
  // database an unversioned one.
  RawDatabase raw(file);
  // WAL mode is stored in the file itself, so it still holds when the stack opens the database
  // later.
  raw.execute("PRAGMA journal_mode=WAL");
  raw.execute(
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
      " PRIMARY KEY (account, start));");
  // The buffer is sized for the 32 bytes asked for below. The 10 is the length of "old secret",
  // and the 1000 rounds must match the iterations column of the inserted row, or the password
  // could not be verified.
  std::string hash(32, '\0');
  const std::string salt = "0123456789abcdef";
  PKCS5_PBKDF2_HMAC("old secret", 10, reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 1000, EVP_sha256(), 32,
                    reinterpret_cast<unsigned char*>(hash.data()));
  // The id 7 ties the rows together: the time pack and the token below both name account 7.
  raw.execute("INSERT INTO accounts VALUES (7, 'old@b.c', X'" + hex(salt) + "', X'" + hex(hash) +
              "', 1000)");
  raw.execute(
      "INSERT INTO billing_records VALUES (1, 7, 'one_time', 'Time pack', 'active', 600, 60)");
  // The table holds the digest of the token, while the client presents the token itself. Read as
  // Unix seconds, 4e9 falls in the year 2096, so the sign-in does not run out.
  raw.execute("INSERT INTO tokens VALUES (X'" + hex(sha256("old-refresh-token")) +
              "', 'refresh', 7, 4e9)");
}

TEST(Schema, AnUnversionedDatabaseIsMigratedOnStartWithItsAccountsTimeAndSignIns) {
  TempDir data;
  // The file has to be in place before the stack starts, since the migration is part of the start.
  make_unversioned_database(data.path() / "accounts.db");
  StackProcess stack(data.path());

  // Renewing with the old token comes before any password log-in, so the access token used for
  // billing below stems from the sign-in kept in the old database.
  const Reply renewed = http_request(stack.port, "POST", "/api/token/refresh/",
                                     Json{{"refresh", "old-refresh-token"}});
  ASSERT_EQ(renewed.status, 200);
  const Reply billing = http_request(stack.port, "GET", "/billing/billing_info/", std::nullopt,
                                     renewed.body.at("access").get<std::string>());
  EXPECT_EQ(billing.body.at("billing").at("total_sec"), 600.0);
  EXPECT_EQ(billing.body.at("billing").at("used_sec"), 60.0);
  EXPECT_EQ(log_in(stack.port, "old@b.c", "old secret").status, 200);
  // The refused password shows that the 200 above came from a real check against the migrated
  // hash.
  EXPECT_EQ(log_in(stack.port, "old@b.c", "other").status, 401);

  RawDatabase raw(data.path() / "accounts.db");
  EXPECT_EQ(raw.value("PRAGMA user_version"), std::to_string(server::kAccountSchemaVersion));
  // make_unversioned_database creates no such index, so its presence shows that the migration ran.
  EXPECT_EQ(raw.value("SELECT name FROM sqlite_master WHERE name = 'tokens_by_account'"),
            "tokens_by_account");
  EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(WEXITSTATUS(stack.process.terminate()), 0);
}

TEST(Schema, ANewerSchemaIsRefusedWithAClearMessageAndLeftUntouched) {
  TempDir data;
  const auto database = data.path() / "accounts.db";
  make_unversioned_database(database);
  const std::string newer = std::to_string(server::kAccountSchemaVersion + 1);
  // The temporary connection closes at the end of the statement, before the programs below open
  // the file.
  RawDatabase(database).execute("PRAGMA user_version = " + newer);

  // Both numbers are part of the expected text: if the program knew version 3, the message would
  // name 4 as the file's and 3 as its own.
  const std::string expected = "has schema version " + newer + ", newer than the version " +
                               std::to_string(server::kAccountSchemaVersion) +
                               " this tolvira-server knows";
  // Starting the stack and running an admin command both open the database, so both have to refuse
  // it.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {TOLVIRA_SERVER_PROGRAM, "--listen", "127.0.0.1:0", "--data", data.path().string()},
           {TOLVIRA_SERVER_PROGRAM, "admin", "list-users", "--data", data.path().string()},
       }) {
    SCOPED_TRACE(arguments[1]);
    const Finished refused = run_to_end(arguments);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.output.find(expected), std::string::npos) << refused.output;
  }
  RawDatabase raw(database);
  EXPECT_EQ(raw.value("PRAGMA user_version"), newer);
  // Still no index, and the version is as it was set: neither program began a migration before
  // refusing.
  EXPECT_EQ(raw.value("SELECT name FROM sqlite_master WHERE name = 'tokens_by_account'"), "");
}

}  // namespace
}  // namespace tolvira::testing
