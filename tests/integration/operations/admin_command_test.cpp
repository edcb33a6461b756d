// tolvira-server admin against a stack that is serving from the same data
// folder: each command's change is seen by the running stack at once (an
// account added logs in, a password changed takes the old one's place, a
// revoked or deleted account cannot renew its sign-in), and what it cannot do
// is refused with a reason and a status of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "stack_process.h"
#include "support/temp_dir.h"

namespace tolvira::testing {
namespace {

// What the steps share: the running stack and the tokens it handed out.
struct Live {
  int port = 0;
  std::string access;
  std::string refresh;

  // Logs in and keeps the token pair; returns the status.
  int log_in_as(const std::string& password) {
    const Reply reply = log_in(port, "a@b.c", password);
    if (reply.status == 200) {
      access = reply.body.at("access").get<std::string>();
      refresh = reply.body.at("refresh").get<std::string>();
    }
    return reply.status;
  }
  int renew(const std::string& token) const {
    return http_request(port, "POST", "/api/token/refresh/", Json{{"refresh", token}}).status;
  }
  Reply billing(const std::string& token) const {
    return http_request(port, "GET", "/billing/billing_info/", std::nullopt, token);
  }
};

TEST(AdminCommand, EachChangeReachesTheRunningStackAtOnce) {
  TempDir data;
  const std::string first = (data.path() / "first-password").string();
  const std::string second = (data.path() / "second-password").string();
  std::ofstream(first) << "first secret\n";
  std::ofstream(second) << "second secret\n";
  StackProcess stack(data.path());
  Live live;
  live.port = stack.port;
  std::string refresh_before_revoke;

  struct Step {
    std::vector<std::string> arguments;
    int exit_code;
    std::string output;  // a regular expression the output contains
    std::function<void()> then;
  };
  const std::vector<Step> steps = {
      {{"add-user", "a@b.c", "--password-file", first, "--minutes", "5"},
       0,
       R"(account a@b\.c added with 5 minutes)",
       [&] {
         EXPECT_EQ(live.log_in_as("first secret"), 200);
         EXPECT_EQ(live.billing(live.access).body["billing"]["total_sec"], 300.0);
       }},
      {{"add-user", "a@b.c", "--password-file", second},
       1,
       "a@b\\.c exists already",
       [&] { EXPECT_EQ(live.log_in_as("first secret"), 200); }},
      {{"list-users"}, 0, "^email\tminutes left\tsigned in\na@b\\.c\t5\\.0\t2\n$", [] {}},
      {{"add-time", "a@b.c", "10"},
       0,
       R"(a@b\.c now has 15 minutes left)",
       [&] { EXPECT_EQ(live.billing(live.access).body["billing"]["total_sec"], 900.0); }},
      {{"passwd", "a@b.c", "--password-file", second},
       0,
       R"(password of a@b\.c changed)",
       [&] {
         EXPECT_EQ(live.log_in_as("first secret"), 401);
         EXPECT_EQ(live.log_in_as("second secret"), 200);
         refresh_before_revoke = live.refresh;
       }},
      {{"revoke", "a@b.c"},
       0,
       R"(signed a@b\.c out: 3 sign-ins ended)",
       [&] {
         EXPECT_EQ(live.renew(refresh_before_revoke), 401);
         EXPECT_EQ(live.billing(live.access).status, 401);
         EXPECT_EQ(live.log_in_as("second secret"), 200);
         EXPECT_EQ(live.renew(live.refresh), 200);
       }},
      {{"del-user", "a@b.c"},
       0,
       R"(account a@b\.c deleted)",
       [&] {
         EXPECT_EQ(live.renew(live.refresh), 401);
         EXPECT_EQ(live.billing(live.access).status, 401);
         EXPECT_EQ(live.log_in_as("second secret"), 401);
       }},
      {{"list-users"}, 0, "^email\tminutes left\tsigned in\n$", [] {}},
      {{"del-user", "a@b.c"}, 1, "no such account: a@b\\.c", [] {}},
      {{"passwd", "a@b.c", "--password-file", second}, 1, "no such account: a@b\\.c", [] {}},
      {{"revoke", "a@b.c"}, 1, "no such account: a@b\\.c", [] {}},
      {{"add-time", "a@b.c", "5"}, 1, "no such account: a@b\\.c", [] {}},
      {{"add-user", "b@c.d", "--password-file", (data.path() / "none").string()},
       2,
       "cannot read a password from",
       [] {}},
      {{"add-user", "b@c.d", "--password-file", first, "--minutes", "-1"},
       2,
       "minutes must be a number above 0",
       [&] { EXPECT_EQ(log_in(live.port, "b@c.d", "first secret").status, 401); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("admin " + step.arguments.front() + " (step " +
                 std::to_string(&step - steps.data()) + ")");
    const Finished finished = admin(data.path(), step.arguments);
    EXPECT_EQ(finished.exit_code, step.exit_code) << finished.output;
    EXPECT_TRUE(std::regex_search(finished.output, std::regex(step.output))) << finished.output;
    step.then();
  }
  EXPECT_EQ(WEXITSTATUS(stack.process.terminate()), 0);
}

// A command run by root on a service's data folder (owned by the service's
// own user) leaves the database files to that user, or the service could not
// open what root made.
TEST(AdminCommand, LeavesTheDatabaseToTheDataFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir data;
  const auto folder = data.path() / "state";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  const std::string password = (data.path() / "password").string();
  std::ofstream(password) << "secret\n";

  const Finished added = admin(folder, {"add-user", "a@b.c", "--password-file", password});
  ASSERT_EQ(added.exit_code, 0) << added.output;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat owned {};
    ASSERT_EQ(stat(entry.path().c_str(), &owned), 0);
    EXPECT_EQ(owned.st_uid, 65534u) << entry.path();
    EXPECT_EQ(owned.st_gid, 65534u) << entry.path();
    ++files;
  }
  EXPECT_GE(files, 1u);
}

}  // namespace
}  // namespace tolvira::testing
