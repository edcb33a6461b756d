// The configuration of the tolvira-server program: one nested type, read from
// the command line and, with --config FILE, from a file with the same keys
// ("port = 8765", "speech = local", one per line; the command line wins), and
// checked as a whole before anything starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/program/admin_command.h"

namespace tolvira::server {

// Where an engine's work is done.
enum class EngineMode {
  local,  // on this machine (PocketSphinx, Apertium)
  cloud,  // the real services: the stack hands out their tokens
};

struct ListenConfig {
  // An IPv4 or IPv6 address.
  std::string address = "127.0.0.1";
  std::uint16_t port = 8765;
  std::string public_name;
  std::size_t max_connections = 512;
  std::chrono::milliseconds request_timeout{30'000};
};

// A cloud resource: its key is read from `key_file` (first line) or from the
// environment, never from the command line.
struct CloudResourceConfig {
  std::filesystem::path key_file;
  std::string region;
};

struct SpeechConfig {
  EngineMode mode = EngineMode::local;
  std::filesystem::path model_dir;  // PocketSphinx's default when empty
  CloudResourceConfig cloud;
};

struct TranslatorConfig {
  EngineMode mode = EngineMode::local;
  CloudResourceConfig cloud;
};

struct HubConfig {
  std::string name;  // hub mode when not empty
  std::filesystem::path connection_string_file;
};

struct NewUser {
  std::string email;
  std::string password;
  double minutes = 60.0;
};

struct ProgramConfig {
  ListenConfig listen;
  // $STATE_DIRECTORY (a service's state folder) when set, else server-data.
  std::filesystem::path data_dir = "server-data";
  SpeechConfig speech;
  TranslatorConfig translator;
  std::string token_url;  // the cloud token endpoint; {region} is replaced
  bool metered = false;
  HubConfig hub;
  std::vector<NewUser> users;

  // Listening time is billed unless both engines run on this machine.
  bool unmetered() const {
    return !metered && speech.mode == EngineMode::local && translator.mode == EngineMode::local;
  }
};

// What the command line asks for.
struct Invocation {
  enum class Command { run, admin, backup, help, version };
  Command command = Command::run;
  ProgramConfig config;
  // admin ... (and add-time EMAIL MINUTES, the same as admin add-time)
  AdminRequest admin;
  // backup DEST
  std::filesystem::path backup_destination;
};

// A command line or configuration file that cannot be run; what() says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses and checks the whole configuration; throws UsageError.
Invocation parse_invocation(int argc, const char* const* argv);
// The text of --help: every command and option.
std::string usage_text();
const char* mode_name(EngineMode mode);

}  // namespace tolvira::server
