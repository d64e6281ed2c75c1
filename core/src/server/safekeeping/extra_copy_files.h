#pragma once
// The file operations of the extra copy: a copy of one file proven to have reached the target's
// drive, a hash that can be stopped, setting a damaged file aside, putting a checked index on the
// copy, re-checking files that have lain on the copy for a while, and the small updates of the
// copy's file rows.
//
// Each copy or hash goes through one buffer of kCopyPieceSize bytes and asks its stop test before
// every piece, so that a stop waits for at most one piece. None of these holds the store lock
// while it reads or writes a file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/safekeeping/extra_copy.h"

namespace glimmerbox_core::server {
class ServerState;
}

namespace glimmerbox_core::server::safekeeping {

inline constexpr std::size_t kCopyPieceSize = 1024 * 1024;
// A file on the copy is hashed again once it has lain there this long since its last check.
inline constexpr std::chrono::seconds kRecheckAge{2'592'000};
// A re-check stops before its next file once it has handled this many bytes, so one file larger
// than this is still hashed whole when it comes first.
inline constexpr std::uint64_t kRecheckBytesPerRound = 536'870'912;
// Names tried for a damaged file set aside within one second.
inline constexpr int kDamagedNamesPerSecond = 100;
inline constexpr std::string_view kDamagedFolder = "damaged";
inline constexpr std::string_view kCopyProblemChanged = "changed";
inline constexpr std::string_view kCopyProblemMissing = "missing";

// True when the work must stop now. Read without locks (it looks at atomic flags).
using StopTest = std::function<bool()>;

// How a verified copy ended.
struct CopySucceeded {
  bool operator==(const CopySucceeded&) const = default;
};
struct CopyStopped {
  bool operator==(const CopyStopped&) const = default;
};
// The source couldn't be opened or read, or its bytes don't match the expected hash: the
// target's drive is not to blame.
struct SourceFailure {
  std::string reason;
  bool operator==(const SourceFailure&) const = default;
};
// The target couldn't be created, written, flushed or read back, or read back differently.
struct WriteFailure {
  CopyIoError error;
  bool operator==(const WriteFailure&) const = default;
};
using CopyOutcome = std::variant<CopySucceeded, CopyStopped, SourceFailure, WriteFailure>;

// Copies `source` to `target` (created, or emptied when it exists), hashing the bytes as they are
// written. Success only when they hash to `sha256` (lowercase hex) and the target, once flushed
// and its cached pages dropped, reads back from its drive with that same hash. The target stays
// where it was written whatever the outcome: the caller deletes it on failure and moves it into
// place on success.
[[nodiscard]] CopyOutcome copy_file_verified(const std::filesystem::path& source,
                                             const std::filesystem::path& target,
                                             std::string_view sha256, const StopTest& stop);

// The file's SHA-256 as lowercase hex, none when the stop test turned true before a piece, or the
// error of opening or reading it.
[[nodiscard]] std::expected<std::optional<std::string>, CopyIoError> sha256_file_stoppable(
    const std::filesystem::path& path, const StopTest& stop);

// Moves the file into root/.glimmerbox/damaged (made when missing) as "{}-{}-{}": the Unix
// seconds, the first n from 0 to 99 whose name is free, and the file's own name ("file" when
// the path has none). Moved, never copied or replacing, so its bytes stay on the drive for a
// later look; all 100 names taken is "no free name in damaged/".
[[nodiscard]] std::expected<void, CopyIoError> set_aside_damaged(const std::filesystem::path& root,
                                                                 const std::filesystem::path& file);
[[nodiscard]] std::expected<void, CopyIoError> set_aside_damaged_at(
    const std::filesystem::path& root, const std::filesystem::path& file,
    std::chrono::sys_seconds now);

// The name a damaged file is set aside under: "{}-{}-{}", the Unix seconds, n and the file's own
// name ("file" when the path names none, as "/" or "..").
[[nodiscard]] std::string damaged_name(std::chrono::sys_seconds now, int n,
                                       const std::filesystem::path& file);

// Makes the index snapshot the copy's library.db: the snapshot is set to the rollback journal,
// loses its extra-copy rows and must pass the integrity check; it is then copied verified to
// library.db.tmp on the copy and renamed over library.db, and journal files beside that are
// removed. The copy's drive is checked before the copy and before the rename. A failure leaves
// the copy's earlier library.db as it was and gives its text ("stopped" when stopped).
[[nodiscard]] std::expected<void, std::string> copy_index_to_copy(
    const std::filesystem::path& snapshot, const std::filesystem::path& root,
    const ExtraCopyRow& row, const StopTest& stop);

// What one round of the extra copy did.
struct RoundReport {
  // Files recorded as held by the copy (copied now, or found present with the right hash).
  std::uint64_t copied = 0;
  // Files deleted from the copy because the library deleted them for good.
  std::uint64_t deleted = 0;
  // Files on the copy hashed again by the re-check, and those of them found changed or missing.
  std::uint64_t checked = 0;
  std::uint64_t changed = 0;
  // The index snapshot reached the copy.
  bool complete = false;
  bool operator==(const RoundReport&) const = default;
};

// A library file as the round lists it, by its library-relative path.
struct LibraryFile {
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const LibraryFile&) const = default;
};
using LibraryList = std::map<std::string, LibraryFile>;

// A file the copy holds as its row records it, by its library-relative path.
struct CopyFile {
  std::string sha256;
  std::uint64_t size = 0;
  std::string checked_at;
  // "changed" or "missing"; none while intact.
  std::optional<std::string> problem;
  bool operator==(const CopyFile&) const = default;
};
using CopyList = std::map<std::string, CopyFile>;

// Hashes again, earliest check first, the copy's files without a problem that were last checked
// more than kRecheckAge before `now` and that the library still lists with the same hash, and
// records each one's check (and "changed" or "missing") in its row. Stops before the next file
// once kRecheckBytesPerRound bytes are handled, and stops recording at all when the stop test
// turns true, the store can't be locked, the library's identity check fails or the copy's drive
// went away. Raises the report's `checked` and `changed`. Takes the store lock per file, only to
// write its row; must be called without it.
void recheck_copy_files(const ServerState& state, const ExtraCopyRow& row,
                        const std::filesystem::path& root, const CopyList& copy_list,
                        const LibraryList& library_list, UtcTime now, const StopTest& stop,
                        RoundReport& report);

// Deletes the copy's row of the file. Takes the store lock and checks the library's identity
// first.
[[nodiscard]] ApiResult<void> forget_copy_file(const ServerState& state, const ExtraCopyRow& row,
                                               std::string_view path);

// Marks the copy's file changed, so that the next round copies it again; failures are ignored.
// Takes the store lock and checks the library's identity first.
void mark_copy_file_changed(const ServerState& state, const ExtraCopyRow& row,
                            std::string_view path);

}  // namespace glimmerbox_core::server::safekeeping
