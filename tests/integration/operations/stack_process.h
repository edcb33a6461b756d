// tolvira-server as the operator runs it: the stack as a process of its own,
// the admin and backup commands as processes run to their end, and plain
// HTTP requests to the stack on 127.0.0.1 that report the status as well as
// the body.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tolvira::testing {

using Json = nlohmann::ordered_json;

// A child process with standard output and error on one pipe, killed (by its
// pid) if the test ends while it runs. `environment` holds NAME=VALUE entries
// that replace or add to the test's own; "NAME=" alone removes NAME.
class OperatorProcess {
 public:
  explicit OperatorProcess(std::vector<std::string> arguments,
                           const std::vector<std::string>& environment = {});
  ~OperatorProcess();
  OperatorProcess(const OperatorProcess&) = delete;
  OperatorProcess& operator=(const OperatorProcess&) = delete;

  // Reads output until a line matches `pattern` or `deadline` passes; returns
  // the whole match and its groups, nothing when no line matched.
  std::vector<std::string> wait_for_line(const std::regex& pattern, std::chrono::seconds deadline);
  // SIGTERM, then the exit status as waitpid gives it.
  int terminate();
  // Waits for the end and returns the exit status as waitpid gives it.
  int wait_exit();
  // Everything read so far, and the rest once the process has ended.
  const std::string& output();
  pid_t pid() const { return pid_; }

 private:
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  int status_ = 0;
  int output_fd_ = -1;
  std::string output_;
  std::size_t scanned_ = 0;
};

struct Finished {
  int exit_code = -1;  // -1 when it did not exit by itself
  std::string output;
};

// Runs the program to its end.
Finished run_to_end(std::vector<std::string> arguments,
                    const std::vector<std::string>& environment = {});

// tolvira-server (TOLVIRA_SERVER_PROGRAM) started on a free 127.0.0.1 port
// with the data folder `data_dir`, its own local engines and the options in
// `extra`; throws when it does not report its port.
struct StackProcess {
  explicit StackProcess(const std::filesystem::path& data_dir,
                        const std::vector<std::string>& extra = {});
  OperatorProcess process;
  int port = 0;
};

// tolvira-server admin ARGS --data DATA_DIR, run to its end.
Finished admin(const std::filesystem::path& data_dir, std::vector<std::string> arguments);

struct Reply {
  int status = 0;
  Json body;  // null when the body is not JSON
};

// One request to 127.0.0.1:`port` with a JSON body (when given) and a bearer
// token (when not empty).
Reply http_request(int port, const std::string& method, const std::string& target,
                   const std::optional<Json>& body = std::nullopt, const std::string& bearer = "");

// POST /api/token/ with the e-mail and password.
Reply log_in(int port, const std::string& email, const std::string& password);

}  // namespace tolvira::testing
