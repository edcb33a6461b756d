#include "settings/page_context.h"

#include <exception>

#include "common/translator_logger.h"

namespace tolvira {

void PageContext::start_worker(const char* name, std::function<void()> body) {
  std::erase_if(workers_, [](const Worker& worker) { return worker.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::jthread([name, body = std::move(body), done] {
                              try {
                                body();
                              } catch (const std::exception& e) {
                                get_logger()->error("{} failed: {}", name, e.what());
                              } catch (...) {
                                get_logger()->error("{} failed with an unknown error", name);
                              }
                              done->store(true);
                            }),
                            done});
}

}  // namespace tolvira
