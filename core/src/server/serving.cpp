#include "core/src/server/serving.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "core/src/log.h"
#include "core/src/server/desktop.h"
#include "core/src/server/safekeeping/extra_copy_round.h"
#include "core/src/server/library/pc_previews.h"
#include "core/src/server/safekeeping/recheck.h"
#include "core/src/server/relay/relay.h"
#include "core/src/server/phone_api/routes.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::serving {

namespace {

constexpr std::string_view kLogTarget = "glimmerbox_core::server";

}  // namespace

std::expected<WorkerThread, std::string> WorkerThread::start(const char* name, ServerState state,
                                                             WorkerBody body) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([name, state = std::move(state), body = std::move(body), stop]() mutable {
      pthread_setname_np(pthread_self(), name);
      // An exception leaving a thread would end the process; this one ends only the worker.
      try {
        body(std::move(state), stop);
      } catch (const std::exception& error) {
        log::error(kLogTarget, "a worker thread failed",
                   {{"thread", name}, {"error", error.what()}});
      } catch (...) {
        log::error(kLogTarget, "a worker thread failed", {{"thread", name}, {"error", "unknown"}});
      }
    });
    return WorkerThread(std::move(stop), std::move(thread));
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

WorkerThread::~WorkerThread() {
  if (stop_) {
    set_stop_flag();
  }
  join();
}

void WorkerThread::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::expected<std::optional<WorkerThread>, std::string> start_pc_previews(
    const ServerState& state) {
  return WorkerThread::start(
      pc_previews::kPcPreviewsThreadName, clone_state(state),
      [](ServerState state, StopFlag stop) { pc_previews::run(state, *stop); });
}

std::expected<std::optional<WorkerThread>, std::string> start_library_recheck(
    const ServerState& state) {
  return WorkerThread::start(recheck::kRecheckThreadName, clone_state(state),
                             [](ServerState state, StopFlag stop) {
                               recheck::recheck_thread(std::move(state), std::move(stop));
                             });
}

std::expected<std::optional<WorkerThread>, std::string> start_extra_copy(const ServerState& state) {
  return WorkerThread::start(safekeeping::kExtraCopyThreadName, clone_state(state),
                             [](ServerState state, StopFlag stop) {
                               safekeeping::extra_copy_thread(std::move(state), std::move(stop));
                             });
}

std::vector<Worker> default_workers() {
  return {
      {pc_previews::kPcPreviewsThreadName, "couldn't start making previews on this PC",
       start_pc_previews},
      {recheck::kRecheckThreadName, "couldn't start the library re-check", start_library_recheck},
      {safekeeping::kExtraCopyThreadName, "couldn't start keeping the extra copy",
       start_extra_copy},
  };
}

Serving::Serving(ServerState state, std::uint16_t port)
    : state_(std::move(state)), port_(port), mdns_(std::unexpected(std::string())) {}

Serving::~Serving() {
  stop();
}

void Serving::stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  // The relay holds a router, and with it the state: it is told to stop as the listener stops,
  // and both share the server's grace.
  const auto deadline = std::chrono::steady_clock::now() + http::kShutdownGraceDefault;
  if (const std::optional<RelayHandle> relay = state_.relay->handle()) {
    relay::stop_relay_task(*relay);
  }
  server_->stop();
  if (!stop_relay(state_, deadline)) {
    log::warn(kLogTarget, "the relay connection didn't end in time");
  }
  // A run in progress finishes first.
  library_check_->stop();
  maintenance_->stop();
  flush_contact_times(state_);
  // Every flag first, so that the workers wind down side by side; then each is waited for in
  // its order. A worker whose body failed has ended already.
  for (const std::optional<WorkerThread>& worker : workers_) {
    if (worker) {
      worker->set_stop_flag();
    }
  }
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i]) {
      workers_[i]->join();
      if (joined_) {
        joined_(i);
      }
    }
  }
  workers_.clear();
  server_.reset();
  library_check_.reset();
  maintenance_.reset();
  announcement_.reset();
  state_.upload_checks->stop = true;
}

std::expected<std::unique_ptr<Serving>, StartFailure> start_serving(http::Runtime& runtime,
                                                                    layout::LibraryLayout layout,
                                                                    ServerConfig config,
                                                                    ServingOptions options) {
  // The port first: a second copy of the program, or anything else on the port, must never open
  // the store, whose opening runs crash recovery on files the other process is using.
  http::ServerOptions server_options;
  server_options.address = options.address;
  server_options.port = options.port;
  server_options.max_connections =
      options.max_connections.value_or(http::max_connections_for(platform::descriptor_limit()));
  server_options.report = options.report;
  auto server = http::Server::bind(runtime, std::move(server_options));
  if (!server) {
    return std::unexpected(
        StartFailure{StartFailure::Step::Bind, server.error().message, server.error().cause});
  }
  // Dropping the bound server on a failure below closes the listener.
  auto state = open_server_state(runtime, std::move(layout), std::move(config));
  if (!state) {
    return std::unexpected(StartFailure{StartFailure::Step::State, state.error().message(), {}});
  }
  if (options.prepare_state) {
    if (auto prepared = options.prepare_state(*state); !prepared) {
      return std::unexpected(StartFailure{StartFailure::Step::State, prepared.error(), {}});
    }
  }
  const std::uint16_t port = (*server)->port();
  std::unique_ptr<Serving> serving(new Serving(*std::move(state), port));
  serving->server_ = *std::move(server);
  const ServerState& served = serving->state_;

  if (auto registered = platform::register_mdns(uuid_text(served.library_id), port)) {
    serving->mdns_ = platform::mdns_instance_name();
    serving->announcement_.emplace(*std::move(registered));
  } else {
    serving->mdns_ = std::unexpected(registered.error());
  }
  if (served.relay_endpoint()) {
    auto started =
        start_relay(served, platform::read_trimmed_text(platform::relay_invite_key_path()));
    if (!started) {
      log::warn(kLogTarget, fmt::format("relay not started: {}", started.error().message()));
    }
  }
  // Before the report, so that whoever is told the library is served finds the port in its
  // state (a pairing offer lists it).
  served.listening_port->store(port);
  if (options.started) {
    options.started(Started{served, port, serving->mdns_});
  }
  serving->library_check_ = library_check_loop(served);
  serving->maintenance_ = maintenance_loop(served);
  serving->joined_ = std::move(options.joined);
  for (const Worker& worker : options.workers) {
    auto started = worker.start(served);
    if (!started) {
      log::warn(kLogTarget, worker.start_failure, {{"error", started.error()}});
      serving->workers_.emplace_back();
    } else {
      serving->workers_.push_back(*std::move(started));
    }
  }
  serving->server_->serve(build_router(served));
  return serving;
}

}  // namespace glimmerbox_core::server::serving
