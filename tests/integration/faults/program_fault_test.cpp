// Faults against the built programs, from outside: ending signals to the
// caption program (with its standard output on a pipe nobody reads, and while
// it listens under a virtual display), and a document nested 100 000 levels
// deep sent to the local stack's program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_config.h"
#include "common/bounded_json.h"
#include "common/clock.h"
#include "storage/data_protection.h"
#include "storage/kv_store.h"
#include "storage/local_storage.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/server/test_stack.h"
#include "support/temp_dir.h"

namespace tolvira {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A built program in `working_dir` with extra environment entries and its
// output on a pipe; `close_reader` closes the pipe's reading end at once, so
// every write to standard output meets a closed pipe. `file_size_limit` makes
// writes past it fail, as on a nearly full disk.
testing::ChildProcess start(const std::vector<std::string>& argv,
                            std::vector<std::string> environment, const fs::path& working_dir,
                            bool close_reader,
                            std::optional<std::uint64_t> file_size_limit = std::nullopt) {
  testing::ChildOptions options;
  options.environment = std::move(environment);
  options.working_dir = working_dir;
  options.output = close_reader ? testing::ChildOptions::Output::closed_pipe
                                : testing::ChildOptions::Output::pipe;
  options.file_size_limit = file_size_limit;
  return testing::ChildProcess(argv, std::move(options));
}

// Polls less often than `eventually`: some checks start a program of their own.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds deadline) {
  return testing::eventually(done, deadline, 50ms);
}

// SIGTERM, SIGINT and SIGHUP end the caption program the way its close button
// does: exit status 0, the closing noted in the log, within a bound; writing
// its log to a pipe nobody reads does not end it first with SIGPIPE. What it
// created is readable by its user alone.
TEST(ProgramFaults, EndingSignalsCloseTheProgramAsTheCloseButtonDoes) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    testing::TempDir work;
    fs::create_directories(work.path() / "home");
    testing::ChildProcess program =
        start({TOLVIRA_PROGRAM},
              {"QT_QPA_PLATFORM=offscreen", "HOME=" + (work.path() / "home").string(),
               "XDG_DATA_HOME=" + (work.path() / "data").string(),
               std::string("LSAN_OPTIONS=suppressions=") + LSAN_SUPPRESSIONS},
              work.path(), /*close_reader=*/true);
    const fs::path log_file = work.path() / "logs" / "translator.log";
    ASSERT_TRUE(wait_until([&] { return fs::exists(log_file); }, 30s))
        << "the program did not start";
    program.signal(signal_number);
    const auto status = program.wait_for_exit(30s);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(
        read_file(log_file).find(std::string("received ") + strsignal(signal_number) + ", closing"),
        std::string::npos)
        << read_file(log_file);
    for (const fs::path& created : {work.path() / "logs", log_file, work.path() / "runtime",
                                    work.path() / "runtime" / "datakv.db"}) {
      struct stat info {};
      ASSERT_EQ(stat(created.c_str(), &info), 0) << created;
      EXPECT_EQ(info.st_mode & 077, 0u) << created << " is open to others";
    }
  }
}

// A settings store that is damaged (garbage bytes, a file cut short) or not a
// file at all: the program says so, naming the file and the reason, instead
// of crashing, and leaves the file as it found it.
TEST(ProgramFaults, ADamagedSettingsStoreIsNamedInAClearMessageAndLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"garbage bytes",
       [](const fs::path& store) {
         std::string bytes(8192, '\0');
         for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
         std::ofstream(store, std::ios::binary) << bytes;
       },
       "file is not a database"},
      {"cut short",
       [](const fs::path& store) {
         {
           KvStore kv(store.parent_path().parent_path());
           // Values that do not compress, so the rows fill many pages.
           std::uint32_t state = 1;
           for (int i = 0; i < 40; ++i) {
             std::string value(3000, ' ');
             for (char& c : value) {
               state = state * 1664525U + 1013904223U;
               c = static_cast<char>('a' + (state >> 24) % 26);
             }
             kv.writeKV("key" + std::to_string(i), value);
           }
         }
         ASSERT_GT(fs::file_size(store), 60'000u);
         fs::resize_file(store, 6000);
       },
       "database disk image is malformed"},
      {"a folder", [](const fs::path& store) { fs::create_directories(store); },
       "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir work;
    const fs::path store = work.path() / "runtime" / "datakv.db";
    fs::create_directories(store.parent_path());
    c.make(store);
    const std::string before = fs::is_regular_file(store) ? read_file(store) : "";
    testing::ChildProcess program =
        start({TOLVIRA_PROGRAM},
              {"QT_QPA_PLATFORM=offscreen", "HOME=" + (work.path() / "home").string(),
               "XDG_DATA_HOME=" + (work.path() / "data").string(),
               std::string("LSAN_OPTIONS=suppressions=") + LSAN_SUPPRESSIONS},
              work.path(), /*close_reader=*/false);
    const auto message = program.wait_for_line(std::regex("Tolvira could not start: (.*)"),
                                               std::chrono::seconds(30));
    ASSERT_FALSE(message.empty()) << "no message about the store";
    EXPECT_NE(message[1].str().find(store.string()), std::string::npos) << message[1];
    EXPECT_NE(message[1].str().find(c.reason), std::string::npos) << message[1];
    // The message waits for the user; the program has not crashed meanwhile.
    const auto status = program.wait_for_exit(std::chrono::milliseconds(200));
    EXPECT_TRUE(!status.has_value() || (WIFEXITED(*status) && WEXITSTATUS(*status) != 0));
    // While the message waits, SIGTERM still ends the program.
    if (!status) {
      program.signal(SIGTERM);
      const auto ended = program.wait_for_exit(std::chrono::seconds(10));
      ASSERT_TRUE(ended.has_value()) << "SIGTERM did not end the program showing its message";
      EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM);
    }
    if (fs::is_regular_file(store)) {
      EXPECT_EQ(read_file(store), before);
    }
  }
}

// Sends `request` to 127.0.0.1:`port` and returns everything until the peer
// closes (or nothing after `deadline`).
std::string exchange(int port, const std::string& request, std::chrono::seconds deadline) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      pollfd descriptor{fd, POLLIN, 0};
      if (poll(&descriptor, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      reply.append(chunk, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return reply;
}

std::string post(int port, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A document nested 100 000 levels deep, on every route of the stack that
// reads a body, is refused with 400 and the stack goes on serving.
TEST(ProgramFaults, TheStackRefusesAVeryDeepDocumentAndKeepsServing) {
  testing::TempDir data;
  const auto password_file = data.path() / "password";
  std::ofstream(password_file) << "pw\n";
  testing::ChildProcess program =
      start({TOLVIRA_SERVER_PROGRAM, "--port", "0", "--data", data.path().string(),
             "--add-user-password-file", "a@b.c", password_file.string(), "--minutes", "60"},
            {}, data.path(), /*close_reader=*/false);
  const auto listening = program.wait_for_line(
      std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"), std::chrono::seconds(30));
  ASSERT_FALSE(listening.empty()) << "the stack did not report its address";
  const int port = std::stoi(listening[1].str());

  const std::size_t depth = 100'000;
  const std::string deep_array = std::string(depth, '[') + std::string(depth, ']');
  const std::string deep_group = R"({"group": )" + deep_array + R"(, "code": "c"})";
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/message/join/", deep_group},
           {"/api/token/", deep_array},
           {"/api/token/refresh/", R"({"refresh": )" + deep_array + "}"}}) {
    const std::string reply = exchange(port, post(port, path, body), 30s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << path << ": " << reply.substr(0, 200);
  }
  const std::string login =
      exchange(port, post(port, "/api/token/", R"({"email": "a@b.c", "password": "pw"})"), 30s);
  EXPECT_EQ(login.rfind("HTTP/1.1 200", 0), 0u) << login.substr(0, 200);
  EXPECT_NE(login.find("\"access\""), std::string::npos);

  program.signal(SIGTERM);
  const auto status = program.wait_for_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

std::size_t count_lines_with(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) ++count;
  }
  return count;
}

// A client that sends its request one byte at a time, against the built stack
// with a one-second request time-out: it is closed with its reason logged, and
// the stack serves a login meanwhile.
TEST(ProgramFaults, TheStackClosesRequestsThatTrickleInAndKeepsServing) {
  testing::TempDir data;
  const auto password_file = data.path() / "password";
  std::ofstream(password_file) << "pw\n";
  testing::ChildProcess program = start(
      {TOLVIRA_SERVER_PROGRAM, "--port", "0", "--data", data.path().string(), "--request-timeout",
       "1", "--add-user-password-file", "a@b.c", password_file.string(), "--minutes", "60"},
      {}, data.path(), /*close_reader=*/false);
  const auto listening = program.wait_for_line(
      std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"), std::chrono::seconds(30));
  ASSERT_FALSE(listening.empty()) << "the stack did not report its address";
  const int port = std::stoi(listening[1].str());
  const std::string login_request =
      post(port, "/api/token/", R"({"email": "a@b.c", "password": "pw"})");

  // One case shows the flag reaches the stack's deadlines; which parts of a
  // request they bound is the in-process StackLimits tests' matrix.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The request's header, one byte every 100 ms until the stack closes.
  bool closed = false;
  std::size_t at = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    if (at < login_request.size() && send(fd, login_request.data() + at++, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    pollfd descriptor{fd, POLLIN, 0};
    if (poll(&descriptor, 1, 100) > 0) {
      char chunk[512];
      closed = recv(fd, chunk, sizeof chunk, 0) <= 0;
    }
  }
  close(fd);
  EXPECT_TRUE(closed) << "the stack kept a trickling request open for 20 s";
  EXPECT_LT(at, login_request.size()) << "the whole request arrived before the stack closed it";
  EXPECT_FALSE(
      program.wait_for_line(std::regex("closed a connection: no request header arrived"), 10s)
          .empty());
  // A client that behaves is served meanwhile.
  const std::string login = exchange(port, login_request, 30s);
  EXPECT_EQ(login.rfind("HTTP/1.1 200", 0), 0u) << login.substr(0, 200);
  program.signal(SIGTERM);
  const auto status = program.wait_for_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A disk that fills while transcripts and settings are written: a child with a
// small file-size limit (and SIGXFSZ ignored, as a full disk gives ENOSPC and
// no signal). Every refused write is an ERROR line, nothing crashes, nothing
// is torn, and what was written before stays readable.
TEST(ProgramFaults, AFullDiskRefusesWritesWithAnErrorLineAndKeepsWhatWasWritten) {
  // Transcripts: each line is 48 bytes with its line end, so 85 whole lines
  // fit under 4096 bytes and the 86th crosses the limit.
  {
    SCOPED_TRACE("transcripts");
    testing::TempDir work;
    const std::uint64_t limit = 4096;
    const int lines = 200;
    testing::ChildProcess child =
        start({TOLVIRA_FAULT_CHILD, "transcripts", (work.path() / "transcripts").string(),
               std::to_string(lines)},
              {}, work.path(), /*close_reader=*/false, limit);
    const std::string output = child.read_all(60s);
    const auto status = child.wait_for_exit(30s);
    ASSERT_TRUE(status.has_value()) << output;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << output;
    EXPECT_NE(output.find("step transcripts: handed over 200"), std::string::npos) << output;

    const std::string written =
        read_file(work.path() / "transcripts" / "transcripts-2024-05-01-093015-original.txt");
    std::string expected;
    char text[64];
    for (int i = 0; i < 85; ++i) {
      std::snprintf(text, sizeof text, "line %04d of the transcript, heard and written\r\n", i);
      expected += text;
    }
    // Whole lines only: the line that crossed the limit left no part behind.
    EXPECT_EQ(written, expected) << written.size() << " bytes written";
    EXPECT_EQ(count_lines_with(output, "error transcripts: write"), std::size_t{lines - 85})
        << output;
  }
  // Settings: a billing object too large for the disk is refused and the
  // earlier one stays; a small change still goes through afterwards.
  {
    SCOPED_TRACE("store");
    testing::TempDir work;
    {
      KvStore store(work.path());
      DataProtection protection(work.path() / "key" / "tolvira-key");
      LocalStorage storage(store, protection);
      storage.save_username("before@example.com");
      storage.save_bill_info(R"({"subscription": "basic"})");
      storage.save_display_languages({"original", "Chinese"});
    }
    const std::uint64_t limit = 256 * 1024;
    testing::ChildProcess child =
        start({TOLVIRA_FAULT_CHILD, "store", work.path().string(), std::to_string(1 << 20)}, {},
              work.path(), /*close_reader=*/false, limit);
    const std::string output = child.read_all(60s);
    const auto status = child.wait_for_exit(30s);
    ASSERT_TRUE(status.has_value()) << output;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << output;
    for (const char* line :
         {"step save_bill_info: failed", "step save_username: stored",
          "step get_username: after@example.com", "step get_bill_info: 24 bytes"}) {
      EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_EQ(count_lines_with(output, "error "), 1u) << output;

    KvStore store(work.path());
    DataProtection protection(work.path() / "key" / "tolvira-key");
    LocalStorage storage(store, protection);
    EXPECT_EQ(storage.get_username(), "after@example.com");
    const auto bill = storage.get_bill_info();
    ASSERT_TRUE(bill.has_value());
    EXPECT_EQ(bill->dump(), R"({"subscription":"basic"})");
    EXPECT_EQ(storage.get_display_languages(), (std::vector<std::string>{"original", "Chinese"}));
  }
}

std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

// The port of the build-time service address when the program reaches all its
// services on this machine's loopback at that one port; 0 otherwise.
int build_time_loopback_port() {
  const std::string host = build_config::kUrlHost;
  const std::string prefix = "http://127.0.0.1:";
  if (!host.starts_with(prefix)) return 0;
  const std::string port = host.substr(prefix.size());
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos ||
      std::string(build_config::kSpeechEndpoint) != "ws://127.0.0.1:" + port ||
      !std::string(build_config::kTranslatorUrl).starts_with(host + "/")) {
    return 0;
  }
  return std::stoi(port);
}

bool loopback_port_free(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The visible window titled "Tolvira" of process `pid` on `display`.
std::optional<WindowGeometry> caption_window_of(const std::string& display, pid_t pid) {
  const std::string ids =
      run_command("DISPLAY=" + display + " xdotool search --all --onlyvisible --pid " +
                  std::to_string(pid) + " --name '^Tolvira$' 2>/dev/null");
  const std::string id = ids.substr(0, ids.find('\n'));
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::string shell =
      run_command("DISPLAY=" + display + " xdotool getwindowgeometry --shell " + id + " 2>&1");
  std::smatch match;
  if (!std::regex_search(shell, match,
                         std::regex(R"(X=(-?\d+)\s+Y=(-?\d+)\s+WIDTH=(\d+)\s+HEIGHT=(\d+))"))) {
    return std::nullopt;
  }
  return WindowGeometry{std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]),
                        std::stoi(match[4])};
}

// SIGTERM while the caption program listens: the session stops as with the
// close button. The program runs as built, reaching the stack at its build-time
// address, under the virtual display scripts/test starts; its account is
// signed in by tolvira-sign-in and listening starts with a click on the start
// button, as a user starts it. The stack runs in this process to show what
// reached it: the speech connection, closed by the program, and the last
// usage report, made after the signal. The program ends with status 0 within
// its bound, and every transcript file holds whole lines only.
TEST(ProgramFaults, SigtermWhileListeningStopsTheSessionWithItsLastReport) {
  const char* display_name = std::getenv("TOLVIRA_TEST_DISPLAY");
  if (display_name == nullptr || *display_name == '\0' || std::getenv("PULSE_SERVER") == nullptr) {
    GTEST_SKIP() << "needs the virtual display and the PulseAudio daemon that scripts/test starts";
  }
  const std::string display = display_name;
  const int port = build_time_loopback_port();
  if (port == 0) {
    GTEST_SKIP() << "this build reaches its services at " << build_config::kUrlHost
                 << ", not at one port of 127.0.0.1";
  }
  if (!loopback_port_free(port)) {
    GTEST_SKIP() << "127.0.0.1:" << port
                 << " is taken by another program; this build reaches its services only there";
  }
  ASSERT_FALSE(run_command("command -v xdotool").empty()) << "xdotool is missing (scripts/setup)";

  testing::TempDir work;
  fs::create_directories(work.path() / "home");
  fs::create_directories(work.path() / "stack");
  const std::string email = "listener@example.com";
  const fs::path password_file = work.path() / "password";
  std::ofstream(password_file) << "a listening password\n";

  SystemClock clock;
  server::StackOptions options;
  options.server.port = static_cast<std::uint16_t>(port);
  options.data_dir = work.path() / "stack";
  options.accounts.pbkdf2_iterations = 1000;
  testing::TestStack stack(clock, options);
  stack.speech().set_texts(
      {{"The first caption of the session.", ""}, {"The second caption of the session.", ""}});
  stack.speech().set_repeat_texts(true);
  stack.accounts().add_user(email, "a listening password", 60);
  stack.start();

  const std::vector<std::string> environment = {
      "HOME=" + (work.path() / "home").string(), "XDG_DATA_HOME=" + (work.path() / "data").string(),
      std::string("LSAN_OPTIONS=suppressions=") + LSAN_SUPPRESSIONS};
  {
    testing::ChildProcess sign_in =
        start({TOLVIRA_SIGN_IN, email, password_file.string()}, environment, work.path(),
              /*close_reader=*/false);
    const std::string output = sign_in.read_all(30s);
    const auto status = sign_in.wait_for_exit(30s);
    ASSERT_TRUE(status.has_value()) << output;
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
  }

  std::vector<std::string> program_environment = environment;
  program_environment.push_back("DISPLAY=" + display);
  program_environment.push_back("QT_QPA_PLATFORM=xcb");
  testing::ChildProcess program =
      start({TOLVIRA_PROGRAM}, program_environment, work.path(), /*close_reader=*/true);
  const fs::path log_file = work.path() / "logs" / "translator.log";

  // The window at its first size; then the start button, the left one of the
  // lower row in the 60 px column of buttons at the window's right edge.
  std::optional<WindowGeometry> window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = caption_window_of(display, program.id());
        return window && window->width == 800;
      },
      30s))
      << "the caption window did not show\n"
      << read_file(log_file);
  run_command("DISPLAY=" + display + " xdotool mousemove " +
              std::to_string(window->x + window->width - 60 + 2 + 12) + " " +
              std::to_string(window->y + window->height * 3 / 4) + " click 1 2>&1");

  using Connections = std::vector<server::SpeechConnectionRecord>;
  ASSERT_TRUE(stack.speech().wait_until(
      [](const Connections& all) { return !all.empty() && all.back().accepted; }, 30s))
      << "no speech connection after the start button\n"
      << read_file(log_file);
  const fs::path transcripts = work.path() / "transcripts";
  ASSERT_TRUE(wait_until(
      [&] {
        if (!fs::is_directory(transcripts)) return false;
        for (const auto& entry : fs::directory_iterator(transcripts)) {
          if (entry.is_regular_file() && entry.file_size() > 0) return true;
        }
        return false;
      },
      30s))
      << "no caption reached a transcript\n"
      << read_file(log_file);

  const double signalled_at = clock.now();
  program.signal(SIGTERM);
  const auto status = program.wait_for_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << read_file(log_file);
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  const std::string log = read_file(log_file);
  const auto closing = log.find("received Terminated, closing");
  ASSERT_NE(closing, std::string::npos) << log;
  EXPECT_NE(log.find("SESSION_STOP", closing), std::string::npos) << "no session stop\n" << log;
  EXPECT_TRUE(stack.speech().wait_until(
      [](const Connections& all) { return all.back().closed_by_client; }, 30s))
      << "the program did not close its speech connection";

  bool reported_after_signal = false;
  for (const auto& report : stack.requests_to("/billing/report_session/")) {
    const auto body = parse_bounded_json_or_discarded(report.body);
    if (!body.is_object() || !body.contains("session") || !body["session"].is_object()) continue;
    const auto& session = body["session"];
    if (session.contains("current") && session["current"].is_number() &&
        session["current"].get<double>() >= signalled_at) {
      reported_after_signal = true;
    }
  }
  EXPECT_TRUE(reported_after_signal) << "no usage report made after the signal";

  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(transcripts)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = read_file(entry.path());
    ++files;
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.ends_with("\r\n")) << "a line cut short: " << text;
    EXPECT_NE(text.find("caption of the session."), std::string::npos) << text;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace tolvira
