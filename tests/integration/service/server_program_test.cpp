// The tolvira-server program: started as its own process with an account,
// it answers a log-in with a token pair, then stops cleanly on SIGTERM (its
// WebSocket peers get a close frame, and one that never answers holds the
// stop only for the drain time); it refuses requests for other hosts and
// connections past its cap; its thread count does not grow with connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/http_transport.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tolvira {
namespace {

// A child process with its standard output on a pipe; killed by its pid if the
// test ends early.
class Program {
 public:
  explicit Program(std::vector<std::string> arguments) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    output_ = pipe_ends[0];
    if (result != 0) {
      close(output_);
      throw std::runtime_error("cannot start " + arguments[0]);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(output_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads output until `pattern` matches a line or the deadline passes.
  std::smatch wait_for_line(const std::regex& pattern, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::smatch match;
    while (std::chrono::steady_clock::now() < until) {
      const std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        line_ = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (std::regex_search(line_, match, pattern)) return match;
        continue;
      }
      pollfd descriptor{output_, POLLIN, 0};
      if (poll(&descriptor, 1, 200) > 0) {
        char chunk[512];
        const ssize_t count = read(output_, chunk, sizeof chunk);
        if (count <= 0) break;
        buffer_.append(chunk, static_cast<std::size_t>(count));
      }
    }
    return match;
  }

  // Sends SIGTERM and returns the exit status. Once the program has been
  // reaped there is nothing to signal: kill(-1) would reach every process.
  int terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    return wait_exit();
  }

  pid_t pid() const { return pid_; }

  // Waits for the program to end by itself and returns the exit status (the
  // first one again if it was already reaped).
  int wait_exit() {
    if (pid_ > 0) {
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int output_ = -1;
  std::string buffer_;
  std::string line_;
};

TEST(ServerProgram, AnswersALoginWithATokenPairAndStopsOnSigterm) {
  // The account made as the program starts, from a password file, or before
  // it by the admin command; the password never on the command line.
  for (const bool made_by_admin : {false, true}) {
    SCOPED_TRACE(made_by_admin ? "admin add-user" : "--add-user-password-file");
    testing::TempDir data;
    std::vector<std::string> arguments = {TOLVIRA_SERVER_PROGRAM, "--port", "0", "--data",
                                          data.path().string()};
    const auto password_file = data.path() / "password";
    std::ofstream(password_file) << "pw\n";
    if (made_by_admin) {
      Program admin({TOLVIRA_SERVER_PROGRAM, "admin", "add-user", "a@b.c", "--password-file",
                     password_file.string(), "--minutes", "60", "--data", data.path().string()});
      ASSERT_EQ(admin.wait_exit(), 0);
    } else {
      arguments.insert(arguments.end(), {"--add-user-password-file", "a@b.c",
                                         password_file.string(), "--minutes", "60"});
    }
    Program program(arguments);
    const auto listening = program.wait_for_line(
        std::regex(R"(listening on (http://127\.0\.0\.1:\d+))"), std::chrono::seconds(30));
    ASSERT_FALSE(listening.empty()) << "the program did not report its address";

    HttpTransport transport;
    const std::string reply = transport.request_post(listening[1].str() + "/api/token/",
                                                     Json{{"email", "a@b.c"}, {"password", "pw"}});
    const Json pair = Json::parse(reply);
    EXPECT_FALSE(pair.at("access").get<std::string>().empty());
    EXPECT_FALSE(pair.at("refresh").get<std::string>().empty());
    EXPECT_TRUE(std::filesystem::exists(data.path() / "accounts.db"));

    const int status = program.terminate();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A TCP connection to 127.0.0.1:`port`, closed with the object.
struct Socket {
  explicit Socket(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
  }
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Sends `request` and returns all the program sends until it closes the
  // connection, or "(open)" when it is still open after ten seconds.
  std::string exchange(const std::string& request) const {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string received;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      pollfd descriptor{fd, POLLIN, 0};
      if (::poll(&descriptor, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
      if (count <= 0) return received;
      received.append(chunk, static_cast<std::size_t>(count));
    }
    return "(open)";
  }
  int fd;
};

std::string billing_request(const std::string& host) {
  return "GET /billing/billing_info/ HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

TEST(ServerProgram, RefusesOtherHostsAndConnectionsPastItsCap) {
  testing::TempDir data;
  Program program({TOLVIRA_SERVER_PROGRAM, "--port", "0", "--data", data.path().string(),
                   "--max-connections", "2", "--public-name", "captions.example"});
  const auto listening = program.wait_for_line(
      std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"), std::chrono::seconds(30));
  ASSERT_FALSE(listening.empty()) << "the program did not report its address";
  const int port = std::stoi(listening[1].str());
  const std::string own = "127.0.0.1:" + listening[1].str();

  struct Case {
    std::string host;
    const char* status_line;
  };
  for (const auto& c : std::vector<Case>{{own, "HTTP/1.1 401 "},
                                         {"localhost:" + listening[1].str(), "HTTP/1.1 401 "},
                                         {"captions.example", "HTTP/1.1 401 "},
                                         {"rebound.example:" + listening[1].str(), "HTTP/1.1 421 "},
                                         {"127.0.0.1:1", "HTTP/1.1 421 "}}) {
    // With two slots, the connection of the case before may not be reaped
    // yet; a refused connection reads as "" and is tried again.
    std::string reply;
    for (int attempt = 0; attempt < 100 && reply.empty(); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      reply = Socket(port).exchange(billing_request(c.host));
    }
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << c.host << ": " << reply.substr(0, 80);
  }

  // Two idle clients fill the program's slots: a third is closed at once.
  // A connection of the cases above may still hold a slot, so that an idle
  // client is the one refused and the third is served; then the three are
  // opened again once the program has had time to reap it.
  std::string refused = "(open)";
  for (int attempt = 0; attempt < 50 && !refused.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Socket idle_1(port);
    const Socket idle_2(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    refused = Socket(port).exchange(billing_request(own));
  }
  EXPECT_EQ(refused, "");
  EXPECT_FALSE(program
                   .wait_for_line(std::regex("connection refused: 2 connections are open"),
                                  std::chrono::seconds(10))
                   .empty());
  EXPECT_EQ(program.terminate(), 0);
}

// Each refused value is a case of the configuration's own tests; here one
// shows the program's usage status, and --version and --config reach it.
TEST(ServerProgram, RefusesBadArgumentsWithTheUsageStatus) {
  Program program({TOLVIRA_SERVER_PROGRAM, "--bogus"});
  const int status = program.wait_exit();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(ServerProgram, PrintsItsVersion) {
  Program program({TOLVIRA_SERVER_PROGRAM, "--version"});
  EXPECT_FALSE(
      program.wait_for_line(std::regex(R"(^tolvira-server \d+\.\d+)"), std::chrono::seconds(10))
          .empty());
  const int status = program.wait_exit();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServerProgram, TakesItsOptionsFromAConfigurationFile) {
  testing::TempDir data;
  const auto file = data.path() / "stack.conf";
  std::ofstream(file) << "port = 0\ndata = " << data.path().string()
                      << "\nspeech = local\ntranslator = local\n";
  Program program({TOLVIRA_SERVER_PROGRAM, "--config", file.string()});
  EXPECT_FALSE(
      program
          .wait_for_line(
              std::regex(
                  R"(speech: local, translator: local, listening time not billed; listening on )"),
              std::chrono::seconds(30))
          .empty());
  EXPECT_TRUE(std::filesystem::exists(data.path() / "accounts.db"));
  EXPECT_EQ(program.terminate(), 0);
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The program started with one account and its own engines, and the address
// it reported.
struct StartedProgram {
  explicit StartedProgram(std::vector<std::string> extra = {}) : program(arguments(extra)) {
    const auto listening = program.wait_for_line(
        std::regex(R"(listening on (http://127\.0\.0\.1:(\d+)))"), std::chrono::seconds(30));
    if (listening.empty()) throw std::runtime_error("the program did not report its address");
    base_url = listening[1].str();
    port = std::stoi(listening[2].str());
  }
  std::vector<std::string> arguments(const std::vector<std::string>& extra) const {
    std::vector<std::string> all = {TOLVIRA_SERVER_PROGRAM,
                                    "--port",
                                    "0",
                                    "--data",
                                    data.path().string(),
                                    "--add-user-password-file",
                                    "a@b.c",
                                    password_file().string(),
                                    "--minutes",
                                    "60"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  // The account's password "pw", in a file beside its data.
  std::filesystem::path password_file() const {
    const auto file = data.path() / "password";
    std::ofstream(file) << "pw\n";
    return file;
  }
  // The messaging address of a channel opened by the account.
  std::string channel_url() const {
    HttpTransport transport;
    const Json pair = Json::parse(transport.request_post(
        base_url + "/api/token/", Json{{"email", "a@b.c"}, {"password", "pw"}}));
    const Json channel = Json::parse(transport.request_post(
        base_url + "/message/start/", std::nullopt,
        {{"Authorization", "Bearer " + pair.at("access").get<std::string>()}}));
    return channel.at("access_token").at("url").get<std::string>();
  }
  // Threads of the program, from /proc.
  std::size_t threads() const {
    const auto tasks = std::filesystem::path("/proc") / std::to_string(program.pid()) / "task";
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks),
                                                  std::filesystem::directory_iterator()));
  }

  testing::TempDir data;
  Program program;
  std::string base_url;
  int port = 0;
};

// A messaging WebSocket opened on `url` (ws://127.0.0.1:<port><target>).
std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> open_messaging(asio::io_context& io,
                                                                         int port,
                                                                         const std::string& url) {
  auto ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(io);
  ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(beast::http::field::sec_websocket_protocol, "json.webpubsub.azure.v1");
  }));
  const std::string target = url.substr(url.find('/', std::string("ws://").size()));
  ws->handshake("127.0.0.1:" + std::to_string(port), target);
  beast::flat_buffer connected;
  ws->read(connected);  // the "connected" system message
  return ws;
}

TEST(ServerProgram, OnSigtermSendsItsWebSocketPeersACloseFrameAndDrainsForAShortTimeOnly) {
  StartedProgram started;
  asio::io_context io;
  const std::string url = started.channel_url();
  auto answering = open_messaging(io, started.port, url);
  // Upgraded, then never reads or answers again: the drain may not wait for it forever.
  auto deaf = open_messaging(io, started.port, url);

  const auto signalled = std::chrono::steady_clock::now();
  auto exit_status = std::async(std::launch::async, [&] { return started.program.terminate(); });
  beast::flat_buffer buffer;
  beast::error_code error;
  answering->read(buffer, error);  // answers the close frame as it reads it
  EXPECT_EQ(error, websocket::error::closed) << error.message();
  EXPECT_EQ(answering->reason().code, websocket::close_code::going_away);

  ASSERT_EQ(exit_status.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the program did not stop";
  const int status = exit_status.get();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The drain lasts at most a few seconds (the deaf peer's close is abandoned),
  // far less than the 30 s the peer would otherwise be given to answer.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20));
}

TEST(ServerProgram, KeepsTheSameThreadsWhetherTenOrAThousandConnectionsAreOpen) {
  StartedProgram started({"--max-connections", "2000"});
  const std::string own = "127.0.0.1:" + std::to_string(started.port);
  std::vector<std::unique_ptr<Socket>> open;
  auto thread_count_with = [&](std::size_t connections) {
    while (open.size() < connections) open.push_back(std::make_unique<Socket>(started.port));
    // Connections are accepted in order, so once a request on a newer one is
    // answered every one before it is being served.
    const std::string reply = Socket(started.port).exchange(billing_request(own));
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply.substr(0, 80);
    return started.threads();
  };
  const std::size_t with_ten = thread_count_with(10);
  const std::size_t with_a_thousand = thread_count_with(1000);
  EXPECT_EQ(with_a_thousand, with_ten);
  EXPECT_EQ(started.program.terminate(), 0);
}

}  // namespace
}  // namespace tolvira
