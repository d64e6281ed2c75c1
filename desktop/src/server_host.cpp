/*
 * Runs one library's server on its own thread and hands the caller a handle once it is up.
 * start_server creates a promise and a shared shutdown signal, starts the thread and blocks on the
 * promise; the thread opens or creates the library, starts serving and fulfils the promise with
 * either the server's details or an error text. It then sleeps on the signal until
 * ServerHandle::stop asks, takes the server down before its runtime, and is joined by the handle.
 */
#include "desktop/src/server_host.h"

#include <pthread.h>

#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/src/error.h"
#include "core/src/log.h"
#include "core/src/server/http/runtime.h"

namespace glimmerbox_desktop::host {

namespace core = glimmerbox_core;
namespace serving = core::server::serving;

namespace {

constexpr std::string_view kLogTarget = "glimmerbox_desktop::host";

using Report = std::expected<ServerHandleInfo, std::string>;

// A failed announcement doesn't fail the start: its reason is logged in place of the name and
// travels on in the report.
std::string mdns_text(const serving::MdnsOutcome& mdns) {
  return mdns ? *mdns : mdns.error();
}

// The server task: opens the library, serves it, reports, and once the shutdown message comes
// stops serving in order. Any failure before the report is the report.
void serve_library(core::server::http::Runtime& runtime, const std::filesystem::path& folder,
                   bool create, std::promise<Report>& report, ShutdownSignal& shutdown,
                   const ServerHostOptions& options) {
  std::expected<core::layout::LibraryLayout, std::string> layout;
  if (create) {
    layout = open_or_create_library(folder);
  } else if (auto opened = core::layout::open_library(folder)) {
    layout = *std::move(opened);
  } else {
    layout = std::unexpected(fmt::format("Couldn't open the library in {}: {}",
                                         core::path_text(folder), opened.error().display()));
  }
  if (!layout) {
    report.set_value(std::unexpected(layout.error()));
    return;
  }
  core::server::ServerConfig config = core::server::server_config_defaults();
  // Copied now because config is moved into start_serving, while the report still needs the
  // folder.
  const std::optional<std::filesystem::path> phone_logs_dir = config.phone_logs_dir;

  serving::ServingOptions serving_options;
  serving_options.port = options.port;
  serving_options.report = [](core::server::http::ReportLevel level, std::string_view message) {
    if (level == core::server::http::ReportLevel::Recovered) {
      core::log::info(kLogTarget, message);
    } else {
      core::log::warn(kLogTarget, "server trouble", {{"error", message}});
    }
  };
  if (options.workers) {
    serving_options.workers = *options.workers;
  }
  // Sends the success report, after which start_server may return while this thread hasn't yet
  // reached shutdown.wait(). The locals captured by reference stay alive, as this function returns
  // only after the server is gone.
  serving_options.started = [&](const serving::Started& started) {
    core::log::info(
        kLogTarget, "server started",
        {{"library", folder}, {"port", started.port}, {"mdns", mdns_text(started.mdns)}});
    report.set_value(ServerHandleInfo{started.mdns, phone_logs_dir, started.port,
                                      core::server::clone_state(started.state)});
  };
  auto served = serving::start_serving(runtime, *std::move(layout), std::move(config),
                                       std::move(serving_options));
  if (!served) {
    const serving::StartFailure& failure = served.error();
    // A bind failure gets its own text with the port, since the user can cure it by stopping the
    // other program.
    report.set_value(std::unexpected(
        failure.step == serving::StartFailure::Step::Bind
            ? fmt::format("Port {} is already in use ({}). Is gx-serve (or another copy of this "
                          "app) still running? Stop it, then press Retry.",
                          options.port, failure.cause)
            : fmt::format("Couldn't start the server: {}", failure.message)));
    return;
  }
  shutdown.wait();
  // The accept loop retries failed accepts, so serving ends only here, never with an error of
  // its own.
  (*served)->stop();
  // The server is destroyed here, while the runtime it was started on still runs;
  // run_server_thread stops that runtime afterwards.
  served->reset();
  core::log::info(kLogTarget, "server stopped", {{"library", folder}});
}

// Everything comes by value, so nothing depends on the caller's arguments outliving start_server.
// The promise dies when this function returns; if no value was set, that wakes the waiting
// start_server with a future_error.
void run_server_thread(std::filesystem::path folder, bool create, std::promise<Report> report,
                       std::shared_ptr<ShutdownSignal> shutdown, ServerHostOptions options) {
  // The full name has 17 characters, and this call rejects a name over 15 instead of shortening
  // it.
  pthread_setname_np(pthread_self(), kServerThreadName);
  // An exception leaving the thread would end the process: it ends the thread, and a report not
  // yet sent reads as the thread having stopped unexpectedly.
  try {
    if (options.on_server_thread) {
      options.on_server_thread();
    }
    std::unique_ptr<core::server::http::Runtime> runtime;
    try {
      runtime = std::make_unique<core::server::http::Runtime>(serving::serving_runtime_options());
    } catch (const std::exception& error) {
      report.set_value(
          std::unexpected(fmt::format("couldn't start the async runtime: {}", error.what())));
      return;
    }
    serve_library(*runtime, folder, create, report, *shutdown, options);
    runtime->stop();
  } catch (const std::exception& error) {
    core::log::error(kLogTarget, "the server thread failed",
                     {{"thread", kServerThreadFullName}, {"error", error.what()}});
  } catch (...) {
    core::log::error(kLogTarget, "the server thread failed",
                     {{"thread", kServerThreadFullName}, {"error", "unknown"}});
  }
}

}  // namespace

// The flag stays set, so a request made before the server thread starts waiting isn't lost.
void ShutdownSignal::ask() {
  std::lock_guard lock(mutex_);
  asked_ = true;
  asked_changed_.notify_all();
}

void ShutdownSignal::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers both spurious wakeups and a flag that was set earlier.
  asked_changed_.wait(lock, [this] { return asked_; });
}

ServerHandle::ServerHandle(ServerHandleInfo info, std::shared_ptr<ShutdownSignal> shutdown,
                           std::thread thread)
    : info_(std::move(info)), shutdown_(std::move(shutdown)), thread_(std::move(thread)) {}

// The server held so far is stopped first: assigning over a thread that is still joinable would
// end the process.
ServerHandle& ServerHandle::operator=(ServerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    info_ = std::move(other.info_);
    shutdown_ = std::move(other.shutdown_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ServerHandle::~ServerHandle() {
  stop();
}

// Taking the pointer out leaves null behind, so the request goes out once. A moved-from handle has
// neither a signal nor a joinable thread, and its destructor does nothing here.
void ServerHandle::stop() {
  if (std::shared_ptr<ShutdownSignal> shutdown = std::exchange(shutdown_, nullptr)) {
    shutdown->ask();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void stop_server(ServerHandle& handle) {
  handle.stop();
}

std::expected<ServerHandle, std::string> start_server(const std::filesystem::path& folder,
                                                      bool create,
                                                      const ServerHostOptions& options) {
  std::promise<Report> report;
  std::future<Report> reported = report.get_future();
  auto shutdown = std::make_shared<ShutdownSignal>();
  std::thread thread;
  try {
    thread = std::thread(run_server_thread, folder, create, std::move(report), shutdown, options);
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("couldn't start the server thread: {}", error.what()));
  }
  Report result;
  try {
    // Throws when the thread ended without a report, because its promise was destroyed
    // unfulfilled.
    result = reported.get();
  } catch (const std::future_error&) {
    thread.join();
    return std::unexpected(std::string(kServerThreadStoppedText));
  }
  if (!result) {
    // After a failure report the thread is already on its way out. It must still be joined, since
    // destroying a joinable std::thread ends the process.
    thread.join();
    return std::unexpected(result.error());
  }
  return ServerHandle(*std::move(result), std::move(shutdown), std::move(thread));
}

std::expected<core::layout::LibraryLayout, std::string> open_or_create_library(
    const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  // Checked before the emptiness test: a failed open leaves an end iterator, which would make an
  // unreadable or missing folder look empty.
  if (error) {
    return std::unexpected(
        fmt::format("Couldn't read {}: {}", core::path_text(folder), error.message()));
  }
  // An entry that can't be read counts as an entry.
  if (entries != std::filesystem::directory_iterator()) {
    // The iterator skips only "." and "..", so a single hidden file is enough to refuse the
    // folder.
    return std::unexpected(
        fmt::format("{} isn't empty. Choose an empty folder for a new library, or use \"Open "
                    "library\" if it already is one.",
                    core::path_text(folder)));
  }
  auto created = core::layout::create_library(folder);
  if (!created) {
    return std::unexpected(fmt::format("Couldn't create a library in {}: {}",
                                       core::path_text(folder), created.error().display()));
  }
  return *std::move(created);
}

}  // namespace glimmerbox_desktop::host
