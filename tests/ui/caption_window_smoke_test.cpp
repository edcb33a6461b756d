// Starts the real program under a virtual X display in an empty working
// folder, finds its caption window, takes a screenshot, closes the window with
// its close button and checks that the program ends cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tolvira {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto DEADLINE = 30s;

using testing::ChildOptions;
using testing::ChildProcess;

// Output to `log_file`, started in `working_dir` with extra environment
// entries; `keep_fd` stays open in the child.
ChildOptions log_to(const fs::path& log_file, const fs::path& working_dir,
                    std::vector<std::string> environment = {}, int keep_fd = -1) {
  ChildOptions options;
  options.environment = std::move(environment);
  options.working_dir = working_dir;
  options.output = ChildOptions::Output::file;
  options.output_file = log_file;
  options.inherited_descriptor = keep_fd;
  return options;
}

// Starts `argv` with extra environment entries, in `working_dir`, with its
// output in `log_file`. `keep_fd` stays open in the child.
ChildProcess spawn(const std::vector<std::string>& argv, std::vector<std::string> environment,
                   const fs::path& working_dir, const fs::path& log_file, int keep_fd = -1) {
  return ChildProcess(argv, log_to(log_file, working_dir, std::move(environment), keep_fd));
}

std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  pclose(pipe);
  return output;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A virtual display: the one scripts/test started, or our own Xvfb. Either
// runs with -noreset: otherwise the server resets when its last client leaves
// (each xwininfo poll below is one), and the program connecting during such a
// reset is refused and ends with "could not connect to display".
class TestDisplay {
 public:
  explicit TestDisplay(const fs::path& scratch) {
    if (const char* shared = std::getenv("TOLVIRA_TEST_DISPLAY"); shared != nullptr && *shared) {
      name_ = shared;
      return;
    }
    std::array<int, 2> fds{};
    if (pipe(fds.data()) != 0) return;
    xvfb_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 "1280x800x24", "-nolisten", "tcp", "-noreset"},
        log_to(scratch / "xvfb.log", scratch, {}, fds[1]));
    close(fds[1]);
    // Xvfb writes the display number once it accepts clients.
    std::string number;
    pollfd readable{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll(&readable, 1, 200) <= 0) continue;
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<ChildProcess> xvfb_;
};

struct WindowInfo {
  std::string id;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};

// The caption window as the X server lists it (titled "Tolvira"), with its
// position on the screen.
std::optional<WindowInfo> find_caption_window(const std::string& display) {
  const std::string tree = run_command("xwininfo -display " + display + " -root -tree 2>&1");
  // Only the window with a class hint is the caption window; Qt's helper
  // windows share the title but have none.
  static const std::regex line(
      R"re((0x[0-9a-f]+) "Tolvira": \("[^"]+" "[^"]+"\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  std::smatch match;
  for (std::istringstream lines(tree); !lines.eof();) {
    std::string text;
    std::getline(lines, text);
    if (std::regex_search(text, match, line)) {
      return WindowInfo{match[1], std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4]),
                        std::stoi(match[5])};
    }
  }
  return std::nullopt;
}

bool is_viewable(const std::string& display, const std::string& window_id) {
  const std::string info =
      run_command("xwininfo -display " + display + " -id " + window_id + " 2>&1");
  return info.find("Map State: IsViewable") != std::string::npos;
}

TEST(CaptionWindowSmokeTest, ProgramOpensTheCaptionWindowAndClosesCleanly) {
  testing::TempDir work;
  TestDisplay display(work.path());
  ASSERT_FALSE(display.name().empty()) << read_file(work.path() / "xvfb.log");

  ChildProcess program = spawn({TOLVIRA_PROGRAM},
                               {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb",
                                "XDG_DATA_HOME=" + (work.path() / "data").string(),
                                // Sanitizer builds: leaks inside system libraries
                                // are not ours to fix.
                                std::string("LSAN_OPTIONS=suppressions=") + LSAN_SUPPRESSIONS},
                               work.path(), work.path() / "program.log");

  // Wait until the window is mapped at its first size (or the program ends).
  // The tree lists it from its creation on, before the program has set its
  // properties and mapped it.
  std::optional<WindowInfo> window;
  const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
  while (std::chrono::steady_clock::now() < deadline) {
    window = find_caption_window(display.name());
    if (window && window->width == 800 && is_viewable(display.name(), window->id)) break;
    ASSERT_FALSE(program.wait_for_exit(0ms)) << read_file(work.path() / "program.log");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(window.has_value()) << read_file(work.path() / "program.log");
  ASSERT_TRUE(is_viewable(display.name(), window->id)) << "the caption window was never mapped";
  EXPECT_EQ(window->width, 800);
  EXPECT_EQ(window->height, 106);

  // libcurl and the Pulse libraries are loaded on the first request and the
  // first use of audio, not before the window shows (nothing is requested or
  // recorded without an account).
  const std::string mapped = read_file("/proc/" + std::to_string(program.id()) + "/maps");
  ASSERT_FALSE(mapped.empty());
  EXPECT_EQ(mapped.find("/libcurl"), std::string::npos);
  EXPECT_EQ(mapped.find("/libpulse"), std::string::npos);

  // Always on top, without decorations.
  const std::string properties = run_command("xprop -display " + display.name() + " -id " +
                                             window->id + " _NET_WM_STATE _MOTIF_WM_HINTS 2>&1");
  EXPECT_NE(properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << properties;
  EXPECT_NE(properties.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS)"), std::string::npos) << properties;

  // The window's icon, set once the window is on its way to the screen.
  std::string icon;
  const auto icon_deadline = std::chrono::steady_clock::now() + DEADLINE;
  while (std::chrono::steady_clock::now() < icon_deadline) {
    icon = run_command("xprop -display " + display.name() + " -id " + window->id +
                       " _NET_WM_ICON 2>&1");
    if (icon.find("Icon (32 x 32)") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 200);

  // A screenshot of the whole screen shows the light window with its caption
  // text. The window may be mapped a moment before it is painted, so take
  // screenshots until the grip's own colour shows in the bottom-right corner.
  const fs::path shot = work.path() / "screen.png";
  const QPoint grip_pixel(window->x + 800 - 15, window->y + 106 - 15);
  QImage image;
  const auto painted_deadline = std::chrono::steady_clock::now() + DEADLINE;
  while (std::chrono::steady_clock::now() < painted_deadline) {
    run_command("import -display " + display.name() + " -window root " + shot.string() + " 2>&1");
    if (image.load(QString::fromStdString(shot.string())) && image.rect().contains(grip_pixel) &&
        image.pixelColor(grip_pixel).name() == "#e0e0e0") {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(image.isNull());
  const std::string root_info = run_command("xwininfo -display " + display.name() + " -root");
  std::smatch size;
  ASSERT_TRUE(
      std::regex_search(root_info, size, std::regex(R"(Width: (\d+)[\s\S]*Height: (\d+))")));
  EXPECT_EQ(image.width(), std::stoi(size[1]));
  EXPECT_EQ(image.height(), std::stoi(size[2]));
  ASSERT_TRUE(image.rect().contains(QRect(window->x, window->y, 800, 106)));
  EXPECT_EQ(image.pixelColor(grip_pixel).name(), "#e0e0e0");
  // A light caption area with dark text in it.
  int dark_pixels = 0;
  int light_pixels = 0;
  for (int y = window->y + 4; y < window->y + 100; ++y) {
    for (int x = window->x + 4; x < window->x + 700; ++x) {
      const int lightness = image.pixelColor(x, y).lightness();
      if (lightness < 100) ++dark_pixels;
      if (lightness > 220) ++light_pixels;
    }
  }
  EXPECT_GT(dark_pixels, 200);
  EXPECT_GT(light_pixels, 696 * 96 / 2);

  // The close button: the right one of the upper row at the window's right edge.
  run_command("DISPLAY=" + display.name() + " xdotool mousemove " +
              std::to_string(window->x + 782) + " " + std::to_string(window->y + 26) +
              " click 1 2>&1");
  const std::optional<int> status = program.wait_for_exit(DEADLINE);
  ASSERT_TRUE(status.has_value()) << "the program did not end after its close button";
  EXPECT_TRUE(WIFEXITED(*status)) << read_file(work.path() / "program.log");
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(work.path() / "program.log");

  EXPECT_TRUE(fs::exists(work.path() / "runtime" / "datakv.db"));
  EXPECT_TRUE(fs::exists(work.path() / "logs" / "translator.log"));
}

}  // namespace
}  // namespace tolvira
