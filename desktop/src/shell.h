#pragma once
// The program's GTK side at start-up: the main window made (hidden) and registered with the
// application handle, the tray, and whether the window shows at start. Main thread.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/src/app.h"
#include "desktop/src/autostart.h"
#include "desktop/src/bridge.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace glimmerbox_desktop::host {

// The main window's GTK objects, kept in the handle's state store (dialogs take the window as
// their parent). Main thread only.
struct MainWindowHandle {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};
// The main window, or null before it is made. Main thread only.
[[nodiscard]] GtkWindow* main_gtk_window(App& app);

// What after_update_check answers.
enum class StartWindow { hidden = 0, shown = 1, shown_unless_autostart = 2 };

// What the page's commands reach: the program's dispatcher, which lives above this library.
// Called on the main thread; the responder answers once, from any thread.
using CommandHandler = std::function<void(
    App& app, std::string name, std::optional<nlohmann::json> args, bridge::Responder responder)>;

// The main window with the embedded front end, the bridge to `commands` and the media scheme,
// made hidden and registered under kMainWindowLabel. GTK must be initialised.
void build_main_window(App& app, CommandHandler commands);

// Whether an update's installer asked for the window at this start (updates::after_update_check,
// which also records whether that update took).
[[nodiscard]] StartWindow after_update_check(App& app);

// Shows the main window, or leaves it hidden, as after_update_check and --autostart say.
void decide_window_at_start(App& app);

// What starting at login needs to know of this build and this process.
[[nodiscard]] autostart::BuildFacts build_facts(const App& app);

}  // namespace glimmerbox_desktop::host
