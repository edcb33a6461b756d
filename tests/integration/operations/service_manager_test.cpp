// tolvira-server under a service manager, played by the test: it names a
// notification socket, a state folder and a credentials folder in the
// environment, as systemd does for the shipped unit. The stack says READY=1
// once its speech model is loaded and it serves (GET /healthz answers then),
// keeps its database in the state folder, takes a key from the credentials,
// and says STOPPING=1 when told to stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "stack_process.h"
#include "support/temp_dir.h"

namespace tolvira::testing {
namespace {

// A datagram socket bound at `path`, as NOTIFY_SOCKET names one.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (fd_ < 0 || name.size() >= sizeof address.sun_path) throw std::runtime_error("socket");
    name.copy(address.sun_path, name.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + name);
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next message, "" when none comes within `deadline`.
  std::string receive(std::chrono::seconds deadline) const {
    pollfd descriptor{fd_, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(deadline.count() * 1000)) <= 0) return "";
    char message[4096];
    const ssize_t count = ::recv(fd_, message, sizeof message, 0);
    return count > 0 ? std::string(message, static_cast<std::size_t>(count)) : "";
  }

 private:
  int fd_;
};

// The local engines, as the unit runs them: READY=1 waits for the model.
TEST(ServiceManager, IsToldTheStackIsReadyOnceItServesAndWhenItStops) {
  TempDir scratch;
  const auto state = scratch.path() / "state";
  std::filesystem::create_directory(state);
  NotifySocket notifications(scratch.path() / "notify");
  OperatorProcess stack({TOLVIRA_SERVER_PROGRAM, "--listen", "127.0.0.1:0"},
                        {"NOTIFY_SOCKET=" + (scratch.path() / "notify").string(),
                         "STATE_DIRECTORY=" + state.string()});

  const std::string ready = notifications.receive(std::chrono::seconds(120));
  std::smatch status;
  ASSERT_TRUE(std::regex_search(
      ready, status, std::regex(R"(^READY=1\nSTATUS=listening on http://127\.0\.0\.1:(\d+)$)")))
      << "notified: " << ready << "\noutput: " << stack.output();
  const int port = std::stoi(status[1].str());
  const Reply health = http_request(port, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, (Json{{"status", "ok"}}));
  EXPECT_TRUE(std::filesystem::exists(state / "accounts.db"));
  EXPECT_FALSE(std::filesystem::exists("server-data"));

  kill(stack.pid(), SIGTERM);
  EXPECT_EQ(notifications.receive(std::chrono::seconds(30)), "STOPPING=1");
  const int exit_status = stack.wait_exit();
  EXPECT_TRUE(WIFEXITED(exit_status));
  EXPECT_EQ(WEXITSTATUS(exit_status), 0);
}

// A cloud key comes from the credential the unit loads when no file or
// variable gives one; without it the stack refuses to start.
TEST(ServiceManager, TakesACloudKeyFromTheCredentialsFolder) {
  struct Case {
    const char* credential;  // nullptr: no file
    bool starts;
  };
  for (const auto& c : {Case{"speech key\n", true}, Case{"\n", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.credential ? c.credential : "(none)");
    TempDir scratch;
    const auto credentials = scratch.path() / "credentials";
    std::filesystem::create_directory(credentials);
    if (c.credential) std::ofstream(credentials / "speech-key") << c.credential;
    NotifySocket notifications(scratch.path() / "notify");
    OperatorProcess stack(
        {TOLVIRA_SERVER_PROGRAM, "--listen", "127.0.0.1:0", "--data",
         (scratch.path() / "data").string(), "--speech", "cloud", "--speech-region", "westeurope",
         "--translator", "local", "--token-url", "https://127.0.0.1:1/{region}"},
        {"NOTIFY_SOCKET=" + (scratch.path() / "notify").string(),
         "CREDENTIALS_DIRECTORY=" + credentials.string(), "TOLVIRA_SPEECH_KEY="});
    if (c.starts) {
      EXPECT_EQ(notifications.receive(std::chrono::seconds(60)).rfind("READY=1\n", 0), 0u)
          << stack.output();
      EXPECT_EQ(WEXITSTATUS(stack.terminate()), 0);
    } else {
      const int exit_status = stack.wait_exit();
      EXPECT_EQ(WEXITSTATUS(exit_status), 2);
      EXPECT_NE(stack.output().find("--speech cloud needs a key"), std::string::npos)
          << stack.output();
    }
  }
}

}  // namespace
}  // namespace tolvira::testing
