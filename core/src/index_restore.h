#pragma once
// Index restore and the recovery of library files that a restored index doesn't know: the rules
// of the library's folders that both the restore and Store::open follow, the files of an index,
// the extension table of recovered items, and the records a restore answers with. The restore
// itself writes the index with the store's own helpers and lies with the store
// (core/src/server/store/restore.h).
//
// Dated folders: in a base folder (the library root or a phone folder), a year folder is a real
// folder, not a symbolic link, named by exactly four ASCII digits; in it, a month folder is a real
// folder named "<year>-<month>" with a month of two characters that read as 1 to 12 ("01" to
// "12", or "+" and one digit). Phone folders are the real folders directly in the root whose
// names neither begin with "." nor are four digits.
//
// Folders are listed through the platform layer's reading seam. A folder below the base that the
// user may not list (access denied, as `lost+found` at the root of every ext4 drive answers) is
// passed over, with a WARN naming it; any other listing failure is Io at the folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/src/error.h"
#include "core/src/json.h"

namespace glimmerbox_core::index_backup {

[[nodiscard]] bool is_year_folder_name(std::string_view name);
// A month folder's name for the year folder's name.
[[nodiscard]] bool is_month_folder_name(std::string_view year, std::string_view name);
[[nodiscard]] bool is_phone_folder_name(std::string_view name);
// Files that a file manager leaves beside photos: "thumbs.db", ".ds_store" and "desktop.ini" in
// any ASCII letter case.
[[nodiscard]] bool is_file_manager_leftover(std::string_view name);
// The answer of a folder or file that the user may not read.
[[nodiscard]] bool is_access_denied(std::error_code error);

// True when the root holds a year folder, or else any phone folder does. A missing root is
// false; a root that can't be listed is Io at it; a phone folder that denies access is passed
// over, any other failure to list it is Io at it.
[[nodiscard]] CoreResult<bool> has_year_folders(const std::filesystem::path& root);

// A file found in dated folders: its path relative to the library root and its full path.
struct FoundFile {
  std::filesystem::path relative;
  std::filesystem::path full;
};

// What gathering dated files found, in the order the file system listed the folders.
struct DatedFiles {
  std::vector<FoundFile> files;
  // Phone, year and month folders that denied access and were passed over.
  std::uint64_t unreadable_folders = 0;
};

// Whether the base folder itself may be passed over when it denies access: a phone folder may,
// the library root and the metadata folder's sidecars tree may not.
enum class Base { Fixed, PhoneFolder };

// Appends the regular files (no folders, no links, no file manager leftovers) of the month
// folders of `base`'s year folders, each with `relative_base` joined in front of its path below
// `base`. A missing base gives nothing.
[[nodiscard]] CoreResult<void> gather_dated_files(const std::filesystem::path& base,
                                                  const std::filesystem::path& relative_base,
                                                  Base kind, DatedFiles& found);

// The phone folders of the root, in the order it lists them. A missing root has none.
[[nodiscard]] CoreResult<std::vector<std::string>> phone_folders(const std::filesystem::path& root);

struct MediaKind {
  std::string_view media_type;  // "photo" or "video"
  std::string_view mime;
};

// The media type and MIME of a file name's extension (ASCII letters lowered, compared exactly);
// nothing for any other extension and for a name without one.
[[nodiscard]] std::optional<MediaKind> media_type_of_extension(std::string_view file_name);

inline constexpr std::string_view kRestoringSuffix = ".restoring";
inline constexpr std::string_view kSetAsideFolder = "set-aside";

// The index files of a database path: the path itself and the path with "-wal", "-shm" and
// "-journal" appended, in this order.
[[nodiscard]] std::array<std::filesystem::path, 4> database_files(const std::filesystem::path& db);

// The restore's working file beside the index: "library.db.restoring".
[[nodiscard]] std::filesystem::path restore_working_path(const std::filesystem::path& index_path);

// What a restore added back.
struct RecoveryReport {
  // Files that became new items.
  std::uint64_t recovered_items = 0;
  // Files added as stored blobs without becoming items.
  std::uint64_t recovered_other_files = 0;
  // Files whose content the restored index already knew, now recorded as stored at their place.
  std::uint64_t adopted_files = 0;
  // Files waiting in incoming/blobs that became verified blobs.
  std::uint64_t recovered_waiting_files = 0;
  // Files whose content was already stored under another path; left alone.
  std::uint64_t duplicate_copies = 0;
  // The folder the old index files were moved into; none when there were none.
  std::optional<std::string> set_aside;
  // Files and folders that couldn't be read (or whose names the index can't hold) and were
  // left out where they are: a report with any is of a partial recovery.
  std::uint64_t unreadable_files = 0;

  bool operator==(const RecoveryReport&) const = default;
};

// The answer to the window's restore: the report, and what the reopened library said (filled in
// after it has been started again).
struct RestoreView {
  RecoveryReport report;
  std::uint64_t removals_reapplied = 0;
  std::uint64_t items_removed_again = 0;
  // Why the library failed to start again; none when it started.
  std::optional<std::string> error;
};

// JSON forms, members in fixed order.
[[nodiscard]] json::OrderedJson to_json(const RecoveryReport& report);
[[nodiscard]] json::OrderedJson to_json(const RestoreView& view);

}  // namespace glimmerbox_core::index_backup
