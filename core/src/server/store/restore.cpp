/*
 * Rebuilds the library's index from a backup in a separate working file and swaps it in at the
 * end. The library and the backup are checked first; then the copy is migrated and filled with
 * files on the drive that the backup doesn't know. Only after that are the live index's files set
 * aside and the working file moved into their place, so an earlier failure moves none of them.
 * Files are recorded one at a time, each in its own transaction, and a shared report counts what
 * was added, adopted or left out.
 */
#include "core/src/server/store/restore.h"

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/base/utf8.h"
#include "core/src/hash.h"
#include "core/src/index.h"
#include "core/src/index_schema.h"
#include "core/src/json.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/assets.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/placement.h"
#include "core/src/server/store/sql.h"

namespace glimmerbox_core::server::store {

namespace fs = std::filesystem;
using index_backup::kLogTarget;
using index_backup::RecoveryReport;

namespace {

// The answers of a failed integrity check that its error names.
constexpr std::size_t kIntegrityAnswersShown = 3;

// An SQLite failure of the restore, as the index's errors say it: damage, or a database error.
template <typename T>
CoreResult<T> indexed(sqlite::Result<T> result) {
  if (!result) {
    return std::unexpected(index::index_error(result.error()));
  }
  // A void result has no value to take out, so it needs a branch of its own; other values are
  // moved out and not copied.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

// Uses the path that the failed call reported. Callers that should name another path build the
// error themselves, as the copy of the backup does.
CoreError io_at(const platform::OsError& error) {
  return io_error_at(error.path, error.error);
}

// A file left out of the recovery: logged and counted. When the library is no longer there, its
// drive went away, and that ends the restore instead.
CoreResult<void> leave_out(const layout::LibraryLayout& layout, const fs::path& path,
                           const CoreError& error, RecoveryReport& report) {
  log::warn(kLogTarget, "a library file couldn't be read during the restore; left out",
            {{"path", path}, {"error", error}});
  ++report.unreadable_files;
  // Success here means the library is still in place and the caller may go on with the next file.
  // Without this check a drive pulled out midway would have its remaining files counted as
  // unreadable one by one, and the restore would end with an index that lacks them.
  return layout::check_library_identity(layout);
}

// Stands in for the time a file was stored, which a file found on the drive doesn't tell. When the
// time can't be read or formatted, the current time is used, so the caller gets a usable text
// either way.
std::string modification_time(const fs::path& path) {
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  if (error) {
    return now_rfc3339();
  }
  // The file clock may count from another epoch than the system clock, so its time is converted
  // before it is formatted.
  const auto utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(written));
  return format_rfc3339(utc).value_or(now_rfc3339());
}

// What one file added, counted only once its transaction has committed.
struct FileOutcome {
  // A duplicate excludes the other three. Adopted and item can both be set: a blob that was
  // waiting, belongs to no item and has a media extension is adopted and also gets a new item.
  bool duplicate = false;
  bool adopted = false;
  bool item = false;
  bool other_file = false;
};

// Records one file whose hash is already known. A stored blob makes it a duplicate, a blob in
// another state is updated, and otherwise a blob row is inserted. An item is added only when no
// resource refers to the hash. It must run inside a transaction, as recover_one_file does, since
// it can write a blob, a sequence number, an asset and a resource that belong together.
sqlite::Result<FileOutcome> record_file(sqlite::Connection& connection, const std::string& sha256,
                                        std::uint64_t size, const std::string& path_text,
                                        std::string_view file_name, bool items_allowed,
                                        const std::string& modified) {
  FileOutcome outcome;
  const std::string now = now_rfc3339();
  std::optional<std::string> state;
  {
    sqlite::Statement select =
        GX_TRY(connection.prepare("SELECT state FROM blobs WHERE sha256 = ?1"));
    GX_TRY(select.bind(1, std::string_view(sha256)));
    if (GX_TRY(select.step())) {
      // A NULL state becomes an empty text, so an optional without a value means just one thing:
      // there is no row.
      state = select.column_text(0).value_or(std::string());
    }
  }
  bool old_blob = false;
  // The index already has a place for this content, so the second copy is counted and the recorded
  // path is kept. This also covers two equal files found in one restore: the first is recorded and
  // the second ends here.
  if (state == "stored") {
    outcome.duplicate = true;
    return outcome;
  }
  // The blob was known but not as stored, for example 'verified' as adopt_waiting_files writes it.
  // The file has a place in the library now, so the row gets its path and stops waiting.
  if (state) {
    old_blob = true;
    sqlite::Statement update = GX_TRY(connection.prepare(
        "UPDATE blobs SET state = 'stored', path = ?2, stored_at = ?3 WHERE sha256 = ?1"));
    GX_TRY(update.bind(1, std::string_view(sha256)));
    GX_TRY(update.bind(2, std::string_view(path_text)));
    GX_TRY(update.bind(3, std::string_view(modified)));
    GX_TRY(update.run());
  } else {
    // verified_at is the current time because the file's content was hashed just before; stored_at
    // is the file's modification time.
    sqlite::Statement insert = GX_TRY(
        connection.prepare("INSERT INTO blobs (sha256, size, state, path, verified_at, stored_at)\n"
                           "VALUES (?1, ?2, 'stored', ?3, ?4, ?5)"));
    GX_TRY(insert.bind(1, std::string_view(sha256)));
    GX_TRY(insert.bind(2, static_cast<std::int64_t>(size)));
    GX_TRY(insert.bind(3, std::string_view(path_text)));
    GX_TRY(insert.bind(4, std::string_view(now)));
    GX_TRY(insert.bind(5, std::string_view(modified)));
    GX_TRY(insert.run());
  }
  // Items in the index may refer to this hash even when its blob row was absent or not stored.
  // Such a file belongs to them, and a placeholder item would show it twice.
  std::int64_t resources = 0;
  {
    sqlite::Statement count =
        GX_TRY(connection.prepare("SELECT COUNT(*) FROM resources WHERE sha256 = ?1"));
    GX_TRY(count.bind(1, std::string_view(sha256)));
    GX_TRY(count.step_row());
    resources = count.column_int64(0);
  }
  outcome.adopted = old_blob || resources > 0;
  if (resources > 0) {
    return outcome;
  }
  // For sidecar files items_allowed is false, so they get no item whatever their extension.
  const auto kind = items_allowed ? index_backup::media_type_of_extension(file_name) : std::nullopt;
  if (!kind) {
    // A blob that had a row before is already counted as adopted, so only a newly inserted one
    // counts as another file.
    outcome.other_file = !old_blob;
    return outcome;
  }
  const std::int64_t seq = GX_TRY(index::next_seq(connection));
  // The key is made from the recovery's device id and the content hash, and the same two values
  // fill device_id and local_id below, so the row agrees with its own key.
  const std::string key = asset_key(kRecoveredDeviceId, sha256);
  json::OrderedJson platform = json::OrderedJson::object();
  platform["recovered_from"] = path_text;
  const std::string platform_json = json::dump_compact(platform);
  // The capture and modification times stay NULL, as nothing here has read them from the file. ?6
  // is used twice, for created_at and updated_at, while stored_at gets the file's own time.
  sqlite::Statement asset = GX_TRY(connection.prepare(
      "INSERT INTO assets (asset_key, device_id, local_id, media_type, captured_at,\n"
      "modified_at, platform_json, state, created_at, updated_at, stored_at, seq)\n"
      "VALUES (?1, ?2, ?3, ?4, NULL, NULL, ?5, 'stored', ?6, ?6, ?7, ?8)"));
  GX_TRY(asset.bind(1, std::string_view(key)));
  GX_TRY(asset.bind(2, kRecoveredDeviceId));
  GX_TRY(asset.bind(3, std::string_view(sha256)));
  GX_TRY(asset.bind(4, kind->media_type));
  GX_TRY(asset.bind(5, std::string_view(platform_json)));
  GX_TRY(asset.bind(6, std::string_view(now)));
  GX_TRY(asset.bind(7, std::string_view(modified)));
  GX_TRY(asset.bind(8, seq));
  GX_TRY(asset.run());
  // The resource row ties the new item to the blob through the hash. The file is filed as the
  // item's original, under its present name.
  sqlite::Statement resource = GX_TRY(connection.prepare(
      "INSERT INTO resources (asset_key, sha256, role, size, filename, mime, added_at)\n"
      "VALUES (?1, ?2, 'original', ?3, ?4, ?5, ?6)"));
  GX_TRY(resource.bind(1, std::string_view(key)));
  GX_TRY(resource.bind(2, std::string_view(sha256)));
  GX_TRY(resource.bind(3, static_cast<std::int64_t>(size)));
  GX_TRY(resource.bind(4, file_name));
  GX_TRY(resource.bind(5, kind->mime));
  GX_TRY(resource.bind(6, std::string_view(now)));
  GX_TRY(resource.run());
  outcome.item = true;
  return outcome;
}

// Blobs that wait for their place have a NULL path and are left out, so the set holds just the
// files that the index can already find.
CoreResult<std::set<std::string>> known_paths_of(sqlite::Connection& connection) {
  std::set<std::string> paths;
  sqlite::Statement select =
      GX_TRY(indexed(connection.prepare("SELECT path FROM blobs WHERE path IS NOT NULL")));
  while (GX_TRY(indexed(select.step()))) {
    paths.insert(GX_TRY(indexed(select.column_text_checked(0))));
  }
  return paths;
}

// Deletes a file that may be there; a missing one is fine.
CoreResult<void> remove_if_there(const fs::path& path) {
  if (auto removed = platform::remove_file(path); !removed) {
    return std::unexpected(io_at(removed.error()));
  }
  return {};
}

// Clears what an interrupted restore may have left. The files beside the database matter as well:
// SQLite could read an old log as belonging to the fresh copy.
CoreResult<void> remove_working_files(const fs::path& working) {
  for (const auto& file : index_backup::database_files(working)) {
    GX_TRY(remove_if_there(file));
  }
  return {};
}

// Steps 2 and 3: the backup is sound and not newer than this program.
CoreResult<void> check_backup(const index_backup::BackupFile& backup) {
  // The backup is opened read-only; migration and recovery write to the copy.
  auto connection = sqlite::Connection::open(backup.path, SQLITE_OPEN_READONLY);
  if (!connection) {
    return std::unexpected(index::index_error(connection.error()));
  }
  GX_TRY(index::check_quick_check(*connection, "PRAGMA integrity_check", kIntegrityAnswersShown));
  const std::int64_t version = GX_TRY(indexed(connection->query_int64("PRAGMA user_version")));
  // An older or equal version passes, because opening the working copy migrates it. A newer one is
  // refused before anything is copied.
  if (version > index::kSchemaVersion) {
    return std::unexpected(CoreError::newer_format(version, index::kSchemaVersion));
  }
  return {};
}

// Steps 6 to 9 on the working file: opened and migrated, filled, given a new epoch and turned
// into one self-contained file.
CoreResult<void> fill_working_file(const layout::LibraryLayout& layout, const fs::path& working,
                                   RecoveryReport& report) {
  // The connection lives as long as this function, so the working file is closed before the caller
  // moves it.
  sqlite::Connection connection = GX_TRY(index::open_index(working, nullptr));
  GX_TRY(recover_files(connection, layout, report));
  // The epoch is changed after the files are recorded and while the index is still a working file,
  // so the restored index has its new epoch before it goes live.
  GX_TRY(indexed(index::new_epoch(connection)));
  // Leaving WAL mode folds the log into the database and removes it. The caller moves a single
  // file, and anything still in a log would be left behind.
  GX_TRY(indexed(connection.query_text("PRAGMA journal_mode = DELETE")));
  return {};
}

// The text says that nothing was changed, so it fits a failure before the first move or one after
// move_back has run.
std::string set_aside_failure(const fs::path& path, std::string_view why) {
  return fmt::format("couldn't set {} aside ({}); is the server still running? Nothing was changed",
                     path_text(path), why);
}

// Another program that holds the live index open (a server still running) would go on writing
// into it after it was set aside, since Linux moves a file that is open. SQLite's exclusive lock,
// asked for without waiting, tells whether any other connection has it. Only a busy or locked
// answer means it is in use: an index too damaged to lock is set aside like any other.
CoreResult<void> check_index_not_in_use(const fs::path& index_path) {
  std::error_code error;
  if (!fs::exists(index_path, error)) {
    return {};
  }
  // A failure to open isn't an error here: a damaged index is a reason to restore, and it can
  // still be moved.
  auto connection = sqlite::Connection::open(index_path, SQLITE_OPEN_READWRITE);
  if (!connection) {
    return {};
  }
  // Closing the last connection of an index in WAL mode would fold a log left beside it into it;
  // the files are to be set aside as they are. Without a log, closing removes the empty one that
  // this connection made.
  if (fs::exists(index_backup::database_files(index_path)[1], error)) {
    sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  // The lambda keeps a failed step inside, so that its error can be examined below and not
  // returned at once. In WAL mode BEGIN EXCLUSIVE alone still lets other connections read, so the
  // exclusive locking mode is set first; with it the lock fails even when the other connection is
  // idle. ROLLBACK ends the attempt without a write.
  auto locked = [&]() -> sqlite::Result<void> {
    GX_TRY(connection->query_text("PRAGMA locking_mode = EXCLUSIVE"));
    GX_TRY(connection->execute("BEGIN EXCLUSIVE"));
    return connection->execute("ROLLBACK");
  }();
  // The primary code drops the detail of an extended one: SQLITE_BUSY_RECOVERY, 261, counts as
  // SQLITE_BUSY, 5. Other failures fall through to success.
  if (!locked && (locked.error().primary_code() == SQLITE_BUSY ||
                  locked.error().primary_code() == SQLITE_LOCKED)) {
    return std::unexpected(
        CoreError::invalid_input(set_aside_failure(index_path, locked.error().message)));
  }
  return {};
}

// Moves the files back from the set-aside folder, the last moved first; failures are ignored:
// there is nothing better to do with them.
void move_back(const std::vector<std::pair<fs::path, fs::path>>& moved) {
  // Each pair holds the file's old place first and its place in the set-aside folder second.
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    (void)platform::move_file(it->second, it->first);
  }
}

// Step 10: the live index's files into the set-aside folder. None when there were none.
CoreResult<std::optional<fs::path>> set_aside(const layout::LibraryLayout& layout,
                                              const fs::path& working, UtcTime now) {
  const fs::path index_path = layout::index_path(layout);
  std::vector<fs::path> present;
  for (const auto& file : index_backup::database_files(index_path)) {
    std::error_code error;
    // Looks at the entry itself and doesn't follow a symbolic link, so a link whose target is gone
    // still counts as present and is moved out of the way.
    const auto status = fs::symlink_status(file, error);
    if (!error && fs::exists(status)) {
      present.push_back(file);
    } else if (error && error != std::errc::no_such_file_or_directory) {
      // Only a file that isn't there may be skipped. One that can't be examined stops the restore,
      // since it might otherwise stay beside the restored index.
      return std::unexpected(io_error_at(file, error));
    }
  }
  // Returns before the folder is made, so a library without an index gets no empty set-aside
  // folder.
  if (present.empty()) {
    return std::optional<fs::path>{};
  }
  const fs::path folder = index_backup::backups_dir(layout::metadata_dir(layout.root)) /
                          index_backup::kSetAsideFolder /
                          fmt::format("library-{}", index_backup::backup_stamp(now));
  if (auto made = platform::make_folders_flushed(folder, platform::FolderAccess::Private); !made) {
    return std::unexpected(io_error_at(folder, made.error().error));
  }
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (const auto& file : present) {
    const fs::path target = folder / file.filename();
    auto move = platform::move_file(file, target);
    // The error tells whether the file had moved. If it hadn't, the step is undone: when the
    // second of three files fails, the first goes back, the working file is deleted and the
    // restore ends.
    if (!move && !move.error().moved) {
      move_back(moved);
      (void)platform::remove_file(working);
      std::error_code ignored;
      // fs::remove deletes a folder only when it is empty, so a file that couldn't be moved back
      // isn't lost with it.
      fs::remove(folder, ignored);
      return std::unexpected(
          CoreError::invalid_input(set_aside_failure(file, move.error().error.message())));
    }
    if (!move) {
      log::warn(kLogTarget, "an index file was set aside, but finishing the move failed",
                {{"path", target}, {"error", io_at(move.error())}});
    }
    // A file that moved but whose move wasn't finished cleanly is listed too, so a later failure
    // brings it back with the others.
    moved.emplace_back(file, target);
  }
  return std::optional(folder);
}

}  // namespace

// Takes one file found on the drive into the index. Problems with the file itself are counted and
// give success, so the caller's loop goes on; a database error or a vanished library is returned
// and ends the recovery.
CoreResult<void> recover_one_file(sqlite::Connection& connection,
                                  const layout::LibraryLayout& layout,
                                  const std::set<std::string>& known_paths,
                                  const fs::path& relative, const fs::path& full,
                                  bool items_allowed, RecoveryReport& report) {
  const std::string path_text = index_path_text(relative);
  // Tested before the file is opened, so files that the backup already knows cost no reading or
  // hashing.
  if (known_paths.contains(path_text)) {
    return {};
  }
  // The index names files by text that the library's paths are read back from: a name that the
  // reading would refuse (a separator or drive of another system), or one that isn't valid text,
  // would name another file or none.
  if (!utf8::is_valid(relative.native()) || !browse::resolve_index_path(layout.root, path_text)) {
    log::warn(kLogTarget, "a library file's name can't be recorded in the index; left out",
              {{"path", full}});
    ++report.unreadable_files;
    return {};
  }
  std::error_code size_error;
  const std::uint64_t size = fs::file_size(full, size_error);
  if (size_error) {
    return leave_out(layout, full, io_error_at(full, size_error), report);
  }
  // The hash, which may mean reading a large file, is finished before the transaction starts, so
  // no database lock is held meanwhile.
  auto digest = hash::sha256_file_hex(full);
  if (!digest) {
    return leave_out(layout, full, digest.error(), report);
  }
  const std::string sha256 = digest->value_or(std::string());
  const std::string modified = modification_time(full);
  const std::string file_name = relative.filename().string();
  // The counts below are reached only after the commit; if the transaction fails, this returns and
  // the report doesn't claim rows that were rolled back.
  const FileOutcome outcome =
      GX_TRY(indexed(sql::in_transaction(connection, [&]() -> sqlite::Result<FileOutcome> {
        return record_file(connection, sha256, size, path_text, file_name, items_allowed, modified);
      })));
  // One file can raise two counts: a waiting blob that gets a new item adds 1 to adopted_files and
  // 1 to recovered_items.
  report.duplicate_copies += outcome.duplicate ? 1 : 0;
  report.adopted_files += outcome.adopted ? 1 : 0;
  report.recovered_items += outcome.item ? 1 : 0;
  report.recovered_other_files += outcome.other_file ? 1 : 0;
  return {};
}

// Adds rows for files in the blobs folder that are named by their hash and have no blob row.
// recover_files calls it last, so content that was just recorded from its place in the library
// already has a row and is skipped here.
CoreResult<void> adopt_waiting_files(sqlite::Connection& connection,
                                     const layout::LibraryLayout& layout, RecoveryReport& report) {
  const fs::path folder = layout::blobs_dir(layout);
  auto listed = platform::list_folder(folder);
  if (!listed) {
    // No blobs folder means that nothing is waiting; another failure to list it ends the recovery.
    if (listed.error().error == std::errc::no_such_file_or_directory) {
      return {};
    }
    return std::unexpected(io_at(listed.error()));
  }
  for (const auto& entry : *listed) {
    if (!is_sha256_hex(entry.name)) {
      continue;
    }
    {
      sqlite::Statement count =
          GX_TRY(indexed(connection.prepare("SELECT COUNT(*) FROM blobs WHERE sha256 = ?1")));
      GX_TRY(indexed(count.bind(1, std::string_view(entry.name))));
      GX_TRY(indexed(count.step_row()));
      // A row in whatever state is enough to skip the file, and this is decided before its content
      // is read.
      if (count.column_int64(0) > 0) {
        continue;
      }
    }
    const fs::path file = folder / entry.name;
    auto digest = hash::sha256_file_hex(file);
    if (!digest) {
      GX_TRY(leave_out(layout, file, digest.error(), report));
      continue;
    }
    // The row to be inserted says 'verified', so the content must really have the hash that the
    // name claims. A file cut short, for example, fails here and stays in the folder without a
    // row.
    if (digest->value_or(std::string()) != entry.name) {
      log::warn(kLogTarget, "a waiting file doesn't match its name; left alone", {{"file", file}});
      continue;
    }
    std::error_code size_error;
    const std::uint64_t size = fs::file_size(file, size_error);
    if (size_error) {
      GX_TRY(leave_out(layout, file, io_error_at(file, size_error), report));
      continue;
    }
    const std::string now = now_rfc3339();
    // The path is NULL because the file has no place in the library yet. If a later recovery finds
    // the same content in place, record_file turns this row into a stored one.
    sqlite::Statement insert = GX_TRY(indexed(connection.prepare(
        "INSERT INTO blobs (sha256, size, state, path, verified_at) VALUES (?1, ?2, 'verified', "
        "NULL, ?3)")));
    GX_TRY(indexed(insert.bind(1, std::string_view(entry.name))));
    GX_TRY(indexed(insert.bind(2, static_cast<std::int64_t>(size))));
    GX_TRY(indexed(insert.bind(3, std::string_view(now))));
    GX_TRY(indexed(insert.run()));
    ++report.recovered_waiting_files;
  }
  return {};
}

CoreResult<void> recover_files(sqlite::Connection& connection, const layout::LibraryLayout& layout,
                               RecoveryReport& report) {
  // Read once, before the loops add rows. Equal content under a new path is caught later by its
  // hash, in record_file.
  const std::set<std::string> known = GX_TRY(known_paths_of(connection));
  const fs::path& root = layout.root;

  // Every file is gathered before the first is handled.
  index_backup::DatedFiles found;
  GX_TRY(index_backup::gather_dated_files(root, fs::path(), index_backup::Base::Fixed, found));
  // The phone's folder is passed as the start of the relative path, so the recorded paths begin at
  // the library's root and not inside that folder.
  for (const auto& phone : GX_TRY(index_backup::phone_folders(root))) {
    GX_TRY(index_backup::gather_dated_files(root / phone, fs::path(phone),
                                            index_backup::Base::PhoneFolder, found));
  }
  report.unreadable_files += found.unreadable_folders;
  // A folder that can't be read may be the first sign that the drive is gone, so the library is
  // checked before the files are handled.
  if (found.unreadable_folders > 0) {
    GX_TRY(layout::check_library_identity(layout));
  }
  for (const auto& file : found.files) {
    GX_TRY(recover_one_file(connection, layout, known, file.relative, file.full, true, report));
  }

  // Sidecars come after the library's own files and with items_allowed false: they get blob rows
  // and may be adopted by items that refer to them, but don't become items.
  index_backup::DatedFiles sidecars;
  const fs::path sidecars_relative = fs::path(layout::kMetadataFolder) / kSidecarsFolder;
  GX_TRY(index_backup::gather_dated_files(layout::sidecars_dir(layout), sidecars_relative,
                                          index_backup::Base::Fixed, sidecars));
  report.unreadable_files += sidecars.unreadable_folders;
  for (const auto& file : sidecars.files) {
    GX_TRY(recover_one_file(connection, layout, known, file.relative, file.full, false, report));
  }

  return adopt_waiting_files(connection, layout, report);
}

CoreResult<RecoveryReport> restore_index_from_backup(const layout::LibraryLayout& layout,
                                                     const index_backup::BackupFile& backup) {
  // Supplies the current time; the overload below takes it as a parameter, and it decides the name
  // of the set-aside folder.
  return restore_index_from_backup(
      layout, backup,
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

CoreResult<RecoveryReport> restore_index_from_backup(const layout::LibraryLayout& layout,
                                                     const index_backup::BackupFile& backup,
                                                     UtcTime now) {
  // Both checks come before the first write, so a wrong library or a damaged or newer backup
  // leaves the drive as it was.
  GX_TRY(layout::check_library_identity(layout));
  GX_TRY(check_backup(backup));

  const fs::path index_path = layout::index_path(layout);
  const fs::path working = index_backup::restore_working_path(index_path);
  GX_TRY(remove_working_files(working));
  if (auto copied = platform::copy_file_flushed(backup.path, working); !copied) {
    return std::unexpected(io_error_at(working, copied.error().error));
  }

  RecoveryReport report;
  // The slow part, done while the live index is still in its place. If it fails, the working file
  // stays behind, and the next restore clears it above.
  GX_TRY(fill_working_file(layout, working, report));

  // Asked after the filling and right before the files are moved, because a server could have
  // started in the meantime.
  if (auto in_use = check_index_not_in_use(index_path); !in_use) {
    (void)platform::remove_file(working);
    return std::unexpected(in_use.error());
  }
  // Empty when there was no live index; then there is also nothing to put back if the next move
  // fails.
  const std::optional<fs::path> folder = GX_TRY(set_aside(layout, working, now));
  if (folder) {
    report.set_aside = path_text(*folder);
  }

  if (auto moved = platform::move_file(working, index_path); !moved) {
    // The restored index didn't reach its place, so the old files return from the set-aside
    // folder. The loop tries each possible name, and a file that wasn't set aside just fails to
    // move, which is ignored.
    if (!moved.error().moved) {
      if (folder) {
        for (const auto& file : index_backup::database_files(index_path)) {
          (void)platform::move_file(*folder / file.filename(), file);
        }
      }
      return std::unexpected(io_error_at(index_path, moved.error().error));
    }
    // The index is in place by now, so an unfinished move is logged and the restore still counts
    // as done; moving the old files back would overwrite the restored index.
    log::warn(kLogTarget, "the restored index was moved into place, but finishing the move failed",
              {{"path", index_path}, {"error", io_at(moved.error())}});
  }
  log::info(kLogTarget, "index restored",
            {{"from", backup.name},
             {"recovered_items", report.recovered_items},
             {"adopted", report.adopted_files},
             {"set_aside", report.set_aside.value_or("")}});
  return report;
}

}  // namespace glimmerbox_core::server::store
