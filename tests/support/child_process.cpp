/*
 * Starts a program with merged environment entries and its output sent to a pipe or file, then
 * reads that output and collects the exit status, once with Win32 calls and once with POSIX calls.
 * The constructor keeps the process and the pipe's reading end in Handles. read_some moves output
 * into buffer_, from which read_all and wait_for_line take it. wait_for_exit stores the result in
 * status_; once that is set, id, terminate and the destructor treat the process as gone.
 */
#include "support/child_process.h"

#include <stdexcept>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <cwchar>

#include "common/windows_text.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;
#endif

namespace tolvira::testing {

using namespace std::chrono_literals;

namespace {

// The name part of "NAME=value".
std::string_view entry_name(std::string_view entry) {
  // Without a '=', find gives npos and the whole entry counts as the name.
  return entry.substr(0, entry.find('='));
}

// The test's environment with `extra` added, an entry of the same name replaced.
std::vector<std::string> merged_environment(std::vector<std::string> inherited,
                                            const std::vector<std::string>& extra) {
  // When `extra` names a variable twice, the later entry replaces the earlier one.
  for (const auto& entry : extra) {
    std::erase_if(inherited,
                  [&](const std::string& old) { return entry_name(old) == entry_name(entry); });
    inherited.push_back(entry);
  }
  return inherited;
}

}  // namespace

#ifdef _WIN32

struct ChildProcess::Handles {
  PROCESS_INFORMATION process{};
  HANDLE output = nullptr;
  ~Handles() {
    if (output) CloseHandle(output);
    if (process.hProcess) CloseHandle(process.hProcess);
  }
};

namespace {

// Quotes one argument so that the program's usual argv parsing gives it back unchanged. An empty
// argument becomes "" and so isn't lost. `a\"b` has one backslash before the quote, so 1 * 2 + 1 =
// 3 are written: `"a\\\"b"`.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    text += c;
  }
  // The closing quote follows, so trailing backslashes are doubled too: `C:\my dir\` becomes
  // `"C:\my dir\\"`. With a single one the closing quote would be read as an escaped character.
  text.append(backslashes * 2, L'\\');
  return text + L"\"";
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of zero-terminated strings ended by an empty one, so each step skips the
  // text and its terminator.
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    entries.push_back(windows::to_utf8(entry));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

// The output's writing end, inherited by the program.
HANDLE output_for_child(const ChildOptions& options, HANDLE& reader) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (options.output == ChildOptions::Output::file) {
    const HANDLE file =
        CreateFileW(options.output_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the output file");
    // `reader` stays null here, so read_some reports the end of output at once.
    return file;
  }
  HANDLE writer = nullptr;
  if (!CreatePipe(&reader, &writer, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  // CreatePipe made both ends inheritable. The program must not hold the reading end, or its
  // writes would not fail once the test closes its own.
  SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
  return writer;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, ChildOptions options)
    : handles_(std::make_unique<Handles>()) {
  if (arguments.empty()) throw std::invalid_argument("no program to start");
  std::wstring command_line;
  for (const auto& argument : arguments) {
    if (!command_line.empty()) command_line += L' ';
    command_line += quoted(windows::to_wide(argument));
  }
  std::wstring environment;
  for (const auto& entry : merged_environment(current_environment(), options.environment)) {
    environment += windows::to_wide(entry);
    environment += L'\0';
  }
  // Each entry brought its own terminator; this extra one ends the block.
  environment += L'\0';
  const HANDLE writer = output_for_child(options, handles_->output);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writer;
  startup.hStdError = writer;
  const std::wstring folder = options.working_dir.wstring();
  // CreateProcessW may write into the command line, hence the mutable data(). Handle inheritance
  // has to be on for `writer` to reach the program.
  const BOOL started = CreateProcessW(
      nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
      environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup, &handles_->process);
  // While the test held a writing end, the pipe would never report its end to read_some. Closing
  // before the check also covers a failed start.
  CloseHandle(writer);
  if (!started) throw std::runtime_error("cannot start " + arguments.front());
  CloseHandle(handles_->process.hThread);
  handles_->process.hThread = nullptr;
  if (options.output == ChildOptions::Output::closed_pipe && handles_->output) {
    CloseHandle(std::exchange(handles_->output, nullptr));
  }
}

ChildProcess::~ChildProcess() {
  // A process already waited for needs no ending. Otherwise the wait makes sure it is gone before
  // Handles closes its handle.
  if (!status_ && handles_->process.hProcess) {
    TerminateProcess(handles_->process.hProcess, 1);
    WaitForSingleObject(handles_->process.hProcess, INFINITE);
  }
}

long ChildProcess::id() const {
  return status_ ? 0 : static_cast<long>(handles_->process.dwProcessId);
}

void ChildProcess::terminate() {
  if (!status_) TerminateProcess(handles_->process.hProcess, 1);
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (WaitForSingleObject(handles_->process.hProcess, static_cast<DWORD>(timeout.count())) !=
      WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(handles_->process.hProcess, &code);
  status_ = static_cast<int>(code);
  return status_;
}

// Returns false once the output has ended, and true otherwise, even when `wait` passed without
// data. It peeks first because ReadFile on an empty pipe would block past `wait`.
bool ChildProcess::read_some(std::chrono::milliseconds wait) {
  if (!handles_->output) return false;
  const auto until = std::chrono::steady_clock::now() + wait;
  DWORD available = 0;
  while (PeekNamedPipe(handles_->output, nullptr, 0, nullptr, &available, nullptr)) {
    if (available > 0) {
      char chunk[4096];
      DWORD count = 0;
      if (!ReadFile(handles_->output, chunk, sizeof chunk, &count, nullptr) || count == 0) break;
      buffer_.append(chunk, count);
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(10ms);
  }
  // The program closed its end.
  CloseHandle(std::exchange(handles_->output, nullptr));
  return false;
}

#else

// -1 marks a process not started and an output that is absent or already closed.
struct ChildProcess::Handles {
  pid_t pid = -1;
  int output = -1;
  ~Handles() {
    if (output >= 0) close(output);
  }
};

namespace {

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// The pointers refer into `texts`, which must stay alive and unchanged while the list is used. The
// null at the end is what exec needs to find the list's length.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(char* const* argv, char* const* environment, const ChildOptions& options,
                         const char* folder, int output) {
  // Failures end in _exit, which skips the exit handlers and stream buffers copied from the test.
  // The test sees them as exit code 127, or 126 for the size limit.
  if (*folder != '\0' && chdir(folder) != 0) _exit(127);
  if (options.file_size_limit) {
    const rlimit limit{*options.file_size_limit, *options.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    // The ignored disposition survives exec.
    ::signal(SIGXFSZ, SIG_IGN);
  }
  // Copies made by dup2 don't carry the close-on-exec flag, so they outlive exec while the
  // original descriptor is closed by it.
  dup2(output, STDOUT_FILENO);
  dup2(output, STDERR_FILENO);
  if (options.inherited_descriptor >= 0) fcntl(options.inherited_descriptor, F_SETFD, 0);
  // Returns only on failure, for example when the program isn't found.
  execvpe(argv[0], argv, environment);
  _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, ChildOptions options)
    : handles_(std::make_unique<Handles>()) {
  if (arguments.empty()) throw std::invalid_argument("no program to start");
  // With a file, ends[0] stays -1 and there is nothing for read_some to read.
  int ends[2] = {-1, -1};
  if (options.output == ChildOptions::Output::file) {
    ends[1] = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (ends[1] < 0) throw std::runtime_error("cannot create " + options.output_file.string());
  } else if (pipe2(ends, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }
  // Everything the child needs is made before the fork.
  std::vector<std::string> argument_texts = arguments;
  std::vector<std::string> environment_texts =
      merged_environment(current_environment(), options.environment);
  const std::vector<char*> argv = pointers(argument_texts);
  const std::vector<char*> environment = pointers(environment_texts);
  const std::string folder = options.working_dir.string();
  handles_->pid = fork();
  if (handles_->pid == 0) become(argv.data(), environment.data(), options, folder.c_str(), ends[1]);
  // Closed in the test so that the pipe ends when the program's copies do. This and the next line
  // come before the check for a failed fork, so that both descriptors are taken care of when it
  // throws.
  close(ends[1]);
  handles_->output = ends[0];
  if (handles_->pid < 0) throw std::runtime_error("cannot start " + arguments.front());
  if (options.output == ChildOptions::Output::closed_pipe)
    close(std::exchange(handles_->output, -1));
}

ChildProcess::~ChildProcess() {
  // SIGKILL can't be caught or ignored, so the blocking waitpid that follows comes to an end and
  // leaves no zombie.
  if (status_ || handles_->pid <= 0) return;
  kill(handles_->pid, SIGKILL);
  waitpid(handles_->pid, nullptr, 0);
}

long ChildProcess::id() const {
  return status_ ? 0 : static_cast<long>(handles_->pid);
}

// Once the program has been reaped there is nothing to signal: its pid may
// belong to another process by then.
void ChildProcess::terminate() {
  signal(SIGTERM);
}

void ChildProcess::signal(int number) {
  // A program that has ended but isn't reaped still holds its pid, so until status_ is set the
  // signal can't reach a different process.
  if (!status_ && handles_->pid > 0) kill(handles_->pid, number);
}

// Polls every 20 ms without blocking; a zero timeout still checks once. The result is the raw wait
// status, to be taken apart with WIFEXITED and WEXITSTATUS: on Linux exit code 3 gives 768, and
// death by SIGTERM gives 15.
std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (waitpid(handles_->pid, &status, WNOHANG) == handles_->pid) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

bool ChildProcess::read_some(std::chrono::milliseconds wait) {
  if (handles_->output < 0) return false;
  pollfd descriptor{handles_->output, POLLIN, 0};
  // True here means "not ended yet", not that data arrived. A closed writing end also wakes poll,
  // and the read below then returns 0.
  if (poll(&descriptor, 1, static_cast<int>(wait.count())) <= 0) return true;
  char chunk[4096];
  const ssize_t count = read(handles_->output, chunk, sizeof chunk);
  if (count <= 0) {
    close(std::exchange(handles_->output, -1));
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(count));
  return true;
}

#endif

// Starts with what wait_for_line left in buffer_ and hands it over, leaving the buffer empty. The
// deadline is checked between reads of up to 200 ms, so on a silent program 300 ms can become
// about 400.
std::string ChildProcess::read_all(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until && read_some(200ms)) {
  }
  return std::exchange(buffer_, std::string());
}

// Takes complete lines off buffer_ one by one; those that don't match are dropped and read_all
// won't return them.
std::smatch ChildProcess::wait_for_line(const std::regex& pattern,
                                        std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::smatch match;
  for (;;) {
    const std::size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      // An smatch holds iterators into the searched string, so the line lives in a member; a local
      // one would leave the returned match dangling. From "port 80\nrea", line_ gets "port 80" and
      // "rea" stays buffered.
      line_ = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      if (std::regex_search(line_, match, pattern)) return match;
      continue;
    }
    // Reached only when no complete line is left, so buffered lines are checked even after the
    // deadline. The match returned is empty, and an unfinished last line stays in buffer_
    // unsearched.
    if (std::chrono::steady_clock::now() >= until || !read_some(200ms)) return match;
  }
}

}  // namespace tolvira::testing
