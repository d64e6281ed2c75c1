#include "desktop/src/main.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>

#include "core/src/log.h"
#include "core/src/platform/memory.h"
#include "core/src/server/pc_media/pc_media.h"
#include "desktop/src/app_state.h"
#include "desktop/src/logging.h"
#include "desktop/src/open_elsewhere.h"
#include "desktop/src/settings.h"
#include "desktop/src/shell.h"
#include "desktop/src/tray.h"
#include "desktop/src/updates.h"

namespace glimmerbox_desktop::host {

namespace core = glimmerbox_core;

namespace {

constexpr std::string_view kLogTarget = "glimmerbox_desktop::host";

gboolean end_loop_on_signal(gpointer data) {
  core::log::info(kLogTarget, "stop signal received");
  static_cast<App*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

// Starts a detached thread; the system's error text when it can't.
template <typename Body>
std::expected<void, std::string> start_detached(const char* name, Body body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

void setup_library(App& app, const ServerStart& start) {
  open_elsewhere::tidy_open_elsewhere();
  const std::filesystem::path folder = settings_folder(app);
  const settings::Settings saved = settings::load_settings(folder);
  const char* chosen = std::getenv(kLibraryVariable);
  LibraryState library;
  if (chosen != nullptr) {
    core::log::info(kLogTarget, "GLIMMERBOX_LIBRARY: serving this library for this run only",
                    {{"library", chosen}});
    library = serve_folder(chosen, start);
  } else {
    library = start_library_from_settings(saved, start);
  }
  app.state().manage(
      std::make_shared<AppState>(folder, std::move(library), saved.location, chosen == nullptr));
}

std::expected<void, std::string> setup(App& app,
                                       std::optional<core::platform::FirstCopy> instance) {
  setup_library(app);

  if (auto started = start_detached(kDriveWatchThreadName, [&app] { drive_watch(app); });
      !started) {
    return std::unexpected(started.error());
  }
  if (auto tray = make_tray(app); !tray) {
    return std::unexpected(tray.error());
  }
  if (auto started = updates::start_updates(app); !started) {
    return std::unexpected(started.error());
  }
  decide_window_at_start(app);
  autostart::sync_start_with_windows(build_facts(app));
  if (instance) {
    auto listener = std::make_shared<std::optional<core::platform::FirstCopy>>(std::move(instance));
    auto started = start_detached(kOneCopyThreadName, [&app, listener] {
      core::platform::FirstCopy handle = std::move(**listener);
      listener->reset();
      one_copy_listener(app, std::move(handle));
    });
    if (!started) {
      return std::unexpected(started.error());
    }
  }
  return {};
}

void on_run_event(App& app, RunEvent event) {
  if (event != RunEvent::Exit) {
    return;
  }
  const std::shared_ptr<AppState> state = app_state(app);
  if (!state) {
    return;
  }
  // Stopping happens under the lock, so that nothing starts another server meanwhile.
  std::lock_guard lock(state->library_mutex);
  state->library = NoLibrary{};
}

void one_copy_listener(App& app, core::platform::FirstCopy instance) {
  while (true) {
    auto shown = instance.wait_for_show();
    if (!shown) {
      core::log::warn(kLogTarget, "stopped listening for other copies of the app",
                      {{"error", shown.error().error.message()}});
      return;
    }
    if (*shown) {
      show_main_window(app);
    }
  }
}

void run_program(int argc, char** argv, CommandHandler commands,
                 const std::function<void(App&)>& prepare) {
  // First of all, before any thread has made an arena of its own (see cap_malloc_arenas).
  core::platform::cap_malloc_arenas();
  init_logging();
  // Before any thread starts, so that every one of them has the raised limit.
  if (auto raised = core::platform::raise_descriptor_limit(); !raised) {
    core::log::warn(kLogTarget, "couldn't raise the limit on open files",
                    {{"error", raised.error().error.message()}});
  }
  auto context = build_context_on_large_stack([] { return generate_context(); });
  if (!context) {
    core::log::error(kLogTarget, context.error());
    std::fputs((context.error() + "\n").c_str(), stderr);
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  // Lives until the process ends; the threads that use it are never joined.
  App* app = new App(*std::move(context), std::vector<std::string>(argv, argv + argc));
  if (prepare) {
    prepare(*app);
  }

  auto claim = core::platform::claim_single_instance(app->context().identifier);
  auto instance = std::make_shared<std::optional<core::platform::FirstCopy>>();
  if (!claim) {
    core::log::warn(kLogTarget, fmt::format("couldn't check for another copy of the app: {}",
                                            claim.error().error.message()));
  } else if (std::holds_alternative<core::platform::AnotherCopyRunning>(*claim)) {
    // The claim has told the running copy to show its window.
    core::log::info(kLogTarget, "Glimmerbox is already running: showing its window");
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
  } else {
    instance->emplace(std::move(std::get<core::platform::FirstCopy>(*claim)));
  }
  // Only the copy that goes on running may move its large log aside.
  move_large_log_aside();
  // Once, on the main thread, before the served library's workers decode a picture.
  if (auto started = core::server::pc_media::start_media_libraries(argv[0]); !started) {
    core::log::warn(kLogTarget, "couldn't start the image library", {{"error", started.error()}});
  }

  // After the claim, so that a second start signals the first even without a display.
  if (!gtk_init_check(&argc, &argv)) {
    core::log::error(
        kLogTarget, "couldn't open the display: Glimmerbox needs a desktop session",
        {{"display", std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : ""}});
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  build_main_window(*app, std::move(commands));

  // A reader of a socket that went away must not end the program in the middle of a write.
  ::signal(SIGPIPE, SIG_IGN);
  g_unix_signal_add(SIGTERM, end_loop_on_signal, app);
  g_unix_signal_add(SIGINT, end_loop_on_signal, app);
  const int code = app->run([app, instance] {
    if (auto done = setup(*app, std::move(*instance)); !done) {
      core::log::error(kLogTarget, "setup failed", {{"error", done.error()}});
      app->exit(EXIT_FAILURE);
    }
  });
  on_run_event(*app, RunEvent::Exit);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace glimmerbox_desktop::host
