// WebSocket peers that the client's link tests connect to, one route each on
// a server core started on a free 127.0.0.1 port:
//   /echo/...     answers the upgrade with the subprotocol "chosen" and sends
//                 each message back as it came (text or binary);
//   /sized/N      sends one message of N bytes, then waits for the end;
//   /ending/...   ends the session with code 4000 "session ended";
//   /refusing/... answers the upgrade 401 "token not valid", as a service
//                 does a bad token;
//   /silent/...   never answers the upgrade, and drains what comes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "server/http/server.h"
#include "support/server/blocking_sessions.h"

namespace tolvira::testing {

class LinkPeers {
 public:
  // `note` hears the echo peer: "got <message>" for each message and
  // "closed <code>" at the end. Starts the server.
  explicit LinkPeers(std::function<void(const std::string&)> note = {});
  ~LinkPeers();
  LinkPeers(const LinkPeers&) = delete;
  LinkPeers& operator=(const LinkPeers&) = delete;

  std::uint16_t port() const { return server_.port(); }

  // Headers of the last upgrade the echo peer accepted.
  struct Opening {
    std::string user_agent;
    std::string authorization;
    std::string offered_subprotocols;
  };
  Opening last_opening() const;

 private:
  void add_routes();

  std::function<void(const std::string&)> note_;
  mutable std::mutex mutex_;
  Opening opening_;
  // Before the server, so the server stops before its peers' threads are joined.
  server::BlockingSessions sessions_;
  server::StackServer server_;
};

}  // namespace tolvira::testing
