// Our client of the messaging service's reliable JSON WebSocket subprotocol
// (the plain one when that is all the service offers), over ws:// or wss://
// (TLS with the peer verified against the system's trust store).
//
// One I/O thread per client runs the connection and raises every event.
// Join and leave carry ack ids and wait for the service's ack; group messages
// carry ack ids too but return at once (a refusal is logged), and fail at once
// while the connection is down. On the
// reliable subprotocol the client acks the largest sequence id it has seen,
// drops repeats, and recovers a dropped connection with its reconnection
// token: operations waiting for an ack are sent again with their ack ids and
// the service re-sends what was not acked, so a brief drop loses nothing and
// raises no event. When recovery is impossible (plain subprotocol, a removed
// session, or the recovery window passes) it raises disconnected and opens a
// new connection to the same URL with backoff, rejoins the groups it had
// joined (rejoin-group-failed per refusal), then raises connected. It raises
// stopped once: after stop() (which returns at once; the close handshake and
// the event follow on the client's thread), or when the reconnect attempts
// run out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "channel/messaging_client.h"
#include "protocol/webpubsub_protocol.h"

namespace tolvira::webpubsub {

struct ClientOptions {
  // Frames larger than this are refused (the connection is dropped as broken).
  std::size_t max_frame_bytes = kDefaultMaxFrameBytes;
  // Operations waiting for an ack; more are refused with MessagingSendError.
  std::size_t max_unacked = 1000;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds ack_timeout{10'000};
  // Recovery of a dropped reliable connection: tried every recovery_delay until
  // recovery_window has passed.
  std::chrono::milliseconds recovery_window{30'000};
  std::chrono::milliseconds recovery_delay{1'000};
  // New connections after an unrecoverable drop: the delay doubles from
  // reconnect_delay up to reconnect_delay_cap, each wait jittered down to half
  // of it; after max_reconnect_attempts failures in a row the client stops.
  int max_reconnect_attempts = 10;
  std::chrono::milliseconds reconnect_delay{1'000};
  std::chrono::milliseconds reconnect_delay_cap{5'000};
  // Frames queued for writing; a message past it is refused (MessagingSendError).
  std::size_t max_queued_bytes = std::size_t{1} << 20U;
  std::chrono::milliseconds ping_interval{20'000};
  // Nothing received for this long: the connection is treated as dropped.
  std::chrono::milliseconds idle_timeout{120'000};
  std::chrono::milliseconds sequence_ack_interval{1'000};
  // Offer only the plain subprotocol.
  bool plain_only = false;
};

std::unique_ptr<MessagingClient> make_webpubsub_client(const std::string& url,
                                                       ClientOptions options = {});

MessagingClientFactory webpubsub_client_factory(ClientOptions options = {});

}  // namespace tolvira::webpubsub
