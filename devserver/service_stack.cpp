/*
 * Wires the account, translation, speech and messaging services onto one server. The translator
 * takes a reference to accounts_ to check tokens, and speech_ asks accounts_ through a callback
 * that captures this, so accounts_ must be alive whenever either can get a request. channels_ is
 * built on messaging_ and is handed to accounts_ in the constructor body, once both exist.
 */
#include "devserver/service_stack.h"

#include "build_config.h"

namespace tolvira::devserver {
namespace {

AccountOptions account_options(const StackOptions& options) {
  // Runs while accounts_ is being built, so the directory exists before the path of accounts.db is
  // passed on. An existing directory is fine; a failure throws and ends the construction of the
  // stack.
  std::filesystem::create_directories(options.data_dir);
  AccountOptions accounts;
  accounts.database = options.data_dir / "accounts.db";
  accounts.lifetimes = options.lifetimes;
  accounts.pbkdf2_iterations = options.pbkdf2_iterations;
  accounts.remember_issued_tokens = options.remember_issued_tokens;
  return accounts;
}

ServerOptions server_options(const StackOptions& options) {
  ServerOptions server;
  server.port = options.port;
  server.log = options.log;
  return server;
}

}  // namespace

ServiceStack::ServiceStack(const Clock& clock, StackOptions options)
    : server_(server_options(options)),
      accounts_(server_, clock, account_options(options)),
      translator_(server_, accounts_,
                  options.translator_path.empty() ? path_of_url(build_config::kTranslatorUrl)
                                                  : options.translator_path),
      speech_([this](const std::string& token) { return accounts_.is_valid_speech_token(token); }),
      messaging_(clock, options.messaging),
      channels_(messaging_, options.channels) {
  speech_.attach(server_);
  messaging_.attach(server_);
  accounts_.set_channels(&channels_);
}

std::string ServiceStack::speech_endpoint() const {
  return "ws://127.0.0.1:" + std::to_string(server_.port());
}

// Stops the server before the services its handlers use go away.
ServiceStack::~ServiceStack() {
  server_.stop();
}

}  // namespace tolvira::devserver
