// The stack's server core as tests run it: every request recorded, and faults
// that can be scripted into its replies.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "server/http/server.h"
#include "support/server/fault_injector.h"
#include "support/server/request_recorder.h"

namespace tolvira::testing {

class TestServer : public server::StackServer {
 public:
  explicit TestServer(server::ServerOptions options = {})
      : server::StackServer(std::move(options)) {
    add_filter(recorder_);
    add_filter(injector_);
  }
  // Ends scripted delays under way before the server stops.
  ~TestServer() {
    injector_->cancel();
    stop();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  server::FaultScript& faults() { return injector_->script(); }
  std::vector<server::HttpRequest> requests() const { return recorder_->requests(); }
  std::vector<server::HttpRequest> requests_to(std::string_view path) const {
    return recorder_->requests_to(path);
  }
  void clear_requests() { recorder_->clear(); }

 private:
  std::shared_ptr<server::RequestRecorder> recorder_ = std::make_shared<server::RequestRecorder>();
  std::shared_ptr<server::FaultInjector> injector_ = std::make_shared<server::FaultInjector>();
};

}  // namespace tolvira::testing
