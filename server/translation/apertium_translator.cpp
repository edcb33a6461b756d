/*
 * Runs texts through child process pipelines and chains those pipelines for pairs that have no
 * direct route. The translator looks up the modes of a language pair and passes the text through
 * one process object per mode, each output being the next input. A process object starts its
 * pipeline on the first text, then for each text escapes, writes, reads up to the NUL, unescapes
 * and trims. Its mutex is held for that whole exchange, because the pipes, the process ids and the
 * read buffer belong to one text at a time. The private start, stop and exchange rely on the
 * caller holding that mutex.
 */
#include "server/translation/apertium_translator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

// POSIX leaves this declaration to the program; the children are given this process's environment
// through it.
extern char** environ;

namespace tolvira::server {
namespace {

// The characters Apertium's stream format reserves (as its text deformatter escapes them).
constexpr std::string_view kReserved = "\\^$/@<>[]{}*#~";

// Also drops the line end that exchange() adds to each text, so white space around the caller's
// text doesn't survive a translation. A text of white space alone becomes empty.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Releases what posix_spawn's helpers hold, however the spawn ends.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  // A copy would destroy the same spawn objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Writes all of `data` to a pipe; false when the reader has gone. SIGPIPE is
// held back for this thread while writing and a SIGPIPE raised by this write is
// taken back, so a process that vanished never ends ours.
bool write_all(int fd, std::string_view data) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write belongs to someone else. Pending standard signals
  // don't queue, so taking one back then would swallow that earlier signal.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  bool written = true;
  for (std::size_t sent = 0; sent < data.size();) {
    const auto n = ::write(fd, data.data() + sent, data.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      if (errno == EPIPE && !already_pending) {
        const timespec no_wait{};
        // The zero timeout makes this a poll: it takes the pending signal if there is one and
        // never waits. It must happen before the old mask returns, or the signal would be
        // delivered then.
        sigtimedwait(&pipe_signal, nullptr, &no_wait);
      }
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

}  // namespace

// For example, "a/b" becomes "a\/b".
std::string apertium_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\0') continue;  // the record separator of null-flush mode
    if (kReserved.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string apertium_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips the backslash and keeps whatever follows it, so "\\" yields one backslash. A lone
    // backslash at the very end is kept as it is.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// A small state machine over the characters. For example, "lt-proc $1 'a b.bin' | cg-proc x" gives
// {lt-proc, -z, -n, a b.bin} and {cg-proc, -z, x}. Shell syntax beyond single quotes and pipes is
// refused, since no shell is there to interpret it.
std::vector<std::vector<std::string>> apertium_pipeline(std::string_view mode_text) {
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool in_word = false;
  bool quoted = false;
  auto finish_word = [&] {
    if (!in_word) return;
    if (word == "$1") {
      commands.back().push_back("-n");  // generation without marks on unknown words
    } else if (word != "$2") {
      commands.back().push_back(word);
      // Every program of the pipeline flushes at each NUL byte.
      if (commands.back().size() == 1) commands.back().push_back("-z");
    }
    word.clear();
    in_word = false;
  };
  for (const char c : mode_text) {
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '\'') {
      quoted = true;
      // Set at the quote itself, so that '' still counts as an (empty) argument.
      in_word = true;
    } else if (c == '|') {
      finish_word();
      commands.emplace_back();
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      finish_word();
    } else if (c == '"' || c == '`' || c == ';' || c == '&' || c == '<' || c == '>' || c == '(' ||
               c == ')' || c == '\\') {
      throw std::invalid_argument("the mode file is not a plain pipeline");
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quoted) throw std::invalid_argument("the mode file has an open quote");
  finish_word();
  for (const auto& command : commands) {
    // Catches an empty text as well as a leading, trailing or doubled "|".
    if (command.empty()) throw std::invalid_argument("the mode file has an empty command");
  }
  return commands;
}

// mode_ is derived from mode_file_, so the members must stay declared in that order.
// "eng-spa.mode" gives "eng-spa", which is used in error messages.
ApertiumProcess::ApertiumProcess(std::filesystem::path mode_file, std::chrono::milliseconds timeout)
    : mode_file_(std::move(mode_file)), mode_(mode_file_.stem().string()), timeout_(timeout) {}

ApertiumProcess::~ApertiumProcess() {
  std::lock_guard lock(mutex_);
  stop();
}

int ApertiumProcess::process_group() const {
  std::lock_guard lock(mutex_);
  return group_;
}

int ApertiumProcess::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

namespace {

// One stage of a pipeline: `input` as its standard input, `output` as its
// standard output, standard error discarded; in process group `group` (a new
// one when 0), so the pipeline can be ended at once; default signal handling
// and no blocked signals.
void connect_stage(SpawnSetup& setup, int input, int output, pid_t group) {
  // The copies made by dup2 aren't close-on-exec, so the program keeps these two while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&setup.actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec. With SIGPIPE at its default, a stage ends when the
  // stage after it is gone.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setpgroup(&setup.attributes, group);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

void ApertiumProcess::start() {
  std::ifstream file(mode_file_);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file || text.empty()) {
    throw std::runtime_error("apertium " + mode_ + ": cannot read " + mode_file_.string());
  }
  // Parsed before any pipe is opened, so a throw here leaves nothing to close.
  const auto commands = apertium_pipeline(text);

  std::array<int, 2> input{-1, -1};
  if (::pipe2(input.data(), O_CLOEXEC) != 0) throw std::runtime_error("apertium: no pipe");
  // Stored at once so that stop() closes it if a later step fails.
  to_process_ = input[1];
  int previous_output = input[0];
  // Every program gets its own copy of the reading end before the parent
  // closes it; all descriptors are close-on-exec, so end of input travels
  // down the pipeline when a program before it ends.
  for (const auto& command : commands) {
    std::array<int, 2> output{-1, -1};
    if (::pipe2(output.data(), O_CLOEXEC) != 0) {
      ::close(previous_output);
      stop();
      throw std::runtime_error("apertium: no pipe");
    }
    SpawnSetup setup;
    // group_ is 0 for the first program, which then leads a new group; the others join it.
    connect_stage(setup, previous_output, output[1], group_);
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Looks the program up in PATH and returns the error number instead of setting errno.
    const int error =
        posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    ::close(previous_output);
    ::close(output[1]);
    previous_output = output[0];
    if (error != 0) {
      ::close(previous_output);
      stop();
      throw std::runtime_error("apertium " + mode_ + ": could not start " + command.front());
    }
    if (group_ == 0) group_ = pid;
    pids_.push_back(pid);
  }
  from_process_ = previous_output;
  pending_.clear();
  ++starts_;
}

void ApertiumProcess::stop() {
  for (int* fd : {&to_process_, &from_process_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // The guard matters: kill with 0 would signal our own process group. Killing comes before
  // waiting, because unreaped children keep their ids from being reused.
  if (group_ > 0) ::kill(-group_, SIGKILL);
  for (const int pid : pids_) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pids_.clear();
  group_ = 0;
  pending_.clear();
}

// Returns nothing when the pipeline has gone, which lets translate() try again. A timeout throws
// instead, so a text that hangs the pipeline isn't sent twice.
std::optional<std::string> ApertiumProcess::exchange(std::string_view text) {
  // A line end after the text lets the last word's punctuation through.
  std::string record = apertium_escape(text) + "\n";
  record += '\0';
  if (!write_all(to_process_, record)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (true) {
    if (const auto end = pending_.find('\0'); end != std::string::npos) {
      std::string output = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return output;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast rounds down, so less than a millisecond left counts as expired.
    if (left.count() <= 0) {
      stop();
      throw std::runtime_error("apertium " + mode_ + " did not answer in time; it is restarted");
    }
    pollfd readable{from_process_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the deadline check above, which ends the wait.
    if (ready <= 0) continue;
    std::array<char, 4096> buffer{};
    const auto n = ::read(from_process_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the process has gone
    pending_.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::string ApertiumProcess::translate(std::string_view text) {
  std::lock_guard lock(mutex_);
  // stop() resets group_ to 0, so the second attempt starts a fresh pipeline. After a second
  // failure the next call starts anew too.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (group_ == 0) start();
    if (auto output = exchange(text)) return trimmed(apertium_unescape(*output));
    stop();  // died: start a new one and send the text again
  }
  throw std::runtime_error("apertium " + mode_ + " stopped while translating");
}

ApertiumTranslator::ApertiumTranslator(ApertiumOptions options) {
  routes_ = {
      {"en>es", {"eng-spa"}}, {"en>fr", {"eng-spa", "es-fr"}}, {"en>it", {"eng-spa", "spa-ita"}}};
  for (const auto& [route, modes] : routes_) {
    for (const auto& mode : modes) {
      // The three routes share eng-spa, so three processes serve them all. None is started here.
      if (!processes_.contains(mode)) {
        processes_[mode] = std::make_unique<ApertiumProcess>(options.modes_dir / (mode + ".mode"),
                                                             options.timeout);
      }
    }
  }
}

// Equal codes are supported whatever they are, matching the early return in translate().
bool ApertiumTranslator::supports(std::string_view from, std::string_view to) const {
  return from == to || routes_.contains(std::string(from) + ">" + std::string(to));
}

std::vector<std::string> ApertiumTranslator::targets() const {
  std::vector<std::string> codes{"en"};
  // Relies on every route starting from English. In map order the result is en, es, fr, it.
  for (const auto& [route, modes] : routes_) codes.push_back(route.substr(route.find('>') + 1));
  return codes;
}

std::string ApertiumTranslator::translate(std::string_view text, std::string_view from,
                                          std::string_view to) {
  if (from == to) return std::string(text);
  const auto route = routes_.find(std::string(from) + ">" + std::string(to));
  if (route == routes_.end()) throw std::invalid_argument("no local translation for this pair");
  std::string current(text);
  // For en>fr the text goes through eng-spa and its Spanish output through es-fr. An exception
  // from either step ends the whole translation.
  for (const auto& mode : route->second) current = processes_.at(mode)->translate(current);
  return current;
}

// Throws std::out_of_range for a mode that no route uses.
ApertiumProcess& ApertiumTranslator::process(const std::string& mode) {
  return *processes_.at(mode);
}

}  // namespace tolvira::server
