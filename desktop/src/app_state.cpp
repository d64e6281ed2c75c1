/*
 * Decides which library the program serves and moves it between four states: none, running,
 * waiting for its drive, and failed. Startup, switching, the drive watch and index restore all
 * lead to a server start, whose outcome becomes the new state. library_mutex is held through each
 * whole change, server stop and start included, so other threads see only finished states. The
 * mutexes for the last location and the pending pairing are taken inside it, and must not be held
 * when library_mutex is requested.
 */
#include "desktop/src/app_state.h"

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/src/base/try.h"
#include "core/src/drives.h"
#include "core/src/error.h"
#include "core/src/log.h"
#include "core/src/platform/launch.h"
#include "core/src/server/common/config.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/store/placement.h"
#include "core/src/server/store/restore.h"

namespace glimmerbox_desktop::host {

namespace core = glimmerbox_core;
namespace index_backup = core::index_backup;
using core::server::ServerState;

namespace {

constexpr std::string_view kLogTarget = "glimmerbox_desktop::host";
constexpr std::string_view kNoLibraryServed = "No library is being served.";
constexpr std::string_view kFolderOpener = "xdg-open";
// folder_to_open tests for the first three and treats whatever is left as "extra_copy", so a new
// word needs its own branch there as well.
constexpr std::array<std::string_view, 4> kFolderWords = {"logs", "phone", "library", "extra_copy"};

// Until the window shows the Failed state, the log is where a user reads why.
void log_failed_start(const std::filesystem::path& folder, std::string_view error) {
  core::log::warn(kLogTarget, "the library isn't served", {{"library", folder}, {"error", error}});
}

// Turns a start into Running or Failed, with no third outcome; restore_index_and_restart relies on
// that. It passes false for `create`, so only a library that already exists is asked for. The
// location is saved only when remember_in is given.
LibraryState start_in_state(const std::filesystem::path& folder, const ServerStart& start,
                            AppState* remember_in) {
  auto started = start(folder, false);
  if (!started) {
    log_failed_start(folder, started.error());
    return Failed{folder, std::move(started.error())};
  }
  if (remember_in != nullptr) {
    // Must come before the handle is moved into Running below.
    remember_library(*remember_in, *started);
  }
  return Running{*std::move(started)};
}

std::filesystem::path root_of(const ServerHandle& handle) {
  return core::server::opened_library(handle.info().state).root;
}

struct OpenedForBackups {
  core::layout::LibraryLayout layout;
  index_backup::BackupPlaces places;
};

// Opens the library's layout straight from its folder, without a server, so it also serves a
// library in the Failed state.
std::expected<OpenedForBackups, std::string> open_for_backups(const std::filesystem::path& folder) {
  auto opened = core::layout::open_library(folder);
  if (!opened) {
    return std::unexpected(fmt::format("Couldn't open the library in {}: {}",
                                       core::path_text(folder), opened.error().display()));
  }
  core::layout::LibraryLayout layout = *std::move(opened);
  // The identity check captures its own copy of the layout, because the local one is moved into
  // the result afterwards.
  index_backup::BackupPlaces places = index_backup::backup_places(
      core::layout::metadata_dir(layout.root), layout.library_id,
      core::server::server_config_defaults().index_backups_dir,
      [layout] { return core::layout::check_library_identity(layout); });
  return OpenedForBackups{std::move(layout), std::move(places)};
}

// The folder open_folder names, found under the library lock.
std::expected<std::filesystem::path, std::string> folder_to_open(
    const ServerHandle& handle, std::string_view which, std::optional<std::string_view> device_id) {
  const ServerState& served = handle.info().state;
  if (which == "logs") {
    if (!handle.info().phone_logs_dir) {
      return std::unexpected(fmt::format("nothing to open for {}", which));
    }
    return *handle.info().phone_logs_dir;
  }
  if (which == "phone") {
    auto phones = served.devices();
    if (!phones) {
      return std::unexpected(phones.error().message());
    }
    // Without a device id no row matches, so the answer is the same as for an unknown phone.
    const auto phone = std::find_if(phones->begin(), phones->end(), [&](const auto& row) {
      return device_id && row.device_id == *device_id;
    });
    if (phone == phones->end() || !phone->folder) {
      return std::unexpected(std::string("Nothing from this phone is in the library yet."));
    }
    // Exactly one plain name: a deeper path would open some other folder of the library.
    const std::filesystem::path name(*phone->folder);
    // "phone-1" has one component and passes; "phone-1/2024" has two and is refused.
    if (!core::server::store::is_plain_relative_path(name) ||
        std::distance(name.begin(), name.end()) != 1) {
      return std::unexpected(fmt::format("not a phone's folder: {}", *phone->folder));
    }
    return root_of(handle) / *phone->folder;
  }
  if (which == "library") {
    return root_of(handle);
  }
  // Reached for "extra_copy" only, since open_folder has already refused words outside
  // kFolderWords. A failed status read, an empty status and an unconnected drive all get the same
  // answer.
  auto copy = served.extra_copy_status();
  if (!copy || !*copy || !(*copy)->connected) {
    return std::unexpected(std::string("The extra copy's drive isn't connected."));
  }
  return std::filesystem::path((*copy)->root);
}

}  // namespace

LibraryState serve_folder(const std::filesystem::path& folder, const ServerStart& start) {
  return start_in_state(folder, start, nullptr);
}

// Wraps start_server as a value, so that the functions taking a ServerStart can be run with a
// different starter.
ServerStart program_server_start() {
  return
      [](const std::filesystem::path& folder, bool create) { return start_server(folder, create); };
}

std::string_view status_word(const LibraryState& state) {
  constexpr std::array<std::string_view, 4> kWords = {"no_library", "running", "waiting", "failed"};
  // Indexed by the variant's alternative, so the words must stay in the order LibraryState
  // declares its types. A reordering there would still compile and give wrong words.
  return kWords[state.index()];
}

// Null until an AppState is registered, which is why callers test it. The shared pointer keeps the
// state alive while they work.
std::shared_ptr<AppState> app_state(App& app) {
  return app.state().get<AppState>();
}

// A saved location wins over the plain library path, because it can be searched for again when the
// drive is absent. With neither set there is no library. Nothing is saved here; the first
// drive_watch_step that finds the library running does that.
LibraryState start_library_from_settings(const settings::Settings& settings,
                                         const ServerStart& start) {
  std::filesystem::path folder;
  if (!settings.location) {
    if (!settings.library) {
      return NoLibrary{};
    }
    folder = *settings.library;
  } else {
    core::drives::LibrarySearch search = core::drives::find_library_again(*settings.location);
    if (auto* missing = std::get_if<core::drives::Missing>(&search)) {
      core::log::info(kLogTarget, "the library's drive isn't plugged in; waiting for it",
                      {{"library", settings.location->root}});
      return Waiting{*settings.location, std::move(missing->copy_at)};
    }
    // The root comes from the search and not from the saved location, so the server opens the
    // folder where the library was found.
    folder = std::get<core::drives::Found>(search).root;
  }
  return start_in_state(folder, start, nullptr);
}

std::expected<ServerState, std::string> served_library(AppState& state) {
  std::lock_guard lock(state.library_mutex);
  if (const auto* running = std::get_if<Running>(&state.library)) {
    // The clone is made under the lock; the caller then uses its own state without holding up a
    // switch.
    return core::server::clone_state(running->handle.info().state);
  }
  return std::unexpected(std::string(kNoLibraryServed));
}

std::optional<std::filesystem::path> current_library_path(AppState& state) {
  std::lock_guard lock(state.library_mutex);
  if (const auto* running = std::get_if<Running>(&state.library)) {
    return root_of(running->handle);
  }
  if (const auto* failed = std::get_if<Failed>(&state.library)) {
    return failed->path;
  }
  // A waiting library also ends here, although its last location is known.
  return std::nullopt;
}

// Stops the current server, starts one for `folder`, and falls back to the earlier library if that
// fails. The old server is gone before the new one starts, so the two never run side by side, even
// for the same folder.
std::expected<void, std::string> switch_library(App& app, const std::filesystem::path& folder,
                                                bool create, const ServerStart& start) {
  const std::shared_ptr<AppState> state = app_state(app);
  if (!state) {
    return std::unexpected(std::string(kNoLibraryServed));
  }
  std::lock_guard lock(state->library_mutex);
  LibraryState previous = std::exchange(state->library, NoLibrary{});
  std::optional<std::filesystem::path> previous_root;
  if (const auto* running = std::get_if<Running>(&previous)) {
    // The root must be read before the next assignment destroys the handle that `running` points
    // to.
    previous_root = root_of(running->handle);
    // Stops the server and waits for it.
    previous = NoLibrary{};
  }
  clear_pending_pairing(app);
  auto started = start(folder, create);
  if (started) {
    // Saved only once the new server is up, so a failed switch leaves the remembered library as it
    // was.
    remember_library(*state, *started);
    state->library = Running{*std::move(started)};
    return {};
  }
  // No server was stopped, so the earlier waiting, failed or empty state goes back untouched.
  if (!previous_root) {
    state->library = std::move(previous);
    return std::unexpected(started.error());
  }
  // The library served before comes back (not remembered anew), or shows why it can't.
  state->library = start_in_state(*previous_root, start, nullptr);
  // The caller gets the error of the folder it asked for, even when the earlier library is running
  // again.
  return std::unexpected(started.error());
}

void remember_library(AppState& state, const ServerHandle& handle) {
  if (!state.remember_library) {
    return;
  }
  const core::layout::LibraryLocation place =
      core::layout::library_place(core::server::opened_library(handle.info().state));
  // Held through the file write, so that the saved settings and last_location can't be changed by
  // two threads in different orders.
  std::lock_guard lock(state.last_location_mutex);
  // The drive watch comes here on every look while a library runs; an unchanged place costs no
  // file write.
  if (state.last_location == place) {
    return;
  }
  if (auto saved = settings::save_library_location(state.settings_folder, place); !saved) {
    // The old last location stays, so that the next call tries again.
    core::log::warn(kLogTarget, fmt::format("couldn't save settings: {}", saved.error().display()));
    return;
  }
  state.last_location = place;
}

// One look of the drive watch. A running library has its place remembered, which also retries an
// earlier failed save. A waiting one is searched for and started when found. With no library, or a
// failed one, nothing happens, so a failed start isn't repeated from here.
void drive_watch_step(App& app, const ServerStart& start) {
  const std::shared_ptr<AppState> state = app_state(app);
  if (!state) {
    return;
  }
  std::lock_guard lock(state->library_mutex);
  if (const auto* running = std::get_if<Running>(&state->library)) {
    remember_library(*state, running->handle);
    return;
  }
  auto* waiting = std::get_if<Waiting>(&state->library);
  if (waiting == nullptr) {
    return;
  }
  core::drives::LibrarySearch search = core::drives::find_library_again(waiting->location);
  if (auto* missing = std::get_if<core::drives::Missing>(&search)) {
    // Still waiting, but where the copy is may have changed since the last look, so it is updated
    // in place.
    waiting->copy_at = std::move(missing->copy_at);
    return;
  }
  const std::filesystem::path found = std::get<core::drives::Found>(search).root;
  core::log::info(kLogTarget, "the library's drive is plugged in", {{"library", found}});
  // Passes the state so that the place just found is saved. If the start fails the state becomes
  // Failed, and later looks leave it alone.
  state->library = start_in_state(found, start, state.get());
}

// Loops for ever, so it needs a thread of its own. The first look comes one full period after the
// start.
void drive_watch(App& app) {
  const ServerStart start = program_server_start();
  while (true) {
    std::this_thread::sleep_for(kDriveWatchPeriod);
    // An exception leaving the thread would end the process; this look is only skipped.
    try {
      drive_watch_step(app, start);
    } catch (const std::exception& error) {
      core::log::error(kLogTarget, "the drive watch failed",
                       {{"thread", kDriveWatchThreadFullName}, {"error", error.what()}});
    }
  }
}

// Puts the index back from a chosen backup and starts the library again. Everything that can be
// refused early, such as an unknown backup, is checked while the server still runs, so those
// errors interrupt nothing.
std::expected<index_backup::RestoreView, std::string> restore_index_and_restart(
    App& app, std::string_view name, index_backup::Location location, const ServerStart& start) {
  const std::shared_ptr<AppState> state = app_state(app);
  if (!state) {
    return std::unexpected(std::string("No library is open."));
  }
  std::lock_guard lock(state->library_mutex);
  std::filesystem::path folder;
  if (const auto* running = std::get_if<Running>(&state->library)) {
    // Copied, because the handle it is read from is destroyed before the restore.
    folder = root_of(running->handle);
  } else if (const auto* failed = std::get_if<Failed>(&state->library)) {
    folder = failed->path;
  } else if (std::holds_alternative<Waiting>(state->library)) {
    return std::unexpected(std::string("The library's drive isn't plugged in."));
  } else {
    return std::unexpected(std::string("No library is open."));
  }
  auto opened = GX_TRY(open_for_backups(folder));
  auto backups = index_backup::list_index_backups(opened.places);
  if (!backups) {
    return std::unexpected(backups.error().display());
  }
  // Both must match: a name alone could pick a backup of the same name in the other location.
  const auto chosen = std::find_if(backups->begin(), backups->end(), [&](const auto& backup) {
    return backup.name == name && backup.location == location;
  });
  if (chosen == backups->end()) {
    return std::unexpected(fmt::format("There's no index backup called {} any more.", name));
  }
  // The store must be closed for the restore: the server stops and is waited for.
  state->library = NoLibrary{};
  clear_pending_pairing(app);
  auto restored = core::server::store::restore_index_from_backup(opened.layout, *chosen);
  // Started again before the restore's result is looked at, so a failed restore still brings the
  // library back.
  state->library = start_in_state(folder, start, nullptr);
  if (!restored) {
    return std::unexpected(
        fmt::format("The index wasn't restored: {}", restored.error().display()));
  }
  index_backup::RestoreView view;
  view.report = *std::move(restored);
  // A restore that worked can be followed by a failed start. That is still a success for the
  // caller, with the start's error in the view. The start gave Running or Failed, so std::get
  // below finds its type.
  if (const auto* running = std::get_if<Running>(&state->library)) {
    if (auto status = running->handle.info().state.index_backups()) {
      view.removals_reapplied = status->removals_reapplied;
      view.items_removed_again = status->items_removed_again;
    }
  } else {
    view.error = std::get<Failed>(state->library).error;
  }
  return view;
}

std::expected<index_backup::BackupPlaces, std::string> open_library_backups(
    const std::filesystem::path& folder) {
  return GX_TRY(open_for_backups(folder)).places;
}

// Takes the files by value so that each can be moved into its view; the order is kept.
std::vector<index_backup::BackupView> backup_summary(std::vector<index_backup::BackupFile> files) {
  std::vector<index_backup::BackupView> views;
  views.reserve(files.size());
  for (index_backup::BackupFile& file : files) {
    views.push_back(index_backup::backup_view(std::move(file)));
  }
  return views;
}

// The folder is worked out under the library lock, but the opener is launched after the lock is
// released, so a slow launch doesn't hold up other users of the library.
std::expected<void, std::string> open_folder(AppState& state, std::string_view which,
                                             std::optional<std::string_view> device_id) {
  std::filesystem::path folder;
  {
    std::lock_guard lock(state.library_mutex);
    const auto* running = std::get_if<Running>(&state.library);
    if (running == nullptr ||
        std::find(kFolderWords.begin(), kFolderWords.end(), which) == kFolderWords.end()) {
      return std::unexpected(fmt::format("nothing to open for {}", which));
    }
    folder = GX_TRY(folder_to_open(running->handle, which, device_id));
  }
  const std::array<std::string, 1> arguments = {core::path_text(folder)};
  if (auto launched = core::platform::launch_program(kFolderOpener, arguments); !launched) {
    return std::unexpected(fmt::format("couldn't open {}: {}", core::path_text(folder),
                                       launched.error().error.message()));
  }
  return {};
}

void show_main_window(App& app) {
  // No such window yet: nothing to show.
  (void)app.show_window(kMainWindowLabel);
}

// The outer error means the phones couldn't be read. An empty value means there is no phone to
// name, either because none was given or because its id isn't in the list.
std::expected<std::optional<std::string>, std::string> replaced_phone_name(
    const ServerState& state, std::optional<core::Uuid> replaces) {
  if (!replaces) {
    return std::nullopt;
  }
  auto phones = state.devices();
  if (!phones) {
    return std::unexpected(phones.error().message());
  }
  // Ids are compared as text, so a row matches only if it holds the lowercase hyphenated form.
  const std::string id = core::uuid_text(*replaces);
  for (const auto& phone : *phones) {
    if (phone.device_id == id) {
      // A phone without a name is shown by the first 8 characters of its id, such as "67e55044".
      return phone.name ? *phone.name : id.substr(0, 8);
    }
  }
  return std::nullopt;
}

// Called with library_mutex held by switch_library and restore_index_and_restart, so it must not
// take that mutex itself; std::mutex can't be locked twice by one thread.
void clear_pending_pairing(App& app) {
  const std::shared_ptr<AppState> state = app_state(app);
  if (!state) {
    return;
  }
  std::lock_guard lock(state->pending_pairing_mutex);
  state->pending_pairing.reset();
}

}  // namespace glimmerbox_desktop::host
