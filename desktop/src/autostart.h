#pragma once
// Starting at login: release builds start with the session, hidden, through the user's autostart
// entry (<identifier>.desktop in the autostart folder). Start-up brings the entry in line with
// the settings; the window turns it on or off; the health report has a row about it; the window
// learns the version and the build kind from AppInfo.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/json.h"
#include "core/src/platform/services.h"
#include "core/src/server/safekeeping/health.h"

namespace glimmerbox_desktop::autostart {

// A build with exactly this identifier is a release build; any other is a dev build, which never
// reads or writes the entry.
inline constexpr std::string_view kReleaseIdentifier = "com.velmorrow.glimmerbox.desktop";
// On the entry's command line; keeps the window hidden at start.
inline constexpr std::string_view kAutostartArgument = "--autostart";

// What the application handle knows of this build and this process.
struct BuildFacts {
  std::string identifier;
  std::string version;
  // The running program's own path; none when it can't be told.
  std::optional<std::filesystem::path> program;
  // The settings folder; none when it can't be resolved.
  std::optional<std::filesystem::path> settings_folder;
};

[[nodiscard]] bool is_release(std::string_view identifier);

// One argument quoted for a desktop entry's Exec line: inside double quotes, a backslash before
// '"', '`', '$' and '\', and '%' written "%%".
[[nodiscard]] std::string exec_quoted(std::string_view argument);
// The program's quoted path, then " --autostart"; none for an unknown path.
[[nodiscard]] std::optional<std::string> autostart_command(
    const std::optional<std::filesystem::path>& program);

// The entry's state; each has its word, which the window reads as a value: "on",
// "off_in_windows" (present, switched off by the session's startup settings), "off".
enum class EntryState { on, off_in_windows, off };
[[nodiscard]] std::string_view entry_word(EntryState state);
[[nodiscard]] EntryState entry_state(const glimmerbox_core::platform::RunValue& value);

// Called once at start-up; logs its failures at WARN and never fails.
void sync_start_with_windows(const BuildFacts& build);
// The window's switch; errors are the window's texts.
[[nodiscard]] std::expected<void, std::string> set_start_with_windows(const BuildFacts& build,
                                                                      bool on);
// The health report's "autostart" row; none in a dev build.
[[nodiscard]] std::optional<glimmerbox_core::server::HealthCheck> autostart_check(
    const BuildFacts& build);

struct AppInfo {
  std::string version;
  bool release = false;
  // The entry's word in a release build; none (null) in a dev build.
  std::optional<std::string> start_with_windows;

  // {"version", "release", "start_with_windows"}, in that order.
  [[nodiscard]] glimmerbox_core::json::OrderedJson to_json() const;
  bool operator==(const AppInfo&) const = default;
};
[[nodiscard]] AppInfo app_info(const BuildFacts& build);

// True when any command-line argument is "--autostart" exactly.
[[nodiscard]] bool started_by_autostart(std::span<const std::string> arguments);

}  // namespace glimmerbox_desktop::autostart
