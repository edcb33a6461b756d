/*
 * Wires the recorders, fault injector and scripted speech service around a service stack once, at
 * construction; start and stop then switch the injector and the stack together.
 */
#include "support/server/test_stack.h"

#include "support/server/marking_translator.h"

namespace tolvira::testing {

TestStack::TestStack(const Clock& clock, server::StackOptions options)
    : recorder_(std::make_shared<server::RequestRecorder>()),
      injector_(std::make_shared<server::FaultInjector>()),
      issued_(std::make_shared<server::RequestRecorder>()),
      speech_([this](const std::string& token) {
        // Looks stack_ up at call time, since the pointer is still null here and is set only in
        // the constructor body.
        return stack_->accounts().is_valid_speech_token(token);
      }) {
  // Read now because options is moved into the stack before the answer is used.
  const bool scripted_speech = options.speech.engine == nullptr;
  if (!options.translation.engine) {
    options.translation.engine = std::make_shared<server::MarkingTranslator>();
  }
  stack_ = std::make_unique<server::ServiceStack>(clock, std::move(options));
  // The recorder first, so it also sees the requests a fault answers.
  stack_->server().add_filter(recorder_);
  stack_->server().add_filter(injector_);
  stack_->server().add_filter(issued_);
  if (scripted_speech) speech_.attach(stack_->server());
}

TestStack::~TestStack() {
  stop();
}

void TestStack::start() {
  injector_->resume();
  stack_->start();
}

// The destructor calls this too, so it runs twice when a test has already stopped the stack.
void TestStack::stop() {
  injector_->cancel();
  stack_->stop();
}

}  // namespace tolvira::testing
