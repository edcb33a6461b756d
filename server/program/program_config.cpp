/*
 * Turns the argument vector, and the configuration file it may name, into one Invocation.
 * parse_invocation hands over to parse, which first strips a leading database command, then lets
 * Boost.Program_options read the rest into a map, adds the file's keys, and has config_of convert
 * and check the merged values. The command line must be stored before the file, because the first
 * value stored for a key stays. Boost's own parsing errors and the checks here both leave as
 * UsageError.
 */
#include "server/program/program_config.h"

#include <arpa/inet.h>

#include <boost/program_options.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "server/accounts/cloud_tokens.h"

namespace tolvira::server {
namespace {

namespace po = boost::program_options;

constexpr const char* kCommands = R"(usage:
  tolvira-server [options]              run the service stack (on 127.0.0.1:8765 unless --listen)
  tolvira-server --help | --version
)";

// The keys a configuration file may hold: every option of the command line
// but the accounts to add (a password has no place in a shared file) and the
// ones that only make sense there.
// One option a line, as the tables read best.
// clang-format off
po::options_description file_keys() {
  // Used twice: inside command_line_keys and alone to parse the file. An option added here
  // therefore works in both places, while a file naming one declared only in command_line_keys is
  // refused as an unknown key.
  po::options_description keys("options (also keys of a --config file: \"port = 8765\")");
  keys.add_options()
      ("listen", po::value<std::string>()->value_name("ADDR:PORT"),
       "address and port to listen on (default 127.0.0.1:8765; 0.0.0.0:8765 in a container, "
       "[::1]:8765 for IPv6; port 0 picks a free one)")
      ("port", po::value<int>()->value_name("N"),
       "the port alone, on 127.0.0.1")
      ("data", po::value<std::string>()->value_name("DIR"),
       "folder of the account database (default $STATE_DIRECTORY when set, else server-data)")
      ("max-connections", po::value<int>()->value_name("N"),
       "connections served at once (default 512)")
      ("request-timeout", po::value<double>()->value_name("SECONDS"),
       "time a client has to send a request's header, then its body, and to take the reply "
       "(default 30)")
      ("public-name", po::value<std::string>()->value_name("HOST[:PORT]"),
       "the name the stack is reached by behind a reverse proxy; requests naming another host "
       "than it, 127.0.0.1 or localhost are refused")
      ("speech", po::value<std::string>()->value_name("MODE"),
       "local: recognise English with PocketSphinx (default); cloud: hand out tokens of the "
       "real speech service")
      ("speech-model", po::value<std::string>()->value_name("DIR"),
       "PocketSphinx model folder (default /usr/share/pocketsphinx/model/en-us)")
      ("translator", po::value<std::string>()->value_name("MODE"),
       "local: translate with Apertium (default); cloud: hand out tokens of the real "
       "Translator")
      ("metered", po::bool_switch(),
       "bill listening time even when both engines are local (with both local, time is not "
       "billed by default)");
  po::options_description cloud(
      "cloud mode (keys from a file or the environment, never from the command line)");
  cloud.add_options()
      ("speech-key-file", po::value<std::string>()->value_name("FILE"),
       "speech resource key (or TOLVIRA_SPEECH_KEY, or the service's credential speech-key)")
      ("speech-region", po::value<std::string>()->value_name("REGION"),
       "speech resource region, handed out with its tokens")
      ("translator-key-file", po::value<std::string>()->value_name("FILE"),
       "Translator resource key (or TOLVIRA_TRANSLATOR_KEY, or the credential translator-key)")
      ("translator-region", po::value<std::string>()->value_name("REGION"),
       "Translator resource region (\"\" for a global resource)")
      ("token-url", po::value<std::string>()->value_name("URL"),
       "token endpoint, {region} replaced by the region (default "
       "https://{region}.api.cognitive.microsoft.com/sts/v1.0/issueToken)");
  po::options_description hub(
      "hub mode (channels on a Web PubSub hub instead of the stack's own messaging)");
  hub.add_options()
      ("webpubsub-hub", po::value<std::string>()->value_name("NAME"),
       "the hub that carries the channels")
      ("webpubsub-connection-string-file", po::value<std::string>()->value_name("FILE"),
       "the resource's connection string (Endpoint=...;AccessKey=...;Version=1.0;), or "
       "TOLVIRA_WEBPUBSUB_CONNECTION_STRING, or the credential webpubsub-connection-string");
  keys.add(cloud).add(hub);
  return keys;
}

// The two account options hold vectors so they can be repeated; a scalar option given twice on the
// command line is an error.
po::options_description command_line_keys() {
  po::options_description program("program");
  program.add_options()
      ("help,h", "this text")
      ("version", "the program's version")
      ("config", po::value<std::string>()->value_name("FILE"),
       "read options from FILE (the command line wins)")
      ("add-user-password-file", po::value<std::vector<std::string>>()->multitoken()
                                     ->composing()->value_name("EMAIL FILE"),
       "create an account (or set its password) as the stack starts, with the password read "
       "from the first line of FILE")
      ("minutes", po::value<std::vector<std::string>>()->composing()->value_name("N"),
       "listening time for the account just added (default 60)");
  po::options_description all;
  all.add(program).add(file_keys());
  return all;
}
// clang-format on

// The accounts to add, in command-line order (--minutes belongs to the
// account before it).
std::vector<NewUser> users_of(const po::parsed_options& parsed) {
  std::vector<NewUser> users;
  // Walks the parsed options rather than the variables map, which groups values by key and would
  // lose which --minutes came after which account. With account A, --minutes 30, then account B, A
  // gets 30 and B keeps 60.
  for (const auto& option : parsed.options) {
    const auto& values = option.value;
    if (option.string_key == "add-user-password-file") {
      // The option takes every word up to the next option, so a missing file name or an extra word
      // shows up here as a count other than two.
      if (values.size() != 2) throw UsageError("--" + option.string_key + " takes two values");
      users.push_back({values[0], read_password_file(values[1]), 60.0});
    } else if (option.string_key == "minutes") {
      if (users.empty()) throw UsageError("--minutes follows --add-user-password-file");
      // A second --minutes for the same account replaces the first.
      users.back().minutes = positive_minutes(values.at(0));
    }
  }
  return users;
}

EngineMode mode_of(const std::string& option, const std::string& text) {
  // Compares with mode_name, so the accepted spelling and the printed one cannot differ. The match
  // is exact: "Local" is refused. A new mode has to be added to this list as well as to mode_name.
  for (const EngineMode mode : {EngineMode::local, EngineMode::cloud}) {
    if (text == mode_name(mode)) return mode;
  }
  throw UsageError("--" + option + " is local or cloud");
}

// Leaves `into` at its default when the key was not given, but an explicitly empty value does
// overwrite it. Only for options declared as std::string, since as<std::string>() throws for the
// others; T may be a string or a path.
template <typename T>
void take(const po::variables_map& values, const char* key, T& into) {
  if (values.count(key) != 0) into = T(values[key].as<std::string>());
}

std::uint16_t port_of(const std::string& text, const char* option) {
  // Five digits at most keep std::stoi from overflowing, and the digits-only test refuses signs,
  // blanks and trailing text that stoi would accept. "70000" passes here and fails the range check
  // below.
  const bool digits = !text.empty() && text.size() <= 5 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(text) > 65535) {
    throw UsageError(std::string(option) + " needs a port between 0 and 65535, not " + text);
  }
  return static_cast<std::uint16_t>(std::stoi(text));
}

// "ADDR:PORT", with an IPv6 address in brackets.
void read_listen_address(const std::string& text, ListenConfig& listen) {
  // The last colon is the separator, because an IPv6 address has colons of its own: "[::1]:8765"
  // splits into "[::1]" and "8765", and the brackets are then dropped to give "::1".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw UsageError("--listen takes ADDR:PORT, not " + text);
  std::string address = text.substr(0, colon);
  const bool bracketed = address.size() > 2 && address.front() == '[' && address.back() == ']';
  if (bracketed) address = address.substr(1, address.size() - 2);
  // Only inet_pton's verdict is used. The buffer is sized for IPv6, so it also holds the four
  // bytes of an IPv4 address. Host names are not resolved: "localhost:8765" is refused, and so is
  // "::1:8765", which without brackets is tested as IPv4.
  in6_addr parsed{};
  const bool valid = bracketed ? inet_pton(AF_INET6, address.c_str(), &parsed) == 1
                               : inet_pton(AF_INET, address.c_str(), &parsed) == 1;
  if (!valid) {
    throw UsageError("--listen needs an IPv4 address or an IPv6 one in brackets, not " + text);
  }
  listen.address = address;
  listen.port = port_of(text.substr(colon + 1), "--listen");
}

void read_listen(const po::variables_map& values, ListenConfig& listen) {
  // The map already holds both sources, so --listen on the command line also conflicts with a port
  // key in the file.
  if (values.count("listen") != 0 && values.count("port") != 0) {
    throw UsageError("--listen and --port both give the port: give one of them");
  }
  if (values.count("listen") != 0) read_listen_address(values["listen"].as<std::string>(), listen);
  if (values.count("port") != 0) {
    const int port = values["port"].as<int>();
    // Checked before the cast to 16 bits, which would turn 65536 into port 0.
    if (port < 0 || port > 65535) throw UsageError("--port must be between 0 and 65535");
    listen.port = static_cast<std::uint16_t>(port);
  }
  if (values.count("max-connections") != 0) {
    const int count = values["max-connections"].as<int>();
    // A negative count must not reach the cast to an unsigned size, where -1 would become a huge
    // limit.
    if (count < 1) throw UsageError("--max-connections must be at least 1");
    listen.max_connections = static_cast<std::size_t>(count);
  }
  if (values.count("request-timeout") != 0) {
    const double seconds = values["request-timeout"].as<double>();
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(seconds >= 0.1 && seconds <= 3600)) {
      throw UsageError("--request-timeout must be between 0.1 and 3600 seconds");
    }
    // Fractions of a second are kept to the nearest millisecond: 2.5 becomes 2500 ms.
    listen.request_timeout = std::chrono::milliseconds(std::llround(seconds * 1000));
  }
  if (values.count("public-name") != 0) {
    listen.public_name = values["public-name"].as<std::string>();
    if (listen.public_name.empty()) throw UsageError("--public-name needs a host name");
  }
}

void read_engines(const po::variables_map& values, ProgramConfig& config) {
  if (values.count("speech") != 0) {
    config.speech.mode = mode_of("speech", values["speech"].as<std::string>());
  }
  if (values.count("translator") != 0) {
    config.translator.mode = mode_of("translator", values["translator"].as<std::string>());
  }
  take(values, "speech-model", config.speech.model_dir);
  take(values, "speech-key-file", config.speech.cloud.key_file);
  take(values, "speech-region", config.speech.cloud.region);
  take(values, "translator-key-file", config.translator.cloud.key_file);
  take(values, "translator-region", config.translator.cloud.region);
  take(values, "token-url", config.token_url);
  take(values, "webpubsub-hub", config.hub.name);
  take(values, "webpubsub-connection-string-file", config.hub.connection_string_file);
  // Needs no count() test: a bool_switch has a default of false, so the key is in the map even
  // when nobody gave it.
  config.metered = values["metered"].as<bool>();
}

// A service manager names the service's state folder (the first, when it
// names several) in $STATE_DIRECTORY.
std::filesystem::path default_data_dir() {
  const char* state = std::getenv("STATE_DIRECTORY");
  if (state == nullptr || *state == '\0') return "server-data";
  const std::string folders = state;
  // Without a colon, find returns npos and substr keeps the whole text.
  return folders.substr(0, folders.find(':'));
}

// Defaults are set first so that take can override them. This runs for every command, so a bad
// value in the configuration file also stops admin and backup.
ProgramConfig config_of(const po::variables_map& values, const po::parsed_options& parsed) {
  ProgramConfig config;
  config.token_url = kCloudTokenUrl;
  config.data_dir = default_data_dir();
  read_listen(values, config.listen);
  take(values, "data", config.data_dir);
  read_engines(values, config);
  config.users = users_of(parsed);
  // Checked after both sources are merged, so the mode may come from one and the region from the
  // other. The translator has no such check because a global resource has no region.
  if (config.speech.mode == EngineMode::cloud && config.speech.cloud.region.empty()) {
    throw UsageError("--speech cloud needs --speech-region");
  }
  // Refused because main leaves hub mode off when the name is empty, and the file would be ignored
  // without a word. A name without a file is accepted here, as the connection string may come from
  // elsewhere.
  if (!config.hub.connection_string_file.empty() && config.hub.name.empty()) {
    throw UsageError("hub mode needs --webpubsub-hub");
  }
  return config;
}

// Reads --config FILE into `values` after the command line, which thus wins.
void read_config_file(po::variables_map& values) {
  if (values.count("config") == 0) return;
  const std::string path = values["config"].as<std::string>();
  std::ifstream file(path);
  if (!file) throw UsageError("cannot read the configuration file " + path);
  // A key already stored from the command line is kept; only absent or defaulted ones are filled
  // in.
  po::store(po::parse_config_file(file, file_keys()), values);
}

// Takes a command that works on the account database (admin, add-time,
// backup) from the front of `args`, leaving its options.
void take_database_command(std::vector<std::string>& args, Invocation& invocation) {
  // Only the first word is looked at. In "--data DIR backup DEST" the command is not recognised,
  // and parse refuses "backup" as an unknown argument.
  if (args.empty()) return;
  if (args.front() == "admin" || args.front() == "add-time") {
    // "add-time" stays in place because it is itself the action word that take_admin_request
    // expects at the front.
    if (args.front() == "admin") args.erase(args.begin());
    invocation.command = Invocation::Command::admin;
    invocation.admin = take_admin_request(args);
  } else if (args.front() == "backup") {
    // An option in DEST's place means DEST was forgotten; otherwise "backup --data DIR" would
    // write a copy named "--data".
    if (args.size() < 2 || args[1].rfind("--", 0) == 0) throw UsageError("backup needs DEST");
    invocation.command = Invocation::Command::backup;
    invocation.backup_destination = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
}

Invocation parse(std::vector<std::string> args) {
  Invocation invocation;
  take_database_command(args, invocation);
  // The parsed options point into the description, which thus outlives them.
  const po::options_description keys = command_line_keys();
  const po::parsed_options parsed = po::command_line_parser(args).options(keys).run();
  // Unknown options already make run() throw, so what is collected here are bare words that belong
  // to no option. The loop throws on the first.
  for (const auto& stray : po::collect_unrecognized(parsed.options, po::include_positional)) {
    throw UsageError("unknown argument " + stray);
  }
  po::variables_map values;
  po::store(parsed, values);
  // Help and version replace an admin or backup command, which also skips the option check below.
  // With both given, version wins.
  if (values.count("help") != 0) invocation.command = Invocation::Command::help;
  if (values.count("version") != 0) invocation.command = Invocation::Command::version;
  if (invocation.command == Invocation::Command::admin ||
      invocation.command == Invocation::Command::backup) {
    // Looks at the command line's options only, so admin and backup can share a configuration file
    // that holds the stack's keys.
    for (const auto& option : parsed.options) {
      if (option.string_key != "data" && option.string_key != "config") {
        throw UsageError("--" + option.string_key +
                         " belongs to the stack; admin and backup take --data and --config");
      }
    }
  }
  read_config_file(values);
  po::notify(values);
  invocation.config = config_of(values, parsed);
  return invocation;
}

}  // namespace

const char* mode_name(EngineMode mode) {
  switch (mode) {
    case EngineMode::local:
      return "local";
    case EngineMode::cloud:
      return "cloud";
  }
  // Reached only for a value outside the enumerators.
  return "local";
}

Invocation parse_invocation(int argc, const char* const* argv) {
  try {
    // Skips the program's name, so argc must be at least 1.
    return parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const po::error& error) {
    // Boost's errors are converted because main answers a UsageError with the usage text and
    // status 2, but other exceptions with status 1.
    throw UsageError(error.what());
  }
}

// The option tables are printed from the same descriptions that parse uses, so a new option
// appears in the help by itself; the command lines above them are written by hand.
std::string usage_text() {
  std::ostringstream text;
  text << kCommands << admin_usage()
       << "  tolvira-server backup DEST            copy the account database to DEST while the "
          "stack runs\n\n"
       << command_line_keys();
  return text.str();
}

}  // namespace tolvira::server
