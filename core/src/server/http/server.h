#pragma once
// The HTTP/1.1 server: listens on one address, reads each request head itself, hands the request
// to a router with a body that is read only when asked, and writes the answer with its
// Content-Length. Keep-alive on HTTP/1.1; a bounded number of connections, each of whose request
// heads and bodies must keep pace; graceful, bounded shutdown.

#include <chrono>
#include <cstddef>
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
// How long a served library's whole stop may take: the grace above, then the worker threads
// joined (each gives up its file at the next piece it would read) and the runtime stopped.
inline constexpr std::chrono::milliseconds kShutdownDeadline = std::chrono::seconds(10);

// The connections held at once. A household's phones use a few each (uploads side by side, a
// download, the info poll), so this is plenty; beyond it a stranger who opens connections would
// use up the process's file descriptors, and with them the store's.
inline constexpr std::size_t kMaxConnections = 256;
// At the cap, one address may hold at most 1/kAddressShareOfCap of it while connections from
// others wait: beyond that share, its own connections make room for its new ones, and theirs are
// the first to make room for others'. A phone holds a few connections; all that the loopback or
// one neighbour opens beyond a quarter of the cap is taken from them first.
inline constexpr std::size_t kAddressShareOfCap = 4;
// A request head must arrive whole within this from its first byte, however its bytes trickle
// in (each byte would restart the idle timeout). A head is a few hundred bytes: any link that
// carries requests at all delivers it in well under a second, and this leaves room for a link
// that stalls for seconds.
inline constexpr std::chrono::milliseconds kHeadDeadline = std::chrono::seconds(20);
// Once a body has started, every kBodyMinRate bytes of it must arrive within kBodyRateWindow:
// 1.6 KB/s, about a hundredth of what a phone moves on the weakest Wi-Fi link it can still
// upload over, and the window rides out the pauses of such links (roaming between access
// points, the radio waking, retransmissions). A body slower than that is a connection being held,
// not a phone uploading.
inline constexpr std::uint64_t kBodyMinRate = 16 * 1024;
inline constexpr std::chrono::milliseconds kBodyRateWindow = std::chrono::seconds(10);

// The connection cap for a process that may hold this many open descriptors: kMaxConnections,
// but never more than half of them, as the rest of the process (the index, the files of uploads
// being written and checked, the library check, the log) needs the others. With the usual limits
// (thousands of descriptors) the cap is kMaxConnections.
[[nodiscard]] std::size_t max_connections_for(std::uint64_t descriptor_limit);

// How a report weighs: trouble (a failure no client sees), or news that it is over.
enum class ReportLevel { Trouble, Recovered };

struct ServerOptions {
  std::string address = "127.0.0.1";
  // 0 picks a free port; Server::port() tells which.
  std::uint16_t port = 0;
  std::chrono::milliseconds idle_timeout = kIdleTimeoutDefault;
  std::chrono::milliseconds shutdown_grace = kShutdownGraceDefault;
  // Beyond this many, a new connection makes room by closing the one that has waited longest,
  // either idle (waiting for a request with no byte of it received) or on a head not yet whole;
  // with neither it is closed at once. Connections of an address that
  // holds more than its share (kAddressShareOfCap) make room first; a new one from such an
  // address makes room only among its own.
  std::size_t max_connections = kMaxConnections;
  std::chrono::milliseconds head_deadline = kHeadDeadline;
  std::uint64_t body_min_rate = kBodyMinRate;
  std::chrono::milliseconds body_rate_window = kBodyRateWindow;
  // Told about failures that no client sees: accepts that fail (once when they start failing,
  // and once, Recovered, when one succeeds again), a handler that threw (its client gets an
  // empty 500). Called on an io thread; may be empty.
  std::function<void(ReportLevel level, std::string_view message)> report;
};

// The connections held now, and how many of them are idle.
struct ConnectionCounts {
  std::size_t held = 0;
  std::size_t idle = 0;
};

struct ServerError {
  std::string message;
  // The system's own words for what failed ("Address already in use"), without the address.
  std::string cause;
};

class Server {
 public:
  // Binds and listens, then accepts on the runtime's io threads. The router is shared by every
  // connection and kept until the last one ends.
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, ServerError> start(
      Runtime& runtime, Router router, ServerOptions options);
  // Binds and listens only: connections wait in the listen queue until serve(). This lets a
  // caller claim the port before it builds what the router needs, and give up (dropping the
  // server closes the listener) when that fails.
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, ServerError> bind(
      Runtime& runtime, ServerOptions options);
  // Starts accepting with the router, on a server made by bind(). Once only, and not after stop().
  void serve(Router router);

  // Stops (see stop()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] ConnectionCounts connection_counts() const;

  // Graceful shutdown: stops accepting, closes idle connections at once, lets requests in flight
  // finish (their answers say "Connection: close") for at most the shutdown grace, then closes
  // every connection still open. Blocks until that is done; call it from outside the runtime's
  // threads, before the runtime stops. A handler still running then goes on until it returns
  // (its answer goes nowhere). Idempotent.
  void stop();

  struct Shared;

 private:
  Server(Runtime& runtime, std::shared_ptr<Shared> shared, std::uint16_t port);

  // Read only by stop()'s check that it isn't called from an io thread, which release builds drop.
  [[maybe_unused]] Runtime& runtime_;
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_;
  bool serving_ = false;
  bool stopped_ = false;
};

}  // namespace glimmerbox_core::server::http
