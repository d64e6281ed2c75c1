#pragma once
// The store's own repair and tidying. The store writes files and rows in an order that leaves a
// known set of half-finished states behind when the program stops abruptly: uploads caught in
// their check, a verified file moved into the library but not recorded there, derived images
// without their row or rows without their file. Maintenance finishes or undoes those states,
// tidies away what phones abandoned, and keeps one index backup a day.
//
// Everything here requires the store lock, or sole use of a store that is not yet in the slot
// (the first pass, right after opening), except the copy of a backup job, which reads the index
// through a connection of its own and needs no lock. It runs on a blocking thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.h"
#include "core/src/index_backup.h"
#include "core/src/json.h"
#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/store/uploads.h"

namespace glimmerbox_core::server::store {

class Store;

// No scheduled backup while the last failure is younger than this.
inline constexpr std::chrono::seconds kBackupRetryWait = std::chrono::hours{1};
// Receiving or sealed uploads not updated for longer are deleted.
inline constexpr std::chrono::seconds kIdleUploadAge = std::chrono::days{14};
// Used pairing tokens are deleted this long after their use.
inline constexpr std::chrono::seconds kUsedTokenAge = std::chrono::days{1};
// Verified files that no item uses are deleted this long after their check.
inline constexpr std::chrono::seconds kUnusedBlobAge = std::chrono::days{30};
// A crash-safe write's temporary file left in the metadata folder (by a crash or a failed write)
// is deleted once it hasn't been written to for longer: no write takes that long.
inline constexpr std::chrono::seconds kTemporaryFileAge = std::chrono::days{1};
// The search for a file placed just before a crash gives up on a name after this many missing
// numbered names in a row (and after kMaxNumberedNames names in any case).
inline constexpr std::uint32_t kAdoptionMissesInARow = 20;

// What housekeeping removed.
struct HousekeepingCounts {
  std::uint64_t uploads = 0;          // idle uploads
  std::uint64_t staging_files = 0;    // staging files without a live upload
  std::uint64_t blobs = 0;            // unused verified files
  std::uint64_t temporary_files = 0;  // crash-safe writes' leftovers in the metadata folder
  bool operator==(const HousekeepingCounts&) const = default;
};

// What the window shows about the index backups.
struct IndexBackupStatus {
  std::optional<index_backup::BackupFile> newest;
  std::uint64_t copies = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> removed_phones_problem;
  std::uint64_t removals_reapplied = 0;
  std::optional<std::string> removed_items_problem;
  std::uint64_t items_removed_again = 0;
};
// {newest, copies, last_error, removed_phones_problem, removals_reapplied,
//  removed_items_problem, items_removed_again}, absent values as null.
[[nodiscard]] json::OrderedJson to_json(const IndexBackupStatus& status);

// An index backup to be made away from the store lock: it copies the index through a read
// connection of its own, so that the store's connection goes on writing meanwhile.
struct BackupJob {
  index_backup::BackupPlaces places;
  std::filesystem::path index_path;
};

// The store's backup job, whatever the schedule. Requires the store lock.
[[nodiscard]] BackupJob backup_job(const Store& store);

// A maintenance run's pass, done, and its daily backup, still to run.
struct MaintenanceRun {
  std::vector<UploadCheck> checks;
  // None while the last backup failed less than kBackupRetryWait ago.
  std::optional<BackupJob> backup;
};

// One maintenance run: the pass (first_pass right after opening: crash recovery too), then the
// daily backup unless the last one failed less than kBackupRetryWait ago. Never fails: failures
// are logged. Gives the upload checks the caller must start. Requires the store lock throughout;
// a caller that shares the store runs begin_maintenance, run_daily_backup and record_backup
// instead, holding the lock for the first and the last only.
[[nodiscard]] std::vector<UploadCheck> run_maintenance(Store& store, bool first_pass);
// The same at a given moment (tests).
[[nodiscard]] std::vector<UploadCheck> run_maintenance(Store& store, bool first_pass, UtcTime now);

// The pass of a maintenance run, and the backup job it leaves. Requires the store lock.
[[nodiscard]] MaintenanceRun begin_maintenance(Store& store, bool first_pass, UtcTime now);
// The daily backup when it is due; a failure is logged. Needs no lock.
[[nodiscard]] CoreResult<std::optional<index_backup::BackupFile>> run_daily_backup(
    const BackupJob& job, UtcTime now);
// A backup made now, whatever the schedule. Needs no lock.
[[nodiscard]] CoreResult<index_backup::BackupFile> run_backup_now(const BackupJob& job,
                                                                  UtcTime now);
// Keeps a backup's failure (made at `now`) as the last one, or clears it after a success.
// Requires the store lock.
void record_backup(Store& store, const CoreResult<std::optional<index_backup::BackupFile>>& outcome,
                   UtcTime now);
void record_backup(Store& store, const CoreResult<index_backup::BackupFile>& outcome, UtcTime now);

// The pass alone; checks gathered before a failure stay in `checks`.
[[nodiscard]] ApiResult<void> maintenance_pass(Store& store, bool first_pass, UtcTime now,
                                               std::vector<UploadCheck>& checks);

// Gives the thumbnail folders' listing (as list_derived_files makes it) once the derived-file
// check has read its rows, so that it can be made meanwhile on another thread.
using ListedFiles = std::function<CoreResult<std::vector<std::string>>()>;

// run_maintenance's first run, with a listing of the thumbnail folders begun elsewhere (while the
// store was opened, which is the longest step of a start). Requires that nothing else reaches the
// store yet, as for every first pass.
[[nodiscard]] std::vector<UploadCheck> run_first_maintenance(Store& store,
                                                             const ListedFiles& listed_files);

// Deletes idle uploads, stray staging files, spent pairing tokens, verified files that no item
// used for kUnusedBlobAge and the metadata folder's temporary files older than kTemporaryFileAge
// (by their modification time against `now`). What was done before a failure stays done.
[[nodiscard]] ApiResult<HousekeepingCounts> housekeeping(Store& store, UtcTime now);

// Deletes derived files that no row names, and the rows (renumbering their items) whose file is
// gone. Rows are deleted only while the library is still there.
[[nodiscard]] ApiResult<void> check_derived_files(Store& store);
// The same with the thumbnail folders' listing asked for once the rows are read.
[[nodiscard]] ApiResult<void> check_derived_files(Store& store, const ListedFiles& listed_files);

// A daily backup now, whatever the schedule; its failure is kept as the last one.
[[nodiscard]] ApiResult<index_backup::BackupFile> back_up_index_now(Store& store);
[[nodiscard]] ApiResult<IndexBackupStatus> index_backup_status(Store& store);

}  // namespace glimmerbox_core::server::store
