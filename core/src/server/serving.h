#pragma once
// Serving one opened library: the phone API's listener, the server state, the network
// announcement, the relay, the periodic tasks and the background workers, started in that order
// and stopped in a fixed one. The desktop's server thread and gx-serve both serve through this;
// each keeps its own texts for what it reports (the started hook and its own log lines).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/layout.h"
#include "core/src/platform/services.h"
#include "core/src/server/common/config.h"
#include "core/src/server/http/server.h"
#include "core/src/server/lifecycle.h"
#include "core/src/server/state.h"

namespace glimmerbox_core::server::serving {

// Phones on the home network reach the desktop on every IPv4 interface.
inline constexpr std::string_view kBindAddress = "0.0.0.0";

// A worker's stop flag: set once, by whoever serves the library, when serving ends.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
using WorkerBody = std::function<void(ServerState state, StopFlag stop)>;

// One background worker thread of a served library. Its body gets a clone of the state and the
// stop flag, and must return soon after the flag is set. What the body throws is caught and
// logged on the thread, so that it ends only that thread.
class WorkerThread {
 public:
  // Starts the thread named `name` (at most 15 bytes); the system's error text when it can't.
  [[nodiscard]] static std::expected<WorkerThread, std::string> start(const char* name,
                                                                      ServerState state,
                                                                      WorkerBody body);
  WorkerThread(WorkerThread&&) = default;
  WorkerThread& operator=(WorkerThread&&) = delete;
  // Sets the flag and joins.
  ~WorkerThread();

  void set_stop_flag() const {
    stop_->store(true);
    stop_->notify_all();
  }
  // Waits for the thread to end. Idempotent.
  void join();

 private:
  WorkerThread(StopFlag stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  StopFlag stop_;
  std::thread thread_;
};

// What starting a worker gives: its thread, none when this worker runs no thread, or the reason
// it couldn't start.
using WorkerStart = std::function<std::expected<std::optional<WorkerThread>, std::string>(
    const ServerState& state)>;

struct Worker {
  std::string_view name;
  // Logged as a warning, with the field `error`, when it can't start; serving goes on without it.
  std::string_view start_failure;
  WorkerStart start;
};

// The workers, in the order they start and are stopped: "pc-previews", "library-recheck",
// "extra-copy".
[[nodiscard]] std::vector<Worker> default_workers();
[[nodiscard]] std::expected<std::optional<WorkerThread>, std::string> start_pc_previews(
    const ServerState& state);
[[nodiscard]] std::expected<std::optional<WorkerThread>, std::string> start_library_recheck(
    const ServerState& state);
[[nodiscard]] std::expected<std::optional<WorkerThread>, std::string> start_extra_copy(
    const ServerState& state);

// The network announcement's outcome: the instance name, or why there is none.
using MdnsOutcome = std::expected<std::string, std::string>;

// What the started hook is told.
struct Started {
  const ServerState& state;
  std::uint16_t port;
  const MdnsOutcome& mdns;
};

struct ServingOptions {
  std::string address = std::string(kBindAddress);
  // 0 picks a free one.
  std::uint16_t port = kPhonePort;
  // The connections held at once; none: half the process's descriptors, at most the server's cap.
  std::optional<std::size_t> max_connections;
  // Told about server trouble no client sees (see http::ServerOptions::report).
  std::function<void(http::ReportLevel level, std::string_view message)> report;
  // Once the state is built and before anything else holds a copy of it; its error ends the
  // start as a state that can't be built does.
  std::function<std::expected<void, std::string>(ServerState& state)> prepare_state;
  // Once the library is announced and the relay started (or not): the library counts as served
  // from here. Before the periodic tasks and the workers start.
  std::function<void(const Started& started)> started;
  std::vector<Worker> workers = default_workers();
  // Tests only: told, with the worker's place in `workers`, once the stop has joined its thread.
  std::function<void(std::size_t worker)> joined;
};

// Why serving didn't start: the port couldn't be bound, or the state couldn't be built (then the
// listener is closed again).
struct StartFailure {
  enum class Step { Bind, State };
  Step step;
  std::string message;
  // For Bind: the system's words alone ("Address already in use").
  std::string cause;
};

class Serving {
 public:
  ~Serving();  // stops
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  [[nodiscard]] const ServerState& state() const { return state_; }
  // The port listened on.
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const MdnsOutcome& mdns() const { return mdns_; }

  // Stops, in this order: the listener and the relay (requests in flight get the server's grace,
  // the relay is told to stop as the listener stops and waited for within the same grace), the
  // periodic tasks, the phones' contact times written to the index, every worker's stop flag set,
  // then the workers joined in their order, and the announcement withdrawn; upload checks are
  // told to give up. The runtime is its owner's to stop afterwards. Blocking; not from one of
  // the runtime's threads. Idempotent.
  void stop();

 private:
  friend std::expected<std::unique_ptr<Serving>, StartFailure> start_serving(
      http::Runtime& runtime, layout::LibraryLayout layout, ServerConfig config,
      ServingOptions options);
  Serving(ServerState state, std::uint16_t port);

  ServerState state_;
  std::uint16_t port_;
  MdnsOutcome mdns_;
  std::unique_ptr<http::Server> server_;
  std::optional<platform::MdnsRegistration> announcement_;
  std::unique_ptr<PeriodicTask> library_check_;
  std::unique_ptr<PeriodicTask> maintenance_;
  // In the order of ServingOptions::workers; none for a worker without a thread.
  std::vector<std::optional<WorkerThread>> workers_;
  std::function<void(std::size_t worker)> joined_;
  bool stopped_ = false;
};

// The io threads of the runtime a library is served on. A phone uploads on up to four
// connections at once, and each connection's io thread receives and opens the pieces of its
// body while a file-work thread hashes and writes the one before: with fewer io threads, two
// connections take turns on one and the upload waits for them.
inline constexpr std::size_t kServingIoThreads = 4;

// The options of the runtime a library is served on.
[[nodiscard]] inline http::RuntimeOptions serving_runtime_options() {
  http::RuntimeOptions options;
  options.io_threads = kServingIoThreads;
  return options;
}

// Binds the port, builds the state on the opened library, announces it, starts the relay when
// the configuration names one, calls the started hook, starts the periodic tasks and the
// workers, then accepts phones' connections. Blocking; the runtime must outlive the Serving.
[[nodiscard]] std::expected<std::unique_ptr<Serving>, StartFailure> start_serving(
    http::Runtime& runtime, layout::LibraryLayout layout, ServerConfig config,
    ServingOptions options = {});

}  // namespace glimmerbox_core::server::serving
