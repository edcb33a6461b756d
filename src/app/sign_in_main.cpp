// tolvira-sign-in: signs an account of the local service stack in for the
// program in the current working folder, through the same account session as
// the Account page of the settings window.
//   tolvira-sign-in EMAIL PASSWORD_FILE
// The password is read from the file's first line, so it never appears in a
// process list or a log. An account already signed in (a stored token pair) is
// left as it is. Exit status 0 when a token pair is stored afterwards.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "common/clock.h"
#include "common/translator_logger.h"
#include "service/account_session.h"
#include "service/http_request.h"
#include "storage/data_protection.h"
#include "storage/kv_store.h"
#include "storage/local_storage.h"

namespace {

int sign_in(const std::string& email, const std::filesystem::path& password_file) {
  using namespace tolvira;
  const std::filesystem::path working_dir = std::filesystem::current_path();
  KvStore kv_store(working_dir);
  DataProtection protection(DataProtection::default_key_file());
  LocalStorage storage(kv_store, protection);
  init_logging(working_dir);
  SystemClock clock;
  ServiceClient service(storage, clock);
  AccountSession session(storage, service);

  if (session.token_pair_stored()) {
    std::cout << "tolvira-sign-in: an account is already signed in\n";
    return 0;
  }
  std::ifstream file(password_file);
  std::string password;
  if (!file || !std::getline(file, password) || password.empty()) {
    std::cerr << "tolvira-sign-in: cannot read a password from " << password_file << '\n';
    return 1;
  }
  switch (session.log_in(email, password)) {
    case LoginOutcome::signed_in:
      std::cout << "tolvira-sign-in: " << email << " is signed in\n";
      return 0;
    case LoginOutcome::empty_input:
      std::cerr << "tolvira-sign-in: the e-mail address is empty\n";
      return 1;
    case LoginOutcome::no_answer:
      std::cerr << "tolvira-sign-in: the account service gave no answer\n";
      return 1;
    case LoginOutcome::refused:
      break;
  }
  std::cerr << "tolvira-sign-in: the account service refused the login of " << email << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tolvira-sign-in EMAIL PASSWORD_FILE\n";
    return 2;
  }
  try {
    return sign_in(argv[1], argv[2]);
  } catch (const std::exception& error) {
    std::cerr << "tolvira-sign-in: " << error.what() << '\n';
    return 1;
  }
}
