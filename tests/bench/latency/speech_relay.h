// A relay on 127.0.0.1 between the program's speech client and the service
// stack's speech service, which notes when the service would receive each
// audio frame. Once the upgrade request has passed (its Host header names the
// service's port), it forwards bytes both ways as they come (no buffering
// beyond one read) and reads the client's WebSocket frames on the way: every binary
// frame's audio payload (the speech protocol's 2-byte header length, headers,
// then PCM; the WAVE header of a turn's first frame is not audio) is counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvira::bench {

class SpeechRelay {
 public:
  using Clock = std::chrono::steady_clock;

  struct Arrival {
    std::size_t connection = 0;     // in the order of connecting, from 0
    Clock::time_point at;           // when the frame's last byte was read
    std::uint64_t audio_bytes = 0;  // PCM bytes of this connection so far, this frame's included
  };

  // Listens on a free port of 127.0.0.1 and relays to `target_port` there.
  explicit SpeechRelay(std::uint16_t target_port);
  // Closes every socket and waits for the relay's threads.
  ~SpeechRelay();
  SpeechRelay(const SpeechRelay&) = delete;
  SpeechRelay& operator=(const SpeechRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Every audio frame that passed, in order.
  std::vector<Arrival> arrivals() const;

 private:
  void accept_loop();
  void relay(int client, int service, std::size_t connection);
  void note(std::size_t connection, std::uint64_t audio_bytes);

  std::uint16_t target_port_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe whose read end wakes every poll when closing
  std::uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::vector<std::jthread> threads_;
  std::jthread acceptor_;
};

}  // namespace tolvira::bench
