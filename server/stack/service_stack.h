// The whole local service stack on one port: the server core with the account
// service, the translation endpoint, the speech service and the messaging
// service. Tests start one in-process on port 0.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "server/accounts/account_service.h"
#include "server/http/server.h"
#include "server/messaging/messaging_service.h"
#include "server/speech/local_speech_service.h"
#include "server/speech/recognition_engine.h"
#include "server/translation/translator_service.h"

namespace tolvira::server {

// The speech service's recogniser.
struct SpeechOptions {
  // Recognises the audio the speech service receives; without one the stack
  // serves no speech (the cloud's speech service is used instead).
  std::shared_ptr<RecognitionEngine> engine;
  // Sessions the engine recognises at once; one past it is answered 503.
  std::size_t sessions = 8;
};

struct TranslationOptions {
  // The path of the translate endpoint; the build-time setting's when empty.
  std::string path;
  // Translates; without one the stack serves no translation (the cloud's
  // translation service is used instead).
  std::shared_ptr<TextTranslator> engine;
  // How much one translate request may ask for.
  TranslatorLimits limits;
};

// The whole stack's options: each service's own options, nested, so nothing
// is copied from one to another.
struct StackOptions {
  // The port, log, connection limits, threads and the name the stack is
  // reached by behind a reverse proxy.
  ServerOptions server;
  // Holds the account database (accounts.db).
  std::filesystem::path data_dir;
  // Token lifetimes, password hashing, billing, cloud tokens.
  AccountOptions accounts;
  SpeechOptions speech;
  TranslationOptions translation;
  // The messaging service at /client/hubs/<hub> on the same port.
  MessagingOptions messaging;
  // Followers per channel and the like.
  ChannelOptions channels;
};

class ServiceStack {
 public:
  // `clock` decides token expiry and must outlive the stack.
  ServiceStack(const Clock& clock, StackOptions options);
  ~ServiceStack();
  ServiceStack(const ServiceStack&) = delete;
  ServiceStack& operator=(const ServiceStack&) = delete;

  void start() { server_.start(); }
  void stop() { server_.stop(); }

  // "http://127.0.0.1:<port>": the account service's base address.
  std::string base_url() const { return server_.base_url(); }
  // The translate endpoint's full address (answered only with an engine).
  std::string translator_url() const { return base_url() + translator_path_; }
  // "ws://127.0.0.1:<port>": the speech service's endpoint (a recogniser's
  // endpoint template; the region the account service hands out is not part of it).
  std::string speech_endpoint() const;

  StackServer& server() { return server_; }
  AccountService& accounts() { return accounts_; }
  // The messaging service of the channels.
  MessagingService& messaging() { return messaging_; }
  ChannelRegistry& channels() { return channels_; }

 private:
  StackServer server_;
  AccountService accounts_;
  std::shared_ptr<TextTranslator> translation_engine_;
  std::string translator_path_;
  // None without an engine.
  std::unique_ptr<TranslatorService> translator_;
  // Accepts the speech tokens the account service handed out; none without
  // an engine.
  std::unique_ptr<LocalSpeechService> speech_;
  MessagingService messaging_;
  ChannelRegistry channels_;
};

}  // namespace tolvira::server
