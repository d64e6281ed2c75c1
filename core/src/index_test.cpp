#include "core/src/index.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/src/log.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::index {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::read_file;
using glimmerbox_test::TempDir;
using glimmerbox_test::write_file;

// NOMUTEX leaves out SQLite's per-connection lock, so a connection from raw_open may be used by
// only one thread at a time.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
const Uuid kLibraryId = *parse_uuid_strict("67e55044-10b1-426f-9247-bb680e5fe0c8");

// A library's metadata folder with its index and backup places in a temporary folder.
struct Library {
  // The members are initialized in the order declared, and each path is built from the ones above
  // it, so dir has to stay first. It is also destroyed last.
  TempDir dir;
  fs::path metadata = dir / ".glimmerbox";
  fs::path db = metadata / "library.db";
  // A default CoreResult<void> is a success. A test stores an error here to make the identity
  // callback in places fail.
  CoreResult<void> identity;
  // The callback captures this and reads identity when it is called, so a test can change the
  // answer between two opens. It also means a Library must stay where it was built; the helpers
  // take it by reference.
  index_backup::BackupPlaces places = index_backup::backup_places(
      metadata, kLibraryId, dir / "pc-backups", [this]() { return identity; });

  Library() { fs::create_directories(metadata); }
  // Returns file names only, in whatever order the directory gives them. An empty result covers
  // both an empty folder and one that was never created.
  [[nodiscard]] std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    // With an error code passed in, a missing backups folder gives an iterator already at its end
    // instead of an exception.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(metadata / "backups", ignored)) {
      found.push_back(entry.path().filename());
    }
    return found;
  }
};

// Opens the file without going through open_index, so nothing is migrated, checked or backed up.
// Tests use it to build old indexes and to look at a file after open_index has refused it.
sqlite::Connection raw_open(const fs::path& path) {
  auto connection = sqlite::Connection::open(path, kOpenFlags);
  EXPECT_TRUE(connection) << connection.error().message;
  return *std::move(connection);
}

// ASSERT_TRUE needs a function returning void, and it leaves only this helper: the test is marked
// as failed but carries on with its next line.
void exec(sqlite::Connection& connection, std::string_view sql) {
  const auto ran = connection.execute(sql);
  ASSERT_TRUE(ran) << ran.error().message << "\n" << sql;
}

// EXPECT_TRUE is used because ASSERT_TRUE can't return from a function with a value. The fallback
// of -1 differs from every number the tests expect, so a failed query fails the caller's
// comparison too.
std::int64_t query(sqlite::Connection& connection, std::string_view sql) {
  const auto value = connection.query_int64(sql);
  EXPECT_TRUE(value) << (value ? "" : value.error().message) << "\n" << sql;
  return value.value_or(-1);
}

// An index as an earlier build left it: scripts 1 to `version` applied, in WAL mode like every
// index this program opens.
sqlite::Connection index_at_version(const fs::path& path, std::int64_t version) {
  // Stamps user_version after each script, since that number records which scripts have run. For
  // version 3 the loop runs kMigrations[0] to kMigrations[2] and leaves user_version at 3.
  auto connection = raw_open(path);
  exec(connection, "PRAGMA journal_mode = WAL");
  for (std::int64_t v = 1; v <= version; ++v) {
    exec(connection, kMigrations[static_cast<std::size_t>(v - 1)]);
    exec(connection, fmt::format("PRAGMA user_version = {}", v));
  }
  return connection;
}

// Rows for every table, each inserted (or its column filled) once the schema has the table or
// column: so an index at any version holds a row in each of its tables and a value in each of
// its columns, with every reference pointing at a real row.
struct FixtureStep {
  // The first schema version whose tables and columns the statement can use. fill_fixture runs the
  // step for that version and every later one.
  std::int64_t since;
  std::string_view sql;
};
// Order matters: referenced rows come before the rows that point at them, because some tests fill
// an index with foreign keys enforced, and an UPDATE needs the row an earlier step inserted. Steps
// also run against later schemas, so tables that a later script widens, such as devices, blobs,
// assets and derived, are inserted with a column list; a bare VALUES would stop matching the
// column count. The counter is set to 9 because sequence numbers 7, 8 and 9 are in use.
constexpr FixtureStep kFixture[] = {
    {1,
     "INSERT INTO devices (device_id, name, created_at) VALUES "
     "('11111111-1111-4111-8111-111111111111', 'Ann''s phone', '2024-01-01T10:00:00Z')"},
    {1,
     "INSERT INTO uploads VALUES ('22222222-2222-4222-8222-222222222222', "
     "'11111111-1111-4111-8111-111111111111', 16777216, 'sealed', 5, 1, 'ab12', NULL, NULL, "
     "'2024-01-01T10:00:00Z', '2024-01-01T10:00:01.5Z')"},
    {1,
     "INSERT INTO upload_chunks VALUES ('22222222-2222-4222-8222-222222222222', 0, 5, 'cd34', "
     "'2024-01-01T10:00:00Z')"},
    {1,
     "INSERT INTO blobs (sha256, size, state, path, verified_at, stored_at) VALUES "
     "('aa', 5, 'stored', '2024/01/a.jpg', '2024-01-01T10:00:00Z', '2024-01-01T10:00:02Z'), "
     "('bb', 7, 'verified', NULL, '2024-01-01T10:00:00Z', NULL)"},
    {1,
     "INSERT INTO assets (asset_key, device_id, local_id, media_type, captured_at, "
     "modified_at, platform_json, state, created_at, updated_at, stored_at) VALUES "
     "('a1', '11111111-1111-4111-8111-111111111111', 'L1', 'photo', '2023-12-24T18:00:00Z', "
     "'2023-12-24T18:00:00Z', '{\"x\":1}', 'stored', '2024-01-01T10:00:00Z', "
     "'2024-01-01T10:00:02Z', '2024-01-01T10:00:02Z'), "
     "('a2', '11111111-1111-4111-8111-111111111111', 'L2', 'live_photo', NULL, NULL, NULL, "
     "'pending', '2024-01-01T10:00:00Z', '2024-01-01T10:00:00Z', NULL)"},
    {1,
     "INSERT INTO resources VALUES ('a1', 'aa', 'original', 5, 'IMG_1.JPG', 'image/jpeg', "
     "'2024-01-01T10:00:00Z'), ('a2', 'bb', 'live_video', 7, 'IMG_2.MOV', NULL, "
     "'2024-01-01T10:00:00Z')"},
    {2,
     "UPDATE devices SET public_key = '04ab', platform = 'android', "
     "paired_at = '2024-01-01T09:00:00Z', revoked_at = '2024-02-01T09:00:00Z'"},
    {2,
     "INSERT INTO pairing_tokens (token_sha256, created_at, expires_at, replaces_device_id, "
     "used_at, used_by_public_key, device_id) VALUES ('ee', '2024-01-01T09:00:00Z', "
     "'2024-01-01T09:10:00Z', NULL, '2024-01-01T09:01:00Z', '04ab', "
     "'11111111-1111-4111-8111-111111111111')"},
    {3, "UPDATE devices SET paired_by_code = 1, pending = 1, mac = 'ff00'"},
    {3, "UPDATE pairing_tokens SET by_code = 1, mac = 'ff01'"},
    {4,
     "UPDATE assets SET seq = 7, pixel_width = 4032, pixel_height = 3024, duration_s = 1.5 "
     "WHERE asset_key = 'a1'"},
    {4, "UPDATE counters SET value = 9 WHERE name = 'seq'"},
    {4, "INSERT INTO removed_assets VALUES ('gone', 8, '2024-01-03T00:00:00Z')"},
    {4,
     "INSERT INTO derived (asset_key, kind, modified_at, source_sha256, sha256, size, width, "
     "height, path, updated_at) VALUES ('a1', 'thumb', NULL, 'aa', 'dd', 100, 256, 192, "
     "'.glimmerbox/thumbs/dd.jpg', '2024-01-01T10:00:03Z')"},
    {5, "UPDATE devices SET desktop_name = 'Kitchen'"},
    {5,
     "INSERT INTO albums VALUES ('33333333-3333-4333-8333-333333333333', 'Trip', 'a1', 9, "
     "'2024-01-02T00:00:00Z', '2024-01-02T00:00:00Z')"},
    {5,
     "INSERT INTO album_items VALUES ('33333333-3333-4333-8333-333333333333', 'a1', "
     "'2024-01-02T00:00:00Z')"},
    {5,
     "INSERT INTO removed_albums VALUES ('44444444-4444-4444-8444-444444444444', 6, "
     "'2024-01-02T00:00:00Z')"},
    {6, "UPDATE assets SET freed_at = '2024-01-05T00:00:00Z' WHERE asset_key = 'a1'"},
    {7,
     "UPDATE assets SET removed_at = '2024-01-06T00:00:00Z', "
     "delete_after = '2024-02-05T00:00:00Z' WHERE asset_key = 'a2'"},
    {8, "UPDATE derived SET made_by_pc = 1"},
    {8, "INSERT INTO pc_preview_tries VALUES ('a2', 'bb', '2024-01-01T11:00:00Z', 'no decoder')"},
    {9,
     "UPDATE blobs SET checked_at = '2024-01-07T00:00:00Z', check_problem = 'changed' "
     "WHERE sha256 = 'aa'"},
    {9,
     "INSERT INTO device_contacts VALUES ('11111111-1111-4111-8111-111111111111', "
     "'2024-01-07T00:00:00Z')"},
    {10,
     "INSERT INTO extra_copies (copy_id, root, volume_id, folder, created_at, "
     "last_complete_at, last_seen_at) VALUES ('55555555-5555-4555-8555-555555555555', "
     "'/media/copy', 'uuid:1234', 'copy', '2024-01-08T00:00:00Z', NULL, NULL)"},
    {10,
     "INSERT INTO extra_copy_files VALUES (1, '2024/01/a.jpg', 'aa', 5, "
     "'2024-01-08T00:00:00Z', '2024-01-08T00:00:00Z', NULL)"},
    {10, "INSERT INTO purged_files VALUES ('2023/12/old.jpg', 'cc', '2024-01-09T00:00:00Z')"},
};

// Runs after all scripts up to version have been applied, not between them. The rows are therefore
// written straight into that schema, and only the scripts after version get to transform them.
void fill_fixture(sqlite::Connection& connection, std::int64_t version) {
  for (const auto& step : kFixture) {
    if (step.since <= version) {
      exec(connection, step.sql);
    }
  }
}

// Leaves out SQLite's own sqlite_ tables, so the result holds just what the scripts created.
// Sorting by name keeps it independent of creation order.
std::vector<std::string> table_names(sqlite::Connection& connection) {
  std::vector<std::string> names;
  auto statement = connection.prepare(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  EXPECT_TRUE(statement);
  while (statement->step().value_or(false)) {
    names.push_back(*statement->column_text(0));
  }
  return names;
}

// The table name is pasted into the SQL text, so it must come from table_names or a literal.
// Columns come back in table order, which rows_of then uses for its text.
std::vector<std::string> column_names(sqlite::Connection& connection, const std::string& table) {
  std::vector<std::string> names;
  auto statement =
      connection.prepare(fmt::format("SELECT name FROM pragma_table_info('{}')", table));
  EXPECT_TRUE(statement);
  while (statement->step().value_or(false)) {
    names.push_back(*statement->column_text(0));
  }
  return names;
}

// Every row of a table over the given columns, each as one text of quoted values, sorted.
std::vector<std::string> rows_of(sqlite::Connection& connection, const std::string& table,
                                 const std::vector<std::string>& columns) {
  // quote() turns NULL into the word NULL and puts text in quotes. Without it one NULL would make
  // the whole || chain NULL, and the number 5 would look like the text '5'. Asset k3 without a
  // number reads 'k3'|NULL.
  std::vector<std::string> quoted;
  for (const auto& column : columns) {
    quoted.push_back(fmt::format("quote({})", column));
  }
  std::vector<std::string> rows;
  auto statement =
      connection.prepare(fmt::format("SELECT {} FROM {}", fmt::join(quoted, " || '|' || "), table));
  EXPECT_TRUE(statement) << statement.error().message;
  while (statement->step().value_or(false)) {
    rows.push_back(*statement->column_text(0));
  }
  // Sorted because SQL promises no row order here, and because std::includes in the upgrade test
  // requires sorted ranges.
  std::sort(rows.begin(), rows.end());
  return rows;
}

using Snapshot =
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>;

// Maps each table to its columns and its sorted rows. Keeping the columns lets a later reader ask
// for the same ones after an upgrade has added more.
Snapshot snapshot(sqlite::Connection& connection) {
  Snapshot tables;
  for (const auto& table : table_names(connection)) {
    auto columns = column_names(connection, table);
    // Has to run before columns is moved into the map on the next line.
    auto rows = rows_of(connection, table, columns);
    tables[table] = {std::move(columns), std::move(rows)};
  }
  return tables;
}

// Opens the way a library normally does, with backup places, so an upgrade has somewhere to put
// its backup.
CoreResult<sqlite::Connection> open(Library& library) {
  return open_index(library.db, &library.places);
}

TEST(IndexOpen, NewFileRunsEveryScriptWithoutABackup) {
  Library library;
  auto connection = open(library);
  ASSERT_TRUE(connection) << connection.error().display();
  EXPECT_EQ(query(*connection, "PRAGMA user_version"), 11);
  EXPECT_EQ(query(*connection, "SELECT value FROM counters WHERE name = 'seq'"), 0);
  // Script 6 clears the sign bit of the random number, so any value from 0 up is right and no
  // exact one can be expected.
  EXPECT_GE(query(*connection, "SELECT value FROM counters WHERE name = 'epoch'"), 0);
  // Script 11 finds neither stored blobs nor purged files in an empty index and writes 1.
  EXPECT_EQ(read_folders_by_phone(*connection), sqlite::Result<bool>(true));
  EXPECT_EQ(connection->query_text("PRAGMA journal_mode").value_or(""), "wal");
  EXPECT_EQ(query(*connection, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query(*connection, "PRAGMA synchronous"), 2);  // FULL
  // Counts the tables of all scripts together. A new script that adds a table changes this number
  // here and in the upgrade test.
  EXPECT_EQ(table_names(*connection).size(), 18u);
  // SQLite makes its own sqlite_autoindex_ indexes for primary keys and UNIQUE columns; leaving
  // those out keeps the three made by CREATE INDEX. One of them, assets_by_seq, is there only
  // because script 7 creates it again after dropping the old assets table.
  EXPECT_EQ(query(*connection,
                  "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND "
                  "name NOT LIKE 'sqlite_autoindex_%'"),
            3);
  EXPECT_TRUE(library.backups().empty());
}

// Every earlier schema version upgrades in place, keeping every row and value, after a backup
// of the index as it was.
TEST(IndexMigration, EveryEarlierVersionUpgradesKeepingEveryRow) {
  // Stops at 10 because an index at 11 has nothing left to upgrade.
  for (std::int64_t version = 1; version <= 10; ++version) {
    SCOPED_TRACE(fmt::format("from version {}", version));
    Library library;
    Snapshot before;
    {
      // This connection closes at the end of the block, so open_index meets a file nobody else
      // holds.
      auto fixture = index_at_version(library.db, version);
      fill_fixture(fixture, version);
      before = snapshot(fixture);
    }
    auto connection = open(library);
    ASSERT_TRUE(connection) << connection.error().display();
    EXPECT_EQ(query(*connection, "PRAGMA user_version"), 11);
    EXPECT_EQ(query(*connection, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
    EXPECT_EQ(query(*connection, "PRAGMA foreign_keys"), 1);
    for (const auto& [table, content] : before) {
      const auto& [columns, rows] = content;
      // std::includes is true for an empty range, so a table the fixture forgot would pass
      // unnoticed without this line.
      EXPECT_FALSE(rows.empty()) << table;
      // Reads only the columns the old version had; columns added by the upgrade would make every
      // row text differ.
      const auto after = rows_of(*connection, table, columns);
      EXPECT_TRUE(std::includes(after.begin(), after.end(), rows.begin(), rows.end()))
          << table << ": " << fmt::format("{}", fmt::join(rows, "\n"));
      // Later scripts add rows to counters: from version 4 its single seq row is joined by epoch
      // and folders_by_phone. In the other tables the row count has to stay the same.
      if (table != "counters") {
        EXPECT_EQ(after.size(), rows.size()) << table;
      }
    }
    EXPECT_EQ(table_names(*connection).size(), 18u);
    // The library held a stored file and, from version 10, a purged one: date folders stay.
    EXPECT_EQ(read_folders_by_phone(*connection), sqlite::Result<bool>(false));

    const auto backups = index_backup::read_backup_folder(
        index_backup::backups_dir(library.metadata), index_backup::Location::library);
    ASSERT_TRUE(backups);
    // One backup covers the whole upgrade. From version 1 ten scripts run, yet there is still a
    // single file, named after the version being upgraded to.
    ASSERT_EQ(backups->size(), 1u);
    EXPECT_TRUE(backups->front().name.ends_with("-before-v11.db")) << backups->front().name;
    EXPECT_EQ(backups->front().kind, index_backup::BackupKind::before_upgrade(11));
    const auto summary = index_backup::read_backup_summary(backups->front());
    ASSERT_TRUE(summary) << summary.error().display();
    // The old version inside the backup shows it was taken before the first script ran.
    EXPECT_EQ(summary->schema_version, version);
    // Of the fixture's two assets only a1 is stored; a2 is pending and doesn't count.
    EXPECT_EQ(summary->stored_items, 1);
  }
}

TEST(IndexMigration, StoredAssetsAreNumberedByWhenTheyWereStoredThenByKey) {
  Library library;
  {
    // Version 3 is the last one without change numbers, so script 4 has to number these rows
    // itself.
    auto fixture = index_at_version(library.db, 3);
    // k5 is inserted before k4 with the same time, so numbering by insertion order would give a
    // different result. Expected: k2 at 09:00 gets 1, k1 at 10:00 gets 2, the tie at 11:00 goes by
    // key to k4 with 3 and k5 with 4, and the pending k3 gets none.
    exec(fixture,
         "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
         "updated_at, stored_at) VALUES "
         "('k1', 'd', '1', 'photo', 'stored', 't', 't', '2024-01-01T10:00:00Z'), "
         "('k2', 'd', '2', 'photo', 'stored', 't', 't', '2024-01-01T09:00:00Z'), "
         "('k3', 'd', '3', 'photo', 'pending', 't', 't', NULL), "
         "('k5', 'd', '5', 'video', 'stored', 't', 't', '2024-01-01T11:00:00Z'), "
         "('k4', 'd', '4', 'video', 'stored', 't', 't', '2024-01-01T11:00:00Z')");
  }
  auto connection = open(library);
  ASSERT_TRUE(connection) << connection.error().display();
  EXPECT_EQ(rows_of(*connection, "assets", {"asset_key", "seq"}),
            (std::vector<std::string>{"'k1'|2", "'k2'|1", "'k3'|NULL", "'k4'|3", "'k5'|4"}));
  // The counter starts from the highest number given, 4, so the next change gets 5 and never
  // repeats an asset's number.
  EXPECT_EQ(query(*connection, "SELECT value FROM counters WHERE name = 'seq'"), 4);
  EXPECT_EQ(next_seq(*connection), sqlite::Result<std::int64_t>(5));
}

TEST(IndexMigration, FoldersByPhoneOnlyForALibraryThatNeverHeldFiles) {
  struct Case {
    std::string_view name;
    std::string_view rows;
    bool folders_by_phone;
  };
  // A verified blob has no path and so no file in the library yet; it doesn't count as holding
  // files. A purged file does, even with no blob left.
  const Case cases[] = {
      {"no files",
       "INSERT INTO blobs (sha256, size, state, verified_at) VALUES ('v', 1, "
       "'verified', 't')",
       true},
      {"a stored file",
       "INSERT INTO blobs (sha256, size, state, path, verified_at) VALUES "
       "('s', 1, 'stored', 'a.jpg', 't')",
       false},
      {"only purged files", "INSERT INTO purged_files VALUES ('a.jpg', 's', 't')", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library library;
    {
      // Script 11 makes this decision once from the rows it finds, so they must be in place at
      // version 10.
      auto fixture = index_at_version(library.db, 10);
      exec(fixture, c.rows);
    }
    auto connection = open(library);
    ASSERT_TRUE(connection) << connection.error().display();
    EXPECT_EQ(read_folders_by_phone(*connection), sqlite::Result<bool>(c.folders_by_phone));
  }
}

TEST(IndexMigration, DanglingReferenceStopsThatMigrationAndKeepsTheOnesBefore) {
  Library library;
  {
    // Version 6 makes the assets rebuild the first script to run. The raw connection doesn't turn
    // foreign keys on, which is how the row below can be inserted at all.
    auto fixture = index_at_version(library.db, 6);
    // A resource whose asset is gone: the check after the assets rebuild must notice it.
    exec(fixture,
         "INSERT INTO resources VALUES ('nowhere', 'aa', 'original', 1, 'a.jpg', NULL, 't')");
  }
  auto connection = open(library);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(),
            CoreError::index_damaged("upgrading to v7 left 1 references that point nowhere"));
  // Opened raw, since open_index would only try the upgrade again. Version 6 and no assets_v7
  // table show that the script's changes were rolled back as a whole.
  auto check = raw_open(library.db);
  EXPECT_EQ(query(check, "PRAGMA user_version"), 6);
  EXPECT_EQ(query(check, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'assets_v7'"), 0);
}

TEST(IndexMigration, FailingBackupStopsTheUpgradeAndLeavesTheIndexUntouched) {
  Library library;
  {
    auto fixture = index_at_version(library.db, 3);
    fill_fixture(fixture, 3);
  }
  // Read after the fixture's connection has closed, so the main file holds all of its rows.
  const auto bytes = read_file(library.db);
  // The first of two ways to fail: the identity callback reports an error, and open_index has to
  // hand that same error back.
  library.identity = std::unexpected(CoreError::unavailable("the drive is gone"));
  auto refused = open(library);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::unavailable("the drive is gone"));

  // Makes the identity callback succeed again, so that the second attempt gets as far as writing
  // the backup.
  library.identity = {};
  // A file where the backups folder belongs: the backup can't be written.
  write_file(library.metadata / "backups", "not a folder");
  auto failed = open(library);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<CoreError::Io>()) << failed.error().display();

  // Compared before raw_open touches the file again, so a difference could only come from the two
  // refused opens.
  EXPECT_EQ(read_file(library.db), bytes);
  auto check = raw_open(library.db);
  EXPECT_EQ(query(check, "PRAGMA user_version"), 3);
}

TEST(IndexMigration, RestoredCopyWithoutBackupPlacesMigratesWithoutABackup) {
  Library library;
  {
    auto fixture = index_at_version(library.db, 5);
    fill_fixture(fixture, 5);
  }
  // A null pointer for the places means no backup is made; the upgrade itself runs as usual.
  auto connection = open_index(library.db, nullptr);
  ASSERT_TRUE(connection) << connection.error().display();
  EXPECT_EQ(query(*connection, "PRAGMA user_version"), 11);
  EXPECT_TRUE(library.backups().empty());
}

TEST(IndexOpen, NewerIndexIsRefusedUntouched) {
  Library library;
  {
    auto fixture = index_at_version(library.db, 11);
    // The tables are those of version 11 and only the number is raised, so the refusal must come
    // from the number alone.
    exec(fixture, "PRAGMA user_version = 12");
  }
  const auto bytes = read_file(library.db);
  auto connection = open(library);
  ASSERT_FALSE(connection);
  // The first argument is the version found in the file, the second the newest one this build
  // knows.
  EXPECT_EQ(connection.error(), CoreError::newer_format(12, 11));
  EXPECT_EQ(read_file(library.db), bytes);
  EXPECT_TRUE(library.backups().empty());
}

TEST(IndexOpen, CurrentIndexOpensWithoutAnyWrite) {
  Library library;
  {
    auto connection = open(library);
    ASSERT_TRUE(connection);
    // Unlike the hand-built fixtures, this connection came from open_index and enforces foreign
    // keys while the rows go in.
    fill_fixture(*connection, 11);
  }
  const auto bytes = read_file(library.db);
  {
    // Closing this connection before the comparison matters: a write still sitting in the
    // write-ahead log wouldn't show in the main file's bytes.
    auto connection = open(library);
    ASSERT_TRUE(connection) << connection.error().display();
  }
  EXPECT_EQ(read_file(library.db), bytes);
  EXPECT_TRUE(library.backups().empty());
}

TEST(IndexOpen, RandomOrTruncatedFileIsDamagedAndNeverOverwritten) {
  Library library;
  {
    auto connection = open(library);
    ASSERT_TRUE(connection);
    fill_fixture(*connection, 11);
  }
  const auto whole = read_file(library.db);
  // Makes sure every length below really cuts the file: with more than 8192 bytes, both half the
  // size and the size less 4096 are above 4096 and below the whole.
  ASSERT_GT(whole.size(), 8192u);

  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(whole.size(), '\0');
  std::generate(noise.begin(), noise.end(), [&] { return static_cast<char>(random()); });
  std::vector<std::pair<std::string, std::string>> damaged = {{"random bytes", noise}};
  // An SQLite file begins with a 100-byte header, so 99 cuts into it and 100 leaves nothing else.
  // Length 0 is left out because SQLite takes an empty file for a new database.
  for (const std::size_t length :
       {std::size_t{1}, std::size_t{16}, std::size_t{99}, std::size_t{100}, std::size_t{4096},
        whole.size() / 2, whole.size() - 4096}) {
    damaged.emplace_back(fmt::format("truncated at {}", length), whole.substr(0, length));
  }

  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    fs::remove(library.db);
    write_file(library.db, bytes);
    auto connection = open(library);
    ASSERT_FALSE(connection);
    ASSERT_TRUE(connection.error().is<CoreError::IndexDamaged>()) << connection.error().display();
    // The text inside the parentheses depends on how the file is broken, so only the fixed
    // beginning and end are compared.
    EXPECT_TRUE(connection.error().display().starts_with("the library's index is damaged ("));
    EXPECT_TRUE(connection.error().display().ends_with("); restore it from one of its backups"));
    EXPECT_EQ(read_file(library.db), bytes);
  }
}

TEST(IndexOpen, MissingFolderIsADatabaseError) {
  TempDir dir;
  // SQLite can create a missing file but not the folder it belongs in, so the open fails. No index
  // exists to be damaged, hence the Database error.
  auto connection = open_index(dir / "gone" / "library.db", nullptr);
  ASSERT_FALSE(connection);
  ASSERT_TRUE(connection.error().is<CoreError::Database>());
  // SQLite may return an extended code, which keeps the primary code in its low 8 bits:
  // SQLITE_CANTOPEN_ISDIR is 526, and 526 & 0xff is 14, SQLITE_CANTOPEN.
  EXPECT_EQ(connection.error().as<CoreError::Database>().code & 0xff, SQLITE_CANTOPEN);
}

TEST(IndexCheck, EveryAnswerOtherThanASingleOkIsDamage) {
  TempDir dir;
  // The statement is a parameter of check_quick_check, so plain SELECTs can play the part of a
  // damaged index's answers.
  auto connection = raw_open(dir / "x.db");
  EXPECT_TRUE(check_quick_check(connection, "PRAGMA quick_check"));
  EXPECT_EQ(check_quick_check(connection, "SELECT 'row 2 missing' UNION ALL SELECT 'page 3 bad'"),
            std::unexpected(CoreError::index_damaged("row 2 missing; page 3 bad")));
  // Even two rows of ok are damage: a healthy index answers with exactly one row.
  EXPECT_EQ(check_quick_check(connection, "SELECT 'ok' UNION ALL SELECT 'ok'"),
            std::unexpected(CoreError::index_damaged("ok; ok")));
  EXPECT_EQ(
      check_quick_check(connection, "SELECT 'a' UNION ALL SELECT 'b' UNION ALL SELECT 'c'", 2),
      std::unexpected(CoreError::index_damaged("a; b")));
  // No row at all is a failure too, so silence is never taken for ok.
  EXPECT_FALSE(check_quick_check(connection, "SELECT 1 WHERE 0"));
}

TEST(IndexErrors, CorruptAndNotADatabaseAreDamageEverythingElseIsDatabase) {
  EXPECT_EQ(index_error({SQLITE_CORRUPT, "database disk image is malformed"}),
            CoreError::index_damaged("database disk image is malformed"));
  // An extended code of SQLITE_CORRUPT, 779 with 11 in its low byte, counts as damage just like
  // the plain code.
  EXPECT_EQ(index_error({SQLITE_CORRUPT_INDEX, "x"}), CoreError::index_damaged("x"));
  EXPECT_EQ(index_error({SQLITE_NOTADB, "file is not a database"}),
            CoreError::index_damaged("file is not a database"));
  // The database error keeps the full extended code, not just SQLITE_IOERR, so the cause isn't
  // lost.
  EXPECT_EQ(index_error({SQLITE_IOERR_READ, "disk I/O error"}),
            CoreError::database(SQLITE_IOERR_READ, "disk I/O error"));
  EXPECT_EQ(index_error({SQLITE_BUSY, "database is locked"}),
            CoreError::database(SQLITE_BUSY, "database is locked"));
}

TEST(IndexCounters, SeqRisesInTheCallersTransactionAndRollsBackWithIt) {
  Library library;
  {
    auto connection = open(library);
    ASSERT_TRUE(connection);
    {
      // Never committed: leaving the block destroys the transaction and rolls back both steps,
      // which puts the counter back at 0.
      auto transaction = sqlite::Transaction::begin(*connection);
      ASSERT_TRUE(transaction);
      EXPECT_EQ(next_seq(*connection), sqlite::Result<std::int64_t>(1));
      EXPECT_EQ(next_seq(*connection), sqlite::Result<std::int64_t>(2));
    }
    // Runs outside a transaction, so it takes effect at once. It gives 1 again, which shows that
    // the numbers 1 and 2 from the rolled-back transaction were released.
    EXPECT_EQ(next_seq(*connection), sqlite::Result<std::int64_t>(1));
    auto transaction = sqlite::Transaction::begin(*connection);
    ASSERT_TRUE(transaction);
    EXPECT_EQ(next_seq(*connection), sqlite::Result<std::int64_t>(2));
    ASSERT_TRUE(transaction->commit());
  }
  auto reopened = open(library);
  ASSERT_TRUE(reopened);
  // Both the step outside a transaction and the committed one are in the file, so counting goes on
  // from 2.
  EXPECT_EQ(next_seq(*reopened), sqlite::Result<std::int64_t>(3));
}

TEST(IndexCounters, EpochSurvivesReopeningAndIsDrawnAgainOnRequest) {
  Library library;
  std::string epoch;
  {
    auto connection = open(library);
    ASSERT_TRUE(connection);
    epoch = read_epoch(*connection).value_or("");
    // read_epoch returns the stored integer as decimal text.
    EXPECT_EQ(std::to_string(query(*connection, "SELECT value FROM counters WHERE name = 'epoch'")),
              epoch);
  }
  auto connection = open(library);
  ASSERT_TRUE(connection);
  EXPECT_EQ(read_epoch(*connection), sqlite::Result<std::string>(epoch));

  // The 1 is a count of rows written, not the epoch; the new value is read back below.
  ASSERT_EQ(new_epoch(*connection), sqlite::Result<std::int64_t>(1));
  const auto drawn = query(*connection, "SELECT value FROM counters WHERE name = 'epoch'");
  EXPECT_GE(drawn, 0);
  EXPECT_EQ(read_epoch(*connection), sqlite::Result<std::string>(std::to_string(drawn)));
  // Drawing again has to replace the row, not add a second one.
  EXPECT_EQ(query(*connection, "SELECT COUNT(*) FROM counters WHERE name = 'epoch'"), 1);

  // Without its row the epoch reads as "0". new_epoch must therefore also insert, and any other
  // value afterwards shows that it did.
  exec(*connection, "DELETE FROM counters WHERE name = 'epoch'");
  EXPECT_EQ(read_epoch(*connection), sqlite::Result<std::string>("0"));
  ASSERT_EQ(new_epoch(*connection), sqlite::Result<std::int64_t>(1));
  EXPECT_NE(read_epoch(*connection), sqlite::Result<std::string>("0"));
}

TEST(IndexCounters, MissingRowsGiveTheirDefaultsOrTheNoRowError) {
  Library library;
  auto connection = open(library);
  ASSERT_TRUE(connection);
  exec(*connection, "DELETE FROM counters");
  EXPECT_EQ(read_folders_by_phone(*connection), sqlite::Result<bool>(false));
  EXPECT_EQ(read_epoch(*connection), sqlite::Result<std::string>("0"));
  // Unlike the two readers above, next_seq has no default: making up a number could repeat one
  // already given, so a missing row is an error.
  const auto seq = next_seq(*connection);
  ASSERT_FALSE(seq);
  EXPECT_TRUE(seq.error().is_no_row());
}

TEST(IndexSchema, ChecksAndCascadesHold) {
  Library library;
  auto connection = open(library);
  ASSERT_TRUE(connection);
  // The statements below need these rows. The check_problem update, for one, must match blob aa,
  // because SQLite tests a CHECK only on rows it writes.
  fill_fixture(*connection, 11);
  // Each statement breaks one rule and is otherwise valid, so nothing else can explain the
  // refusal. The first two test both directions of the blobs rule: a path without stored, and
  // stored without a path. The last one needs foreign keys to be enforced.
  const std::string_view refused[] = {
      "INSERT INTO blobs (sha256, size, state, path, verified_at) VALUES ('x', 1, 'verified', "
      "'a.jpg', 't')",
      "INSERT INTO blobs (sha256, size, state, verified_at) VALUES ('x', 1, 'stored', 't')",
      "INSERT INTO resources VALUES ('a1', 'x', 'thumbnail', 1, 'f', NULL, 't')",
      "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
      "updated_at) VALUES ('x', 'd', 'l', 'photo', 'unknown', 't', 't')",
      "INSERT INTO derived (asset_key, kind, source_sha256, sha256, size, width, height, path, "
      "updated_at) VALUES ('a1', 'poster', 'a', 'b', 1, 1, 1, 'p', 't')",
      "UPDATE blobs SET check_problem = 'stale' WHERE sha256 = 'aa'",
      "INSERT INTO resources VALUES ('no such asset', 'x', 'original', 1, 'f', NULL, 't')",
  };
  for (const auto sql : refused) {
    const auto result = connection->execute(sql);
    ASSERT_FALSE(result) << sql;
    // CHECK and foreign-key failures have different extended codes but share this primary one.
    EXPECT_EQ(result.error().primary_code(), SQLITE_CONSTRAINT) << sql;
  }
  // The fixture's upload has one chunk, which must go with it. The cascade works only while
  // foreign keys are enforced.
  exec(*connection, "DELETE FROM uploads");
  EXPECT_EQ(query(*connection, "SELECT COUNT(*) FROM upload_chunks"), 0);
}

}  // namespace
}  // namespace glimmerbox_core::index
