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

// Runs the real parser on a list of arguments, with a program name put in front because parsing
// starts after argv[0]. The list is taken by value, so the insertion changes this function's own
// copy.
Invocation parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "tolvira-server");
  std::vector<const char*> argv;
  // The pointers borrow from the strings in arguments, so that vector must not change between here
  // and the end of the parse. Filling argv before the insertion above would leave it dangling.
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  return parse_invocation(static_cast<int>(argv.size()), argv.data());
}

TEST(ProgramConfig, WithoutOptionsRunsTheLocalEnginesUnbilledOnThePort8765) {
  const Invocation invocation = parse({});
  const ProgramConfig& config = invocation.config;
  EXPECT_EQ(invocation.command, Invocation::Command::run);
  EXPECT_EQ(config.listen.address, "127.0.0.1");
  EXPECT_EQ(config.listen.port, 8765);
  EXPECT_EQ(config.listen.max_connections, 512u);
  EXPECT_EQ(config.listen.request_timeout, 30s);
  EXPECT_EQ(config.listen.public_name, "");
  // This default holds while STATE_DIRECTORY is unset or empty; a folder named there takes its
  // place.
  EXPECT_EQ(config.data_dir, "server-data");
  EXPECT_EQ(config.speech.mode, EngineMode::local);
  EXPECT_EQ(config.translator.mode, EngineMode::local);
  // Both engines are local and --metered was not given. That flag alone makes this false, as the
  // option table below shows.
  EXPECT_TRUE(config.unmetered());
  EXPECT_TRUE(config.users.empty());
  // The placeholder is still in the address after parsing, so the region is not filled in at this
  // stage.
  EXPECT_NE(config.token_url.find("{region}"), std::string::npos);
}

TEST(ProgramConfig, EachOptionReachesItsField) {
  struct Case {
    std::vector<std::string> arguments;
    // A predicate instead of an expected value, because each row looks at different fields of
    // different types.
    std::function<bool(const ProgramConfig&)> holds;
  };
  // Port 0 is accepted both alone and within --listen. An IPv6 address is written in brackets,
  // which are stripped before it is stored: [::1]:0 gives the address ::1 and port 0. Timeouts are
  // in seconds and may be fractions, so 0.5 becomes 500 ms.
  const std::vector<Case> cases = {
      {{"--port", "0"}, [](auto& c) { return c.listen.port == 0; }},
      {{"--listen", "0.0.0.0:9000"},
       [](auto& c) { return c.listen.address == "0.0.0.0" && c.listen.port == 9000; }},
      {{"--listen", "[::1]:0"},
       [](auto& c) { return c.listen.address == "::1" && c.listen.port == 0; }},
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
         // The region has to come with the cloud mode: --speech cloud by itself is refused in the
         // last test. The key file is kept as a path here, and its content is not part of what
         // parsing yields.
         return c.speech.mode == EngineMode::cloud && c.speech.cloud.region == "westeurope" &&
                c.speech.cloud.key_file == "/k";
       }},
      {{"--translator", "cloud", "--translator-region", "", "--translator-key-file", "/t"},
       [](auto& c) {
         // An empty translator region is a legal value and stays empty; the cloud mode is still
         // chosen.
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
    // The parsed configuration is a temporary that lives until the end of this statement, long
    // enough for the predicate to take it by reference.
    EXPECT_TRUE(c.holds(parse(c.arguments).config));
  }
}

TEST(ProgramConfig, AccountsTakeTheMinutesThatFollowThemAndPasswordsFromFiles) {
  testing::TempDir dir;
  const auto password_file = (dir.path() / "password").string();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the parser opens it. A named stream could still hold the text in its buffer.
  std::ofstream(password_file) << "from the file\nsecond line\n";
  // --minutes applies to the account named before it, so the first account gets 5 and the second
  // keeps the default of 60. Both read the same file, of which the first line is the password,
  // without its line break.
  const auto users = parse({"--add-user-password-file", "a@b.c", password_file, "--minutes", "5",
                            "--add-user-password-file", "d@e.f", password_file})
                         .config.users;
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].email, "a@b.c");
  EXPECT_EQ(users[0].password, "from the file");
  EXPECT_EQ(users[0].minutes, 5.0);
  EXPECT_EQ(users[1].email, "d@e.f");
  EXPECT_EQ(users[1].minutes, 60.0);
}

// A service manager names the state folder; --data still wins.
TEST(ProgramConfig, TheDataFolderIsTheServicesStateDirectoryWhenOneIsNamed) {
  struct Case {
    const char* state_directory;  // nullptr: unset
    std::vector<std::string> arguments;
    const char* data_dir;
  };
  // An empty variable counts as unset. Where it lists several folders separated by colons the
  // first is taken, so /var/lib/a:/var/lib/b gives /var/lib/a. The last row sets both sources to
  // show that the option wins.
  for (const auto& c : std::vector<Case>{{nullptr, {}, "server-data"},
                                         {"", {}, "server-data"},
                                         {"/var/lib/tolvira", {}, "/var/lib/tolvira"},
                                         {"/var/lib/a:/var/lib/b", {}, "/var/lib/a"},
                                         {"/var/lib/tolvira", {"--data", "/d"}, "/d"}}) {
    SCOPED_TRACE(c.state_directory ? c.state_directory : "(unset)");
    if (c.state_directory) {
      // The final argument asks for overwriting. With 0, the empty value set by the second row
      // would stay in place for the rows after it.
      setenv("STATE_DIRECTORY", c.state_directory, 1);
    } else {
      unsetenv("STATE_DIRECTORY");
    }
    EXPECT_EQ(parse(c.arguments).config.data_dir, c.data_dir);
  }
  // The environment belongs to the whole process, so a value left here would change the default
  // folder seen by tests that run later.
  unsetenv("STATE_DIRECTORY");
}

TEST(ProgramConfig, AConfigurationFileHoldsTheSameKeysAndTheCommandLineWins) {
  testing::TempDir dir;
  const auto file = (dir.path() / "stack.conf").string();
  // Keys are the option names without their leading dashes, with spaces allowed around the equals
  // sign and a line starting with # skipped.
  std::ofstream(file) << "# the stack behind the proxy\n"
                         "port = 9000\n"
                         "public-name = captions.example\n"
                         "speech = cloud\n"
                         "speech-region = westeurope\n"
                         "request-timeout = 2\n";
  // Port is given in both places, and 9001 from the command line replaces the file's 9000. The
  // other keys have no rival and come through from the file.
  const ProgramConfig config = parse({"--config", file, "--port", "9001"}).config;
  EXPECT_EQ(config.listen.port, 9001);
  EXPECT_EQ(config.listen.public_name, "captions.example");
  EXPECT_EQ(config.speech.mode, EngineMode::cloud);
  EXPECT_EQ(config.speech.cloud.region, "westeurope");
  EXPECT_EQ(config.listen.request_timeout, 2s);

  // A key the file may not hold, or a bad value in it, is refused as on the
  // command line.
  for (const char* line :
       {"add-user-password-file = a@b.c /p\n", "port = 70000\n", "bogus = 1\n"}) {
    SCOPED_TRACE(line);
    // Opening the stream truncates the file, so each round tests its one line alone. Accounts
    // cannot be added from the file, 70000 is above the highest port 65535, and an unknown key is
    // an error instead of being ignored.
    std::ofstream(file) << line;
    EXPECT_THROW(parse({"--config", file}), UsageError);
  }
}

TEST(ProgramConfig, HelpVersionAdminAndBackupAreCommandsOfTheirOwn) {
  EXPECT_EQ(parse({"--help"}).command, Invocation::Command::help);
  EXPECT_EQ(parse({"-h"}).command, Invocation::Command::help);
  EXPECT_EQ(parse({"--version"}).command, Invocation::Command::version);
  // The destination is an operand and follows the command name directly; --data then names the
  // folder the backup reads from.
  const Invocation backup = parse({"backup", "/b/accounts.db", "--data", "/d"});
  EXPECT_EQ(backup.command, Invocation::Command::backup);
  EXPECT_EQ(backup.backup_destination, "/b/accounts.db");
  EXPECT_EQ(backup.config.data_dir, "/d");
  const std::string help = usage_text();
  for (const char* listed : {"admin add-user EMAIL --password-file FILE", "admin passwd",
                             "admin list-users", "admin del-user", "admin add-time EMAIL MINUTES",
                             "admin revoke", "backup DEST", "--listen", "--config", "--version",
                             "--add-user-password-file", "--webpubsub-hub", "--speech-key-file"}) {
    EXPECT_NE(help.find(listed), std::string::npos) << listed;
  }
  // The space at the end keeps this from matching --add-user-password-file, which the help does
  // list. The form that takes the password as an argument must stay out, as the parser refuses it
  // too.
  EXPECT_EQ(help.find("--add-user "), std::string::npos);
}

// Each admin command takes its operands after its name, then its options in
// any order with --data; add-time alone is the same as admin add-time.
TEST(ProgramConfig, AdminCommandsTakeTheirOperandsAndPasswordsFromFiles) {
  testing::TempDir dir;
  const auto password_file = (dir.path() / "password").string();
  std::ofstream(password_file) << "s3cret\nsecond line\n";
  using Action = AdminRequest::Action;
  struct Case {
    std::vector<std::string> arguments;
    Action action;
    std::string email;
    std::string password;
    // Commands that take no minutes still report the default of 60, so the comparison can run for
    // all rows.
    double minutes;
  };
  // Passwords come from the first line of the file. An option's value may follow as its own
  // argument or be joined with an equals sign, and options may stand in either order after the
  // operands. The last add-time row drops the admin word and must give the same request as the row
  // before it.
  const std::vector<Case> cases = {
      {{"admin", "add-user", "a@b.c", "--password-file", password_file, "--data", "/d"},
       Action::add_user,
       "a@b.c",
       "s3cret",
       60.0},
      {{"admin", "add-user", "a@b.c", "--minutes", "5", "--data", "/d",
        "--password-file=" + password_file},
       Action::add_user,
       "a@b.c",
       "s3cret",
       5.0},
      {{"admin", "passwd", "a@b.c", "--password-file", password_file, "--data", "/d"},
       Action::passwd,
       "a@b.c",
       "s3cret",
       60.0},
      {{"admin", "list-users", "--data", "/d"}, Action::list_users, "", "", 60.0},
      {{"admin", "del-user", "a@b.c", "--data", "/d"}, Action::del_user, "a@b.c", "", 60.0},
      {{"admin", "add-time", "a@b.c", "15", "--data", "/d"}, Action::add_time, "a@b.c", "", 15.0},
      {{"add-time", "a@b.c", "15", "--data", "/d"}, Action::add_time, "a@b.c", "", 15.0},
      {{"admin", "revoke", "a@b.c", "--data", "/d"}, Action::revoke, "a@b.c", "", 60.0},
  };
  for (const auto& c : cases) {
    // Reading the second argument is possible for all rows because the shortest, list-users, still
    // has four.
    SCOPED_TRACE(c.arguments.at(0) + " " + c.arguments.at(1));
    const Invocation invocation = parse(c.arguments);
    EXPECT_EQ(invocation.command, Invocation::Command::admin);
    EXPECT_EQ(invocation.admin.action, c.action);
    EXPECT_EQ(invocation.admin.email, c.email);
    EXPECT_EQ(invocation.admin.password, c.password);
    EXPECT_EQ(invocation.admin.minutes, c.minutes);
    // Each row passes --data /d, so this also shows that the shared option is still read after a
    // command's own operands.
    EXPECT_EQ(invocation.config.data_dir, "/d");
  }
}

// Parsing has to fail with UsageError before anything is started, whether the fault is in a single
// value, in a combination of options or in a file that is named.
TEST(ProgramConfig, RefusesWhatCannotBeRun) {
  // Several rows sit on an edge. Port 65536 is one too high, and +1 is refused although many
  // number readers accept a sign. The texts nan and inf can be read as floating-point numbers, so
  // a timeout needs a check beyond parsing. An IPv6 address needs its brackets, and --listen
  // cannot be joined with --port. /dev/null opens but yields no password. Operands must precede
  // options, and an admin command refuses options that belong to another command or to the server.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--bogus"},
           {"--minutes", "5"},
           {"--add-user", "a@b.c", "pw"},
           {"--port", "70000"},
           {"--listen", "127.0.0.1"},
           {"--listen", "localhost:8765"},
           {"--listen", "::1:8765"},
           {"--listen", "127.0.0.1:65536"},
           {"--listen", "127.0.0.1:"},
           {"--listen", "127.0.0.1:+1"},
           {"--listen", "127.0.0.1:1", "--port", "2"},
           {"--port", "x"},
           {"--max-connections", "0"},
           {"--request-timeout", "0"},
           {"--request-timeout", "nan"},
           {"--request-timeout", "inf"},
           {"--request-timeout", "soon"},
           {"--public-name", ""},
           {"--add-user-password-file", "a@b.c", "/nonexistent/password"},
           {"--add-user-password-file", "a@b.c", "/dev/null"},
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
           {"admin"},
           {"admin", "remove-user", "a@b.c"},
           {"admin", "add-user", "a@b.c"},
           {"admin", "add-user", "--password-file", "/dev/null", "a@b.c"},
           {"admin", "add-user", "a@b.c", "--password-file", "/nonexistent/password"},
           {"admin", "add-user", "a@b.c", "--password-file"},
           {"admin", "passwd", "--data", "/d"},
           {"admin", "del-user", "a@b.c", "--password-file", "/dev/null"},
           {"admin", "add-time", "a@b.c", "5", "--minutes", "5"},
           {"admin", "list-users", "--listen", "0.0.0.0:1"},
           {"admin", "revoke", "a@b.c", "stray"},
           {"backup"},
           {"backup", "--data", "/d"},
           {"backup", "/b", "--speech", "scripted"},
           {"unexpected"},
       }) {
    // A row may hold a single argument, so the size is checked before the second is read.
    SCOPED_TRACE(arguments.front() + (arguments.size() > 1 ? " " + arguments[1] : ""));
    EXPECT_THROW(parse(arguments), UsageError);
  }
}

}  // namespace
}  // namespace tolvira::server
