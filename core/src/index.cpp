#include "core/src/index.h"

#include <sqlite3.h>

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "core/src/base/try.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"

namespace glimmerbox_core::index {

namespace {

// SQLite's smallest page size: a database file that is not empty holds at least one page.
constexpr std::uintmax_t kSmallestDatabaseBytes = 512;

}  // namespace

CoreError index_error(const sqlite::Error& error) {
  if (error.primary_code() == SQLITE_CORRUPT || error.primary_code() == SQLITE_NOTADB) {
    return CoreError::index_damaged(error.message);
  }
  return sqlite::database_error(error);
}

CoreResult<void> check_quick_check(sqlite::Connection& connection, std::string_view pragma,
                                   std::size_t max_answers) {
  auto statement = connection.prepare(pragma);
  if (!statement) {
    return std::unexpected(index_error(statement.error()));
  }
  std::vector<std::string> answers;
  std::size_t rows = 0;
  while (true) {
    auto row = statement->step();
    if (!row) {
      return std::unexpected(index_error(row.error()));
    }
    if (!*row) {
      break;
    }
    auto text = statement->column_text_checked(0);
    if (!text) {
      return std::unexpected(index_error(text.error()));
    }
    ++rows;
    if (answers.size() < max_answers) {
      answers.push_back(*std::move(text));
    }
  }
  if (rows == 1 && answers.size() == 1 && answers.front() == "ok") {
    return {};
  }
  if (rows == 0) {
    return std::unexpected(CoreError::index_damaged(fmt::format("{} gave no answer", pragma)));
  }
  return std::unexpected(CoreError::index_damaged(fmt::format("{}", fmt::join(answers, "; "))));
}

namespace {

// One migration in its own transaction: the script, the foreign-key check that stands in for
// enforcement while the scripts run, and the new version, committed together.
CoreResult<void> apply_migration(sqlite::Connection& connection, std::int64_t version) {
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) {
    return std::unexpected(sqlite::database_error(transaction.error()));
  }
  if (auto ran = connection.execute(kMigrations[static_cast<std::size_t>(version - 1)]); !ran) {
    return std::unexpected(sqlite::database_error(ran.error()));
  }
  auto dangling = connection.query_int64("SELECT COUNT(*) FROM pragma_foreign_key_check");
  if (!dangling) {
    return std::unexpected(sqlite::database_error(dangling.error()));
  }
  if (*dangling > 0) {
    return std::unexpected(CoreError::index_damaged(
        fmt::format("upgrading to v{} left {} references that point nowhere", version, *dangling)));
  }
  if (auto set = connection.execute(fmt::format("PRAGMA user_version = {}", version)); !set) {
    return std::unexpected(sqlite::database_error(set.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(sqlite::database_error(committed.error()));
  }
  return {};
}

CoreResult<void> run_migrations(sqlite::Connection& connection, std::int64_t from) {
  for (std::int64_t version = from + 1; version <= kSchemaVersion; ++version) {
    GX_TRY(apply_migration(connection, version));
  }
  return {};
}

}  // namespace

CoreResult<void> migrate_index(sqlite::Connection& connection,
                               const index_backup::BackupPlaces* backups) {
  const auto version = connection.query_int64("PRAGMA user_version");
  if (!version) {
    return std::unexpected(sqlite::database_error(version.error()));
  }
  if (*version > kSchemaVersion) {
    return std::unexpected(CoreError::newer_format(*version, kSchemaVersion));
  }
  if (*version == kSchemaVersion) {
    return {};
  }
  if (*version < 0) {
    // Never written by any build of this program; running scripts from there would be nonsense.
    return std::unexpected(
        CoreError::index_damaged(fmt::format("its schema version is {}", *version)));
  }
  if (*version >= 1 && backups != nullptr) {
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    GX_TRY(index_backup::make_index_backup(
        *backups, connection, index_backup::BackupKind::before_upgrade(kSchemaVersion), now));
  }

  // SQLite ignores this setting inside a transaction, so it is switched around the whole run.
  if (auto off = connection.execute("PRAGMA foreign_keys = OFF"); !off) {
    return std::unexpected(sqlite::database_error(off.error()));
  }
  auto result = run_migrations(connection, *version);
  if (auto on = connection.execute("PRAGMA foreign_keys = ON"); !on) {
    return std::unexpected(sqlite::database_error(on.error()));
  }
  return result;
}

namespace {

CoreResult<void> apply_reading(sqlite::Connection& connection, const IndexReading& reading) {
  for (const auto& [pragma, value] : {std::pair{"cache_size", -reading.page_cache_kib},
                                      std::pair{"mmap_size", reading.map_bytes}}) {
    if (value == 0) {
      continue;
    }
    if (auto set = connection.execute(fmt::format("PRAGMA {} = {}", pragma, value)); !set) {
      return std::unexpected(sqlite::database_error(set.error()));
    }
  }
  return {};
}

}  // namespace

CoreResult<sqlite::Connection> open_index_reader(const std::filesystem::path& path,
                                                 const IndexReading& reading) {
  auto reader = sqlite::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!reader) {
    return std::unexpected(index_error(reader.error()));
  }
  if (auto set = reader->set_busy_timeout(kBusyTimeoutMs); !set) {
    return std::unexpected(sqlite::database_error(set.error()));
  }
  GX_TRY(apply_reading(*reader, reading));
  return *std::move(reader);
}

namespace {

// The quick check of the index that `path` names, on a read-only connection of its own beside the
// one that opened it: it sees the same committed pages, and SQLite checks them through a
// read-only connection in about half the time.
CoreResult<void> check_index_pages(const std::filesystem::path& path, const IndexReading& reading) {
  sqlite::Connection reader = GX_TRY(open_index_reader(path, reading));
  return check_quick_check(reader, "PRAGMA quick_check");
}

}  // namespace

CoreResult<sqlite::Connection> open_index(const std::filesystem::path& path,
                                          const index_backup::BackupPlaces* backups,
                                          const IndexReading& reading) {
  // SQLite takes a one-byte file for an empty one and would write a new index over it. No
  // SQLite database is shorter than its smallest page (an empty file is a new index, or one
  // whose content is all still in its write-ahead log).
  std::error_code size_error;
  const auto size = std::filesystem::file_size(path, size_error);
  if (!size_error && size > 0 && size < kSmallestDatabaseBytes) {
    return std::unexpected(CoreError::index_damaged(sqlite3_errstr(SQLITE_NOTADB)));
  }
  auto connection = sqlite::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!connection) {
    return std::unexpected(index_error(connection.error()));
  }
  if (size_error || size == 0) {
    // A new index: SQLite made the file (or found it empty) with the umask's mode. It is made
    // private before anything is written to it, and before SQLite makes its -wal and -shm files,
    // which take the mode of the database file.
    if (auto made_private = platform::set_private_mode(path); !made_private) {
      return std::unexpected(io_error_at(path, made_private.error().error));
    }
  }
  // The first statement that reads the file: a file that is not an SQLite database, or whose
  // header is damaged, fails here.
  auto mode = connection->query_text("PRAGMA journal_mode = WAL");
  if (!mode) {
    return std::unexpected(index_error(mode.error()));
  }
  if (*mode != "wal") {
    // The index still works, but without WAL a crash is more likely to cost recent changes.
    log::warn(kLogTarget, "the index isn't in WAL journal mode", {{"mode", *mode}, {"path", path}});
  }
  for (const std::string_view pragma : {"PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
    if (auto set = connection->execute(pragma); !set) {
      return std::unexpected(sqlite::database_error(set.error()));
    }
  }
  if (auto set = connection->set_busy_timeout(kBusyTimeoutMs); !set) {
    return std::unexpected(sqlite::database_error(set.error()));
  }
  GX_TRY(apply_reading(*connection, reading));
  GX_TRY(check_index_pages(path, reading));
  GX_TRY(migrate_index(*connection, backups));
  return *std::move(connection);
}

sqlite::Result<std::int64_t> next_seq(sqlite::Connection& connection) {
  sqlite::Statement statement = GX_TRY(connection.prepare(
      "UPDATE counters SET value = value + 1 WHERE name = 'seq' RETURNING value"));
  GX_TRY(statement.step_row());
  const auto value = statement.column_int64(0);
  GX_TRY(statement.run());
  return value;
}

sqlite::Result<std::int64_t> new_epoch(sqlite::Connection& connection) {
  GX_TRY(connection.execute(
      "INSERT INTO counters (name, value) VALUES ('epoch', random() & 9223372036854775807)\n"
      "ON CONFLICT(name) DO UPDATE SET value = excluded.value"));
  return connection.changes();
}

namespace {

// A counter's value; nothing when its row is missing.
sqlite::Result<std::optional<std::int64_t>> read_counter(sqlite::Connection& connection,
                                                         std::string_view name) {
  sqlite::Statement statement =
      GX_TRY(connection.prepare("SELECT value FROM counters WHERE name = ?1"));
  GX_TRY(statement.bind(1, name));
  if (!GX_TRY(statement.step())) {
    return std::optional<std::int64_t>{};
  }
  return statement.column_int64(0);
}

}  // namespace

sqlite::Result<std::string> read_epoch(sqlite::Connection& connection) {
  return fmt::format("{}", GX_TRY(read_epoch_value(connection)));
}

sqlite::Result<std::int64_t> read_epoch_value(sqlite::Connection& connection) {
  const std::optional<std::int64_t> value = GX_TRY(read_counter(connection, "epoch"));
  return value.value_or(0);
}

sqlite::Result<bool> read_folders_by_phone(sqlite::Connection& connection) {
  const std::optional<std::int64_t> value = GX_TRY(read_counter(connection, "folders_by_phone"));
  return value.value_or(0) == 1;
}

}  // namespace glimmerbox_core::index
