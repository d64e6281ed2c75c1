#pragma once
// Restoring the index from one of its backups while the library is not served, and bringing back
// what the backup doesn't know: the photos and videos stored after it was made become items of
// the placeholder phone "recovered", other library files become stored blobs, and files waiting
// in incoming/blobs become verified blobs again. The restored index gets a new epoch, so that
// every phone starts its changes feed afresh; the old index files are set aside in
// .glimmerbox/backups/set-aside/library-<stamp>/, never deleted.
//
// The work is done on a working copy, library.db.restoring, so that until the last move the live
// index is untouched: any failure before it (a crash too) leaves library.db as it was, and the
// next restore deletes the leftover working file.
//
// A library file that can't be read (or whose name the index can't hold) is left where it is,
// logged and counted in the report's unreadable_files; when the library's identity check then
// fails, the drive went away and the restore ends with that error. Hashing runs with no lock:
// nothing else uses the working file. Log target: glimmerbox_core::index_backup.

#include <filesystem>
#include <set>
#include <string>

#include "core/src/error.h"
#include "core/src/index_backup.h"
#include "core/src/index_restore.h"
#include "core/src/layout.h"
#include "core/src/rfc3339.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::store {

// Puts a sound, upgraded copy of the backup in place of library.db and answers what was
// recovered. The library's Store must be closed and its server stopped; a program that still
// holds library.db open makes the restore fail with the set-aside text, changing nothing.
[[nodiscard]] CoreResult<index_backup::RecoveryReport> restore_index_from_backup(
    const layout::LibraryLayout& layout, const index_backup::BackupFile& backup);
// The same at a given moment, which names the set-aside folder.
[[nodiscard]] CoreResult<index_backup::RecoveryReport> restore_index_from_backup(
    const layout::LibraryLayout& layout, const index_backup::BackupFile& backup, UtcTime now);

// Adds to the index on `connection` what it doesn't know of the library's dated folders (at the
// root and in each phone folder), of the sidecars tree and of the waiting files, and counts it.
[[nodiscard]] CoreResult<void> recover_files(sqlite::Connection& connection,
                                             const layout::LibraryLayout& layout,
                                             index_backup::RecoveryReport& report);

// One found file: nothing when the index names its path; else recorded as a stored blob in one
// transaction, and as a new item of "recovered" when `items_allowed`, its extension has a media
// type and no item names its content.
[[nodiscard]] CoreResult<void> recover_one_file(
    sqlite::Connection& connection, const layout::LibraryLayout& layout,
    const std::set<std::string>& known_paths, const std::filesystem::path& relative,
    const std::filesystem::path& full, bool items_allowed, index_backup::RecoveryReport& report);

// Records each file in incoming/blobs that is named by its own SHA-256 and that the index has no
// blob row for as a verified blob; one whose content differs from its name is only logged.
[[nodiscard]] CoreResult<void> adopt_waiting_files(sqlite::Connection& connection,
                                                   const layout::LibraryLayout& layout,
                                                   index_backup::RecoveryReport& report);

}  // namespace glimmerbox_core::server::store
