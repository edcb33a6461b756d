#include "support/server/blocking_sessions.h"

#include <sys/socket.h>

#include <exception>
#include <memory>

namespace tolvira::server {

BlockingSessions::~BlockingSessions() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

void BlockingSessions::add_route(StackServer& server, std::string path_prefix,
                                 WebSocketHandler handler) {
  server.add_stream_route(std::move(path_prefix),
                          [this, handler = std::move(handler)](StreamUpgrade&& upgrade) {
                            serve(std::move(upgrade), handler);
                          });
}

void BlockingSessions::serve(StreamUpgrade&& upgrade, WebSocketHandler handler) {
  // The thread owns the connection; std::function needs a copyable callable.
  auto held = std::make_shared<StreamUpgrade>(std::move(upgrade));
  std::lock_guard lock(mutex_);
  threads_.emplace_back([held = std::move(held), handler = std::move(handler)]() mutable {
    // The slot goes last: once it is back, the server may stop and destroy its
    // I/O context, which the socket and the stream's timer still belong to.
    std::shared_ptr<void> slot = std::move(held->slot);
    serve_blocking(*held, handler);
    held.reset();
    slot.reset();
  });
}

void BlockingSessions::serve_blocking(StreamUpgrade& held, const WebSocketHandler& handler) {
  boost::asio::ip::tcp::socket socket = held.stream.release_socket();
  const int descriptor = socket.native_handle();
  // Makes the handler's blocking reads and writes fail when the server stops.
  std::stop_callback on_stop(held.stop, [descriptor] { ::shutdown(descriptor, SHUT_RDWR); });
  WebSocketUpgrade blocking{socket, held.request, held.recorded, held.stop, *held.server};
  try {
    handler(blocking);
  } catch (const std::exception& failure) {
    held.server->log(std::string("WebSocket handler failed: ") + failure.what());
  }
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace tolvira::server
