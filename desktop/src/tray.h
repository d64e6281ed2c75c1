#pragma once
// The tray icon (a StatusNotifierItem through libayatana-appindicator3): id the identifier,
// title "Glimmerbox", and a menu of "Show Glimmerbox" (also the middle click) and "Quit (stops
// backups)". Without a tray on the desktop, or without a session bus, the icon just doesn't
// show. Main thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/src/app.h"

namespace glimmerbox_desktop::host {

inline constexpr std::string_view kTrayTitle = "Glimmerbox";
inline constexpr std::string_view kShowItemText = "Show Glimmerbox";
inline constexpr std::string_view kQuitItemText = "Quit (stops backups)";
// The icon file the tray names, written at start into the private runtime folder.
inline constexpr std::string_view kTrayIconFile = "tray-icon.png";

// The icon file and the indicator; the error's text when the icon file can't be written.
[[nodiscard]] std::expected<void, std::string> make_tray(App& app);

}  // namespace glimmerbox_desktop::host
