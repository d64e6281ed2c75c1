/*
 * Asks the session's file manager over D-Bus to show the file, and starts xdg-open on the parent
 * folder when that fails. A missing bus, a failed connection, a path that makes no URI and a D-Bus
 * error other than a timeout all come back from show_items as plain false, so the caller learns of
 * an error only when xdg-open can't be started either.
 */
#include "desktop/src/reveal.h"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/linux_texts.h"
#include "core/src/platform/launch.h"

namespace glimmerbox_desktop::reveal {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kFileManagerInterface = "org.freedesktop.FileManager1";

// unique_ptr never calls its deleter on null, so the error of a successful call needs no check
// here.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;

// True when the session's file manager took the call. A connection of its own each time, so that
// the bus in use is always the one the environment names now.
bool show_items(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  // GLib wants the error slot null before each call; every failure below returns at once, so raw
  // is still null whenever the next call gets it.
  GError* raw = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw), &g_free);
  ErrorPtr error(raw);
  if (!address)
    return false;
  ConnectionPtr bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  error.reset(raw);
  if (!bus)
    return false;
  // Needs an absolute path: a relative one gives no URI and leads to xdg-open. Reserved characters
  // are escaped, so "no#1.jpg" ends in "no%231.jpg".
  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, &raw),
                                                &g_free);
  error.reset(raw);
  if (!uri)
    return false;
  // The "^as" format reads strings up to the closing null; the last "s" is ShowItems' startup id,
  // left empty.
  const gchar* uris[] = {uri.get(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), kFileManagerName, kFileManagerPath, kFileManagerInterface, "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(timeout.count()), nullptr, &raw);
  error.reset(raw);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return true;
  }
  // The call reached a file manager that is slow to answer: it shows the file in its own time.
  return g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

}  // namespace

std::expected<void, std::string> reveal_in_explorer(const std::filesystem::path& path,
                                                    std::chrono::milliseconds timeout) {
  if (show_items(path, timeout))
    return {};
  // xdg-open on the file itself would open the file, so "/library/a b.jpg" is passed as
  // "/library".
  const std::vector<std::string> arguments{path.parent_path().string()};
  if (auto started = glimmerbox_core::platform::launch_program("xdg-open", arguments); !started) {
    return std::unexpected(
        fmt::format(fmt::runtime(glimmerbox_core::linux_texts::kFileManagerFailed),
                    started.error().error.message()));
  }
  return {};
}

}  // namespace glimmerbox_desktop::reveal
