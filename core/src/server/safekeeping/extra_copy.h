#pragma once
// The extra copy of the library on another drive: its records in the index, the marker that
// makes a folder the copy, finding that folder again, its progress cell, the window's view of it
// and putting library files back from it.
//
// The copy lies in a folder of its own on a second drive, with a metadata folder named as the
// library's (.glimmerbox) that holds its marker, extra-copy.json. A copy recorded with its volume
// and its folder on that volume is looked for only on that volume, wherever it is mounted now, so
// that another drive mounted where the copy's used to be is never taken for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/src/json.h"
#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/safekeeping/health.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server {

class ServerState;

// The state words of the extra copy's worker.
inline constexpr std::string_view kCopyAway = "away";
inline constexpr std::string_view kCopyEjected = "ejected";
inline constexpr std::string_view kCopyWaiting = "waiting";
inline constexpr std::string_view kCopyCopying = "copying";
inline constexpr std::string_view kCopyChecking = "checking";
inline constexpr std::string_view kCopyIdle = "idle";
inline constexpr std::string_view kCopyProblem = "problem";

// What the extra copy's progress cell guards, as one snapshot gives it.
struct CopyProgressFields {
  // Where the worker last found the copy.
  std::optional<std::filesystem::path> root;
  // A sentence for the window; only the state word "problem" comes with one.
  std::optional<std::string> problem;
  // What the worker is doing (the words above), empty until it has done anything.
  std::string state;
  // Files still to copy in the current round, and their bytes.
  std::uint64_t files_left = 0;
  std::uint64_t bytes_left = 0;
  bool operator==(const CopyProgressFields&) const = default;
};

// The extra copy's progress cell, shared by the copy's worker, the desktop's operations on the
// copy and the health report. Its mutex guards the fields and is held only for one update,
// snapshot or reset, never for file or store work; it may be taken while the store lock is held,
// never the reverse. The two flags are atomics outside it, so that the window can pause or wake
// the worker without waiting for it.
class CopyProgress {
 public:
  // A copy of the guarded fields. Takes the cell's mutex.
  [[nodiscard]] CopyProgressFields snapshot() const;
  // The guarded fields as they were at creation; the flags keep their values. Takes the mutex.
  void reset();
  // One short change of the guarded fields under the mutex: `change` gets them to edit and must
  // do no file or store work.
  template <typename Change>
  void update(Change&& change) {
    std::lock_guard lock(mutex_);
    change(fields_);
  }

  // The desktop ejected the copy's drive: no copying until asked again.
  std::atomic<bool> ejected{false};
  // The desktop asked for a copy now (the extra-copy worker takes it up).
  std::atomic<bool> copy_now{false};

 private:
  mutable std::mutex mutex_;
  CopyProgressFields fields_;
};

// What the window shows of the extra copy. Counts of the index that come out negative show as 0.
struct CopyView {
  // The found copy's folder; when the copy isn't found, the folder it was last known at.
  std::string root;
  bool connected = false;
  // The view's state word: the worker's, or "up_to_date" when a finished copy has nothing left.
  std::string state;
  std::optional<std::string> problem;
  // Stored library files plus every derived image.
  std::uint64_t files_in_library = 0;
  // The copy's files that are intact.
  std::uint64_t files_on_copy = 0;
  std::uint64_t files_left = 0;
  std::uint64_t bytes_left = 0;
  // RFC 3339 times of the copy's record.
  std::string created_at;
  std::optional<std::string> last_complete_at;
  std::optional<std::string> last_seen_at;
  // The copy's drive as the drive check saw it; absent when the copy isn't found.
  std::optional<std::string> filesystem;
  std::optional<std::string> warning;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> total_bytes;
  // The copy's files that are changed or missing.
  std::uint64_t problems_on_copy = 0;
  // Damaged or missing library files that the copy holds intact.
  std::uint64_t can_put_back = 0;
  // Items a phone freed whose every stored file the copy holds intact.
  std::uint64_t freed_on_copy = 0;
  bool operator==(const CopyView&) const = default;
};

// What putting files back from the extra copy did.
struct PutBack {
  // Library files restored from the copy.
  std::uint64_t put_back = 0;
  // Files whose copy wasn't intact either.
  std::uint64_t not_possible = 0;
  bool operator==(const PutBack&) const = default;
};

}  // namespace glimmerbox_core::server

namespace glimmerbox_core::server::safekeeping {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::server::extra_copy";

inline constexpr std::string_view kCopyMarkerFile = "extra-copy.json";
// The marker version this program writes; a marker of any version is read.
inline constexpr std::uint32_t kCopyMarkerVersion = 1;
// A marker is some 200 bytes; a far larger file is not one, and isn't read into memory.
inline constexpr std::size_t kCopyMarkerMaxBytes = 1 << 20;
// What a marker moved aside by retire_copy_marker is named: "{}.opened-as-library-{}", the
// marker's name and the Unix time in seconds.
inline constexpr std::string_view kRetiredMarkerInfix = ".opened-as-library-";

// A failed file step of the extra copy on either drive: the kind of failure and its text. The
// kind is the system's error number where the system failed, else the nearest one (not found for
// a copy that isn't there).
struct CopyIoError {
  std::error_code error;
  std::string message;

  // A failure of the system's, with its own text.
  [[nodiscard]] static CopyIoError from_system(std::error_code error);
  bool operator==(const CopyIoError&) const = default;
};

// The one row of extra_copies in use (the lowest id), columns in order.
struct ExtraCopyRow {
  std::int64_t id = 0;
  Uuid copy_id{};
  // The copy's folder as chosen, then as a round last found it.
  std::filesystem::path root;
  // The volume that held the copy when it was chosen, and the copy's folder relative to where
  // that volume was mounted then.
  std::optional<std::string> volume_id;
  std::optional<std::string> folder;
  std::string created_at;
  std::optional<std::string> last_complete_at;
  std::optional<std::string> last_seen_at;
  bool operator==(const ExtraCopyRow&) const = default;
};

// The content of a copy's extra-copy.json.
struct CopyMarker {
  std::uint32_t format_version = kCopyMarkerVersion;
  Uuid copy_id{};
  Uuid library_id{};
  // The name of the computer that made the copy; may be empty.
  std::string made_on;
  std::string created_at;

  // All five members required, the ids as lowercase hyphenated UUIDs, the version fitting 32
  // bits (and not compared with anything); other members are ignored.
  static json::Read<CopyMarker> from_json(const json::Json& value);
  bool operator==(const CopyMarker&) const = default;
};

// The marker file's exact bytes: its five keys in order, 2-space indent, no final newline.
[[nodiscard]] std::string copy_marker_text(const CopyMarker& marker);

// What a new marker names as the computer that made it: the computer's name, or the empty text
// when the system gives none.
[[nodiscard]] std::string copy_made_on();

// Writes the marker into the folder's .glimmerbox (which must exist) as extra-copy.json: through
// a temporary file of its own beside it, flushed, then moved into place never replacing, so that
// an existing marker is never changed and no half-written one is ever read. A failure is internal
// "{}: {}" with the path; a temporary file left by a failed move is removed.
[[nodiscard]] ApiResult<void> write_copy_marker(const std::filesystem::path& folder,
                                                const CopyMarker& marker);

// <folder>/.glimmerbox/extra-copy.json
[[nodiscard]] std::filesystem::path copy_marker_path(const std::filesystem::path& folder);

// The folder's marker; none when it is missing, can't be read or isn't a valid marker.
[[nodiscard]] std::optional<CopyMarker> read_copy_marker(const std::filesystem::path& folder);

// Whether the folder holds a copy marker (of any content), and whether it holds an index.
[[nodiscard]] bool has_copy_marker(const std::filesystem::path& folder);
[[nodiscard]] bool has_library_index(const std::filesystem::path& folder);

// Whether the folder holds this library's extra copy whose marker was lost: no copy marker, but
// the library's marker with this library's id and an index, as a round copies them, and not the
// library's own folder. Such a folder is taken back as the copy when it is chosen again.
[[nodiscard]] bool holds_unmarked_copy(const std::filesystem::path& folder, const Uuid& library_id,
                                       const std::filesystem::path& library_root);

// The copy's row, or none when no copy is kept. A copy id that isn't a UUID is internal "bad
// extra copy ID in the index: {}"; an SQL failure internal "database error: {}". Requires the
// store lock.
[[nodiscard]] ApiResult<std::optional<ExtraCopyRow>> load_extra_copy(sqlite::Connection& conn);

// Where the copy is now, or none. A row with its volume and folder is looked for at each current
// mount point of that volume joined with the folder, and nowhere else (its root isn't consulted);
// a row without them only at its root. Found means that the place's marker names the row's copy
// id. Reads markers and the mount table only; takes no lock.
[[nodiscard]] std::optional<std::filesystem::path> locate_copy(const ExtraCopyRow& row);
// Where the copy would be found but for its lost marker (holds_unmarked_copy); none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> locate_unmarked_copy(
    const ExtraCopyRow& row, const Uuid& library_id, const std::filesystem::path& library_root);

// Whether the copy found at `root` is still there, asked before each file is written to or read
// from it: its marker names the row's copy id ("the extra copy's drive isn't connected"
// otherwise) and, when the row has a volume, the root lies on that very volume ("another drive is
// at the extra copy's mount point" otherwise, and for any failure to tell). Both are not found.
[[nodiscard]] std::expected<void, CopyIoError> check_copy_drive(const std::filesystem::path& root,
                                                                const ExtraCopyRow& row);

// Moves the root's marker aside to "extra-copy.json.opened-as-library-<Unix seconds>" in the same
// folder (never replacing), so that a copy opened as the library is never again taken for a
// copy. Fails when the marker is missing or that name is taken.
[[nodiscard]] std::expected<void, CopyIoError> retire_copy_marker(
    const std::filesystem::path& root);
[[nodiscard]] std::expected<void, CopyIoError> retire_copy_marker_at(
    const std::filesystem::path& root, std::chrono::sys_seconds now);

// The time as the index and the copy's files write it; internal "formatting a time: {}" when it
// can't be written.
[[nodiscard]] ApiResult<std::string> rfc3339_text(UtcTime time);

// A new random UUID; the random generator's failure as an internal error.
[[nodiscard]] ApiResult<Uuid> new_copy_uuid();

// ---- The module's failures as the phone API's errors ----

// A chosen folder that can't be made absolute: 400 "{}: {}" (the path, the error).
[[nodiscard]] ApiError folder_not_usable(const std::filesystem::path& path, std::string_view error);
// A file or folder on either drive that can't be made, written or moved: 500 "{}: {}".
[[nodiscard]] ApiError file_step_failed(const std::filesystem::path& path, std::string_view error);
// The marker's JSON that can't be written: 500 with its text.
[[nodiscard]] ApiError marker_not_written(std::string_view error);
// The drive check refusing the chosen drive or failing to read it: 400 with its text.
[[nodiscard]] ApiError drive_refused(std::string_view error);
// 503 "The extra copy's drive isn't connected. Plug it in, then try again."
[[nodiscard]] ApiError copy_not_connected();
// 500 "the library's path isn't valid text"
[[nodiscard]] ApiError library_path_not_text();
// 500 "bad extra copy ID in the index: {}"
[[nodiscard]] ApiError bad_copy_id(std::string_view error);

// Records the copy's state word and problem text (none for every word but "problem") in its
// progress cell, replacing both. Takes the cell's mutex.
void set_copy_state(CopyProgress& progress, std::string_view state,
                    std::optional<std::string> problem);

// The health report's measures of the copy: how long since it was last complete before the row
// is a note and then act, and the room its drive needs beyond what is still to copy.
inline constexpr std::chrono::seconds kCopyStaleNote{604'800};
inline constexpr std::chrono::seconds kCopyStaleAct{2'592'000};
inline constexpr std::uint64_t kCopySpaceMargin = 1'073'741'824;

// The space of the copy's drive as the view reads it, so that tests can give their own. Each
// answers none when it can't be read.
struct CopySpace {
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> disk_size;
};
[[nodiscard]] CopySpace system_copy_space();

// Every key in order, null where absent.
[[nodiscard]] json::OrderedJson to_json(const CopyView& view);
[[nodiscard]] json::OrderedJson to_json(const PutBack& put_back);

// The extra copy's view, or none when no copy is kept. Blocking: takes the store lock for the
// counts, then looks for the copy and its drive without it.
[[nodiscard]] ApiResult<std::optional<CopyView>> copy_view(const ServerState& state);
[[nodiscard]] ApiResult<std::optional<CopyView>> copy_view(const ServerState& state,
                                                           const CopySpace& space);

// Starts keeping an extra copy in `folder` (in "Glimmerbox extra copy" inside it, unless the
// folder is itself a copy of this library, whose copy id is then kept), and wakes the worker.
// Refused while a copy is kept, for another library's copy, a library, a drive the drive check
// refuses and, unless the configuration allows it, the library's own drive. Blocking: takes the
// store lock, and releases it before the progress cell is touched.
[[nodiscard]] ApiResult<void> start_keeping_extra_copy(const ServerState& state,
                                                       const std::filesystem::path& folder,
                                                       UtcTime now);
// Stops keeping the extra copy: its rows go in one transaction, its files stay on its drive, and
// the progress cell is reset (its flags kept). Blocking: takes the store lock.
[[nodiscard]] ApiResult<void> stop_keeping_extra_copy(const ServerState& state);
// Puts back, from the copy, the library files the re-check found changed or missing and that the
// copy holds intact: each is copied and proven beside the library without the store lock, then,
// under it, the damaged file is set aside, the good one moved into place and its check recorded.
// A copy file that isn't intact either is counted and marked changed. Blocking.
[[nodiscard]] ApiResult<PutBack> put_back_files(const ServerState& state, UtcTime now);

// The copy's rows of the health report at `now`: "extra_copy", "extra_copy_space" (when the
// drive's free space is known) and "extra_copy_problems" while a copy is kept; else one
// "extra_copy" note "none" when phones freed items, else none. Never fails. Blocking.
[[nodiscard]] std::vector<HealthCheck> extra_copy_health(const ServerState& state, UtcTime now);
[[nodiscard]] std::vector<HealthCheck> extra_copy_health(const ServerState& state, UtcTime now,
                                                         const CopySpace& space);

}  // namespace glimmerbox_core::server::safekeeping
