#pragma once
// The HTTP/1.1 server: listens on one address, reads each request head itself, hands the request
// to a router with a body that is read only when asked, and writes the answer with its
// Content-Length. Keep-alive on HTTP/1.1; graceful, bounded shutdown.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/server/http/router.h"
#include "core/src/server/http/runtime.h"

namespace glimmerbox_core::server::http {

// How long a connection may make no progress (no byte read or written while the server waits on
// it) before it is closed, so that a stalled phone can't hold a connection.
inline constexpr std::chrono::milliseconds kIdleTimeoutDefault = std::chrono::seconds(60);
// How long a shutdown lets requests in flight finish before it closes their connections.
inline constexpr std::chrono::milliseconds kShutdownGraceDefault = std::chrono::seconds(5);

struct ServerOptions {
  std::string address = "127.0.0.1";
  // 0 picks a free port; Server::port() tells which.
  std::uint16_t port = 0;
  std::chrono::milliseconds idle_timeout = kIdleTimeoutDefault;
  std::chrono::milliseconds shutdown_grace = kShutdownGraceDefault;
  // Told about failures that no client sees: an accept that failed, a handler that threw (its
  // client gets an empty 500). Called on an io thread; may be empty.
  std::function<void(std::string_view message)> report;
};

struct ServerError {
  std::string message;
};

class Server {
 public:
  // Binds and listens, then accepts on the runtime's io threads. The router is shared by every
  // connection and kept until the last one ends.
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, ServerError> start(
      Runtime& runtime, Router router, ServerOptions options);

  // Stops (see stop()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Graceful shutdown: stops accepting, closes idle connections at once, lets requests in flight
  // finish (their answers say "Connection: close") for at most the shutdown grace, then closes
  // every connection still open. Blocks until that is done; call it from outside the runtime's
  // threads, before the runtime stops. A handler still running then goes on until it returns
  // (its answer goes nowhere). Idempotent.
  void stop();

  struct Shared;

 private:
  Server(Runtime& runtime, std::shared_ptr<Shared> shared, std::uint16_t port);

  Runtime& runtime_;
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_;
  bool stopped_ = false;
};

}  // namespace glimmerbox_core::server::http
