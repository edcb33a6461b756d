// The program's configuration as the command line and a configuration file
// give it: each option reaches its field, the file holds the same keys and the
// command line wins, and whatever cannot be run is refused with a reason.
#include "server/program/program_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tolvira::server {
namespace {

using namespace std::chrono_literals;

Invocation parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "tolvira-server");
  std::vector<const char*> argv;
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  return parse_invocation(static_cast<int>(argv.size()), argv.data());
}

TEST(ProgramConfig, WithoutOptionsRunsTheLocalEnginesUnbilledOnThePort8765) {
  const Invocation invocation = parse({});
  const ProgramConfig& config = invocation.config;
  EXPECT_EQ(invocation.command, Invocation::Command::run);
  EXPECT_EQ(config.listen.port, 8765);
  EXPECT_EQ(config.listen.max_connections, 512u);
  EXPECT_EQ(config.listen.request_timeout, 30s);
  EXPECT_EQ(config.listen.public_name, "");
  EXPECT_EQ(config.data_dir, "server-data");
  EXPECT_EQ(config.speech.mode, EngineMode::local);
  EXPECT_EQ(config.translator.mode, EngineMode::local);
  EXPECT_TRUE(config.unmetered());
  EXPECT_TRUE(config.users.empty());
  EXPECT_NE(config.token_url.find("{region}"), std::string::npos);
}

TEST(ProgramConfig, EachOptionReachesItsField) {
  struct Case {
    std::vector<std::string> arguments;
    std::function<bool(const ProgramConfig&)> holds;
  };
  const std::vector<Case> cases = {
      {{"--port", "0"}, [](auto& c) { return c.listen.port == 0; }},
      {{"--data", "/var/lib/t"}, [](auto& c) { return c.data_dir == "/var/lib/t"; }},
      {{"--max-connections", "10000"}, [](auto& c) { return c.listen.max_connections == 10000; }},
      {{"--request-timeout", "0.5"}, [](auto& c) { return c.listen.request_timeout == 500ms; }},
      {{"--public-name", "captions.example:443"},
       [](auto& c) { return c.listen.public_name == "captions.example:443"; }},
      {{"--speech", "local"},
       [](auto& c) { return c.speech.mode == EngineMode::local && c.unmetered(); }},
      {{"--speech-model", "/m"}, [](auto& c) { return c.speech.model_dir == "/m"; }},
      {{"--translator", "local"},
       [](auto& c) { return c.translator.mode == EngineMode::local && c.unmetered(); }},
      {{"--metered"}, [](auto& c) { return c.metered && !c.unmetered(); }},
      {{"--speech", "cloud", "--speech-region", "westeurope", "--speech-key-file", "/k"},
       [](auto& c) {
         return c.speech.mode == EngineMode::cloud && c.speech.cloud.region == "westeurope" &&
                c.speech.cloud.key_file == "/k";
       }},
      {{"--translator", "cloud", "--translator-region", "", "--translator-key-file", "/t"},
       [](auto& c) {
         return c.translator.mode == EngineMode::cloud && c.translator.cloud.region.empty() &&
                c.translator.cloud.key_file == "/t";
       }},
      {{"--token-url", "https://127.0.0.1:1/{region}"},
       [](auto& c) { return c.token_url == "https://127.0.0.1:1/{region}"; }},
      {{"--webpubsub-hub", "captions", "--webpubsub-connection-string-file", "/c"},
       [](auto& c) { return c.hub.name == "captions" && c.hub.connection_string_file == "/c"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    EXPECT_TRUE(c.holds(parse(c.arguments).config));
  }
}

TEST(ProgramConfig, AccountsTakeTheMinutesThatFollowThemAndPasswordsFromFiles) {
  testing::TempDir dir;
  const auto password_file = (dir.path() / "password").string();
  std::ofstream(password_file) << "from the file\nsecond line\n";
  const auto users = parse({"--add-user", "a@b.c", "pw", "--minutes", "5",
                            "--add-user-password-file", "d@e.f", password_file})
                         .config.users;
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].email, "a@b.c");
  EXPECT_EQ(users[0].password, "pw");
  EXPECT_EQ(users[0].minutes, 5.0);
  EXPECT_EQ(users[1].email, "d@e.f");
  EXPECT_EQ(users[1].password, "from the file");
  EXPECT_EQ(users[1].minutes, 60.0);
}

TEST(ProgramConfig, AConfigurationFileHoldsTheSameKeysAndTheCommandLineWins) {
  testing::TempDir dir;
  const auto file = (dir.path() / "stack.conf").string();
  std::ofstream(file) << "# the stack behind the proxy\n"
                         "port = 9000\n"
                         "public-name = captions.example\n"
                         "speech = cloud\n"
                         "speech-region = westeurope\n"
                         "request-timeout = 2\n";
  const ProgramConfig config = parse({"--config", file, "--port", "9001"}).config;
  EXPECT_EQ(config.listen.port, 9001);
  EXPECT_EQ(config.listen.public_name, "captions.example");
  EXPECT_EQ(config.speech.mode, EngineMode::cloud);
  EXPECT_EQ(config.speech.cloud.region, "westeurope");
  EXPECT_EQ(config.listen.request_timeout, 2s);

  // A key the file may not hold, or a bad value in it, is refused as on the
  // command line.
  for (const char* line : {"add-user = a@b.c pw\n", "port = 70000\n", "bogus = 1\n"}) {
    SCOPED_TRACE(line);
    std::ofstream(file) << line;
    EXPECT_THROW(parse({"--config", file}), UsageError);
  }
}

TEST(ProgramConfig, HelpVersionAndAddTimeAreCommandsOfTheirOwn) {
  EXPECT_EQ(parse({"--help"}).command, Invocation::Command::help);
  EXPECT_EQ(parse({"-h"}).command, Invocation::Command::help);
  EXPECT_EQ(parse({"--version"}).command, Invocation::Command::version);
  const Invocation add_time = parse({"add-time", "a@b.c", "15", "--data", "/d"});
  EXPECT_EQ(add_time.command, Invocation::Command::add_time);
  EXPECT_EQ(add_time.add_time_email, "a@b.c");
  EXPECT_EQ(add_time.add_time_minutes, 15.0);
  EXPECT_EQ(add_time.config.data_dir, "/d");
  const std::string help = usage_text();
  for (const char* listed : {"add-time EMAIL MINUTES", "--config", "--version", "--add-user",
                             "--webpubsub-hub", "--speech-key-file"}) {
    EXPECT_NE(help.find(listed), std::string::npos) << listed;
  }
}

TEST(ProgramConfig, RefusesWhatCannotBeRun) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--bogus"},
           {"--minutes", "5"},
           {"--add-user", "a@b.c", "pw", "--minutes", "inf"},
           {"--add-user", "a@b.c"},
           {"--port", "70000"},
           {"--port", "x"},
           {"--max-connections", "0"},
           {"--request-timeout", "0"},
           {"--request-timeout", "nan"},
           {"--request-timeout", "inf"},
           {"--request-timeout", "soon"},
           {"--public-name", ""},
           {"--add-user-password-file", "a@b.c", "/nonexistent/password"},
           {"--speech", "remote"},
           {"--translator", "scripted"},
           {"--speech", "scripted"},
           {"--speech-text", "a text"},
           {"--speech", "cloud"},
           {"--webpubsub-connection-string-file", "/c"},
           {"--config", "/nonexistent/stack.conf"},
           {"add-time", "a@b.c"},
           {"add-time", "a@b.c", "0"},
           {"add-time", "a@b.c", "5", "--port", "1"},
           {"unexpected"},
       }) {
    SCOPED_TRACE(arguments.front() + (arguments.size() > 1 ? " " + arguments[1] : ""));
    EXPECT_THROW(parse(arguments), UsageError);
  }
}

}  // namespace
}  // namespace tolvira::server
