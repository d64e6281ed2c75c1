/*
 * Turns the settings record into JSON text and back, and keeps it in one file per folder. Loading
 * reads bytes, skips a byte order mark and parses; a failure ends in a default record and a log
 * line, not in an error for the caller. The single-field operations go through one helper that
 * takes the process-wide mutex, loads, runs a small lambda on the record and saves, while a plain
 * load takes no lock and relies on the atomic replacement of the file. A change that meets an
 * unparsable file first puts its bytes into a sibling file and gives up if that fails.
 */
#include "desktop/src/settings.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/chrono.h>

#include "core/src/base/utf8.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/rfc3339.h"

namespace glimmerbox_desktop::settings {

namespace {

namespace json = glimmerbox_core::json;
namespace log = glimmerbox_core::log;
namespace platform = glimmerbox_core::platform;
using glimmerbox_core::CoreError;
using glimmerbox_core::layout::LibraryLocation;

constexpr std::string_view kTarget = "glimmerbox_desktop::settings";

// A new setting needs its key here, a read in Settings::from_json and a write in settings_text. As
// a save is built from the Settings record alone, a key that is not carried by it disappears from
// the file at the next change.
constexpr std::array<std::string_view, 6> kSettingsKeys = {
    "library", "location", "start_with_windows", "auto_update", "installing_update", "last_update"};
constexpr std::array<std::string_view, 3> kInstallingKeys = {"from", "to", "window_was_open"};
constexpr std::array<std::string_view, 3> kLastUpdateKeys = {"from", "to", "at"};

// Held around every save and every load-modify-save, so that two threads' changes never lose
// each other nor interleave their writes.
std::mutex& settings_mutex() {
  // Made at the first call, so there is no order of static initialisation to mind. It is not
  // recursive: code that holds it must call save_locked, since save_settings would lock it a
  // second time and hang.
  static std::mutex mutex;
  return mutex;
}

bool is_utf8(const std::filesystem::path& path) {
  return glimmerbox_core::utf8::is_valid(path.native());
}

// A path's text, or the save's error when it is not UTF-8 (the JSON writer would otherwise put
// replacement characters in its place and so save another path).
SettingsResult<std::string> path_value(const std::filesystem::path& path) {
  if (!is_utf8(path)) {
    return std::unexpected(CoreError::refused(std::string(kInvalidUtf8Text)));
  }
  return path.native();
}

SettingsResult<json::OrderedJson> location_value(const LibraryLocation& location) {
  // These two calls are made for their error alone; the text they give is dropped, because to_json
  // below writes the location itself.
  GX_TRY(path_value(location.root));
  if (location.folder) {
    GX_TRY(path_value(*location.folder));
  }
  if (location.volume_id && !glimmerbox_core::utf8::is_valid(*location.volume_id)) {
    return std::unexpected(CoreError::refused(std::string(kInvalidUtf8Text)));
  }
  return glimmerbox_core::layout::to_json(location);
}

json::OrderedJson or_null(const std::optional<json::OrderedJson>& value) {
  // A default-constructed JSON value is null, which is how an absent field is written.
  return value ? *value : json::OrderedJson();
}

// An editor on another system may have saved the file with a byte order mark; it says nothing.
std::string_view without_bom(std::string_view bytes) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // The result is a view into the caller's bytes, so those must outlive its use.
  return bytes.starts_with(kBom) ? bytes.substr(kBom.size()) : bytes;
}

// The settings in the bytes; the defaults, with the WARN, when they don't parse.
Settings parse_or_defaults(std::string_view bytes, bool* damaged = nullptr) {
  // Text that is valid JSON but has a wrong type or lacks a required member fails here just like
  // broken syntax.
  auto parsed = json::parse_as<Settings>(without_bom(bytes));
  if (!parsed) {
    log::warn(kTarget, fmt::format("ignoring unreadable settings file: {}", parsed.error()));
    if (damaged != nullptr) {
      *damaged = true;
    }
    return {};
  }
  return *std::move(parsed);
}

// A file that can't be read leaves the library unserved: said once for each reason, not at
// every one of the many loads.
void warn_unreadable(const glimmerbox_core::CoreError& error) {
  // A mutex of its own, because load_settings gets here without the settings lock. The last text
  // alone is remembered, and a good read doesn't clear it: the failures A, A, B, A give three
  // lines.
  static std::mutex mutex;
  static std::string last;
  const std::string text = error.display();
  std::lock_guard lock(mutex);
  if (text == last) {
    return;
  }
  last = text;
  log::warn(kTarget,
            fmt::format("couldn't read the settings file, so no library is served: {}", text));
}

// "settings.json.damaged-" and the UTC time to the second, compact so that the names sort by age.
std::string damaged_prefix() {
  return std::string(kSettingsFileName) + std::string(kDamagedSuffix);
}

// The age of a kept damaged file by its name: its time stamp, then the number a later file of the
// same second got (none: 0).
std::pair<std::string, std::size_t> damaged_age(std::string_view name) {
  // The name must start with damaged_prefix(), as a shorter one would make substr throw. For a
  // stamp S, "settings.json.damaged-S-2" gives {S, 2} and "settings.json.damaged-S" gives {S, 0}.
  const std::string_view rest = name.substr(damaged_prefix().size());
  const std::size_t dash = rest.find('-');
  // from_chars leaves this 0 when no number can be read after the dash. Comparing numbers rather
  // than text puts "-10" after "-9".
  std::size_t n = 0;
  if (dash != std::string_view::npos) {
    const std::string_view digits = rest.substr(dash + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
  }
  return {std::string(rest.substr(0, dash)), n};
}

// Keeps the damaged file's bytes beside it before a change replaces it: a new file each time,
// never one that is there already and always named newer than those, and only the newest
// kDamagedKept of them.
SettingsResult<void> keep_damaged(const std::filesystem::path& folder, std::string_view bytes) {
  // Cut to whole seconds so that %S prints no fraction. The stamp itself has no dash, which
  // damaged_age needs to find where the number starts.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", now);
  std::vector<std::string> names;
  // A folder that can't be listed is no error: the names stay empty, the check for an existing
  // file below still guards the write, and no old file is removed this time.
  if (auto entries = platform::list_folder(folder)) {
    for (const auto& entry : *entries) {
      if (entry.name.starts_with(damaged_prefix())) {
        names.push_back(entry.name);
      }
    }
  }
  // Empty means no file of this second, which differs from one without a number (0). With S there
  // the next is S-1; with S-1, S-2 and S-3 left after S was removed, it is S-4, where counting the
  // files would give S-3 again.
  std::optional<std::size_t> last_of_this_second;
  for (const std::string& name : names) {
    if (const auto [kept_stamp, n] = damaged_age(name); kept_stamp == stamp) {
      last_of_this_second = std::max(last_of_this_second.value_or(0), n);
    }
  }
  std::string name = damaged_prefix() + stamp;
  if (last_of_this_second) {
    name += fmt::format("-{}", *last_of_this_second + 1);
  }
  const std::filesystem::path kept = folder / name;
  std::error_code error;
  // symlink_status doesn't follow links, so a dangling link under this name counts as taken too.
  // The error returned here stops the change before settings.json is replaced.
  if (std::filesystem::exists(std::filesystem::symlink_status(kept, error))) {
    return std::unexpected(
        glimmerbox_core::io_error_at(kept, std::make_error_code(std::errc::file_exists)));
  }
  if (auto written = platform::write_file_synced(kept, bytes); !written) {
    return std::unexpected(
        glimmerbox_core::io_error_at(written.error().path, written.error().error));
  }
  log::warn(kTarget, "kept the unreadable settings file before replacing it", {{"path", kept}});

  // The new file counts towards kDamagedKept as well.
  names.push_back(name);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return damaged_age(a) < damaged_age(b);
  });
  // Adding on the left avoids the unsigned wrap of size() - kDamagedKept with fewer than three
  // names. Five names remove indexes 0 and 1, the oldest. A failed removal is ignored, since the
  // bytes are already kept and a later call tries again.
  for (std::size_t i = 0; i + kDamagedKept < names.size(); ++i) {
    (void)platform::remove_file(folder / names[i]);
  }
  return {};
}

// The file as it is for a change: the defaults when there is none or it doesn't parse (so that
// the change replaces a damaged file, kept beside it first); any other read failure is the
// change's error.
SettingsResult<Settings> load_for_change(const std::filesystem::path& folder) {
  const std::filesystem::path file = settings_file(folder);
  auto bytes = platform::read_file(file, kMaxSettingsBytes);
  if (!bytes) {
    if (bytes.error().error == std::errc::no_such_file_or_directory) {
      return Settings{};
    }
    auto error = glimmerbox_core::io_error_at(bytes.error().path, bytes.error().error);
    // Logged as well as returned, and through the same memory as load_settings, so a reason just
    // logged there is not repeated.
    warn_unreadable(error);
    return std::unexpected(std::move(error));
  }
  bool damaged = false;
  Settings settings = parse_or_defaults(*bytes, &damaged);
  if (damaged) {
    // Must come before the caller saves: leaving here with the error keeps the damaged file from
    // being overwritten without a copy.
    GX_TRY(keep_damaged(folder, *bytes));
  }
  return settings;
}

// Requires the settings lock.
SettingsResult<void> save_locked(const std::filesystem::path& folder, const Settings& settings) {
  // The text is complete before the file is touched, so a path that isn't UTF-8 fails with the old
  // file still in place.
  const std::string text = GX_TRY(settings_text(settings));
  const auto file = settings_file(folder);
  auto written = platform::write_file_atomically(file, text);
  if (!written) {
    return std::unexpected(
        glimmerbox_core::io_error_at(written.error().path, written.error().error));
  }
  return {};
}

// Inside the body the parameter hides the function's name, so change(settings) runs the caller's
// lambda. It runs under the settings lock and so must not call a saving function of this
// namespace. The file is written even when the lambda changed nothing.
template <typename Change>
SettingsResult<void> change(const std::filesystem::path& folder, Change&& change) {
  std::lock_guard lock(settings_mutex());
  Settings settings = GX_TRY(load_for_change(folder));
  change(settings);
  return save_locked(folder, settings);
}

}  // namespace

json::Read<InstallingUpdate> InstallingUpdate::from_json(const json::Json& value) {
  const auto members = GX_TRY(json::record_object(value, "InstallingUpdate", kInstallingKeys));
  std::string from = GX_TRY(members.field<std::string>("from"));
  std::string to = GX_TRY(members.field<std::string>("to"));
  const bool window_was_open = GX_TRY(members.field<bool>("window_was_open"));
  return InstallingUpdate{std::move(from), std::move(to), window_was_open};
}

json::Read<LastUpdate> LastUpdate::from_json(const json::Json& value) {
  const auto members = GX_TRY(json::record_object(value, "LastUpdate", kLastUpdateKeys));
  std::string from = GX_TRY(members.field<std::string>("from"));
  std::string to = GX_TRY(members.field<std::string>("to"));
  std::string at = GX_TRY(members.field<std::string>("at"));
  return LastUpdate{std::move(from), std::move(to), std::move(at)};
}

// The first member that fails to read ends the whole read, so one bad value costs the caller all
// six fields, not just its own.
json::Read<Settings> Settings::from_json(const json::Json& value) {
  const auto members = GX_TRY(json::record_object(value, "Settings", kSettingsKeys));
  Settings settings;
  if (auto library = GX_TRY(members.field<std::optional<std::string>>("library"))) {
    settings.library = std::filesystem::path(*std::move(library));
  }
  settings.location = GX_TRY(members.field<std::optional<LibraryLocation>>("location"));
  settings.start_with_windows = GX_TRY(members.field<std::optional<bool>>("start_with_windows"));
  settings.auto_update = GX_TRY(members.field<std::optional<bool>>("auto_update"));
  settings.installing_update =
      GX_TRY(members.field<std::optional<InstallingUpdate>>("installing_update"));
  settings.last_update = GX_TRY(members.field<std::optional<LastUpdate>>("last_update"));
  return settings;
}

std::filesystem::path settings_file(const std::filesystem::path& folder) {
  return folder / kSettingsFileName;
}

SettingsResult<std::string> settings_text(const Settings& settings) {
  // Keys come out in the order they are assigned below.
  json::OrderedJson out = json::OrderedJson::object();
  std::optional<json::OrderedJson> library;
  if (settings.library) {
    library = GX_TRY(path_value(*settings.library));
  }
  out["library"] = or_null(library);
  std::optional<json::OrderedJson> location;
  if (settings.location) {
    location = GX_TRY(location_value(*settings.location));
  }
  out["location"] = or_null(location);
  // An explicit false is written as false and an unset flag as null, so the difference survives a
  // round trip.
  out["start_with_windows"] =
      settings.start_with_windows ? json::OrderedJson(*settings.start_with_windows) : nullptr;
  out["auto_update"] = settings.auto_update ? json::OrderedJson(*settings.auto_update) : nullptr;
  if (const auto& installing = settings.installing_update) {
    json::OrderedJson record = json::OrderedJson::object();
    record["from"] = installing->from;
    record["to"] = installing->to;
    record["window_was_open"] = installing->window_was_open;
    out["installing_update"] = std::move(record);
  } else {
    out["installing_update"] = nullptr;
  }
  if (const auto& last = settings.last_update) {
    json::OrderedJson record = json::OrderedJson::object();
    record["from"] = last->from;
    record["to"] = last->to;
    record["at"] = last->at;
    out["last_update"] = std::move(record);
  } else {
    out["last_update"] = nullptr;
  }
  return json::dump_pretty(out);
}

Settings load_settings(const std::filesystem::path& folder) {
  auto bytes = platform::read_file(settings_file(folder), kMaxSettingsBytes);
  if (!bytes) {
    if (bytes.error().error != std::errc::no_such_file_or_directory) {
      warn_unreadable(glimmerbox_core::io_error_at(bytes.error().path, bytes.error().error));
    }
    return {};
  }
  // No damaged flag is passed: a plain load leaves an unparsable file where it is and makes no
  // copy.
  return parse_or_defaults(*bytes);
}

// Replaces the file without loading it first, so a record loaded earlier would undo changes saved
// since then, and a damaged file is not kept. For a single field the operations below avoid both.
SettingsResult<void> save_settings(const std::filesystem::path& folder, const Settings& settings) {
  std::lock_guard lock(settings_mutex());
  return save_locked(folder, settings);
}

SettingsResult<void> turn_on_start_with_windows(const std::filesystem::path& folder) {
  return change(folder, [](Settings& settings) { settings.start_with_windows = true; });
}

SettingsResult<void> save_start_with_windows(const std::filesystem::path& folder, bool on) {
  return change(folder, [on](Settings& settings) { settings.start_with_windows = on; });
}

SettingsResult<void> save_library_location(const std::filesystem::path& folder,
                                           const LibraryLocation& location) {
  // Both fields go into one save, so the file can't end up with the new library beside the old
  // location.
  return change(folder, [&](Settings& settings) {
    settings.library = location.root;
    settings.location = location;
  });
}

SettingsResult<void> save_auto_update(const std::filesystem::path& folder, bool on) {
  return change(folder, [on](Settings& settings) { settings.auto_update = on; });
}

SettingsResult<void> save_installing_update(const std::filesystem::path& folder,
                                            std::string_view from, std::string_view to,
                                            bool window_was_open) {
  // Capturing by reference is fine because change runs the lambda before it returns; the record
  // gets its own copies of the viewed text.
  return change(folder, [&](Settings& settings) {
    settings.installing_update =
        InstallingUpdate{std::string(from), std::string(to), window_was_open};
  });
}

SettingsResult<void> clear_installing_update(const std::filesystem::path& folder) {
  return change(folder, [](Settings& settings) { settings.installing_update.reset(); });
}

SettingsResult<void> record_update_outcome(const std::filesystem::path& folder, bool took,
                                           std::string_view from, std::string_view to) {
  // One save clears the pending update and records the finished one, so a crash can't leave just
  // one of the two done. When took is false, an earlier last_update stays as it was.
  return change(folder, [&](Settings& settings) {
    settings.installing_update.reset();
    if (took) {
      settings.last_update =
          LastUpdate{std::string(from), std::string(to), glimmerbox_core::now_rfc3339()};
    }
  });
}

}  // namespace glimmerbox_desktop::settings
