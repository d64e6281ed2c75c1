#pragma once
// settings.json: the desktop's few choices and facts that outlive the process (the served
// library and its place, starting at login, automatic updates, an update being installed and the
// last one that finished), one file per user and per build identifier.
//
// Every reader loads the file from disk when it needs a value; every change is a load, a change
// of one field and a save of the whole file. One process-wide lock is held around each of those
// load-modify-save operations and around every save, so that the main thread, the drive watch
// and the window's async runtime never lose each other's change nor interleave their writes.
// A save goes through a temporary file that is renamed over settings.json, so that a crash or
// a power cut leaves either the old file or the new one, never a partial one.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "core/src/json.h"
#include "core/src/layout.h"

namespace glimmerbox_desktop::settings {

inline constexpr std::string_view kSettingsFileName = "settings.json";
// Far beyond any file of ours; a bigger one is not read.
inline constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;
// A file that doesn't parse is kept beside it as "settings.json.damaged-{UTC time}" before a
// change replaces it; the newest few of those are kept.
inline constexpr std::string_view kDamagedSuffix = ".damaged-";
inline constexpr std::size_t kDamagedKept = 3;
// The save's error for a path whose text is not UTF-8: the file can only hold Unicode text.
inline constexpr std::string_view kInvalidUtf8Text = "path contains invalid UTF-8 characters";

// What a failed save (or a load-modify-save whose load failed) returns. Its display() is what
// the callers put into their own words.
using SettingsError = glimmerbox_core::CoreError;
template <typename T>
using SettingsResult = std::expected<T, SettingsError>;

// Written just before an installer runs; every key is required on load.
struct InstallingUpdate {
  std::string from;
  std::string to;
  bool window_was_open = false;

  // {"from", "to", "window_was_open"}
  static glimmerbox_core::json::Read<InstallingUpdate> from_json(
      const glimmerbox_core::json::Json& value);
  bool operator==(const InstallingUpdate&) const = default;
};

// Written at the first start after an update took; every key is required on load. `at` is an
// RFC 3339 UTC time.
struct LastUpdate {
  std::string from;
  std::string to;
  std::string at;

  // {"from", "to", "at"}
  static glimmerbox_core::json::Read<LastUpdate> from_json(
      const glimmerbox_core::json::Json& value);
  bool operator==(const LastUpdate&) const = default;
};

// The whole file, in the order of its keys. Every field may be absent (null); the defaults have
// all six absent. false and absent differ for the two flags and are both written back as read.
struct Settings {
  std::optional<std::filesystem::path> library;
  std::optional<glimmerbox_core::layout::LibraryLocation> location;
  // Absent: not decided yet (release builds then treat it as on).
  std::optional<bool> start_with_windows;
  // Absent: on.
  std::optional<bool> auto_update;
  std::optional<InstallingUpdate> installing_update;
  std::optional<LastUpdate> last_update;

  // {"library", "location", "start_with_windows", "auto_update", "installing_update",
  // "last_update"}; unknown keys are skipped, a missing key is null.
  static glimmerbox_core::json::Read<Settings> from_json(const glimmerbox_core::json::Json& value);
  bool operator==(const Settings&) const = default;
};

// <folder>/settings.json
[[nodiscard]] std::filesystem::path settings_file(const std::filesystem::path& folder);

// The file's bytes for these settings: 2-space indentation, every key present, no final newline.
// A path that is not valid UTF-8 fails with kInvalidUtf8Text.
[[nodiscard]] SettingsResult<std::string> settings_text(const Settings& settings);

// The settings in the folder. Never fails: no file gives the defaults without a word; one that
// can't be read (or is larger than kMaxSettingsBytes) gives the defaults and one WARN line with
// the reason for as long as it stays the same; one that doesn't parse gives the defaults and a
// WARN "ignoring unreadable settings file: {}". A leading byte order mark is skipped.
[[nodiscard]] Settings load_settings(const std::filesystem::path& folder);

// Writes the whole file, creating the folder and its parents. A failed save leaves the file as
// it was.
[[nodiscard]] SettingsResult<void> save_settings(const std::filesystem::path& folder,
                                                 const Settings& settings);

// Load-modify-save operations: each loads the file, changes its one field, saves the whole file
// and returns the save's error. A missing file or one that doesn't parse counts as the defaults
// (a damaged file is so replaced, after it was kept beside it: when it can't be kept, the change
// fails and the file stays); any other read failure is returned and the file is left alone,
// so that a passing failure to read a good file never throws its other values away.

// start_with_windows = true
[[nodiscard]] SettingsResult<void> turn_on_start_with_windows(const std::filesystem::path& folder);
// start_with_windows = on
[[nodiscard]] SettingsResult<void> save_start_with_windows(const std::filesystem::path& folder,
                                                           bool on);
// library = the location's root, location = the location
[[nodiscard]] SettingsResult<void> save_library_location(
    const std::filesystem::path& folder, const glimmerbox_core::layout::LibraryLocation& location);
// auto_update = on
[[nodiscard]] SettingsResult<void> save_auto_update(const std::filesystem::path& folder, bool on);
// installing_update = {from, to, window_was_open}
[[nodiscard]] SettingsResult<void> save_installing_update(const std::filesystem::path& folder,
                                                          std::string_view from,
                                                          std::string_view to,
                                                          bool window_was_open);
// installing_update = null
[[nodiscard]] SettingsResult<void> clear_installing_update(const std::filesystem::path& folder);
// installing_update = null; when took, also last_update = {from, to, at: now}
[[nodiscard]] SettingsResult<void> record_update_outcome(const std::filesystem::path& folder,
                                                         bool took, std::string_view from,
                                                         std::string_view to);

}  // namespace glimmerbox_desktop::settings
