/*
 * Puts the program's icon and its two-item menu on the desktop's tray. make_tray first has
 * write_icon_file store the embedded picture on disk, because the indicator is given a path and
 * not image bytes; if that fails, no menu or indicator is made. add_item then builds each menu
 * entry and passes the App as the callback's data, so the App must outlive the menu.
 */
#include "desktop/src/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include "core/src/error.h"
#include "core/src/platform/files.h"
#include "desktop/src/app_state.h"
#include "desktop/src/embedded_files.h"

namespace glimmerbox_desktop::host {
namespace {

constexpr std::string_view kTrayIconSource = "glimmerbox-256.png";
constexpr std::filesystem::perms kPrivateFolder = std::filesystem::perms::owner_all;

// Returns the written file's path, or an error text that names the path where one is involved.
std::expected<std::filesystem::path, std::string> write_icon_file() {
  const std::filesystem::path folder = glimmerbox_core::platform::user_runtime_dir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Set even when the folder already existed, since create_directories leaves an existing folder's
  // permissions alone.
  if (!ec)
    std::filesystem::permissions(folder, kPrivateFolder, ec);
  if (ec)
    return std::unexpected(glimmerbox_core::path_text(folder) + ": " + ec.message());
  const embedded::EmbeddedFile* icon = embedded::find_file(embedded::icon_files(), kTrayIconSource);
  const std::filesystem::path path = folder / kTrayIconFile;
  if (icon == nullptr)
    return std::unexpected(std::string("no tray icon"));
  if (auto written = glimmerbox_core::platform::write_file_atomically(path, icon->bytes);
      !written) {
    return std::unexpected(glimmerbox_core::path_text(written.error().path) + ": " +
                           written.error().error.message());
  }
  return path;
}

GtkWidget* add_item(GtkWidget* menu, std::string_view text,
                    void (*activate)(GtkMenuItem*, gpointer), App& app) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
  // The handler gets the App's bare address and holds no ownership of it.
  g_signal_connect(item, "activate", G_CALLBACK(activate), &app);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

}  // namespace

std::expected<void, std::string> make_tray(App& app) {
  auto icon = write_icon_file();
  if (!icon)
    return std::unexpected(icon.error());
  GtkWidget* menu = gtk_menu_new();
  // Kept because the same item serves as the middle-click target below.
  GtkWidget* show = add_item(
      menu, kShowItemText,
      [](GtkMenuItem*, gpointer data) { show_main_window(*static_cast<App*>(data)); }, app);
  add_item(
      menu, kQuitItemText, [](GtkMenuItem*, gpointer data) { static_cast<App*>(data)->exit(0); },
      app);
  // Lives as long as the process.
  AppIndicator* indicator = app_indicator_new(app.context().identifier.c_str(), icon->c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, std::string(kTrayTitle).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // An indicator opens its menu on the usual click and reports no click of its own: the middle
  // click shows the window instead.
  app_indicator_set_secondary_activate_target(indicator, show);
  // A new indicator starts out passive, which hides it, so this comes last, once title and menu
  // are in place.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace glimmerbox_desktop::host
