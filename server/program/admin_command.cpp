/*
 * Parses and runs the account administration commands. take_admin_request turns the words of the
 * command line into an AdminRequest, throwing UsageError for malformed input before any database
 * is touched. run_admin then opens accounts.db in the data folder and lets carry_out apply the
 * request through an AccountService. Refusals arrive there as std::invalid_argument and become a
 * message and exit status 1. Finally the database files are handed to the folder's owner.
 */
#include "server/program/admin_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "common/clock.h"
#include "server/accounts/account_service.h"
#include "server/accounts/sqlite_account_store.h"
#include "server/program/program_config.h"

namespace tolvira::server {
namespace {

using Action = AdminRequest::Action;

constexpr std::size_t kMaxPasswordBytes = 1024;

// The shape of one command, which drives the checks in take_admin_request; a new command needs a
// row in actions() and a case in carry_out.
struct ActionWords {
  Action action;
  std::size_t operands;  // EMAIL, and MINUTES for add-time
  bool takes_password;
};

const std::map<std::string, ActionWords>& actions() {
  static const std::map<std::string, ActionWords> words = {
      {"add-user", {Action::add_user, 1, true}},      {"passwd", {Action::passwd, 1, true}},
      {"list-users", {Action::list_users, 0, false}}, {"del-user", {Action::del_user, 1, false}},
      {"add-time", {Action::add_time, 2, false}},     {"revoke", {Action::revoke, 1, false}},
  };
  return words;
}

// Removes "--name VALUE" or "--name=VALUE" from `args` and returns VALUE.
std::optional<std::string> take_option(std::vector<std::string>& args, const std::string& name) {
  // Only the first match is taken, so a repeated option stays in `args`. The value is copied out
  // before the erase, which invalidates the iterator.
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == name) {
      if (it + 1 == args.end()) throw UsageError(name + " needs a value");
      std::string value = *(it + 1);
      args.erase(it, it + 2);
      return value;
    }
    // rfind with position 0 can match only at the start, making this a prefix test.
    if (it->rfind(name + "=", 0) == 0) {
      std::string value = it->substr(name.size() + 1);
      args.erase(it);
      return value;
    }
  }
  return std::nullopt;
}

// The database files an admin command may have made belong to whoever owns
// the data folder, so that a command run by root leaves nothing the stack's
// own user (a service's dynamic user) cannot open.
void give_to_folder_owner(const std::filesystem::path& data_dir) {
  struct stat folder {};
  // Only root may give files away, so for any other user this does nothing.
  if (geteuid() != 0 || stat(data_dir.c_str(), &folder) != 0) return;
  for (const char* name : {"accounts.db", "accounts.db-wal", "accounts.db-shm"}) {
    const auto file = data_dir / name;
    struct stat owned {};
    // lstat looks at the entry itself, so a symbolic link is skipped rather than followed, as is a
    // file that does not exist.
    if (lstat(file.c_str(), &owned) != 0 || !S_ISREG(owned.st_mode)) continue;
    if (owned.st_uid != folder.st_uid || owned.st_gid != folder.st_gid) {
      if (lchown(file.c_str(), folder.st_uid, folder.st_gid) != 0) {
        throw std::runtime_error("cannot give " + file.string() + " to the data folder's owner");
      }
    }
  }
}

void list_users(AccountService& accounts, std::ostream& out) {
  out << "email\tminutes left\tsigned in\n";
  for (const auto& user : accounts.users()) {
    // Seconds are shown as minutes with one decimal, so 90 seconds print as 1.5. The fixed format
    // and precision stay set on `out` afterwards.
    out << user.email << '\t' << std::fixed << std::setprecision(1)
        << user.billing.remaining_sec() / 60.0 << '\t' << user.sign_ins << '\n';
  }
}

// Throws std::invalid_argument to refuse a request, which run_admin reports; returning at all
// means success.
int carry_out(const AdminRequest& request, AccountService& accounts, std::ostream& out) {
  const std::string& email = request.email;
  switch (request.action) {
    case Action::add_user:
      if (accounts.has_user(email)) {
        throw std::invalid_argument("account " + email +
                                    " exists already (passwd sets its password, add-time adds "
                                    "time)");
      }
      accounts.add_user(email, request.password, request.minutes);
      out << "account " << email << " added with " << request.minutes << " minutes\n";
      break;
    case Action::passwd:
      accounts.set_password(email, request.password);
      out << "password of " << email << " changed\n";
      break;
    case Action::list_users:
      list_users(accounts, out);
      break;
    case Action::del_user:
      if (!accounts.delete_user(email)) throw std::invalid_argument("no such account: " + email);
      out << "account " << email << " deleted\n";
      break;
    case Action::add_time:
      accounts.add_time(email, request.minutes);
      out << "account " << email << " now has " << accounts.billing(email).remaining_sec() / 60.0
          << " minutes left\n";
      break;
    case Action::revoke:
      out << "signed " << email << " out: " << accounts.revoke(email) << " sign-ins ended\n";
      break;
  }
  return 0;
}

}  // namespace

// Consumes the command, its operands and its own options from the front part of `args`, leaving
// whatever else was given for the caller.
AdminRequest take_admin_request(std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("admin needs a command: " + std::string(admin_usage()));
  const auto found = actions().find(args.front());
  if (found == actions().end()) throw UsageError("unknown admin command " + args.front());
  // This refers into the static table, so it stays valid when the command word is erased from
  // `args` below; the error messages use found->first for the same reason.
  const ActionWords& words = found->second;
  AdminRequest request;
  request.action = words.action;
  args.erase(args.begin());
  // Options come out before the operands are counted, so "passwd --password-file F EMAIL" leaves
  // EMAIL in front and parses like the other order.
  const auto password_file = take_option(args, "--password-file");
  const auto minutes = take_option(args, "--minutes");
  // A leading "--" here means some other option stands where EMAIL belongs, so it is not mistaken
  // for an address.
  if (args.size() < words.operands || (words.operands > 0 && args.front().rfind("--", 0) == 0)) {
    throw UsageError("admin " + found->first + " needs " +
                     (words.operands == 2 ? "EMAIL and MINUTES" : "EMAIL"));
  }
  if (words.operands > 0) request.email = args[0];
  if (words.action == Action::add_time) request.minutes = positive_minutes(args[1]);
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(words.operands));
  // Refuses both mismatches: a password command without the file, and a file given to a command
  // that has no use for it.
  if (words.takes_password != password_file.has_value()) {
    throw UsageError(words.takes_password ? "admin " + found->first + " needs --password-file FILE"
                                          : "admin " + found->first + " takes no --password-file");
  }
  if (password_file) request.password = read_password_file(*password_file);
  // Without --minutes the request keeps the default that AdminRequest carries.
  if (minutes) {
    if (words.action != Action::add_user) throw UsageError("--minutes belongs to admin add-user");
    request.minutes = positive_minutes(*minutes);
  }
  return request;
}

// The password is the first line of the file without its newline; later lines are ignored, and a
// missing file or an empty first line is refused.
std::string read_password_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // One byte beyond the limit is read so that an overlong line can be told from one that just
  // fits: 1024 bytes and a newline pass, while 1025 bytes without a newline are refused.
  std::string head(kMaxPasswordBytes + 1, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file.gcount()));
  const std::string password = head.substr(0, head.find('\n'));
  if (!file.is_open() || password.empty()) throw UsageError("cannot read a password from " + path);
  if (password.size() > kMaxPasswordBytes) {
    throw UsageError("the password in " + path + " is longer than 1024 bytes");
  }
  return password;
}

// Accepts a finite number above 0 and up to 1e7, with nothing after it.
double positive_minutes(const std::string& text) {
  std::size_t used = 0;
  double minutes = 0;
  try {
    minutes = std::stod(text, &used);
  } catch (const std::logic_error&) {
    throw UsageError("bad number of minutes " + text);
  }
  // stod stops at the first character it cannot use, so "12abc" gives 12 with `used` at 2 of 5 and
  // is refused. It also parses "inf" and "nan", hence the isfinite check.
  if (used != text.size() || !std::isfinite(minutes) || !(minutes > 0) || minutes > 1e7) {
    throw UsageError("minutes must be a number above 0, not " + text);
  }
  return minutes;
}

const char* admin_usage() {
  return R"(  tolvira-server admin add-user EMAIL --password-file FILE [--minutes N]
                                        create an account (60 minutes unless --minutes)
  tolvira-server admin passwd EMAIL --password-file FILE
                                        set an account's password
  tolvira-server admin list-users       accounts with their time left and sign-ins
  tolvira-server admin del-user EMAIL   delete an account and its sign-ins
  tolvira-server admin add-time EMAIL MINUTES
                                        add listening time to an account
  tolvira-server admin revoke EMAIL     sign an account out everywhere
                        (each takes --data DIR or --config FILE, and works while the stack runs)
)";
}

int run_admin(const AdminRequest& request, const std::filesystem::path& data_dir, std::ostream& out,
              std::ostream& err) {
  const auto database = data_dir / "accounts.db";
  // Only add-user may start a new database; for the rest, a mistyped folder gets an error instead
  // of an empty database.
  if (request.action != Action::add_user && !std::filesystem::exists(database)) {
    err << "tolvira-server: no account database in " << data_dir.string() << "\n";
    return 1;
  }
  std::filesystem::create_directories(data_dir);
  SystemClock clock;
  StackServer unused_server;  // the account service registers its routes here
  AccountService accounts(unused_server, clock, std::make_unique<SqliteAccountStore>(database), {});
  int status = 0;
  try {
    status = carry_out(request, accounts, out);
  } catch (const std::invalid_argument& refused) {
    err << "tolvira-server: " << refused.what() << "\n";
    status = 1;
  }
  // Also runs after a refused request, since opening the store may already have created files.
  give_to_folder_owner(data_dir);
  return status;
}

}  // namespace tolvira::server
