#pragma once
// The library's index, library.db: opening it with its fixed settings, proving it readable,
// bringing its schema to the newest version, and the named counters of the `counters` table:
// `seq` (the change number), `epoch` (the identity of the change-number sequence) and
// `folders_by_phone` (how new files are laid out).
//
// The connection is opened without SQLite's mutex: it is only ever used by one thread at a time.
// Every function here requires the store lock (or sole ownership of the connection, while a
// store is being opened or a restored copy is prepared).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "core/src/index_backup.h"
#include "core/src/index_schema.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::index {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::index";
inline constexpr int kBusyTimeoutMs = 5000;

// SQLite's "database corrupt" and "not a database" become IndexDamaged with SQLite's text, which
// tells the user to restore from a backup; every other failure is Database, unchanged.
[[nodiscard]] CoreError index_error(const sqlite::Error& error);

// How a connection reads the index: SQLite's page cache and how much of the file it maps into
// memory rather than reading each page with a call of its own. Zero leaves SQLite's default.
struct IndexReading {
  std::int64_t page_cache_kib = 0;
  std::int64_t map_bytes = 0;
};

// Opens (creating when missing), checks and migrates the index at `path`. `backups` are the
// library's backup places, used for the backup made before an upgrade; nullptr when a restored
// copy is opened (no backup is made then). `reading` applies to the connection and to the check,
// which reads every page: through the map it runs faster. On failure the connection is closed
// again.
[[nodiscard]] CoreResult<sqlite::Connection> open_index(const std::filesystem::path& path,
                                                        const index_backup::BackupPlaces* backups,
                                                        const IndexReading& reading = {});

// A read-only connection of its own to the index at `path`, beside the one that opened and writes
// it: with the index in WAL mode it reads what was committed while the writer goes on, so long
// reads on it hold up no writer (nor the store lock). Opened without SQLite's mutex: its user
// keeps it to one thread at a time.
[[nodiscard]] CoreResult<sqlite::Connection> open_index_reader(const std::filesystem::path& path,
                                                               const IndexReading& reading);

// Runs a check pragma ("PRAGMA quick_check", "PRAGMA integrity_check"). Exactly one answer "ok"
// passes; anything else is IndexDamaged with the answers (at most `max_answers` of them) joined
// by "; ".
[[nodiscard]] CoreResult<void> check_quick_check(
    sqlite::Connection& connection, std::string_view pragma,
    std::size_t max_answers = std::numeric_limits<std::size_t>::max());

// Brings the schema to kSchemaVersion, each migration in its own transaction. An index newer than
// this build is refused untouched with NewerFormat. An existing index (version 1 to 10) with
// `backups` given is first backed up; a failing backup stops the upgrade with its error.
[[nodiscard]] CoreResult<void> migrate_index(sqlite::Connection& connection,
                                             const index_backup::BackupPlaces* backups);

// Raises `seq` by one and returns the new value. Runs inside the caller's transaction, so the
// number and the row that carries it are committed or rolled back together. Without a `seq` row
// the result is the no-row error.
[[nodiscard]] sqlite::Result<std::int64_t> next_seq(sqlite::Connection& connection);

// Draws a new epoch (creating the row when missing); returns the number of rows changed.
[[nodiscard]] sqlite::Result<std::int64_t> new_epoch(sqlite::Connection& connection);

// The epoch as decimal text; "0" without an epoch row.
[[nodiscard]] sqlite::Result<std::string> read_epoch(sqlite::Connection& connection);
// The same as a number; 0 without an epoch row.
[[nodiscard]] sqlite::Result<std::int64_t> read_epoch_value(sqlite::Connection& connection);

// True when the `folders_by_phone` counter is 1; false without its row.
[[nodiscard]] sqlite::Result<bool> read_folders_by_phone(sqlite::Connection& connection);

}  // namespace glimmerbox_core::index
