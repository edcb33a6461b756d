// The local service stack started on a free 127.0.0.1 port for one test, with
// cheap password hashing. Tests using it link tolvira_server_test_support.
#pragma once

#include <filesystem>

#include "build_config.h"
#include "common/clock.h"
#include "service/http_request.h"
#include "support/server/test_stack.h"

namespace tolvira::testing {

// The stack is bound in the constructor, so clients made after it get its port.
struct RunningStack {
  RunningStack(const Clock& clock, const std::filesystem::path& data_dir)
      : stack(clock, options(data_dir)) {
    stack.start();
  }
  static server::StackOptions options(const std::filesystem::path& data_dir) {
    server::StackOptions options;
    options.data_dir = data_dir;
    options.accounts.pbkdf2_iterations = 1000;
    options.translation.path = "/translator/translate";
    return options;
  }
  // Where a ServiceClient finds this stack's account and translation services.
  ServiceEndpoints endpoints() const {
    return ServiceEndpoints{stack.base_url(), stack.translator_url(), build_config::kWinSigCode};
  }
  TestStack stack;
};

}  // namespace tolvira::testing
