#include "server/stack/service_stack.h"

#include <algorithm>
#include <thread>

#include "build_config.h"
#include "server/accounts/sqlite_account_store.h"

namespace tolvira::server {
namespace {

std::unique_ptr<AccountStore> account_store(const StackOptions& options) {
  std::filesystem::create_directories(options.data_dir);
  return std::make_unique<SqliteAccountStore>(options.data_dir / "accounts.db");
}

}  // namespace

ServiceStack::ServiceStack(const Clock& clock, StackOptions options)
    : server_(options.server),
      accounts_(server_, clock, account_store(options), options.accounts),
      translation_engine_(options.translation.engine),
      translator_path_(options.translation.path.empty() ? path_of_url(build_config::kTranslatorUrl)
                                                        : options.translation.path),
      messaging_(clock, options.messaging),
      channels_(messaging_, options.channels) {
  if (translation_engine_) {
    translator_ = std::make_unique<TranslatorService>(
        server_,
        [this](std::string_view token) { return accounts_.is_valid_translation_token(token); },
        translator_path_, *translation_engine_, options.translation.limits);
  }
  if (options.speech.engine) {
    // One decoding thread per core; every session may have one drain task waiting.
    auto& decoders = server_.add_pool("decoders", std::max(1u, std::thread::hardware_concurrency()),
                                      options.speech.sessions);
    speech_ = std::make_unique<LocalSpeechService>(
        options.speech.engine,
        [this](const std::string& token) { return accounts_.is_valid_speech_token(token); },
        options.server.log, decoders, options.speech.sessions);
    speech_->attach(server_);
  }
  messaging_.attach(server_);
  accounts_.set_channels(&channels_);
  // What a service manager, container runtime or load balancer asks to know
  // that the stack serves.
  server_.add_route("GET", "/healthz", [](const HttpRequest&) {
    return HttpResponse::json(200, {{"status", "ok"}});
  });
}

std::string ServiceStack::speech_endpoint() const {
  return "ws://127.0.0.1:" + std::to_string(server_.port());
}

// Stops the server before the services its handlers use go away.
ServiceStack::~ServiceStack() {
  server_.stop();
}

}  // namespace tolvira::server
