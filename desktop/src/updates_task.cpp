// The update task and its clock: the only part of the updater that needs Asio's coroutines.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/log.h"
#include "core/src/server/http/runtime.h"
#include "desktop/src/updates.h"

namespace glimmerbox_desktop::updates {

namespace asio = boost::asio;

namespace {

// The clock for real runs. `sleep` answers true whatever became of the timer, so with this clock
// neither of update_task's sleeps ends the task; a false answer is how another clock can stop it.
class SteadyTaskClock final : public TaskClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> sleep(std::chrono::milliseconds how_long) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    boost::system::error_code ignored;
    // redirect_error puts a cancelled wait into `ignored`; without it the co_await would throw.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return true;
  }
};

}  // namespace

std::unique_ptr<TaskClock> steady_task_clock() {
  return std::make_unique<SteadyTaskClock>();
}

std::expected<void, std::string> start_updates(App& app, Updater updater) {
  // A build that isn't a release succeeds here without registering anything or starting a task.
  if (!host::is_release_build(app)) {
    return {};
  }
  auto registered = std::make_shared<Updater>(std::move(updater));
  if (!app.state().manage(registered)) {
    registered = app.state().get<Updater>();
  }
  (void)app.state().manage(std::make_shared<UpdateState>());
  // Detached: nobody waits for the task, and it holds `app` by reference, so the App has to
  // outlive it.
  asio::co_spawn(app.window_runtime().io(), update_task(app), asio::detached);
  return {};
}

asio::awaitable<void> update_task(App& app) {
  namespace http = glimmerbox_core::server::http;
  // This shared_ptr lives in the coroutine's frame and keeps the updater, and so the clock
  // referred to below, alive across each wait.
  const std::shared_ptr<Updater> updater = app.state().get<Updater>();
  if (!updater) {
    co_return;
  }
  TaskClock& clock = *updater->clock;
  asio::thread_pool& pool = app.window_runtime().blocking();
  if (!co_await clock.sleep(updater->timing.first_check)) {
    co_return;
  }
  // Due at once, so the first check runs as soon as the first sleep is over.
  auto next_check = clock.now();
  while (true) {
    if (clock.now() >= next_check) {
      auto check = [&app, &updater] { updater->check(app); };
      (void)co_await http::run_blocking(pool, std::move(check));
      // Counted from the end of this check, whatever its outcome.
      next_check = clock.now() + updater->timing.check_every;
    }
    auto consider = [&app] {
      // Only the user starts an install here: the task says why the update waits.
      if (auto_update_enabled(app) && update_ready(app)) {
        set_waiting_for(app, reason_to_wait(app));
      }
    };
    (void)co_await http::run_blocking(pool, std::move(consider));
    // A due check is noticed only when a tick ends, so it can run up to one tick late.
    if (!co_await clock.sleep(updater->timing.tick)) {
      co_return;
    }
  }
}

}  // namespace glimmerbox_desktop::updates
