// Starts another program for a test and ends it with the test: its output on a
// pipe the test reads (or in a file), extra environment entries, its own
// working folder. POSIX and Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tolvira::testing {

struct ChildOptions {
  // Entries "NAME=value" added to (or replacing in) the test's environment.
  std::vector<std::string> environment;
  // Where the program starts; empty: the test's working folder.
  std::filesystem::path working_dir;
  enum class Output {
    pipe,         // standard output and error on a pipe: read_all, wait_for_line
    closed_pipe,  // the pipe's reading end closed at once: every write meets a closed pipe
    file,         // standard output and error written to `output_file`
  };
  Output output = Output::pipe;
  std::filesystem::path output_file;
  // POSIX: a file size limit (writes past it fail with EFBIG, SIGXFSZ ignored),
  // as on a nearly full disk.
  std::optional<std::uint64_t> file_size_limit;
  // POSIX: a descriptor of the test's left open in the program.
  int inherited_descriptor = -1;
};

// One running program, started from `arguments` (the program first, looked up
// on PATH when it has no folder). The destructor kills a program still running
// and reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The process id (0 once it has been reaped).
  long id() const;

  // Asks the program to end: SIGTERM (Windows: it is ended with exit code 1).
  void terminate();
#ifndef _WIN32
  void signal(int number);
#endif

  // How the program ended, once it has: the wait status (Windows: the exit
  // code); the same again when asked after that. Nothing while it still runs
  // after `timeout` (a bound against a hang, not a speed goal).
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // Everything the program writes until it closes its output or `deadline` passes.
  std::string read_all(std::chrono::milliseconds deadline);
  // Reads output until a line matches `pattern` or `deadline` passes; the match
  // refers to the line, kept until the next call.
  std::smatch wait_for_line(const std::regex& pattern, std::chrono::milliseconds deadline);

 private:
  struct Handles;
  bool read_some(std::chrono::milliseconds wait);

  std::unique_ptr<Handles> handles_;
  std::optional<int> status_;
  std::string buffer_;
  std::string line_;
};

}  // namespace tolvira::testing
