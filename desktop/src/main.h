#pragma once
// The program's spine: the log, the application context, the one-copy rule, the main loop, the
// one-time setup as the loop's first piece of work, and the end of the loop.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/platform/services.h"
#include "desktop/src/app.h"
#include "desktop/src/app_state.h"
#include "desktop/src/shell.h"

namespace glimmerbox_desktop::host {

// Set: serve this library for this run only, and remember no library in the settings.
inline constexpr const char* kLibraryVariable = "GLIMMERBOX_LIBRARY";
inline constexpr const char* kOneCopyThreadFullName = "glimmerbox-one-copy";
inline constexpr const char* kOneCopyThreadName = "gx-one-copy";

// The events of the main loop that the program acts on: only the end of the loop.
enum class RunEvent { Exit };

// The library part of setup: the settings loaded, the library to serve decided (GLIMMERBOX_LIBRARY,
// else the saved one, started with `start`) and AppState registered. Blocks while it starts.
void setup_library(App& app, const ServerStart& start = program_server_start());

// Once, as the main loop's first piece of work: the settings, the library to serve, AppState,
// the drive watch and (with the first copy's socket) the one-copy listener. Its error ends the
// program. The socket is closed when setup fails before the listener has it.
[[nodiscard]] std::expected<void, std::string> setup(
    App& app, std::optional<glimmerbox_core::platform::FirstCopy> instance);

// At the end of the loop the served library is stopped (under the library lock) and waited for.
void on_run_event(App& app, RunEvent event);

// The body of "glimmerbox-one-copy": each "show" of a later copy shows the main window; a failed
// wait ends the thread and closes the socket.
void one_copy_listener(App& app, glimmerbox_core::platform::FirstCopy instance);

// The program: log, context, one-copy claim, main loop until SIGTERM, SIGINT or an exit request,
// then the served library stopped. Ends the process without running static destructors: the
// drive watch and the one-copy listener are never joined and may still use what they would
// tear down. The page's commands go to `commands`. `prepare` runs once the application handle is
// made, before anything else uses it (the test host registers its updater there).
[[noreturn]] void run_program(int argc, char** argv, CommandHandler commands,
                              const std::function<void(App&)>& prepare = {});

}  // namespace glimmerbox_desktop::host
