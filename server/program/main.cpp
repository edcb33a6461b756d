// tolvira-server: the service stack as a program (tolvira-server --help lists
// its commands and options). It listens on 127.0.0.1 unless told otherwise,
// logs one line per request to standard output, tells a service manager when
// it is ready, and runs until interrupted. Keys of the cloud services are read
// from files, the environment or the service manager's credentials, never from
// the command line, and never logged.
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "server/accounts/cloud_tokens.h"
#include "server/messaging/messaging_hub.h"
#include "server/program/backup_command.h"
#include "server/program/program_config.h"
#include "server/speech/local_recognizer.h"
#include "server/stack/service_stack.h"
#include "server/translation/apertium_translator.h"

namespace {

namespace server = tolvira::server;
using server::EngineMode;
using server::ProgramConfig;
using server::UsageError;
using Log = std::function<void(const std::string&)>;

// What the stack's options point to, kept alive as long as the stack runs.
struct Engines {
  std::unique_ptr<server::CloudTokenSource> speech_tokens;
  std::unique_ptr<server::CloudTokenSource> translation_tokens;
  std::unique_ptr<server::HubMessagingBackend> hub;
  std::unique_ptr<server::ChannelRegistry> hub_channels;
};

// A secret from its file option or environment variable, else the credential
// `name` a service manager handed over (LoadCredential=NAME:...), else "".
std::string secret(const std::filesystem::path& file, const char* variable, const char* name) {
  std::string value = server::read_key(file.string(), variable);
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  if (!value.empty() || !file.empty() || credentials == nullptr || *credentials == '\0') {
    return value;
  }
  const auto credential = std::filesystem::path(credentials) / name;
  return std::filesystem::exists(credential) ? server::read_key(credential.string(), nullptr)
                                             : std::string();
}

std::unique_ptr<server::CloudTokenSource> cloud_tokens(const tolvira::Clock& clock,
                                                       const ProgramConfig& config,
                                                       const server::CloudResourceConfig& resource,
                                                       const char* variable, const char* credential,
                                                       const Log& log,
                                                       const std::string& missing_key) {
  server::CloudTokenOptions cloud;
  cloud.key = secret(resource.key_file, variable, credential);
  cloud.region = resource.region;
  cloud.token_url = config.token_url;
  if (cloud.key.empty()) throw UsageError(missing_key);
  return std::make_unique<server::CloudTokenSource>(clock, cloud, log);
}

void set_engines(const tolvira::Clock& clock, const ProgramConfig& config, const Log& log,
                 server::StackOptions& options, Engines& engines) {
  if (config.speech.mode == EngineMode::local) {
    server::PocketSphinxOptions model;
    if (!config.speech.model_dir.empty()) model.model_dir = config.speech.model_dir;
    options.speech.engine = std::make_shared<server::PocketSphinxEngine>(model);
  } else if (config.speech.mode == EngineMode::cloud) {
    engines.speech_tokens =
        cloud_tokens(clock, config, config.speech.cloud, "TOLVIRA_SPEECH_KEY", "speech-key", log,
                     "--speech cloud needs a key (--speech-key-file or TOLVIRA_SPEECH_KEY)");
    options.accounts.speech_region = config.speech.cloud.region;
    options.accounts.cloud_speech_token = [&engines] { return engines.speech_tokens->token(); };
  }
  if (config.translator.mode == EngineMode::local) {
    options.translation.engine = std::make_shared<server::ApertiumTranslator>();
  } else if (config.translator.mode == EngineMode::cloud) {
    engines.translation_tokens = cloud_tokens(
        clock, config, config.translator.cloud, "TOLVIRA_TRANSLATOR_KEY", "translator-key", log,
        "--translator cloud needs a key (--translator-key-file or "
        "TOLVIRA_TRANSLATOR_KEY)");
    options.accounts.cloud_translation_token = [&engines] {
      return engines.translation_tokens->token();
    };
  }
}

// Hub mode: the channels' registry uses the hub instead of the stack's own
// messaging service.
void set_hub(const tolvira::Clock& clock, const ProgramConfig& config, const Log& log,
             const server::StackOptions& options, Engines& engines) {
  if (config.hub.name.empty()) return;
  const std::string connection_string =
      secret(config.hub.connection_string_file, "TOLVIRA_WEBPUBSUB_CONNECTION_STRING",
             "webpubsub-connection-string");
  if (connection_string.empty()) {
    throw UsageError(
        "hub mode needs a connection string (--webpubsub-connection-string-file or "
        "TOLVIRA_WEBPUBSUB_CONNECTION_STRING)");
  }
  if (!server::valid_hub_name(config.hub.name)) {
    throw UsageError("--webpubsub-hub starts with a letter and has only letters, digits and '_'");
  }
  server::HubOptions hub;
  try {
    hub.connection = server::parse_connection_string(connection_string);
  } catch (const server::ConnectionStringError& error) {
    throw UsageError(error.what());
  }
  hub.hub = config.hub.name;
  engines.hub = std::make_unique<server::HubMessagingBackend>(clock, hub, log);
  engines.hub_channels = std::make_unique<server::ChannelRegistry>(*engines.hub, options.channels);
}

server::StackOptions stack_options(const ProgramConfig& config, const Log& log) {
  server::StackOptions options;
  options.server.address = config.listen.address;
  options.server.port = config.listen.port;
  options.server.log = log;
  options.server.limits.max_connections = config.listen.max_connections;
  options.server.limits.header_timeout = config.listen.request_timeout;
  options.server.limits.body_timeout = config.listen.request_timeout;
  options.server.public_name = config.listen.public_name;
  options.data_dir = config.data_dir;
  options.accounts.unmetered = config.unmetered();
  return options;
}

void prepare(server::ServiceStack& stack, const ProgramConfig& config, const Engines& engines) {
  if (engines.hub_channels) stack.accounts().set_channels(engines.hub_channels.get());
  for (const auto& user : config.users) {
    stack.accounts().add_user(user.email, user.password, user.minutes);
    std::cout << "account " << user.email << " has " << user.minutes << " more minutes"
              << std::endl;
  }
}

// Tells the service manager that started the stack (through $NOTIFY_SOCKET)
// how it is; nothing when no service manager waits for it.
void notify_service_manager(const std::string& state, const Log& log) {
  const int result = sd_notify(0, state.c_str());
  if (result < 0) log("cannot tell the service manager " + state.substr(0, state.find('\n')));
}

// Runs the stack until SIGINT or SIGTERM.
int run(const ProgramConfig& config, const sigset_t& stop_signals) {
  tolvira::SystemClock clock;
  const Log log = [](const std::string& line) { std::cout << line << std::endl; };
  server::StackOptions options = stack_options(config, log);
  Engines engines;
  set_engines(clock, config, log, options, engines);
  set_hub(clock, config, log, options, engines);
  server::ServiceStack stack(clock, options);
  prepare(stack, config, engines);
  stack.start();
  std::cout << "speech: " << server::mode_name(config.speech.mode)
            << ", translator: " << server::mode_name(config.translator.mode)
            << (config.unmetered() ? ", listening time not billed" : "")
            << (engines.hub ? ", channels on hub " + config.hub.name + " at " +
                                  engines.hub->client_audience()
                            : "")
            << "; listening on " << stack.base_url() << std::endl;
  // The speech model is loaded and the port bound: a service manager waiting
  // for the stack (Type=notify) may start what depends on it.
  notify_service_manager("READY=1\nSTATUS=listening on " + stack.base_url(), log);
  int received = 0;
  sigwait(&stop_signals, &received);
  notify_service_manager("STOPPING=1", log);
  std::cout << "stopping" << std::endl;
  stack.stop();
  return 0;
}

int usage(const std::string& problem) {
  std::cerr << "tolvira-server: " << problem << "\n" << server::usage_text();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigwait in run(), not by whichever thread they hit.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    const server::Invocation invocation = server::parse_invocation(argc, argv);
    switch (invocation.command) {
      case server::Invocation::Command::help:
        std::cout << server::usage_text();
        return 0;
      case server::Invocation::Command::version:
        std::cout << "tolvira-server " << TOLVIRA_SERVER_VERSION << std::endl;
        return 0;
      case server::Invocation::Command::admin:
        return server::run_admin(invocation.admin, invocation.config.data_dir, std::cout,
                                 std::cerr);
      case server::Invocation::Command::backup:
        return server::run_backup(invocation.config.data_dir, invocation.backup_destination,
                                  std::cout, std::cerr);
      case server::Invocation::Command::run:
        return run(invocation.config, stop_signals);
    }
  } catch (const UsageError& problem) {
    return usage(problem.what());
  } catch (const std::exception& failure) {
    std::cerr << "tolvira-server: " << failure.what() << std::endl;
    return 1;
  }
  return 0;
}
