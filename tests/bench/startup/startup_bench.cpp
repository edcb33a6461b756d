// Start-up, memory and idle cost of the program, next to a bare frameless Qt
// window with one text box (bare_window.cpp), both started in an empty folder
// (with an empty home) on the X display of $DISPLAY (scripts/bench starts Xvfb).
//
// startup_ratio: median time from the start of the process to its window being
//   mapped (viewable: no window manager, the root is viewable), the program's
//   over the bare window's, runs alternating.
// rss_over_bare_mb: resident memory one second after the window is mapped, the
//   program's median less the bare window's.
// idle_cpu_percent: the program's CPU time (all threads) over one minute while
//   it is shown and not listening, as a share of one core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRuns = 7;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Watches the display for windows being mapped on the root.
class Display {
 public:
  Display() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_.get()) != 0) {
      throw std::runtime_error(
          "cannot open the X display (set DISPLAY; scripts/bench starts Xvfb)");
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_.get(), root_, XCB_CW_EVENT_MASK, &mask);
    const char name[] = "_NET_WM_PID";
    auto* reply = xcb_intern_atom_reply(
        connection_.get(), xcb_intern_atom(connection_.get(), 0, sizeof name - 1, name), nullptr);
    if (reply == nullptr) throw std::runtime_error("cannot intern _NET_WM_PID");
    pid_atom_ = reply->atom;
    std::free(reply);
    xcb_flush(connection_.get());
  }

  // Waits until a top-level window of process `pid` is mapped; the time it was
  // seen, or nothing after `limit`.
  std::optional<Clock::time_point> wait_mapped(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    const int fd = xcb_get_file_descriptor(connection_.get());
    while (Clock::now() < deadline) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(
          xcb_poll_for_event(connection_.get()), &std::free);
      if (!event) {
        if (xcb_connection_has_error(connection_.get()) != 0) return std::nullopt;
        fd_set read;
        FD_ZERO(&read);
        FD_SET(fd, &read);
        timeval wait{0, 20'000};
        select(fd + 1, &read, nullptr, nullptr, &wait);
        continue;
      }
      if ((event->response_type & 0x7F) != XCB_MAP_NOTIFY) continue;
      const auto seen = Clock::now();
      const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
      if (window_pid(map->window) == pid) return seen;
    }
    return std::nullopt;
  }

 private:
  std::optional<pid_t> window_pid(xcb_window_t window) {
    auto* reply = xcb_get_property_reply(
        connection_.get(),
        xcb_get_property(connection_.get(), 0, window, pid_atom_, XCB_ATOM_CARDINAL, 0, 1),
        nullptr);
    if (reply == nullptr) return std::nullopt;
    std::optional<pid_t> pid;
    if (xcb_get_property_value_length(reply) == 4) {
      pid = static_cast<pid_t>(*static_cast<const std::uint32_t*>(xcb_get_property_value(reply)));
    }
    std::free(reply);
    return pid;
  }

  struct Disconnect {
    void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
  };
  std::unique_ptr<xcb_connection_t, Disconnect> connection_;
  xcb_window_t root_ = 0;
  xcb_atom_t pid_atom_ = 0;
};

// A program started in its own empty folder, with an empty home; ended (and
// its folder removed) on destruction.
class Launched {
 public:
  explicit Launched(const std::string& program) {
    char pattern[] = "/tmp/tolvira-startup-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder");
    folder_ = pattern;
    fs::create_directories(folder_ / "home");
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      if (text.rfind("HOME=", 0) == 0 || text.rfind("XDG_DATA_HOME=", 0) == 0 ||
          text.rfind("XDG_CONFIG_HOME=", 0) == 0 || text.rfind("QT_QPA_PLATFORM=", 0) == 0) {
        continue;
      }
      env.push_back(text);
    }
    env.push_back("HOME=" + (folder_ / "home").string());
    std::vector<char*> envp;
    for (auto& text : env) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    started_ = Clock::now();
    const int error = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + program);
  }
  ~Launched() {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ != 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // Resident memory in MiB.
  double rss_mb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
  }
  // CPU time of all its threads so far, in seconds.
  double cpu_seconds() const {
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      std::ifstream schedstat(task.path() / "schedstat");
      double on_cpu_ns = 0;
      if (schedstat >> on_cpu_ns) total += on_cpu_ns / 1e9;
    }
    return total;
  }

 private:
  fs::path folder_;
  pid_t pid_ = 0;
  Clock::time_point started_;
};

struct Shown {
  double seconds;
  double rss_mb;
};

Shown start_and_show(Display& display, const std::string& program) {
  Launched launched(program);
  const auto mapped = display.wait_mapped(launched.pid(), std::chrono::seconds(30));
  if (!mapped) throw std::runtime_error(program + " showed no window within 30 s");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return {std::chrono::duration<double>(*mapped - launched.started()).count(), launched.rss_mb()};
}

void BM_StartupAgainstBareWindow(benchmark::State& state) {
  for (auto _ : state) {
    Display display;
    std::vector<double> program_times, bare_times, program_rss, bare_rss;
    // One run of each first, not counted: the files are in the page cache after it.
    start_and_show(display, TOLVIRA_PROGRAM);
    start_and_show(display, TOLVIRA_BARE_WINDOW);
    for (int run = 0; run < kRuns; ++run) {
      const bool program_first = run % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        const bool program = (turn == 0) == program_first;
        const Shown shown =
            start_and_show(display, program ? TOLVIRA_PROGRAM : TOLVIRA_BARE_WINDOW);
        (program ? program_times : bare_times).push_back(shown.seconds);
        (program ? program_rss : bare_rss).push_back(shown.rss_mb);
      }
    }
    state.counters["program_shown_ms"] = median(program_times) * 1e3;
    state.counters["bare_shown_ms"] = median(bare_times) * 1e3;
    state.counters["startup_ratio"] = median(program_times) / median(bare_times);
    state.counters["program_rss_mb"] = median(program_rss);
    state.counters["bare_rss_mb"] = median(bare_rss);
    state.counters["rss_over_bare_mb"] = median(program_rss) - median(bare_rss);
  }
}
BENCHMARK(BM_StartupAgainstBareWindow)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    Display display;
    Launched launched(TOLVIRA_PROGRAM);
    if (!display.wait_mapped(launched.pid(), std::chrono::seconds(30))) {
      throw std::runtime_error("the program showed no window within 30 s");
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double before = launched.cpu_seconds();
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double used = launched.cpu_seconds() - before;
    const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
    state.counters["idle_cpu_percent"] = used / elapsed * 100.0;
  }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
