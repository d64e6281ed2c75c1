/*
 * Moves bytes onto the extra copy or back and proves them by SHA-256, and keeps the index's
 * records of the copied files in step. A file copy hashes what it reads, flushes, then reads the
 * target again, so its outcome can say whether the source or the target failed. The index goes
 * over as a prepared snapshot through a temporary file that replaces the old one only once proven.
 * The re-check reads old copies again without the store lock and takes it just to record each
 * result. Long reads ask the stop test before each piece, so a stop waits for one piece at most.
 */
#include "core/src/server/safekeeping/extra_copy_files.h"

#include <sqlite3.h>

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "core/src/hash.h"
#include "core/src/index.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/state.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/sql.h"

namespace glimmerbox_core::server::safekeeping {

namespace {

constexpr std::string_view kIndexFile = "library.db";
constexpr std::string_view kTemporarySuffix = ".tmp";
// What SQLite may leave beside an index: its write-ahead log, its shared memory and its rollback
// journal. A copy opened as the library must find none of them from another index.
constexpr std::string_view kJournalSuffixes[] = {"-wal", "-shm", "-journal"};
constexpr std::string_view kNoFileName = "file";

CopyIoError system_error(const platform::OsError& error) {
  return CopyIoError::from_system(error.error);
}

// Appends to the whole name, giving "library.db.tmp" or "library.db-wal"; replacing the extension
// would lose ".db".
std::string with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  return path.string() + std::string(suffix);
}

// The snapshot as the copy's index must be: in the rollback journal, without extra-copy rows (a
// copy that becomes the library keeps no copy of its own), and whole.
std::expected<void, std::string> prepare_snapshot(const std::filesystem::path& snapshot) {
  auto opened = sqlite::Connection::open(
      snapshot, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!opened) {
    return std::unexpected(opened.error().message);
  }
  sqlite::Connection conn = *std::move(opened);
  // Leaving write-ahead mode brings the log's content into the main file, so copying that one file
  // misses nothing.
  auto mode = conn.query_text("PRAGMA journal_mode = DELETE");
  if (!mode) {
    return std::unexpected(mode.error().message);
  }
  if (*mode != "delete") {
    return std::unexpected(fmt::format("the index snapshot stays in journal mode {}", *mode));
  }
  if (auto emptied = conn.execute("DELETE FROM extra_copy_files; DELETE FROM extra_copies;");
      !emptied) {
    return std::unexpected(emptied.error().message);
  }
  // Runs after the deletions, so it covers the file as it will be copied. The full integrity check
  // also compares indexes with their tables, which SQLite's quick check leaves out.
  if (auto checked = index::check_quick_check(conn, "PRAGMA integrity_check"); !checked) {
    return std::unexpected(checked.error().display());
  }
  return {};
}

}  // namespace

// Three results: the hash in hex, an empty optional when stopped, or the system's error. Callers
// must test for the empty optional before using the hash.
std::expected<std::optional<std::string>, CopyIoError> sha256_file_stoppable(
    const std::filesystem::path& path, const StopTest& stop) {
  auto file = platform::ReadingFile::open(path);
  if (!file) {
    return std::unexpected(system_error(file.error()));
  }
  std::vector<std::uint8_t> buffer(kCopyPieceSize);
  hash::Sha256 digest;
  while (true) {
    if (stop()) {
      return std::nullopt;
    }
    auto got = file->read(buffer);
    if (!got) {
      return std::unexpected(system_error(got.error()));
    }
    // A read of 0 bytes is the end of the file. An empty file gets here on the first pass and
    // yields the hash of no bytes.
    if (*got == 0) {
      return hash::to_hex(digest.finish());
    }
    digest.update(std::span(buffer.data(), *got));
  }
}

// The outcome names the side at fault: SourceFailure for the file read from, WriteFailure for the
// target and its drive. copy_index_to_copy removes the target after any outcome but success; other
// callers must likewise not take an existing target for a good one.
CopyOutcome copy_file_verified(const std::filesystem::path& source,
                               const std::filesystem::path& target, std::string_view sha256,
                               const StopTest& stop) {
  // The source is opened first, so a missing source leaves no empty target behind.
  auto input = platform::ReadingFile::open(source);
  if (!input) {
    return SourceFailure{input.error().error.message()};
  }
  auto output = platform::WritingFile::create(target);
  if (!output) {
    return WriteFailure{system_error(output.error())};
  }
  std::vector<std::uint8_t> buffer(kCopyPieceSize);
  hash::Sha256 digest;
  while (true) {
    if (stop()) {
      return CopyStopped{};
    }
    auto got = input->read(buffer);
    if (!got) {
      return SourceFailure{got.error().error.message()};
    }
    if (*got == 0) {
      break;
    }
    // A read may fill only part of the buffer; the bytes after `*got` are left from an earlier
    // piece and must be neither hashed nor written.
    const std::span<const std::uint8_t> piece(buffer.data(), *got);
    digest.update(piece);
    if (auto written = output->write(piece); !written) {
      return WriteFailure{system_error(written.error())};
    }
  }
  // The flush also drops the target's pages from memory, so that the read-back below comes from
  // the drive: only then can it show a drive that keeps other bytes than it was given.
  if (auto finished = output->finish(); !finished) {
    return WriteFailure{system_error(finished.error())};
  }
  const std::string written = hash::to_hex(digest.finish());
  // This hash is of the bytes as read, before the drive had any part in them, so a mismatch lies
  // with the source: it changed or was damaged since `sha256` was recorded.
  if (written != sha256) {
    return SourceFailure{fmt::format("its bytes no longer match its hash ({})", written)};
  }
  auto read_back = sha256_file_stoppable(target, stop);
  // Failing to read the target back counts against the target, like a failed write.
  if (!read_back) {
    return WriteFailure{std::move(read_back).error()};
  }
  if (!*read_back) {
    return CopyStopped{};
  }
  if (**read_back != sha256) {
    return WriteFailure{CopyIoError{
        std::make_error_code(std::errc::io_error),
        fmt::format("the copy read back differently ({}): the drive may be failing", **read_back)}};
  }
  return CopySucceeded{};
}

// At 1700000000 seconds with n = 2, "photos/a.jpg" gives "1700000000-2-a.jpg". "/" has no relative
// part to name, and "." and ".." aren't usable names, so all three end in "file".
std::string damaged_name(std::chrono::sys_seconds now, int n, const std::filesystem::path& file) {
  // A final separator names the folder before it, as "album/" names "album".
  std::filesystem::path own_name = file.filename();
  if (own_name.empty() && file.has_relative_path()) {
    own_name = file.parent_path().filename();
  }
  const std::string name = own_name.empty() || own_name == "." || own_name == ".."
                               ? std::string(kNoFileName)
                               : path_text(own_name);
  return fmt::format("{}-{}-{}", now.time_since_epoch().count(), n, name);
}

std::expected<void, CopyIoError> set_aside_damaged(const std::filesystem::path& root,
                                                   const std::filesystem::path& file) {
  return set_aside_damaged_at(
      root, file, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::expected<void, CopyIoError> set_aside_damaged_at(const std::filesystem::path& root,
                                                      const std::filesystem::path& file,
                                                      std::chrono::sys_seconds now) {
  const std::filesystem::path folder = layout::metadata_dir(root) / kDamagedFolder;
  if (auto made = platform::make_folders_flushed(folder, platform::FolderAccess::Private); !made) {
    return std::unexpected(system_error(made.error()));
  }
  // A name already taken raises n and tries again, so several files with one name can be set aside
  // in the same second without replacing each other.
  for (int n = 0; n < kDamagedNamesPerSecond; ++n) {
    auto moved = platform::move_file(file, folder / damaged_name(now, n, file));
    if (moved) {
      return {};
    }
    // Only a taken name is worth another try. If the error says the file did move, it has left its
    // old place and a second move would not find it.
    if (moved.error().moved || moved.error().error != std::errc::file_exists) {
      return std::unexpected(CopyIoError::from_system(moved.error().error));
    }
  }
  return std::unexpected(
      CopyIoError{std::make_error_code(std::errc::file_exists), "no free name in damaged/"});
}

// The order matters: prepare, hash, check the drive, copy and prove, check again, set the mode,
// replace, clear journals. Until the replacement, the copy's previous index stays in use
// untouched.
std::expected<void, std::string> copy_index_to_copy(const std::filesystem::path& snapshot,
                                                    const std::filesystem::path& root,
                                                    const ExtraCopyRow& row, const StopTest& stop) {
  GX_TRY(prepare_snapshot(snapshot));
  auto hashed = hash::sha256_file_hex(snapshot);
  if (!hashed) {
    return std::unexpected(hashed.error().display());
  }
  // Without a stop flag the hash is always there.
  const std::string sha256 = hashed->value_or(std::string());
  // Checked before the first change on the drive, so that nothing is removed or written on another
  // drive mounted at the same place.
  if (auto present = check_copy_drive(root, row); !present) {
    return std::unexpected(present.error().message);
  }
  const std::filesystem::path index = layout::metadata_dir(root) / kIndexFile;
  // The name is fixed, so a file left by an interrupted run is found and removed before the new
  // copy starts.
  const std::filesystem::path temporary = with_suffix(index, kTemporarySuffix);
  (void)platform::remove_file(temporary);
  const CopyOutcome copied = copy_file_verified(snapshot, temporary, sha256, stop);
  if (!std::holds_alternative<CopySucceeded>(copied)) {
    (void)platform::remove_file(temporary);
    if (const auto* source = std::get_if<SourceFailure>(&copied)) {
      return std::unexpected(source->reason);
    }
    if (const auto* write = std::get_if<WriteFailure>(&copied)) {
      return std::unexpected(write->error.message);
    }
    return std::unexpected(std::string("stopped"));
  }
  // Copying and reading back a large index takes time in which the drive can be unplugged or
  // exchanged, so the earlier answer can't be relied on for the replacement.
  if (auto present = check_copy_drive(root, row); !present) {
    return std::unexpected(present.error().message);
  }
  // The copy's index is as private as the library's.
  if (auto made = platform::set_private_mode(temporary); !made) {
    (void)platform::remove_file(temporary);
    return std::unexpected(made.error().error.message());
  }
  // Comes after the mode is set, so the new index never stands under its final name with wider
  // access.
  if (auto replaced = platform::replace_file(temporary, index); !replaced) {
    return std::unexpected(replaced.error().error.message());
  }
  // Until the replacement these files belong to the old index, which may need them to recover;
  // removing them earlier could harm it if the replacement then failed.
  for (const std::string_view suffix : kJournalSuffixes) {
    (void)platform::remove_file(with_suffix(index, suffix));
  }
  return {};
}

// Best effort, without an error to return: whatever can't be recorded keeps its old check time and
// is still due in a later round. Results reach the caller through `report` and the index rows.
void recheck_copy_files(const ServerState& state, const ExtraCopyRow& row,
                        const std::filesystem::path& root, const CopyList& copy_list,
                        const LibraryList& library_list, UtcTime now, const StopTest& stop,
                        RoundReport& report) {
  // Times are compared as text, which gives their time order because recorded checks are written
  // by the same formatter. A file checked exactly at the cutoff isn't due yet.
  const std::optional<std::string> cutoff = format_rfc3339(now - kRecheckAge);
  if (!cutoff) {
    return;
  }
  // Holds pointers into `copy_list`, so sorting moves no strings or records; the list must outlive
  // the loop unchanged.
  std::vector<std::pair<const std::string*, const CopyFile*>> due;
  for (const auto& [path, file] : copy_list) {
    // A file already marked with a problem needs no further proof, so reading it again would only
    // use up the round's allowance.
    if (file.problem || !(file.checked_at < *cutoff)) {
      continue;
    }
    const auto listed = library_list.find(path);
    // A file the library no longer lists, or lists with another hash, has an outdated copy;
    // proving those old bytes would be of no use.
    if (listed == library_list.end() || listed->second.sha256 != file.sha256) {
      continue;
    }
    due.emplace_back(&path, &file);
  }
  // Earliest check first; the list is in path order, which equal times keep.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a.second->checked_at < b.second->checked_at;
  });
  std::uint64_t handled = 0;
  for (const auto& [path, file] : due) {
    // Tested before each file, so a round can exceed the limit by part of one file. With files of
    // 0.6 of the limit, the second starts at 0.6 and ends at 1.2, and the third waits. A file
    // larger than the whole limit still gets its turn.
    if (handled >= kRecheckBytesPerRound || stop()) {
      return;
    }
    auto on_copy = browse::resolve_index_path(root, *path);
    if (!on_copy) {
      continue;
    }
    // Stays empty for an intact file, and the update below then refreshes its check time without
    // giving it a problem.
    std::optional<std::string_view> problem;
    auto found = sha256_file_stoppable(*on_copy, stop);
    if (!found) {
      // With the drive still in place, every failure to open or read the file counts as missing,
      // not just an absent file.
      if (!check_copy_drive(root, row)) {
        // The drive went away: that says nothing about this file.
        return;
      }
      problem = kCopyProblemMissing;
    } else if (!*found) {
      // Stopped partway through the file: nothing is known about it, so its row stays as it was.
      return;
    } else if (**found != file->sha256) {
      problem = kCopyProblemChanged;
    }
    {
      // The lock is taken only now, after the slow hashing, and this block releases it before the
      // next file is read.
      auto guard = lock_store(state);
      if (!guard) {
        return;
      }
      store::Store& store = store_of(*guard);
      if (!layout::check_library_identity(store.layout())) {
        return;
      }
      auto checked_at = rfc3339_text(now);
      if (!checked_at) {
        return;
      }
      (void)store::sql::execute(store.conn(),
                                "UPDATE extra_copy_files SET checked_at = ?3, problem = ?4 "
                                "WHERE copy_id = ?1 AND path = ?2",
                                {row.id, *path, *checked_at, problem});
      ++report.checked;
      if (problem) {
        ++report.changed;
        log::warn(kLogTarget, "a file on the extra copy isn't as copied; it's copied again",
                  {{"path", *path}, {"problem", *problem}});
      }
    }
    // Counts the recorded size even for a missing file, so the limit is on bytes due for checking,
    // not on bytes actually read.
    handled += file->size;
  }
}

// Removes the record only; the file on the drive isn't touched. A path without a row deletes
// nothing and still succeeds.
ApiResult<void> forget_copy_file(const ServerState& state, const ExtraCopyRow& row,
                                 std::string_view path) {
  const StoreGuard guard = GX_TRY(lock_store(state));
  store::Store& store = store_of(guard);
  GX_TRY(layout::check_library_identity(store.layout()));
  GX_TRY(store::sql::execute(store.conn(),
                             "DELETE FROM extra_copy_files WHERE copy_id = ?1 AND path = ?2",
                             {row.id, path}));
  return {};
}

// Unlike forget_copy_file it reports no failure, so callers can't tell whether the mark was
// stored. It leaves `checked_at` alone; once marked, the file is passed over by
// recheck_copy_files.
void mark_copy_file_changed(const ServerState& state, const ExtraCopyRow& row,
                            std::string_view path) {
  auto guard = lock_store(state);
  if (!guard) {
    return;
  }
  store::Store& store = store_of(*guard);
  if (!layout::check_library_identity(store.layout())) {
    return;
  }
  (void)store::sql::execute(store.conn(),
                            "UPDATE extra_copy_files SET problem = ?3 "
                            "WHERE copy_id = ?1 AND path = ?2",
                            {row.id, path, kCopyProblemChanged});
}

}  // namespace glimmerbox_core::server::safekeeping
