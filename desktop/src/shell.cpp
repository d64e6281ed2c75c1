/*
 * Builds the hidden main window, joins it to the application handle and decides whether it shows
 * at start. build_main_window has to run first: it stores the handle that main_gtk_window reads
 * and registers the function that shows the window. decide_window_at_start then acts on the update
 * check's answer and, in one case, on the program's arguments.
 */
#include "desktop/src/shell.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <memory>

#include "core/src/platform/files.h"
#include "desktop/src/app_state.h"
#include "desktop/src/main_window.h"
#include "desktop/src/updates.h"
#include "desktop/src/window_media.h"

namespace glimmerbox_desktop::host {

// The two headers each define this constant, so a change to one alone must stop the build.
static_assert(autostart::kReleaseIdentifier == kReleaseIdentifier);
static_assert(window::kMainWindowLabel == kMainWindowLabel);

void build_main_window(App& app, CommandHandler commands) {
  window::WindowOptions options;
  options.files = embedded::ui_files();
  options.data_folder = glimmerbox_core::platform::user_data_dir() / window::kWebViewFolder;
  options.cache_folder =
      std::filesystem::path(g_get_user_cache_dir()) / "Glimmerbox" / window::kWebViewFolder;
  // The handler is moved into the callback, but app is held by reference and must outlive the
  // window.
  options.invoker = [&app, commands = std::move(commands)](std::string name,
                                                           std::optional<nlohmann::json> args,
                                                           bridge::Responder responder) {
    commands(app, std::move(name), std::move(args), std::move(responder));
  };
  options.install_media = [&app](WebKitWebContext* context, WebKitWebView* view) {
    window::install_window_media(app, context, view);
  };
  const window::MainWindow made = window::make_main_window(std::move(options));
  GtkWindow* gtk_window = made.window;
  app.state().manage(std::make_shared<MainWindowHandle>(MainWindowHandle{made.window, made.view}));
  app.add_window(std::string(kMainWindowLabel), [gtk_window] { window::show_window(gtk_window); });
}

// Gives null until build_main_window has stored the handle, so callers must allow for that.
GtkWindow* main_gtk_window(App& app) {
  const auto handle = app.state().get<MainWindowHandle>();
  return handle ? handle->window : nullptr;
}

// The cast relies on StartWindow's numbers matching those of the updates function; change them
// together.
StartWindow after_update_check(App& app) {
  return static_cast<StartWindow>(updates::after_update_check(app));
}

void decide_window_at_start(App& app) {
  switch (after_update_check(app)) {
    case StartWindow::hidden:
      return;
    case StartWindow::shown:
      show_main_window(app);
      return;
    case StartWindow::shown_unless_autostart:
      if (!autostart::started_by_autostart(app.args()))
        show_main_window(app);
      return;
  }
}

autostart::BuildFacts build_facts(const App& app) {
  return {app.context().identifier, app.context().version, app.own_path(), settings_folder(app)};
}

}  // namespace glimmerbox_desktop::host
