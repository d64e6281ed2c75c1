#pragma once
// Index backups: whole, self-contained copies of library.db made with "VACUUM INTO", daily and
// just before a schema upgrade. They lie in the library's own metadata folder (`backups`), and
// the newest one also off the library drive, in a folder of this PC named by the library id.
// Old backups are removed by a fixed keeping rule: the 7 newest daily ones, then one for each of
// up to 4 older weeks, and the 4 newest before-upgrade ones.
//
// Backup file names: "library-" + stamp + "-" + kind + ".db", where the stamp is the UTC time as
// YYYYMMDDTHHMMSS.mmmZ and the kind "daily" or "before-v<N>". Any other name in the folders is
// never taken for a backup: not listed, not counted, not removed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"
#include "core/src/json.h"
#include "core/src/rfc3339.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::index_backup {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::index_backup";
inline constexpr std::string_view kBackupsDirName = "backups";
// A daily backup is due once the newest one is this old.
inline constexpr std::chrono::seconds kDailyInterval = std::chrono::days{1};
inline constexpr std::size_t kDailyKept = 7;
inline constexpr std::size_t kWeeksKept = 4;
inline constexpr std::size_t kBeforeUpgradeKept = 4;
// Week numbers are whole Unix seconds divided by this, so weeks begin on Thursday 00:00 UTC.
inline constexpr std::int64_t kSecondsPerWeek = 604'800;

struct BackupKind {
  enum class Type { daily, before_upgrade };
  Type type = Type::daily;
  // The schema version the index was about to be upgraded to; before_upgrade only.
  std::int64_t version = 0;

  static BackupKind daily() { return {}; }
  static BackupKind before_upgrade(std::int64_t version) { return {Type::before_upgrade, version}; }
  [[nodiscard]] bool is_daily() const { return type == Type::daily; }
  // "daily" or "before-v<N>", as in the file name.
  [[nodiscard]] std::string text() const;
  bool operator==(const BackupKind&) const = default;
};

// Where a backup lies; the library drive sorts before this PC.
enum class Location { library, this_pc };

// "library" or "this_pc"; nothing for any other text.
[[nodiscard]] std::optional<Location> parse_location(std::string_view text);

struct BackupFile {
  std::string name;
  Location location = Location::library;
  BackupKind kind;
  // RFC 3339: from the stamp (to the millisecond) for a backup read from a folder, the full time
  // it was made with for the record that making a backup returns.
  std::string made_at;
  std::filesystem::path path;
  UtcTime time;
  bool operator==(const BackupFile&) const = default;
};

// The library's identity check, run before a backup touches the library's folder.
using IdentityCheck = std::function<CoreResult<void>()>;

// Where one library's backups go.
struct BackupPlaces {
  // The library's metadata folder; its `backups` folder holds the library drive's backups.
  std::filesystem::path metadata_dir;
  // The off-drive folder (the index-backups folder joined with the library id), when one is
  // configured; without it nothing is copied to or listed from this PC.
  std::optional<std::filesystem::path> off_drive_dir;
  IdentityCheck check_identity;
  // Tests: called once while the copy is being made (from inside the copying statement), so that
  // a test can do other work on the index at that moment.
  std::function<void()> while_copying;
};

[[nodiscard]] BackupPlaces backup_places(
    std::filesystem::path metadata_dir, const Uuid& library_id,
    const std::optional<std::filesystem::path>& index_backups_dir, IdentityCheck check_identity);

// `<metadata folder>/backups`.
[[nodiscard]] std::filesystem::path backups_dir(const std::filesystem::path& metadata_dir);

// The 20-character stamp of a UTC time, milliseconds cut off (never rounded up).
[[nodiscard]] std::string backup_stamp(UtcTime time);

// The backups in one folder, newest first (equal times in the folder's own order). A folder that
// does not exist is empty; any other listing failure is Io at the folder. Needs no lock.
[[nodiscard]] CoreResult<std::vector<BackupFile>> read_backup_folder(
    const std::filesystem::path& folder, Location location);

// Opens a read-only connection of its own to the index at `path`, for a backup made without the
// store lock: in WAL mode its copy is of one moment of the index while the store's connection
// goes on writing.
[[nodiscard]] CoreResult<sqlite::Connection> open_backup_reader(const std::filesystem::path& path);

// Makes one backup of the index in the library's backups folder, copies it off the drive and
// prunes old backups (those two only log their failures). A failure leaves the index as it was
// and no file under a backup name. The connection is either the store's own, used under the store
// lock (or alone while the store is being opened), or one from open_backup_reader; it must not be
// inside a transaction. Backups in this program are made one at a time: a second one waits for
// the first to end.
[[nodiscard]] CoreResult<BackupFile> make_index_backup(const BackupPlaces& places,
                                                       sqlite::Connection& connection,
                                                       const BackupKind& kind, UtcTime now);

// Turns a fresh copy into one self-contained file (journal mode DELETE) and runs the integrity
// check on it.
[[nodiscard]] CoreResult<void> check_backup_file(const std::filesystem::path& path);

// Puts the new backup into the off-drive folder, replacing a file of its name, and removes every
// other backup there, so this PC keeps exactly the newest one.
[[nodiscard]] CoreResult<void> copy_backup_off_drive(const BackupPlaces& places,
                                                     const BackupFile& backup);

// Applies the keeping rule to the library drive's backups folder.
[[nodiscard]] CoreResult<void> prune_index_backups(const std::filesystem::path& metadata_dir);

// Makes a daily backup when the newest daily one on the library drive is at least a day old
// (or there is none). A backup dated after `now` (the clock was wrong when it was made) is
// passed over, so that it cannot hold daily backups off until a day after its date. The
// connection is as for make_index_backup.
[[nodiscard]] CoreResult<std::optional<BackupFile>> back_up_if_due(const BackupPlaces& places,
                                                                   sqlite::Connection& connection,
                                                                   UtcTime now);

// The backups of the library drive and of this PC as one list: newest first, for equal times the
// library drive's first. A missing folder is empty; any other failure fails the whole list.
[[nodiscard]] CoreResult<std::vector<BackupFile>> list_index_backups(const BackupPlaces& places);

struct BackupSummary {
  std::int64_t schema_version = 0;
  std::int64_t stored_items = 0;
  std::uint64_t size_bytes = 0;
};

// Reads a backup's schema version, stored items and size without writing to it.
[[nodiscard]] CoreResult<BackupSummary> read_backup_summary(const BackupFile& backup);

// One row of the window's backup list: the summary, or the text of the error that kept it from
// being read.
struct BackupView {
  BackupFile file;
  std::optional<BackupSummary> summary;
  std::optional<std::string> problem;
};

[[nodiscard]] BackupView backup_view(BackupFile file);

// JSON forms, members in fixed order.
[[nodiscard]] json::OrderedJson to_json(Location location);
[[nodiscard]] json::OrderedJson to_json(const BackupKind& kind);
[[nodiscard]] json::OrderedJson to_json(const BackupFile& backup);
[[nodiscard]] json::OrderedJson to_json(const BackupSummary& summary);
[[nodiscard]] json::OrderedJson to_json(const BackupView& view);

}  // namespace glimmerbox_core::index_backup
