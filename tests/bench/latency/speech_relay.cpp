/*
 * Accepts connections on a loopback port, opens a matching one to the service and copies bytes
 * between the two while counting the audio the client sends. One thread accepts, and each
 * connection gets its own thread, which passes the upgrade request through a Handshake, forwards
 * everything after it directly and feeds the client's bytes to a ClientFrames parser. The threads
 * share the arrivals list, guarded by a mutex, and the closing flag with its wake pipe, which ends
 * their waits on shutdown.
 */
#include "speech_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolvira::bench {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Without this, small writes could be held back to be merged, and that wait would show up in the
// measured delays.
void no_delay(int socket) {
  const int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool send_all(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads the client's side of a WebSocket connection: the upgrade request, then
// frames (always masked from a client). Calls `audio` with each binary frame's
// PCM byte count.
class ClientFrames {
 public:
  // Reads need not line up with frames: one call may complete several frames or none, and an
  // unfinished one stays in buffer_ for the next call.
  template <typename OnAudio>
  void feed(const char* data, std::size_t size, OnAudio&& audio) {
    buffer_.append(data, size);
    if (!upgraded_) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      // Whatever followed the request in the same read stays and is parsed as the first frame.
      buffer_.erase(0, end + 4);
      upgraded_ = true;
    }
    while (auto frame = next_frame()) {
      if (frame->opcode == 2) audio(audio_bytes(frame->payload));
    }
  }

 private:
  struct Frame {
    int opcode;
    std::string payload;
  };

  // Leaves buffer_ untouched until a whole frame is present, so an early nullopt simply means
  // trying again after more bytes.
  std::optional<Frame> next_frame() {
    if (buffer_.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(buffer_[at]); };
    std::size_t at = 2;
    std::uint64_t length = byte(1) & 0x7F;
    // A 7-bit length of 126 or 127 means that the real length follows in 2 or 8 bytes, most
    // significant first: 126 and then 01 40 is 320.
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (buffer_.size() < at + extra) return std::nullopt;
    if (extra > 0) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(at + i);
      at += extra;
    }
    const bool masked = (byte(1) & 0x80) != 0;
    const std::size_t mask_at = at;
    if (masked) at += 4;
    if (buffer_.size() < at + length) return std::nullopt;
    Frame frame{byte(0) & 0x0F, buffer_.substr(at, length)};
    if (masked) {
      for (std::size_t i = 0; i < frame.payload.size(); ++i) {
        // Masking is an XOR with the four key bytes in rotation, so applying it again restores the
        // payload. This works on a copy; the bytes sent on to the service keep their mask.
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ buffer_[mask_at + i % 4]);
      }
    }
    buffer_.erase(0, at + length);
    return frame;
  }

  // The PCM bytes of one speech-protocol binary message.
  static std::uint64_t audio_bytes(const std::string& message) {
    if (message.size() < 2) return 0;
    const std::size_t headers =
        (static_cast<unsigned char>(message[0]) << 8) | static_cast<unsigned char>(message[1]);
    if (message.size() < 2 + headers) return 0;
    // A 746-byte message with 100 bytes of headers leaves 644, or 600 if those begin with a
    // 44-byte WAVE header.
    std::uint64_t pcm = message.size() - 2 - headers;
    if (message.compare(2 + headers, 4, "RIFF") == 0 && pcm >= 44) pcm -= 44;
    return pcm;
  }

  std::string buffer_;
  bool upgraded_ = false;
};

// The client's upgrade request, held until complete and passed on with the
// Host header naming the service's port instead of the relay's (the stack
// refuses requests addressed to another port).
class Handshake {
 public:
  Handshake(std::uint16_t relay_port, std::uint16_t service_port)
      : from_("127.0.0.1:" + std::to_string(relay_port)),
        to_("127.0.0.1:" + std::to_string(service_port)) {}
  bool done() const { return done_; }
  // Takes bytes of the request; once it is complete, sends it and what
  // followed it. False when the send failed.
  bool forward(int service, const char* data, std::size_t size) {
    request_.append(data, size);
    const auto end = request_.find("\r\n\r\n");
    // An unfinished request counts as success while it is under 64 KiB; from that size on, false
    // makes the caller drop the connection.
    if (end == std::string::npos) return request_.size() < 64 * 1024;
    // Only a match that starts inside the request's headers is rewritten, not one in the bytes
    // that came after them.
    const auto host = request_.find(from_);
    if (host != std::string::npos && host < end) request_.replace(host, from_.size(), to_);
    done_ = true;
    return send_all(service, request_.data(), request_.size());
  }

 private:
  std::string from_;
  std::string to_;
  std::string request_;
  bool done_ = false;
};

}  // namespace

// Binds to port 0, so the system picks a free port, and reads the choice back with getsockname.
SpeechRelay::SpeechRelay(std::uint16_t target_port) : target_port_(target_port) {
  if (::pipe(wake_) != 0) throw std::runtime_error("the relay cannot make its pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when a constructor throws, so the descriptors are closed here.
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("the relay cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the new thread uses the listener, the pipe and the port at once.
  acceptor_ = std::jthread([this] { accept_loop(); });
}

SpeechRelay::~SpeechRelay() {
  closing_ = true;
  ::close(wake_[1]);  // every poll sees the read end hang up
  // The acceptor must finish first: it is the one that adds to threads_, which is cleared next.
  // The descriptors the threads poll are closed only after all of them have ended.
  acceptor_.join();
  threads_.clear();  // joins
  ::close(wake_[0]);
  ::close(listener_);
}

std::vector<SpeechRelay::Arrival> SpeechRelay::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

void SpeechRelay::note(std::size_t connection, std::uint64_t audio_bytes) {
  // Taken before the lock, so waiting for the mutex does not count as delay.
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  arrivals_.push_back({connection, now, audio_bytes});
}

void SpeechRelay::accept_loop() {
  std::size_t connections = 0;
  while (!closing_) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A closed write end is reported as a hang-up, not as readable data, so any event on the pipe
    // means stop.
    if (::poll(watched, 2, -1) < 0 || watched[1].revents != 0) return;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    const int service = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto address = loopback(target_port_);
    if (service < 0 ||
        ::connect(service, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      if (service >= 0) ::close(service);
      continue;
    }
    no_delay(client);
    no_delay(service);
    // Numbers are given only once the service has been reached, so a failed attempt leaves no gap.
    const std::size_t connection = connections++;
    threads_.emplace_back(
        [this, client, service, connection] { relay(client, service, connection); });
  }
}

void SpeechRelay::relay(int client, int service, std::size_t connection) {
  Handshake handshake(port_, target_port_);
  ClientFrames frames;
  std::uint64_t audio = 0;
  char buffer[64 * 1024];
  bool open = true;
  while (open && !closing_) {
    pollfd watched[3] = {{client, POLLIN, 0}, {service, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(watched, 3, -1) < 0 || watched[2].revents != 0) break;
    for (int side = 0; side < 2 && open; ++side) {
      // Hang-ups and errors go on to recv as well, which reports them as 0 or less and so ends the
      // connection on both sides.
      if (watched[side].revents == 0) continue;
      const ssize_t got = ::recv(watched[side].fd, buffer, sizeof buffer, 0);
      const int other = side == 0 ? service : client;
      bool sent = got > 0;
      if (sent && side == 0 && !handshake.done()) {
        sent = handshake.forward(service, buffer, static_cast<std::size_t>(got));
      } else if (sent) {
        sent = send_all(other, buffer, static_cast<std::size_t>(got));
      }
      if (!sent) {
        open = false;
        break;
      }
      // Parsing comes after forwarding, so it does not hold up the bytes it measures. The parser
      // gets the request as the client sent it, since it only looks for the end of the headers.
      if (side == 0) {
        frames.feed(buffer, static_cast<std::size_t>(got), [&](std::uint64_t pcm) {
          if (pcm == 0) return;
          // The total is cumulative: two frames of 3200 bytes are noted as 3200 and 6400.
          audio += pcm;
          note(connection, audio);
        });
      }
    }
  }
  ::close(client);
  ::close(service);
}

}  // namespace tolvira::bench
