#pragma once
// The server thread host: serving one library on a thread of its own ("gx-server", in full
// "glimmerbox-server") with a runtime of its own, started by a blocking call that waits for the
// thread's one report, and stopped through the handle it returns.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/layout.h"
#include "core/src/server/common/config.h"
#include "core/src/server/serving.h"
#include "core/src/server/state.h"

namespace glimmerbox_desktop::host {

// The kernel keeps 15 bytes of a thread's name: the short one is the thread's, the log keeps
// the full one.
inline constexpr const char* kServerThreadFullName = "glimmerbox-server";
inline constexpr const char* kServerThreadName = "gx-server";
// Phones reach the desktop here; the program has no setting for it.
inline constexpr std::uint16_t kServerPort = glimmerbox_core::server::kPhonePort;
inline constexpr std::string_view kServerThreadStoppedText =
    "the server thread stopped unexpectedly (see the console log)";

// What a started server reports.
struct ServerHandleInfo {
  // The announcement's instance name, or why there is none.
  glimmerbox_core::server::serving::MdnsOutcome mdns;
  std::optional<std::filesystem::path> phone_logs_dir;
  std::uint16_t port = 0;
  glimmerbox_core::server::ServerState state;
};

// Tests and benchmarks only; the program never sets any of it.
struct ServerHostOptions {
  // 0 picks a free one.
  std::uint16_t port = kServerPort;
  // Stand-ins for the background workers.
  std::optional<std::vector<glimmerbox_core::server::serving::Worker>> workers;
  // Runs first on the server thread; a test makes it throw to end the thread without a report.
  std::function<void()> on_server_thread;
};

// The one-shot shutdown message: asked once, waited for by the server thread.
class ShutdownSignal {
 public:
  void ask();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable asked_changed_;
  bool asked_ = false;
};

// A running server. Destroying it stops the server and waits for its thread.
class ServerHandle {
 public:
  ServerHandle(ServerHandleInfo info, std::shared_ptr<ShutdownSignal> shutdown, std::thread thread);
  ServerHandle(ServerHandle&&) noexcept = default;
  ServerHandle& operator=(ServerHandle&& other) noexcept;
  ~ServerHandle();

  [[nodiscard]] const ServerHandleInfo& info() const { return info_; }

  // Sends the shutdown message once and waits for the server thread; never fails, and a second
  // call does nothing.
  void stop();

 private:
  ServerHandleInfo info_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::thread thread_;
};

// Serves the library in the folder (made first when `create`), waiting without a time limit for
// the server thread's report; the report's text, or why the thread didn't start or ended
// without one.
[[nodiscard]] std::expected<ServerHandle, std::string> start_server(
    const std::filesystem::path& folder, bool create, const ServerHostOptions& options = {});
void stop_server(ServerHandle& handle);

// A new library in a folder that must be empty (an entry that can't be read counts).
[[nodiscard]] std::expected<glimmerbox_core::layout::LibraryLayout, std::string>
open_or_create_library(const std::filesystem::path& folder);

}  // namespace glimmerbox_desktop::host
