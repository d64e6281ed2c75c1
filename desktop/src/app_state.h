#pragma once
// The desktop's shared state: which library is served (or why none is), where the library was
// last saved to lie, and the pairing offer shown. Registered once in the application handle's
// state store and reached from the window commands, the drive watch and the end of the program.
//
// Lock order: the library state, then the last location. The pending pairing's lock is taken
// alone, or inside the library lock (switching libraries and restoring the index clear it). A
// lock whose holder threw was released by its guard, and its value is used as it stands.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/index_backup.h"
#include "core/src/index_restore.h"
#include "core/src/layout.h"
#include "core/src/server/state.h"
#include "core/src/uuid.h"
#include "desktop/src/app.h"
#include "desktop/src/server_host.h"
#include "desktop/src/settings.h"

namespace glimmerbox_desktop::host {

// The drive watch looks this often.
inline constexpr std::chrono::seconds kDriveWatchPeriod{3};
inline constexpr const char* kDriveWatchThreadFullName = "glimmerbox-drive-watch";
inline constexpr const char* kDriveWatchThreadName = "gx-drive-watch";

// Starting a server on a folder (create: make the library first). The program's is
// start_server on the phone port; tests give their own.
using ServerStart =
    std::function<std::expected<ServerHandle, std::string>(const std::filesystem::path&, bool)>;
[[nodiscard]] ServerStart program_server_start();

struct NoLibrary {};
struct Running {
  ServerHandle handle;
};
// The saved library's drive isn't there.
struct Waiting {
  glimmerbox_core::layout::LibraryLocation location;
  // The saved root, when it holds a copy of the library (same id, another drive).
  std::optional<std::filesystem::path> copy_at;
};
struct Failed {
  std::filesystem::path path;
  std::string error;
};
// Replacing a Running value stops its server and waits for it.
using LibraryState = std::variant<NoLibrary, Running, Waiting, Failed>;

// "no_library", "running", "waiting" or "failed".
[[nodiscard]] std::string_view status_word(const LibraryState& state);

struct PendingPairing {
  std::string token;
  std::chrono::steady_clock::time_point expiry;
  // A code through the relay rather than a QR code.
  bool by_code = false;
};

struct AppState {
  AppState(std::filesystem::path settings_folder, LibraryState library,
           std::optional<glimmerbox_core::layout::LibraryLocation> last_location,
           bool remember_library)
      : settings_folder(std::move(settings_folder)),
        library(std::move(library)),
        last_location(std::move(last_location)),
        remember_library(remember_library) {}

  const std::filesystem::path settings_folder;
  std::mutex library_mutex;
  LibraryState library;
  std::mutex last_location_mutex;
  // The location last written to the settings.
  std::optional<glimmerbox_core::layout::LibraryLocation> last_location;
  std::mutex pending_pairing_mutex;
  std::optional<PendingPairing> pending_pairing;
  // False while GLIMMERBOX_LIBRARY chose the library: then no location is ever saved.
  const bool remember_library;
};

// Running with the started server, or Failed with the folder and the start's text (logged).
[[nodiscard]] LibraryState serve_folder(const std::filesystem::path& folder,
                                        const ServerStart& start = program_server_start());

// The AppState registered in the handle; null before.
[[nodiscard]] std::shared_ptr<AppState> app_state(App& app);

// The state to start with from the loaded settings: the saved location (searched for, Waiting
// when its drive isn't there), else the saved path, else NoLibrary.
[[nodiscard]] LibraryState start_library_from_settings(
    const settings::Settings& settings, const ServerStart& start = program_server_start());

// A clone of the served library's state, or "No library is being served.". Holds the library
// lock only to clone.
[[nodiscard]] std::expected<glimmerbox_core::server::ServerState, std::string> served_library(
    AppState& state);
// The running library's root, or the failed one's folder.
[[nodiscard]] std::optional<std::filesystem::path> current_library_path(AppState& state);

// Serves another library; when that fails, the library served before is started again (or shown
// as Failed), and the error is the first start's. Under the library lock.
[[nodiscard]] std::expected<void, std::string> switch_library(
    App& app, const std::filesystem::path& folder, bool create,
    const ServerStart& start = program_server_start());

// Saves the running library's place unless the program runs without remembering, or it is the
// place last saved. A failed save is logged and tried again at the next call. Takes the last
// location's lock (inside the library lock when the caller holds it).
void remember_library(AppState& state, const ServerHandle& handle);

// One look of the drive watch, under the library lock: a running library's place is kept
// current; a waited-for library whose drive came back is served.
void drive_watch_step(App& app, const ServerStart& start = program_server_start());
// The body of "glimmerbox-drive-watch": drive_watch_step every kDriveWatchPeriod, forever.
[[noreturn]] void drive_watch(App& app);

// Restores the served (or failed) library's index from one of its backups and serves it again,
// whether or not the restore worked. Under the library lock.
[[nodiscard]] std::expected<glimmerbox_core::index_backup::RestoreView, std::string>
restore_index_and_restart(App& app, std::string_view name,
                          glimmerbox_core::index_backup::Location location,
                          const ServerStart& start = program_server_start());

// The backup places of a library that isn't served, with this PC's index-backups folder.
[[nodiscard]] std::expected<glimmerbox_core::index_backup::BackupPlaces, std::string>
open_library_backups(const std::filesystem::path& folder);
// One view per file, in order: its summary, or the text of why it couldn't be read.
[[nodiscard]] std::vector<glimmerbox_core::index_backup::BackupView> backup_summary(
    std::vector<glimmerbox_core::index_backup::BackupFile> files);

// Opens one of the served library's folders in the file manager: "logs", "phone" (with the
// phone's id), "library" or "extra_copy". The opener is started without waiting for it.
[[nodiscard]] std::expected<void, std::string> open_folder(
    AppState& state, std::string_view which, std::optional<std::string_view> device_id);

// Shows the window labelled "main", when there is one. Any thread.
void show_main_window(App& app);

// The name a phone being replaced gave itself (even when it was renamed on this PC), else the
// first 8 characters of its id; none when nothing is replaced or no phone has that id.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> replaced_phone_name(
    const glimmerbox_core::server::ServerState& state,
    std::optional<glimmerbox_core::Uuid> replaces);

// Empties the pending pairing; nothing when AppState isn't registered.
void clear_pending_pairing(App& app);

}  // namespace glimmerbox_desktop::host
