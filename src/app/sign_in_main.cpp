// tolvira-sign-in: signs an account of the local service stack in for the
// program in the current working folder, as the Account tab's login does.
//   tolvira-sign-in EMAIL PASSWORD_FILE
// The password is read from the file's first line, so it never appears in a
// process list or a log. An account already signed in (a stored token pair) is
// left as it is. Exit status 0 when a token pair is stored afterwards.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/bounded_json.h"
#include "common/clock.h"
#include "service/http_request.h"
#include "storage/data_protection.h"
#include "storage/kv_store.h"
#include "storage/local_storage.h"
#include "storage/translator_logger.h"

namespace {

// A member of the login reply that must be a non-empty text; "" otherwise.
std::string token_member(const nlohmann::ordered_json& reply, const char* name) {
  const auto member = reply.find(name);
  if (member == reply.end() || !member->is_string()) return {};
  return member->get<std::string>();
}

int sign_in(const std::string& email, const std::filesystem::path& password_file) {
  using namespace tolvira;
  const std::filesystem::path working_dir = std::filesystem::current_path();
  KvStore kv_store(working_dir);
  DataProtection protection(DataProtection::default_key_file());
  LocalStorage storage(kv_store, protection);
  init_logging(working_dir);

  const auto [access, refresh] = storage.get_token();
  if (!access.empty() && !refresh.empty()) {
    std::cout << "tolvira-sign-in: an account is already signed in\n";
    return 0;
  }
  std::ifstream file(password_file);
  std::string password;
  if (!file || !std::getline(file, password) || password.empty()) {
    std::cerr << "tolvira-sign-in: cannot read a password from " << password_file << '\n';
    return 1;
  }
  SystemClock clock;
  ServiceClient service(storage, clock);
  const std::string reply = service.login(email, password);
  const nlohmann::ordered_json parsed = tolvira::parse_bounded_json_or_discarded(reply);
  if (reply.empty() || parsed.is_discarded() || !parsed.is_object()) {
    std::cerr << "tolvira-sign-in: the account service gave no answer\n";
    return 1;
  }
  const std::string new_access = token_member(parsed, "access");
  const std::string new_refresh = token_member(parsed, "refresh");
  if (new_access.empty() || new_refresh.empty()) {
    std::cerr << "tolvira-sign-in: the account service refused the login of " << email << '\n';
    return 1;
  }
  storage.save_username(email);
  storage.save_token(new_access, new_refresh);
  std::cout << "tolvira-sign-in: " << email << " is signed in\n";
  return 0;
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
