// A service client pointed at a local service stack started in-process on port
// 0, with a signed-in account, a manual clock shared by both sides, and a check
// at the end of every test that no token or password reached any log line.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/clock.h"
#include "service/http_request.h"
#include "support/log_capture.h"
#include "support/server/test_stack.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace tolvira::testing {

inline constexpr const char* kEmail = "listener@example.org";
inline constexpr const char* kPassword = "correct horse battery staple";
inline constexpr const char* kSigCode = "5F0C7E2A9B41D86C3E07A1F29D4B6C85";

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() : log_(/*all_levels=*/true) {
    server::StackOptions options;
    options.data_dir = data_.path();
    options.accounts.pbkdf2_iterations = 1000;
    options.accounts.lifetimes.access_seconds = 100'000;
    options.accounts.lifetimes.refresh_seconds = 200'000;
    stack_ = std::make_unique<TestStack>(clock_, options);
    stack_->start();
    stack_->accounts().add_user(kEmail, kPassword, 60);
    ServiceEndpoints endpoints;
    endpoints.url_host = stack_->base_url();
    endpoints.translator_url = stack_->translator_url();
    endpoints.win_sig_code = kSigCode;
    client_ = std::make_unique<ServiceClient>(
        store_.storage(), clock_, endpoints,
        HttpTimeouts{std::chrono::milliseconds(5000), std::chrono::seconds(1)});
  }

  void TearDown() override {
    const auto lines = log_.lines();
    for (const auto& token : stack_->issued_tokens()) {
      EXPECT_FALSE(log_.contains(token)) << "a token reached the log:\n" << describe(lines);
    }
    EXPECT_FALSE(log_.contains(kPassword)) << "the password reached the log";
  }

  // Logs in and stores the token pair, as the account tab does; forgets the
  // requests this made.
  void sign_in() {
    const auto reply = Json::parse(client_->login(kEmail, kPassword));
    store_.storage().save_token(reply.at("access").get<std::string>(),
                                reply.at("refresh").get<std::string>());
    stack_->clear_requests();
  }

  std::vector<server::HttpRequest> requests() const { return stack_->requests(); }
  std::vector<server::HttpRequest> requests_to(std::string_view path) const {
    return stack_->requests_to(path);
  }
  server::FaultScript& faults() { return stack_->faults(); }

  ManualClock clock_;
  TempDir data_;
  TestStore store_;
  LogCapture log_;
  std::unique_ptr<TestStack> stack_;
  std::unique_ptr<ServiceClient> client_;
};

}  // namespace tolvira::testing
