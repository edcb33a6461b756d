// Fan-out of the stack's messaging service: one host sends result broadcasts
// into a group that 200 followers have joined, each with its own messaging
// client over a real WebSocket on 127.0.0.1. Measured per result: from the
// host's send until the last follower's client has raised the message; and,
// for a burst of results sent back to back, the results per second until every
// follower has all of them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "caption/channel_message.h"
#include "channel/webpubsub/webpubsub_client.h"
#include "support/running_stack.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr int kFollowers = 200;
constexpr const char* kGroup = "channel_fanout";

// The host, the followers and what they have received.
class Channel {
 public:
  Channel() {
    const std::string host_url = stack_.stack.messaging().client_access_url(
        "host", {std::string("webpubsub.joinLeaveGroup.") + kGroup,
                 std::string("webpubsub.sendToGroup.") + kGroup});
    host_ = tolvira::webpubsub::make_webpubsub_client(host_url);
    host_->register_handler([](tolvira::MessagingEvent, const tolvira::MessagingEventInfo&) {});
    host_->start();
    host_->join_group(kGroup);
    for (int i = 0; i < kFollowers; ++i) {
      const std::string url = stack_.stack.messaging().client_access_url(
          "win" + std::to_string(100000 + i), {std::string("webpubsub.joinLeaveGroup.") + kGroup});
      auto follower = tolvira::webpubsub::make_webpubsub_client(url);
      follower->register_handler(
          [this](tolvira::MessagingEvent event, const tolvira::MessagingEventInfo& info) {
            if (event == tolvira::MessagingEvent::GROUP_MESSAGE && info.data) received(*info.data);
          });
      follower->start();
      follower->join_group(kGroup);
      followers_.push_back(std::move(follower));
    }
  }
  ~Channel() {
    for (auto& follower : followers_) follower->stop();
    host_->stop();
    stack_.stack.stop();
  }

  // A result broadcast as a host writes it; `number` is its text.
  static std::string result(int number) {
    const tolvira::CaptionResult lines{
        {"original", "result number " + std::to_string(number) +
                         " of the fan-out benchmark, about one caption line long"},
        {"es", "resultado numero " + std::to_string(number)}};
    return tolvira::write_result_broadcast("RECOGNIZED", lines, Json(123456), kGroup);
  }

  // Sends results `first`..`last` and waits until every follower has them all;
  // the time from the first send until then.
  std::chrono::duration<double> send_and_wait(int first, int last) {
    {
      std::lock_guard lock(mutex_);
      expected_last_ = last;
      remaining_ = static_cast<long>(last - first + 1) * kFollowers;
    }
    const auto start = SteadyClock::now();
    for (int n = first; n <= last; ++n) host_->send_to_group(kGroup, result(n));
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, 30s, [this] { return remaining_ == 0; })) {
      throw std::runtime_error("followers still miss " + std::to_string(remaining_) + " results");
    }
    return done_at_ - start;
  }

 private:
  void received(const std::string& text) {
    // The number is the first digits of the original text.
    const auto at = text.find("result number ");
    if (at == std::string::npos) return;
    const int number = std::stoi(text.substr(at + 14));
    std::lock_guard lock(mutex_);
    if (number > expected_last_ || remaining_ == 0) return;
    if (--remaining_ == 0) {
      done_at_ = SteadyClock::now();
      done_.notify_all();
    }
  }

  tolvira::SystemClock clock_;
  tolvira::testing::TempDir dir_;
  tolvira::testing::RunningStack stack_{clock_, dir_.path()};
  std::unique_ptr<tolvira::MessagingClient> host_;
  std::vector<std::unique_ptr<tolvira::MessagingClient>> followers_;
  std::mutex mutex_;
  std::condition_variable done_;
  int expected_last_ = 0;
  long remaining_ = 0;
  SteadyClock::time_point done_at_;
};

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_FanOut200(benchmark::State& state) {
  Channel channel;
  // Warm-up: connections, allocations.
  int next = 1;
  for (; next <= 20; ++next) channel.send_and_wait(next, next);
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    const auto took = channel.send_and_wait(next, next);
    ++next;
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    state.SetIterationTime(took.count());
    // Results arrive a few per second at most; give the sockets a breath so
    // each one is measured on its own.
    std::this_thread::sleep_for(5ms);
  }
  constexpr int kBurst = 200;
  const auto burst = channel.send_and_wait(next, next + kBurst - 1);
  state.counters["fanout_p50_ms_200"] = percentile(latencies_ms, 0.5);
  state.counters["fanout_p99_ms_200"] = percentile(latencies_ms, 0.99);
  state.counters["fanout_max_ms_200"] = percentile(latencies_ms, 1.0);
  state.counters["fanout_results_per_second_200"] = kBurst / burst.count();
  state.counters["fanout_deliveries_per_second_200"] = kBurst * kFollowers / burst.count();
}

}  // namespace

BENCHMARK(BM_FanOut200)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
