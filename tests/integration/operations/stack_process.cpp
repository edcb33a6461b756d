/*
 * Starts programs with their output on a pipe and talks to the stack over HTTP. OperatorProcess
 * spawns the child, and its reading methods all append to one buffer, which wait_for_line scans by
 * line and output() returns whole. run_to_end and admin() wait for a program to finish, while
 * StackProcess waits just for the line that names the port, which http_request and log_in then
 * need. The pid is set to -1 once the child has been reaped, and the methods that signal or wait
 * check it first.
 */
#include "stack_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tolvira::testing {
namespace {

// The test's environment with `changes` applied.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  // The name is the part before the first '=', so a value may itself contain '='.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string current = *entry;
    bool replaced = false;
    for (const auto& change : changes) replaced = replaced || name_of(change) == name_of(current);
    if (!replaced) result.push_back(current);
  }
  for (const auto& change : changes) {
    // An entry such as "NAME=" has already kept the inherited NAME out above; leaving it out here
    // too removes the variable. Entries must not be empty, as back() needs a character.
    if (change.back() != '=') result.push_back(change);
  }
  return result;
}

// The result points into `texts`, which must stay alive and unchanged until the spawn is done. The
// closing null is how the child finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

OperatorProcess::OperatorProcess(std::vector<std::string> arguments,
                                 const std::vector<std::string>& environment) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::vector<std::string> variables = environment_with(environment);
  const auto argv = pointers(arguments);
  const auto envp = pointers(variables);
  // Does not search PATH, so the first argument has to be a path to the program. Failure comes
  // back as the return value, not in errno.
  const int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent kept its own write end open, reading would never reach the end of the output.
  close(pipe_ends[1]);
  output_fd_ = pipe_ends[0];
  if (result != 0) {
    // A destructor does not run for an object whose constructor throws, so the pipe is closed
    // here.
    close(output_fd_);
    pid_ = -1;
    throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(result));
  }
}

OperatorProcess::~OperatorProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Collects the killed child so that it does not stay behind as a zombie.
    waitpid(pid_, nullptr, 0);
  }
  close(output_fd_);
}

// False means the output has ended or cannot be read. A timeout returns true, since more may still
// come.
bool OperatorProcess::read_some(int timeout_ms) {
  pollfd descriptor{output_fd_, POLLIN, 0};
  if (poll(&descriptor, 1, timeout_ms) <= 0) return true;
  char chunk[4096];
  const ssize_t count = read(output_fd_, chunk, sizeof chunk);
  if (count <= 0) return false;
  output_.append(chunk, static_cast<std::size_t>(count));
  return true;
}

std::vector<std::string> OperatorProcess::wait_for_line(const std::regex& pattern,
                                                        std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool open = true;
  while (std::chrono::steady_clock::now() < until) {
    const std::size_t newline = output_.find('\n', scanned_);
    if (newline != std::string::npos) {
      const std::string line = output_.substr(scanned_, newline - scanned_);
      // Moves past the line whether it matches or not, so the next call goes on after it. An
      // unfinished line stays in the buffer until its newline arrives.
      scanned_ = newline + 1;
      std::smatch match;
      if (std::regex_search(line, match, pattern)) return {match.begin(), match.end()};
      continue;
    }
    // Checked after the search for a newline, so complete lines still in the buffer are examined
    // even when the pipe has ended.
    if (!open) break;
    open = read_some(200);
  }
  return {};
}

int OperatorProcess::terminate() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  return wait_exit();
}

int OperatorProcess::wait_exit() {
  // Reads while waiting, so a program that writes much never blocks on a full pipe.
  while (pid_ > 0) {
    read_some(50);
    // Forgetting the pid keeps later calls from signalling an unrelated process that was given the
    // same number. A second call skips the loop and returns the stored status.
    if (waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
  }
  return status_;
}

const std::string& OperatorProcess::output() {
  // What is already in the pipe, without waiting for more.
  for (pollfd descriptor{output_fd_, POLLIN, 0}; poll(&descriptor, 1, 0) > 0;) {
    if (!read_some(0)) break;
  }
  return output_;
}

Finished run_to_end(std::vector<std::string> arguments,
                    const std::vector<std::string>& environment) {
  OperatorProcess child(std::move(arguments), environment);
  const int status = child.wait_exit();
  // output() comes after the wait, so it also collects what the child wrote just before it ended.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, child.output()};
}

StackProcess::StackProcess(const std::filesystem::path& data_dir,
                           const std::vector<std::string>& extra)
    : process([&] {
        std::vector<std::string> arguments = {TOLVIRA_SERVER_PROGRAM, "--listen", "127.0.0.1:0",
                                              "--data", data_dir.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
      }()) {
  const auto listening = process.wait_for_line(
      std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"), std::chrono::seconds(60));
  if (listening.empty()) {
    // `process` is already constructed at this point, so the throw destroys it and the child is
    // killed.
    throw std::runtime_error("the stack did not report its port: " + process.output());
  }
  port = std::stoi(listening[1]);
}

Finished admin(const std::filesystem::path& data_dir, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {TOLVIRA_SERVER_PROGRAM, "admin"});
  arguments.insert(arguments.end(), {"--data", data_dir.string()});
  return run_to_end(std::move(arguments));
}

Reply http_request(int port, const std::string& method, const std::string& target,
                   const std::optional<Json>& body, const std::string& bearer) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::connection, "close");
  if (!bearer.empty()) request.set(http::field::authorization, "Bearer " + bearer);
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = body->dump();
  }
  // Sets the Content-Length from the body, so it must follow the body's assignment.
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {static_cast<int>(response.result_int()),
          Json::parse(response.body(), nullptr, false).is_discarded()
              ? Json()
              : Json::parse(response.body())};
}

Reply log_in(int port, const std::string& email, const std::string& password) {
  return http_request(port, "POST", "/api/token/", Json{{"email", email}, {"password", password}});
}

}  // namespace tolvira::testing
