// tolvira-server: the service stack as a program (see kUsage below). It
// listens on 127.0.0.1 only, logs one line per request to standard output, and
// runs until interrupted. Keys of the cloud services are read from files or
// the environment, never from the command line, and never logged.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "server/accounts/cloud_tokens.h"
#include "server/accounts/sqlite_account_store.h"
#include "server/messaging/messaging_hub.h"
#include "server/speech/local_recognizer.h"
#include "server/stack/service_stack.h"
#include "server/translation/apertium_translator.h"

namespace {

using tolvira::server::CloudTokenOptions;
using tolvira::server::CloudTokenSource;

// Printed to standard output by --help and to standard error by usage(). The defaults are typed in
// by hand: port, data folder and minutes must agree with Arguments and NewUser below, and the
// connection limit, timeout and token address with ConnectionLimits and kCloudTokenUrl.
constexpr const char* kUsage = R"(usage:
  tolvira-server [options]              run the service stack on 127.0.0.1
  tolvira-server add-time EMAIL MINUTES [--data DIR]
                                           add listening time to an account
  tolvira-server --help

options:
  --port N                 port on 127.0.0.1 (default 8765; 0 picks a free one)
  --data DIR               folder of the account database (default server-data)
  --add-user EMAIL PASSWORD
  --add-user-password-file EMAIL FILE
                           create an account (or set its password) with the
                           password given, or read from the first line of FILE
                           (keeps it out of the process list)
  --minutes N              listening time for the account just added (default 60)
  --max-connections N      connections served at once (default 512)
  --request-timeout SECONDS
                           time a client has to send a request's header, then
                           its body, and to take the reply (default 30)
  --public-name HOST[:PORT]
                           the name the stack is reached by behind a reverse
                           proxy; requests naming another host than it,
                           127.0.0.1 or localhost are refused
  --speech MODE            local: recognise English with PocketSphinx (default)
                           scripted: answer with fixed texts (test double)
                           cloud: hand out tokens of the real speech service
  --speech-model DIR       PocketSphinx model folder
                           (default /usr/share/pocketsphinx/model/en-us)
  --speech-text TEXT       a text of the scripted mode (repeatable)
  --translator MODE        local: translate with Apertium (default)
                           scripted: mark texts with the target code (test double)
                           cloud: hand out tokens of the real Translator
  --metered                bill listening time even when both engines are local
                           (with both local, time is not billed by default)
  cloud mode (keys from a file or the environment, never from the command line):
  --speech-key-file FILE   speech resource key (or TOLVIRA_SPEECH_KEY)
  --speech-region REGION   speech resource region, handed out with its tokens
  --translator-key-file FILE
                           Translator resource key (or TOLVIRA_TRANSLATOR_KEY)
  --translator-region REGION
                           Translator resource region ("" for a global resource)
  --token-url URL          token endpoint, {region} replaced by the region
                           (default https://{region}.api.cognitive.microsoft.com/sts/v1.0/issueToken)
  hub mode (channels on a Web PubSub hub instead of the stack's own messaging):
  --webpubsub-hub NAME     the hub that carries the channels
  --webpubsub-connection-string-file FILE
                           the resource's connection string
                           (Endpoint=...;AccessKey=...;Version=1.0;), or
                           TOLVIRA_WEBPUBSUB_CONNECTION_STRING
)";

// An account to add before the stack starts serving. minutes keeps its default unless --minutes
// follows the option that added the account.
struct NewUser {
  std::string email;
  std::string password;
  double minutes = 60.0;
};

// The parsed command line. The initial values are the defaults, so parse writes only what was
// given. An empty key file, region or hub name means the option was left out; main checks these
// where the chosen mode needs them.
struct Arguments {
  std::uint16_t port = 8765;
  std::string data_dir = "server-data";
  std::vector<NewUser> users;
  std::vector<std::string> speech_texts;
  std::string speech = "local";
  std::string speech_model;
  std::string translator = "local";
  bool metered = false;
  std::string speech_key_file;
  std::string speech_region;
  std::string translator_key_file;
  std::string translator_region;
  std::string token_url = tolvira::server::kCloudTokenUrl;
  std::size_t max_connections = tolvira::server::ConnectionLimits{}.max_connections;
  std::chrono::milliseconds request_timeout = tolvira::server::ConnectionLimits{}.header_timeout;
  std::string public_name;
  std::string webpubsub_hub;
  std::string webpubsub_connection_file;
  // add-time
  bool add_time = false;
  std::string add_time_email;
  double add_time_minutes = 0.0;
};

// The scripted recogniser's texts when no --speech-text is given.
const std::vector<std::string> kDemoSpeechTexts = {
    "This caption comes from the local speech test double.",
    "It repeats a few fixed sentences while audio arrives.",
    "Start the stack with --speech local to see real recognition.",
};

// Two seconds of 16 kHz 16-bit mono audio per scripted text.
constexpr std::uint64_t kDemoAudioBytesPerText = 2 * 16'000 * 2;

// Ends the process with code 2. Callers rely on it not returning, as value() does before it reads
// the next argument. std::exit does not destroy the caller's locals, so main calls this only
// before stack.start().
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "tolvira-server: " << problem << "\n" << kUsage;
  std::exit(2);
}

// Takes the first line without its newline and ignores the rest; spaces in the line belong to the
// password. An unreadable file and an empty first line both end in usage().
std::string read_password_file(const std::string& path) {
  std::ifstream file(path);
  std::string password;
  if (!file || !std::getline(file, password) || password.empty()) {
    usage("cannot read a password from " + path);
  }
  return password;
}

// Walks the arguments once, left to right. add-time counts only as the very first argument; the
// loop then starts behind its two operands. Problems with a single option end in usage() here,
// while needs that span several options, such as a key for cloud mode, are checked in main.
Arguments parse(int argc, char** argv) {
  Arguments arguments;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;
  if (!args.empty() && args[0] == "add-time") {
    if (args.size() < 3) usage("add-time needs EMAIL and MINUTES");
    arguments.add_time = true;
    arguments.add_time_email = args[1];
    // std::stod throws invalid_argument for text and out_of_range for a number too large, and both
    // are logic_error.
    try {
      arguments.add_time_minutes = std::stod(args[2]);
    } catch (const std::logic_error&) {
      usage("bad number of minutes " + args[2]);
    }
    // Written as a negation so that NaN, which std::stod accepts, is refused too.
    if (!(arguments.add_time_minutes > 0)) usage("MINUTES must be more than 0");
    i = 3;
  }
  for (; i < args.size(); ++i) {
    // Moves i on to the option's value, and the loop's ++i then goes to the next option. With
    // --port at index 0 it returns args[1], and the loop goes on at index 2. Options with two
    // values call it twice, in the order the values are typed. A value is taken as it is, even if
    // it starts with dashes.
    auto value = [&](const char* name) -> const std::string& {
      if (i + 1 >= args.size()) usage(std::string(name) + " needs a value");
      return args[++i];
    };
    // Stays bound to the option itself when value() moves i, so the message in the catch below
    // names the option and not its value.
    const std::string& option = args[i];
    try {
      if (option == "--help" || option == "-h") {
        std::cout << kUsage;
        std::exit(0);
      } else if (option == "--data") {
        arguments.data_dir = value("--data");
      } else if (arguments.add_time) {
        // Stands behind --help and --data, the options add-time accepts; those tested further down
        // are refused with it.
        usage("add-time takes only --data");
      } else if (option == "--port") {
        const int port = std::stoi(value("--port"));
        // Checked before the cast, because 65536 cut to 16 bits would become 0, which asks for a
        // free port.
        if (port < 0 || port > 65535) usage("--port must be between 0 and 65535");
        arguments.port = static_cast<std::uint16_t>(port);
      } else if (option == "--add-user") {
        NewUser user;
        user.email = value("--add-user");
        user.password = value("--add-user");
        arguments.users.push_back(user);
      } else if (option == "--add-user-password-file") {
        NewUser user;
        user.email = value("--add-user-password-file");
        user.password = read_password_file(value("--add-user-password-file"));
        arguments.users.push_back(user);
      } else if (option == "--minutes") {
        // Applies to the account added last. With two accounts and one --minutes 30 directly after
        // the first, the second keeps 60.
        if (arguments.users.empty()) usage("--minutes follows --add-user");
        arguments.users.back().minutes = std::stod(value("--minutes"));
      } else if (option == "--max-connections") {
        const int count = std::stoi(value("--max-connections"));
        if (count < 1) usage("--max-connections must be at least 1");
        arguments.max_connections = static_cast<std::size_t>(count);
      } else if (option == "--request-timeout") {
        const double seconds = std::stod(value("--request-timeout"));
        // The negated range also refuses NaN. It keeps the milliseconds below between 100 and
        // 3,600,000; 1.5 seconds gives 1500.
        if (!(seconds >= 0.1 && seconds <= 3600)) {
          usage("--request-timeout must be between 0.1 and 3600 seconds");
        }
        arguments.request_timeout =
            std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
      } else if (option == "--public-name") {
        arguments.public_name = value("--public-name");
        if (arguments.public_name.empty()) usage("--public-name needs a host name");
      } else if (option == "--speech-text") {
        arguments.speech_texts.push_back(value("--speech-text"));
      } else if (option == "--speech") {
        arguments.speech = value("--speech");
        if (arguments.speech != "local" && arguments.speech != "scripted" &&
            arguments.speech != "cloud") {
          usage("--speech is local, scripted or cloud");
        }
      } else if (option == "--speech-model") {
        arguments.speech_model = value("--speech-model");
      } else if (option == "--translator") {
        arguments.translator = value("--translator");
        if (arguments.translator != "local" && arguments.translator != "scripted" &&
            arguments.translator != "cloud") {
          usage("--translator is local, scripted or cloud");
        }
      } else if (option == "--metered") {
        arguments.metered = true;
      } else if (option == "--speech-key-file") {
        arguments.speech_key_file = value("--speech-key-file");
      } else if (option == "--speech-region") {
        arguments.speech_region = value("--speech-region");
      } else if (option == "--translator-key-file") {
        arguments.translator_key_file = value("--translator-key-file");
      } else if (option == "--translator-region") {
        arguments.translator_region = value("--translator-region");
      } else if (option == "--token-url") {
        arguments.token_url = value("--token-url");
      } else if (option == "--webpubsub-hub") {
        arguments.webpubsub_hub = value("--webpubsub-hub");
      } else if (option == "--webpubsub-connection-string-file") {
        arguments.webpubsub_connection_file = value("--webpubsub-connection-string-file");
      } else {
        usage("unknown argument " + option);
      }
    } catch (const std::logic_error&) {
      usage("bad number for " + option);
    }
  }
  return arguments;
}

// Works on the database without starting a server, then reads the balance back to print it: 5400
// seconds left show as 90 minutes. Exceptions are left to main, which reports them and returns 1.
int add_time(const Arguments& arguments) {
  tolvira::SystemClock clock;
  tolvira::server::StackServer unused_server;  // the account service registers its routes here
  const auto database = std::filesystem::path(arguments.data_dir) / "accounts.db";
  // A wrong --data folder is reported here, before a store is opened on a path without a database.
  if (!std::filesystem::exists(database)) {
    std::cerr << "tolvira-server: no account database in " << arguments.data_dir << "\n";
    return 1;
  }
  tolvira::server::AccountService accounts(
      unused_server, clock, std::make_unique<tolvira::server::SqliteAccountStore>(database), {});
  accounts.add_time(arguments.add_time_email, arguments.add_time_minutes);
  const auto billing = accounts.billing(arguments.add_time_email);
  std::cout << "account " << arguments.add_time_email << " now has "
            << billing.remaining_sec() / 60.0 << " minutes left" << std::endl;
  return 0;
}

}  // namespace

// Either adds time and ends, or runs the stack until a signal. The order of the second part
// matters: signals are blocked first, then come the token sources and the hub that the stack
// refers to, then the stack with its accounts and texts, and start() last. The exit code is 0
// after a normal end, 1 for a failure at run time and 2 for wrong usage.
int main(int argc, char** argv) {
  const Arguments arguments = parse(argc, argv);
  if (arguments.add_time) {
    try {
      return add_time(arguments);
    } catch (const std::exception& failure) {
      std::cerr << "tolvira-server: " << failure.what() << std::endl;
      return 1;
    }
  }
  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of the thread that starts them, so this comes before anything that
  // may start one. A thread with SIGTERM unblocked could receive it, and the default action would
  // end the process without stack.stop().
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    tolvira::SystemClock clock;
    auto log = [](const std::string& line) { std::cout << line << std::endl; };
    tolvira::server::StackOptions options;
    options.port = arguments.port;
    options.data_dir = arguments.data_dir;
    options.remember_issued_tokens = false;
    options.record_requests = false;
    options.connection_limits.max_connections = arguments.max_connections;
    // One option sets both limits, and each gets the full time: with 30 seconds a client has 30
    // for the header and another 30 for the body.
    options.connection_limits.header_timeout = arguments.request_timeout;
    options.connection_limits.body_timeout = arguments.request_timeout;
    options.public_name = arguments.public_name;
    options.log = log;
    // Both modes must be exactly local. A scripted engine on either side keeps billing on, even
    // without --metered.
    options.unmetered =
        !arguments.metered && arguments.speech == "local" && arguments.translator == "local";

    // Declared outside the branches because the callbacks below capture these pointers by
    // reference. They stand before stack and are therefore destroyed after it.
    std::unique_ptr<CloudTokenSource> speech_tokens;
    std::unique_ptr<CloudTokenSource> translation_tokens;
    // The scripted mode has no branch here: neither an engine nor a token callback is set, and its
    // texts are given to the stack once that exists.
    if (arguments.speech == "local") {
      tolvira::server::PocketSphinxOptions model;
      if (!arguments.speech_model.empty()) model.model_dir = arguments.speech_model;
      options.speech_engine = std::make_shared<tolvira::server::PocketSphinxEngine>(model);
    } else if (arguments.speech == "cloud") {
      CloudTokenOptions cloud;
      cloud.key = tolvira::server::read_key(arguments.speech_key_file, "TOLVIRA_SPEECH_KEY");
      cloud.region = arguments.speech_region;
      cloud.token_url = arguments.token_url;
      // Checked at startup, so a missing key shows as a usage error at once and not when a token
      // is first needed.
      if (cloud.key.empty())
        usage("--speech cloud needs a key (--speech-key-file or TOLVIRA_SPEECH_KEY)");
      if (cloud.region.empty()) usage("--speech cloud needs --speech-region");
      options.speech_region = cloud.region;
      speech_tokens = std::make_unique<CloudTokenSource>(clock, cloud, log);
      options.cloud_speech_token = [&speech_tokens] { return speech_tokens->token(); };
    }
    if (arguments.translator == "local") {
      options.translation_engine = std::make_shared<tolvira::server::ApertiumTranslator>();
    } else if (arguments.translator == "cloud") {
      CloudTokenOptions cloud;
      cloud.key =
          tolvira::server::read_key(arguments.translator_key_file, "TOLVIRA_TRANSLATOR_KEY");
      cloud.region = arguments.translator_region;
      cloud.token_url = arguments.token_url;
      // Only the key is required; unlike for speech, an empty region is allowed and stands for a
      // global resource.
      if (cloud.key.empty()) {
        usage("--translator cloud needs a key (--translator-key-file or TOLVIRA_TRANSLATOR_KEY)");
      }
      translation_tokens = std::make_unique<CloudTokenSource>(clock, cloud, log);
      options.cloud_translation_token = [&translation_tokens] {
        return translation_tokens->token();
      };
    }

    // Hub mode: the channels' registry uses the hub, and the stack's account
    // service is pointed at it once the stack exists.
    std::unique_ptr<tolvira::server::HubMessagingBackend> hub;
    // Declared after hub, so it is destroyed before the backend it was built on. Both outlive
    // stack, which gets only a raw pointer to the registry.
    std::unique_ptr<tolvira::server::ChannelRegistry> hub_channels;
    // Read in every run, but a connection string in the environment alone does not turn hub mode
    // on; one of the two hub options must be given.
    const std::string connection_string = tolvira::server::read_key(
        arguments.webpubsub_connection_file, "TOLVIRA_WEBPUBSUB_CONNECTION_STRING");
    if (!arguments.webpubsub_hub.empty() || !arguments.webpubsub_connection_file.empty()) {
      if (arguments.webpubsub_hub.empty()) usage("hub mode needs --webpubsub-hub");
      if (connection_string.empty()) {
        usage(
            "hub mode needs a connection string (--webpubsub-connection-string-file or "
            "TOLVIRA_WEBPUBSUB_CONNECTION_STRING)");
      }
      if (!tolvira::server::valid_hub_name(arguments.webpubsub_hub)) {
        usage("--webpubsub-hub starts with a letter and has only letters, digits and '_'");
      }
      tolvira::server::HubOptions hub_options;
      // Caught here so that a malformed connection string ends as a usage error with code 2, and
      // not in the outer handler with code 1.
      try {
        hub_options.connection = tolvira::server::parse_connection_string(connection_string);
      } catch (const tolvira::server::ConnectionStringError& error) {
        usage(error.what());
      }
      hub_options.hub = arguments.webpubsub_hub;
      hub = std::make_unique<tolvira::server::HubMessagingBackend>(clock, hub_options, log);
      hub_channels = std::make_unique<tolvira::server::ChannelRegistry>(*hub, options.channels);
    }

    tolvira::server::ServiceStack stack(clock, options);
    // Set before start(), so that serving begins with the hub's registry already in place.
    if (hub_channels) stack.accounts().set_channels(hub_channels.get());
    // The accounts are added before start(). If one fails, the outer handler reports it and the
    // stack does not start. The printed line leaves the password out.
    for (const auto& user : arguments.users) {
      stack.accounts().add_user(user.email, user.password, user.minutes);
      std::cout << "account " << user.email << " has " << user.minutes << " more minutes"
                << std::endl;
    }
    if (arguments.speech == "scripted") {
      std::vector<tolvira::server::ScriptedText> texts;
      // Texts given with --speech-text replace the demo texts and are not added to them. Both
      // sides of the condition are const vectors, so the loop reads one of them without a copy.
      for (const auto& text :
           arguments.speech_texts.empty() ? kDemoSpeechTexts : arguments.speech_texts) {
        texts.push_back({text, ""});
      }
      stack.speech().set_texts(std::move(texts));
      stack.speech().set_repeat_texts(true);
      // The constant is 2 seconds x 16,000 samples x 2 bytes, or 64,000 bytes a text; the three
      // demo texts together stand for 192,000 bytes, six seconds of audio.
      stack.speech().set_audio_bytes_per_text(kDemoAudioBytesPerText);
    }
    stack.start();
    // Printed after start(), so that the address can show the port picked for --port 0.
    std::cout << "speech: " << arguments.speech << ", translator: " << arguments.translator
              << (options.unmetered ? ", listening time not billed" : "")
              << (hub ? ", channels on hub " + arguments.webpubsub_hub + " at " +
                            hub->client_audience()
                      : "")
              << "; listening on " << stack.base_url() << std::endl;
    int received = 0;
    // Holds this thread until SIGINT or SIGTERM arrives. The shutdown then runs as ordinary code,
    // free of the limits that apply inside a signal handler.
    sigwait(&stop_signals, &received);
    std::cout << "stopping" << std::endl;
    // Stops the stack while the token sources and the hub still exist; the locals are destroyed
    // afterwards, in reverse order of declaration.
    stack.stop();
  } catch (const std::exception& failure) {
    std::cerr << "tolvira-server: " << failure.what() << std::endl;
    return 1;
  }
  return 0;
}
