// The whole service stack as tests run it in-process: the program's stack
// with what only tests add around it. Every request is recorded (and every
// token the replies hand out, so a test can check that none reaches a log),
// faults can be scripted into the HTTP replies, without a recognition engine
// the speech paths are served by the scripted speech service, and without a
// translation engine texts are translated by marking them with the target.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "server/stack/service_stack.h"
#include "support/server/fault_injector.h"
#include "support/server/request_recorder.h"
#include "support/server/scripted_speech_service.h"

namespace tolvira::testing {

class TestStack {
 public:
  // `clock` decides token expiry and must outlive the stack.
  TestStack(const Clock& clock, server::StackOptions options);
  ~TestStack();
  TestStack(const TestStack&) = delete;
  TestStack& operator=(const TestStack&) = delete;

  void start();
  // Ends scripted delays under way, then stops the stack.
  void stop();

  std::string base_url() const { return stack_->base_url(); }
  std::string translator_url() const { return stack_->translator_url(); }
  std::string speech_endpoint() const { return stack_->speech_endpoint(); }

  server::ServiceStack& stack() { return *stack_; }
  server::StackServer& server() { return stack_->server(); }
  server::AccountService& accounts() { return stack_->accounts(); }
  server::MessagingService& messaging() { return stack_->messaging(); }
  server::ChannelRegistry& channels() { return stack_->channels(); }
  // Serves the speech paths when the options give no engine.
  server::ScriptedSpeechService& speech() { return speech_; }
  server::FaultScript& faults() { return injector_->script(); }

  // Every request received so far (WebSocket upgrades included), in order,
  // the password of a log-in masked.
  std::vector<server::HttpRequest> requests() const { return recorder_->requests(); }
  std::vector<server::HttpRequest> requests_to(std::string_view path) const {
    return recorder_->requests_to(path);
  }
  void clear_requests() { recorder_->clear(); }
  // Every token the stack's replies handed out so far.
  // The tokens the stack's own handlers issued (a fault's made-up reply is not
  // one of them).
  std::vector<std::string> issued_tokens() const { return issued_->issued_tokens(); }

 private:
  std::shared_ptr<server::RequestRecorder> recorder_;
  std::shared_ptr<server::FaultInjector> injector_;
  // Inside the injector, so it sees only the replies of the stack's handlers.
  std::shared_ptr<server::RequestRecorder> issued_;
  server::ScriptedSpeechService speech_;
  std::unique_ptr<server::ServiceStack> stack_;
};

}  // namespace tolvira::testing
