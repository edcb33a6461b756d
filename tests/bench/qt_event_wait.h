#pragma once

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>

namespace tolvira::bench {

// Runs Qt's event loop until `done` holds or `limit` passes, checking every
// `poll` (the benchmarks' posted work runs meanwhile); returns whether it holds.
inline bool run_until(const std::function<bool()>& done, std::chrono::seconds limit,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  QEventLoop loop;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (done() || std::chrono::steady_clock::now() > deadline) loop.quit();
  });
  timer.start(poll);
  loop.exec();
  return done();
}

}  // namespace tolvira::bench
