#pragma once
// The store's own repair and tidying. The store writes files and rows in an order that leaves a
// known set of half-finished states behind when the program stops abruptly: uploads caught in
// their check, a verified file moved into the library but not recorded there, derived images
// without their row or rows without their file. Maintenance finishes or undoes those states,
// tidies away what phones abandoned, and keeps one index backup a day.
//
// Everything here requires the store lock, or sole use of a store that is not yet in the slot
// (the first pass, right after opening). It runs on a blocking thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One maintenance run: the pass (first_pass right after opening: crash recovery too), then the
// daily backup unless the last one failed less than kBackupRetryWait ago. Never fails: failures
// are logged. Gives the upload checks the caller must start.
[[nodiscard]] std::vector<UploadCheck> run_maintenance(Store& store, bool first_pass);
// The same at a given moment (tests).
[[nodiscard]] std::vector<UploadCheck> run_maintenance(Store& store, bool first_pass, UtcTime now);

// The pass alone; checks gathered before a failure stay in `checks`.
[[nodiscard]] ApiResult<void> maintenance_pass(Store& store, bool first_pass, UtcTime now,
                                               std::vector<UploadCheck>& checks);

// Deletes idle uploads, stray staging files, spent pairing tokens, verified files that no item
// used for kUnusedBlobAge and the metadata folder's temporary files older than kTemporaryFileAge
// (by their modification time against `now`). What was done before a failure stays done.
[[nodiscard]] ApiResult<HousekeepingCounts> housekeeping(Store& store, UtcTime now);

// Deletes derived files that no row names, and the rows (renumbering their items) whose file is
// gone. Rows are deleted only while the library is still there.
[[nodiscard]] ApiResult<void> check_derived_files(Store& store);

// A daily backup now, whatever the schedule; its failure is kept as the last one.
[[nodiscard]] ApiResult<index_backup::BackupFile> back_up_index_now(Store& store);
[[nodiscard]] ApiResult<IndexBackupStatus> index_backup_status(Store& store);

}  // namespace glimmerbox_core::server::store
