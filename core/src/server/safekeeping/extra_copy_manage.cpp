// What the window does with the extra copy: start keeping it in a chosen folder, stop keeping
// it, show it, put library files back from it, and the health report's rows about it.

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/base/utf8.h"
#include "core/src/drives.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/platform/drives.h"
#include "core/src/platform/files.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/safekeeping/extra_copy_files.h"
#include "core/src/server/state.h"
#include "core/src/server/store/blob_checks.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/freed.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::safekeeping {
namespace {

// Made inside the folder the user picks, unless that folder is itself the copy. Picking /usb keeps
// the copy in "/usb/Glimmerbox extra copy". Renaming it would make add_copy miss existing copies
// when their drive's root is chosen again.
constexpr std::string_view kDefaultCopyFolder = "Glimmerbox extra copy";
// Looked for in a folder's metadata folder to recognise a library. A copy holds this file too, so
// it means a library only after the marker checks have ruled out a copy.
constexpr std::string_view kLibraryMarkerFile = "library.json";
// Sits in the library's own metadata folder. Files from the copy are written and checked here
// before they take a damaged file's place.
constexpr std::string_view kPuttingBackFolder = "putting-back";
// Not a state of the worker: view_state derives it from an idle worker, no files left and a
// recorded complete round.
constexpr std::string_view kUpToDate = "up_to_date";
constexpr std::string_view kNoCopy = "none";
// The health row's word for a copy whose drive is there but whose marker is gone.
constexpr std::string_view kMarkerLost = "marker_lost";

// An SQL failure reported with SQLite's own text, as the writes of a copy's row are.
ApiError own_text(const sqlite::Error& error) {
  return ApiError::internal(error.message);
}

// A negative number becomes 0 before the cast, which would otherwise turn -1 into a huge unsigned
// count.
std::uint64_t count_of(std::int64_t count) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
}

// The SQL must give one integer and take the copy's row id as its single parameter ?1.
ApiResult<std::uint64_t> count(sqlite::Connection& conn, std::string_view sql, std::int64_t id) {
  return count_of(GX_TRY(store::sql::query_int64(conn, sql, {id})));
}

// The copy's counts of the index, under the store lock.
ApiResult<void> read_counts(sqlite::Connection& conn, std::int64_t id, CopyView& view) {
  // A row with a problem is counted apart from the good ones, so files_on_copy and
  // problems_on_copy never overlap and together make up the copy's rows.
  view.files_on_copy = GX_TRY(count(
      conn, "SELECT COUNT(*) FROM extra_copy_files WHERE copy_id = ?1 AND problem IS NULL", id));
  view.problems_on_copy = GX_TRY(count(
      conn, "SELECT COUNT(*) FROM extra_copy_files WHERE copy_id = ?1 AND problem IS NOT NULL",
      id));
  // Counts damaged library files for which the copy holds an intact file with the same path and
  // the same hash. The conditions must stay the same as in plan_put_back's query, or the window
  // would promise a different number than put_back_files tries.
  view.can_put_back =
      GX_TRY(count(conn,
                   "SELECT COUNT(*) FROM blobs b JOIN extra_copy_files f ON f.copy_id = ?1 AND "
                   "f.path = b.path AND f.sha256 = b.sha256 AND f.problem IS NULL "
                   "WHERE b.state = 'stored' AND b.check_problem IS NOT NULL",
                   id));
  // Counts freed items whose stored files are on the copy in full. The inner NOT EXISTS looks for
  // a stored blob without a good row on the copy, and one such blob rules the item out. With two
  // blobs and one of them copied, the item isn't counted.
  view.freed_on_copy = GX_TRY(
      count(conn,
            "SELECT COUNT(*) FROM assets a WHERE a.state = 'stored' AND a.freed_at IS NOT NULL "
            "AND EXISTS (SELECT 1 FROM resources r WHERE r.asset_key = a.asset_key) "
            "AND NOT EXISTS (SELECT 1 FROM resources r JOIN blobs b ON b.sha256 = r.sha256 "
            "AND b.state = 'stored' WHERE r.asset_key = a.asset_key AND NOT EXISTS ("
            "SELECT 1 FROM extra_copy_files f WHERE f.copy_id = ?1 AND f.path = b.path "
            "AND f.sha256 = b.sha256 AND f.problem IS NULL))",
            id));
  // Takes no copy id, as this is the library's side of the comparison: stored blobs that have a
  // path, plus the derived files.
  auto files = conn.query_int64(
      "SELECT (SELECT COUNT(*) FROM blobs WHERE state = 'stored' AND path IS NOT NULL) "
      "+ (SELECT COUNT(*) FROM derived)");
  if (!files) {
    return std::unexpected(own_text(files.error()));
  }
  view.files_in_library = count_of(*files);
  return {};
}

// The state word the window shows: the worker's, except that a copy with nothing to do shows as
// up to date once it was ever complete.
std::string view_state(bool connected, const CopyProgressFields& progress,
                       const ExtraCopyRow& row) {
  // The drive is looked at afresh for each view while the worker's word may be older, so a missing
  // drive overrides whatever the worker last reported.
  if (!connected) {
    return std::string(kCopyAway);
  }
  // Idle, away and an empty state fall through to the checks below. "Away" does too because the
  // drive is known to be connected here, so that word is out of date. Other states, such as
  // copying or ejected, are shown as they are.
  if (progress.state != kCopyIdle && progress.state != kCopyAway && !progress.state.empty()) {
    return progress.state;
  }
  // Idle with 5 files left stays idle, and so does a copy with 0 left that never finished a round.
  // Idle with 0 left and a last_complete_at becomes up to date.
  if (progress.files_left != 0 || !row.last_complete_at) {
    return std::string(kCopyIdle);
  }
  return std::string(kUpToDate);
}

// Seconds from the time text to now, none when the text isn't a time.
std::optional<std::int64_t> age_seconds(std::string_view time, UtcTime now) {
  const auto parsed = parse_rfc3339(time);
  if (!parsed) {
    return std::nullopt;
  }
  // The parsed seconds and nanoseconds are joined before the subtraction, so the fraction counts.
  // A time 90.5 seconds ago gives 90, and a time still to come gives a negative age, which stays
  // below the positive ages that make a copy stale.
  const UtcTime at = UtcTime(parsed->seconds) + std::chrono::nanoseconds(parsed->nanos);
  return std::chrono::floor<std::chrono::seconds>(now - at).count();
}

HealthCheck health_row(std::string check, HealthLevel level) {
  HealthCheck row;
  row.check = std::move(check);
  row.level = level;
  return row;
}

// A new marker for this library in the target's metadata folder; its copy id.
ApiResult<Uuid> make_marker(const std::filesystem::path& target, const Uuid& library_id,
                            UtcTime now) {
  // The folders have to exist before the marker can be written into them. The copy id is returned
  // only once the marker is written, so a caller never stores an id that the drive doesn't carry.
  const std::filesystem::path folder = layout::metadata_dir(target);
  // The copy's folder follows the umask as the library's does; its metadata folder holds the
  // index and the keys: this user's alone, as the library's.
  if (auto made = platform::make_folders_flushed(target); !made) {
    return std::unexpected(file_step_failed(target, made.error().error.message()));
  }
  if (auto made = platform::make_folders_flushed(folder, platform::FolderAccess::Private); !made) {
    return std::unexpected(file_step_failed(folder, made.error().error.message()));
  }
  const Uuid copy_id = GX_TRY(new_copy_uuid());
  const CopyMarker marker{kCopyMarkerVersion, copy_id, library_id, copy_made_on(),
                          GX_TRY(rfc3339_text(now))};
  GX_TRY(write_copy_marker(target, marker));
  return copy_id;
}

// Adds the copy's row with one time for both created_at and last_seen_at, through the repeated ?5.
// last_complete_at isn't set, so the view shows idle, not up to date, until a round completes.
ApiResult<void> insert_copy(sqlite::Connection& conn, const Uuid& copy_id,
                            const std::filesystem::path& target,
                            const std::optional<std::string>& volume_id,
                            const std::optional<std::string>& folder, const std::string& time) {
  auto statement = conn.prepare(
      "INSERT INTO extra_copies (copy_id, root, volume_id, folder, created_at, last_seen_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
  if (!statement) {
    return std::unexpected(own_text(statement.error()));
  }
  // The id and root texts are held in locals until the statement has run, since bind is given only
  // views of them.
  const std::string id = uuid_text(copy_id);
  const std::string root = path_text(target);
  // A drive without a volume id, or a folder whose place below the mount point isn't known, is
  // stored as NULL and not as an empty text.
  const auto bind_optional = [&](int index, const std::optional<std::string>& text) {
    return text ? statement->bind(index, std::string_view(*text)) : statement->bind_null(index);
  };
  // Each step runs only if the one before it succeeded, so the error reported at the end is the
  // first one and a half-bound row is never inserted.
  sqlite::Result<void> bound = statement->bind(1, std::string_view(id));
  if (bound)
    bound = statement->bind(2, std::string_view(root));
  if (bound)
    bound = bind_optional(3, volume_id);
  if (bound)
    bound = bind_optional(4, folder);
  if (bound)
    bound = statement->bind(5, std::string_view(time));
  if (bound)
    bound = statement->run();
  if (!bound) {
    return std::unexpected(own_text(bound.error()));
  }
  return {};
}

// Whether the folder lies on the library's own drive: the same volume id, or, where either file
// system has none (many a PC's system disk), the same device number.
bool on_library_drive(const layout::LibraryLayout& library, const std::filesystem::path& folder,
                      const std::optional<std::string>& folder_volume) {
  const std::optional<std::string>& library_volume = library.drive.volume_id;
  // When both ids are known they decide alone, and different ids mean another drive without a look
  // at device numbers. The library's id is the one held in its layout, not read again here.
  if (folder_volume && library_volume) {
    return *folder_volume == *library_volume;
  }
  auto ours = platform::drive_facts(library.root);
  auto theirs = platform::drive_facts(folder);
  // Device numbers must be known on both sides to match. If either can't be read, the folder
  // counts as being on another drive.
  return ours && theirs && ours->device && theirs->device && *ours->device == *theirs->device;
}

// Everything of a start that needs the index, under the store lock: the checks, the marker and
// the copy's row; gives the copy's folder.
ApiResult<std::filesystem::path> add_copy(const ServerState& state,
                                          const std::filesystem::path& chosen, UtcTime now) {
  // Held until the row is inserted, so the check for an existing copy and the insert can't be
  // split by another start.
  const StoreGuard guard = GX_TRY(lock_store(state));
  store::Store& store = store_of(guard);
  GX_TRY(layout::check_library_identity(store.layout()));
  // One copy at a time is the rule the rest relies on: delete_copies clears both tables without
  // naming a copy, and load_extra_copy gives a single row.
  if (GX_TRY(load_extra_copy(store.conn()))) {
    return std::unexpected(ApiError::conflict(
        "There's already an extra copy. Stop keeping it first to choose another drive."));
  }
  auto folder = platform::absolute_path(chosen);
  if (!folder) {
    return std::unexpected(folder_not_usable(chosen, folder.error().error.message()));
  }
  const Uuid library_id = store.layout().library_id;
  const std::filesystem::path& library_root = store.layout().root;
  // The chosen folder is used as it is when it already is a copy, with or without its marker.
  // Choosing "/usb/Glimmerbox extra copy" therefore doesn't nest a second folder of that name
  // inside it.
  const std::filesystem::path target =
      read_copy_marker(*folder) || holds_unmarked_copy(*folder, library_id, library_root)
          ? *folder
          : *folder / kDefaultCopyFolder;
  // Read from the target, which may be the folder below the chosen one. That is how choosing the
  // drive's root finds a copy already kept there.
  const std::optional<CopyMarker> marker = read_copy_marker(target);
  if (marker && marker->library_id != library_id) {
    return std::unexpected(ApiError::conflict(
        "That folder is an extra copy of another library. Choose another drive or folder."));
  }
  // This library's copy that lost its marker is taken back: its marker is written again, and the
  // rounds find its files in place with their hashes instead of copying them again.
  const bool unmarked = !marker && holds_unmarked_copy(target, library_id, library_root);
  std::error_code error;
  // The marker tests must come first: a copy carries the library's library.json as well, and
  // without them a copy would be refused as a library.
  if (!marker && !unmarked && !has_copy_marker(target) &&
      std::filesystem::exists(layout::metadata_dir(target) / kLibraryMarkerFile, error)) {
    return std::unexpected(ApiError::conflict(
        "That folder is a library. Choose another drive or folder for the extra copy."));
  }
  // Asks about the chosen folder and not the target, because the target may not exist until
  // make_marker creates it.
  auto drive = drives::check_drive(*folder);
  if (!drive) {
    return std::unexpected(drive_refused(drive.error().display()));
  }
  // The last refusal, placed before make_marker so that a refused drive gets no folder and no
  // marker.
  if (!state.config->allow_copy_on_library_drive &&
      on_library_drive(store.layout(), *folder, drive->volume_id)) {
    return std::unexpected(ApiError::bad_request(
        "That's the library's own drive, so the copy wouldn't survive that drive failing. Choose "
        "another drive, such as a USB drive."));
  }
  // A marker of this library is left alone and its copy id used again. A new folder, or a copy
  // that lost its marker, gets a new marker with a new id.
  const Uuid copy_id = marker ? marker->copy_id : GX_TRY(make_marker(target, library_id, now));
  if (unmarked) {
    log::info(kLogTarget, "took back an extra copy whose marker was lost", {{"root", target}});
  }
  std::optional<std::string> relative;
  // The target's place below the mount point, stored next to the volume id. With the drive mounted
  // at /usb this is "Glimmerbox extra copy". It stays empty when there is no mount point or the
  // target isn't below it.
  if (drive->mount_point) {
    if (auto below = platform::path_below(target, *drive->mount_point)) {
      relative = utf8::to_valid(below->string());
    }
  }
  // The row comes last. If the insert fails the marker stays on the drive, and the next start
  // reads it and carries on with the same copy id.
  GX_TRY(insert_copy(store.conn(), copy_id, target, drive->volume_id, relative,
                     GX_TRY(rfc3339_text(now))));
  return target;
}

// Removes the file rows and the copy's row in one transaction, so a failure leaves both as they
// were. Deleting from empty tables succeeds, which makes stopping without a copy a success.
ApiResult<void> delete_copies(sqlite::Connection& conn) {
  auto transaction = sqlite::Transaction::begin(conn);
  if (!transaction) {
    return std::unexpected(ApiError::internal_from(transaction.error()));
  }
  if (auto files = conn.execute("DELETE FROM extra_copy_files"); !files) {
    transaction->rollback();
    return std::unexpected(ApiError::internal_from(files.error()));
  }
  if (auto copies = conn.execute("DELETE FROM extra_copies"); !copies) {
    transaction->rollback();
    return std::unexpected(own_text(copies.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(own_text(committed.error()));
  }
  return {};
}

struct PutBackFile {
  // The index's path, the same on both sides: it is resolved once against the copy's root and once
  // against the library's.
  std::string path;
  // The content the library expects. It checks the copied file, names the temporary file and finds
  // the blob whose check is recorded.
  std::string sha256;
};

// What putting back needs of the index, under the store lock: the copy, where it is, the
// library's root and the files to put back.
struct PutBackPlan {
  // Kept whole because put_back_files needs it after the lock is gone, to check the drive again
  // and to mark a bad file on the copy.
  ExtraCopyRow row;
  std::filesystem::path copy_root;
  std::filesystem::path library_root;
  std::vector<PutBackFile> files;
};

// Reads everything under one lock and then lets go, so the copying that follows doesn't hold the
// store. A copy that is away is an error even when no file needs putting back; with the drive
// there and nothing damaged the plan has no files.
ApiResult<PutBackPlan> plan_put_back(const ServerState& state) {
  const StoreGuard guard = GX_TRY(lock_store(state));
  store::Store& store = store_of(guard);
  GX_TRY(layout::check_library_identity(store.layout()));
  std::optional<ExtraCopyRow> row = GX_TRY(load_extra_copy(store.conn()));
  if (!row) {
    return std::unexpected(ApiError::not_found("there's no extra copy"));
  }
  std::optional<std::filesystem::path> found = locate_copy(*row);
  if (!found) {
    return std::unexpected(copy_not_connected());
  }
  PutBackPlan plan{*row, *found, store.layout().root, {}};
  // Takes blobs marked damaged whose copy has the same path, the same hash and no problem. A file
  // on the copy marked as changed by an earlier attempt is left out, so it isn't tried again while
  // that mark stands.
  auto statement = store.conn().prepare(
      "SELECT b.path, b.sha256, b.size FROM blobs b JOIN extra_copy_files f "
      "ON f.copy_id = ?1 AND f.path = b.path AND f.sha256 = b.sha256 AND f.problem IS NULL "
      "WHERE b.state = 'stored' AND b.check_problem IS NOT NULL");
  if (!statement) {
    return std::unexpected(own_text(statement.error()));
  }
  if (auto bound = statement->bind(1, row->id); !bound) {
    return std::unexpected(own_text(bound.error()));
  }
  while (true) {
    auto more = statement->step();
    if (!more) {
      return std::unexpected(own_text(more.error()));
    }
    if (!*more) {
      break;
    }
    plan.files.push_back(PutBackFile{statement->column_text(0).value_or(std::string()),
                                     statement->column_text(1).value_or(std::string())});
  }
  return plan;
}

// The copied file into the library in place of the damaged one, and its check recorded, under
// the store lock.
ApiResult<void> place_put_back(const ServerState& state, const std::filesystem::path& temporary,
                               const std::filesystem::path& destination, const PutBackPlan& plan,
                               const PutBackFile& file, const std::string& time) {
  // The lock was free while the file was copied, so the library's identity is checked again before
  // anything in it is moved.
  const StoreGuard guard = GX_TRY(lock_store(state));
  store::Store& store = store_of(guard);
  GX_TRY(layout::check_library_identity(store.layout()));
  std::error_code error;
  // symlink_status looks at the entry itself, so a link that leads nowhere also counts as
  // something in the way and is set aside.
  if (std::filesystem::exists(std::filesystem::symlink_status(destination, error))) {
    // The damaged file is kept for a later look, never overwritten.
    if (auto aside = set_aside_damaged(plan.library_root, destination); !aside) {
      return std::unexpected(file_step_failed(destination, aside.error().message));
    }
  }
  // The damaged file may be missing along with its folder, so the folder is made again before the
  // move.
  if (auto made = platform::make_folders_flushed(destination.parent_path()); !made) {
    return std::unexpected(
        file_step_failed(destination.parent_path(), made.error().error.message()));
  }
  if (auto moved = platform::move_file(temporary, destination); !moved) {
    return std::unexpected(file_step_failed(destination, moved.error().error.message()));
  }
  // Recorded after the move, with no problem given, which clears check_problem. Done earlier, a
  // failed move would leave the index calling a damaged file good.
  GX_TRY(recheck::record_blob_check(store, file.sha256, std::nullopt, time));
  log::info(kLogTarget, "a library file was put back from the extra copy", {{"path", file.path}});
  return {};
}

}  // namespace

// The real disk figures, kept behind functions so that callers can pass their own. A figure that
// can't be read becomes none, and the view then goes without it instead of failing.
CopySpace system_copy_space() {
  return CopySpace{
      .free_space = [](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
        const auto free = platform::free_space(path);
        return free ? std::optional(*free) : std::nullopt;
      },
      .disk_size = [](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
        const auto size = platform::disk_size(path);
        return size ? std::optional(*size) : std::nullopt;
      },
  };
}

// Keys keep the order they are set in. Missing values go through or_null, so their keys are still
// written.
json::OrderedJson to_json(const CopyView& view) {
  json::OrderedJson out = json::OrderedJson::object();
  out["root"] = view.root;
  out["connected"] = view.connected;
  out["state"] = view.state;
  out["problem"] = json::or_null(view.problem);
  out["files_in_library"] = view.files_in_library;
  out["files_on_copy"] = view.files_on_copy;
  out["files_left"] = view.files_left;
  out["bytes_left"] = view.bytes_left;
  out["created_at"] = view.created_at;
  out["last_complete_at"] = json::or_null(view.last_complete_at);
  out["last_seen_at"] = json::or_null(view.last_seen_at);
  out["filesystem"] = json::or_null(view.filesystem);
  out["warning"] = json::or_null(view.warning);
  out["free_bytes"] = json::or_null(view.free_bytes);
  out["total_bytes"] = json::or_null(view.total_bytes);
  out["problems_on_copy"] = view.problems_on_copy;
  out["can_put_back"] = view.can_put_back;
  out["freed_on_copy"] = view.freed_on_copy;
  return out;
}

// put_back counts files now in place in the library, and not_possible counts those whose file on
// the copy wasn't intact either.
json::OrderedJson to_json(const PutBack& put_back) {
  json::OrderedJson out = json::OrderedJson::object();
  out["put_back"] = put_back.put_back;
  out["not_possible"] = put_back.not_possible;
  return out;
}

// Copies nothing itself. add_copy makes the marker and the row, and the flags then ask for a
// round.
ApiResult<void> start_keeping_extra_copy(const ServerState& state,
                                         const std::filesystem::path& folder, UtcTime now) {
  const std::filesystem::path target = GX_TRY(add_copy(state, folder, now));
  log::info(kLogTarget, "keeping an extra copy of the library", {{"copy", target}});
  // Set after add_copy has succeeded, so a refused folder changes neither flag and copy_now is
  // raised only once there is a row to copy for. An eject asked for earlier doesn't carry over to
  // the new copy.
  state.extra_copy->ejected = false;
  state.extra_copy->copy_now = true;
  return {};
}

// Forgets the copy in the index without touching its drive. The marker stays there too, so
// choosing the folder again brings back the same copy id.
ApiResult<void> stop_keeping_extra_copy(const ServerState& state) {
  {
    const StoreGuard guard = GX_TRY(lock_store(state));
    store::Store& store = store_of(guard);
    GX_TRY(layout::check_library_identity(store.layout()));
    GX_TRY(delete_copies(store.conn()));
  }
  // Reached only when the rows are gone. A failed delete returns earlier and leaves the progress
  // of the copy that is still kept.
  state.extra_copy->reset();
  log::info(kLogTarget, "no longer keeping an extra copy (its files stay on its drive)");
  return {};
}

ApiResult<std::optional<CopyView>> copy_view(const ServerState& state) {
  return copy_view(state, system_copy_space());
}

// Joins three sources: the row and counts from the index, the worker's progress, and the drive as
// it is now. An empty optional means no copy is kept, while an error means the index couldn't be
// read.
ApiResult<std::optional<CopyView>> copy_view(const ServerState& state, const CopySpace& space) {
  CopyView view;
  ExtraCopyRow row;
  {
    // The lock covers just the index reads. Finding the drive and asking for its space come after
    // it, so a slow drive doesn't hold up the store.
    const StoreGuard guard = GX_TRY(lock_store(state));
    std::optional<ExtraCopyRow> loaded = GX_TRY(load_extra_copy(store_of(guard).conn()));
    if (!loaded) {
      return std::nullopt;
    }
    row = *std::move(loaded);
    GX_TRY(read_counts(store_of(guard).conn(), row.id, view));
  }
  const CopyProgressFields progress = state.extra_copy->snapshot();
  const std::optional<std::filesystem::path> found = locate_copy(row);
  // With the drive away the stored root is shown. With the drive found its present folder is,
  // which may differ from the stored one.
  view.root = path_text(found ? *found : row.root);
  view.connected = found.has_value();
  view.state = view_state(view.connected, progress, row);
  view.problem = progress.problem;
  view.files_left = progress.files_left;
  view.bytes_left = progress.bytes_left;
  view.created_at = row.created_at;
  view.last_complete_at = row.last_complete_at;
  view.last_seen_at = row.last_seen_at;
  if (found) {
    // A failed drive check leaves the file system and warning empty and the rest of the view
    // intact.
    if (auto drive = drives::check_drive(*found)) {
      if (!drive->filesystem.empty()) {
        view.filesystem = drive->filesystem;
      }
      view.warning = drive->warning;
    }
    view.free_bytes = space.free_space(*found);
    view.total_bytes = space.disk_size(*found);
  }
  return view;
}

// Works file by file and stops at the first error. Files placed before it stay placed with their
// checks recorded, so a later call plans only what is still damaged. A file that isn't intact on
// the copy is counted and passed over instead.
ApiResult<PutBack> put_back_files(const ServerState& state, UtcTime now) {
  const PutBackPlan plan = GX_TRY(plan_put_back(state));
  const std::string time = GX_TRY(rfc3339_text(now));
  // The copying asks for a stop test, and putting back has no way to be stopped, so this one says
  // no each time.
  const StopTest never = [] { return false; };
  PutBack done;
  for (const PutBackFile& file : plan.files) {
    const std::filesystem::path source =
        GX_TRY(browse::resolve_index_path(plan.copy_root, file.path));
    const std::filesystem::path destination =
        GX_TRY(browse::resolve_index_path(plan.library_root, file.path));
    const std::filesystem::path folder =
        layout::metadata_dir(plan.library_root) / kPuttingBackFolder;
    if (auto made = platform::make_folders_flushed(folder, platform::FolderAccess::Private);
        !made) {
      return std::unexpected(file_step_failed(folder, made.error().error.message()));
    }
    // Named by hash, so a leftover from a broken-off attempt has the same name. It is removed
    // below before the copy starts.
    const std::filesystem::path temporary = folder / (file.sha256 + ".tmp");
    (void)platform::remove_file(temporary);
    // Checked again for each file. Without it, a drive pulled out midway would look like a bad
    // source file, and the file would be marked as changed on the copy though nothing is wrong
    // with it.
    if (!check_copy_drive(plan.copy_root, plan.row)) {
      return std::unexpected(ApiError::library_unavailable("The extra copy's drive went away."));
    }
    // Checked against the hash the library expects. The outcome is a source failure, a write
    // failure or success, and only success goes on to place_put_back.
    const CopyOutcome copied = copy_file_verified(source, temporary, file.sha256, never);
    if (const auto* source_failure = std::get_if<SourceFailure>(&copied)) {
      log::warn(kLogTarget, "the extra copy's file isn't intact either",
                {{"path", file.path}, {"why", source_failure->reason}});
      (void)platform::remove_file(temporary);
      // The mark gives the copy's row a problem, so can_put_back drops by one and the health
      // report's problem count shows it.
      mark_copy_file_changed(state, plan.row, file.path);
      ++done.not_possible;
      continue;
    }
    // This is trouble on the library's side, not with the one file, so the whole call ends here
    // instead of going on to the next.
    if (const auto* write = std::get_if<WriteFailure>(&copied)) {
      (void)platform::remove_file(temporary);
      return std::unexpected(file_step_failed(temporary, write->error.message));
    }
    auto placed = place_put_back(state, temporary, destination, plan, file, time);
    // The temporary file is removed before GX_TRY returns the error. After a success it has
    // already been moved into the library.
    if (!placed) {
      (void)platform::remove_file(temporary);
    }
    GX_TRY(std::move(placed));
    ++done.put_back;
  }
  return done;
}

namespace {

// Whether the kept copy's folder is there but has lost its marker.
bool marker_lost(const ServerState& state) {
  // Filled under the lock and used after it, so looking for the folder on the drives doesn't hold
  // the store. A failed lock, a failed load or no kept copy gives false, and the health row then
  // keeps its "away".
  std::optional<ExtraCopyRow> row;
  std::filesystem::path library_root;
  {
    auto guard = lock_store(state);
    if (!guard) {
      return false;
    }
    auto loaded = load_extra_copy(store_of(*guard).conn());
    if (!loaded || !*loaded) {
      return false;
    }
    row = **std::move(loaded);
    library_root = store_of(*guard).layout().root;
  }
  return locate_unmarked_copy(*row, state.library_id, library_root).has_value();
}

}  // namespace

std::vector<HealthCheck> extra_copy_health(const ServerState& state, UtcTime now) {
  return extra_copy_health(state, now, system_copy_space());
}

std::vector<HealthCheck> extra_copy_health(const ServerState& state, UtcTime now,
                                           const CopySpace& space) {
  std::vector<HealthCheck> rows;
  if (auto view = copy_view(state, space); view && *view) {
    HealthCheck copy = health_row("extra_copy", HealthLevel::good);
    copy.detail = (*view)->state;
    copy.since = (*view)->last_complete_at;
    // A copy that never finished a round is aged from its creation, so one that keeps failing from
    // the start also becomes stale.
    const std::optional<std::int64_t> age =
        age_seconds((*view)->last_complete_at.value_or((*view)->created_at), now);
    // The stronger level is tested first, so an age past both limits gives act. A time that can't
    // be read gives no age and leaves the level good.
    if (age && *age >= kCopyStaleAct.count()) {
      copy.level = HealthLevel::act;
    } else if (age && *age >= kCopyStaleNote.count()) {
      copy.level = HealthLevel::note;
    }
    // A drive that is there with the copy on it, but without its marker, isn't away: the user can
    // take it back at once by choosing its folder again.
    if (!(*view)->connected && marker_lost(state)) {
      copy.detail = std::string(kMarkerLost);
      // Raises good to note but leaves note and act alone, so a copy that is also long out of date
      // keeps its act.
      if (copy.level == HealthLevel::good) {
        copy.level = HealthLevel::note;
      }
    }
    rows.push_back(std::move(copy));
    // No row when the drive is away or its free space can't be read.
    if (const auto free = (*view)->free_bytes) {
      HealthCheck room = health_row("extra_copy_space", HealthLevel::good);
      room.value = *free;
      // Room for what is still to be copied plus a fixed margin. With nothing left to copy the
      // limit is the margin alone, and free space equal to the limit still counts as enough.
      room.limit = (*view)->bytes_left + kCopySpaceMargin;
      if (*room.value < *room.limit) {
        room.level = HealthLevel::act;
      }
      rows.push_back(std::move(room));
    }
    HealthCheck problems = health_row("extra_copy_problems", HealthLevel::good);
    problems.value = (*view)->problems_on_copy;
    // A single problem file is enough for act. The row is written with 0 too, unlike the space
    // row, which may be missing.
    if (*problems.value != 0) {
      problems.level = HealthLevel::act;
    }
    rows.push_back(std::move(problems));
    return rows;
  }
  auto freed = with_store(
      state, [](store::Store& store) { return health::freed_asset_count(store.conn()); });
  // Without freed items there is nothing to say about not having a copy, so no row is added.
  if (freed && *freed > 0) {
    // Items that only the library holds, with no copy anywhere.
    HealthCheck none = health_row("extra_copy", HealthLevel::note);
    none.value = *freed;
    none.detail = std::string(kNoCopy);
    rows.push_back(std::move(none));
  }
  return rows;
}

}  // namespace glimmerbox_core::server::safekeeping
