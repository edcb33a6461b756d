// tolvira-server admin: the operator's changes to the accounts, made on the
// account database while the stack may be serving from it. The stack reads
// accounts and tokens from the database for every request, so a change is
// seen at once: an account added logs in, a deleted or revoked one cannot
// renew its sign-in.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace tolvira::server {

struct AdminRequest {
  enum class Action { add_user, passwd, list_users, del_user, add_time, revoke };
  Action action = Action::list_users;
  std::string email;
  // add-user and passwd: the first line of --password-file.
  std::string password;
  // add-user: --minutes (60 by default); add-time: its MINUTES.
  double minutes = 60.0;
};

// Takes the admin command's words from the front of `args` (its action, the
// action's operands, --password-file and --minutes wherever they are) and
// leaves the rest (--data, --config) for the caller. Throws UsageError.
AdminRequest take_admin_request(std::vector<std::string>& args);

// The first line of a password file (at most 1024 bytes); throws UsageError
// when it cannot be read or is empty.
std::string read_password_file(const std::string& path);

// A number of minutes above 0; throws UsageError otherwise.
double positive_minutes(const std::string& text);

// The admin commands' part of --help.
const char* admin_usage();

// Carries out `request` on the account database in `data_dir`, printing what
// it did to `out`; returns the program's exit status (1 with the reason on
// `err` when the account or the database is not there).
int run_admin(const AdminRequest& request, const std::filesystem::path& data_dir, std::ostream& out,
              std::ostream& err);

}  // namespace tolvira::server
