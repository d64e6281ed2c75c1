/*
 * Checks the SQLite wrappers against real database files, so that rollback, reopening and path
 * handling are seen as SQLite carries them out. Each test makes its own TempDir and opens its
 * database inside it; most go through open_with_table, which hands over a connection with an empty
 * table t. The folder is declared before the connection, so the connection is closed first when a
 * test ends.
 */
#include "core/src/sqlite.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace glimmerbox_core::sqlite {
namespace {

// CREATE is needed because the files don't exist at their first opening; Connection::open adds the
// URI flag itself.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

Connection open_with_table(const std::filesystem::path& path) {
  auto connection = Connection::open(path, kOpenFlags);
  EXPECT_TRUE(connection) << connection.error().message;
  EXPECT_TRUE(connection->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  return *std::move(connection);
}

// A failed query gives -1, which no count can equal, so it can't pass for an empty table.
std::int64_t count_rows(Connection& connection) {
  return connection.query_int64("SELECT COUNT(*) FROM t").value_or(-1);
}

TEST(SqliteTransaction, RollsBackWhenLeftWithoutCommit) {
  glimmerbox_test::TempDir dir;
  auto connection = open_with_table(dir / "t.db");
  {
    auto transaction = Transaction::begin(connection);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(connection.in_transaction());
    ASSERT_TRUE(connection.execute("INSERT INTO t (v) VALUES ('lost')"));
  }
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(count_rows(connection), 0);

  auto transaction = Transaction::begin(connection);
  ASSERT_TRUE(transaction);
  ASSERT_TRUE(connection.execute("INSERT INTO t (v) VALUES ('kept')"));
  ASSERT_TRUE(transaction->commit());
  EXPECT_FALSE(connection.in_transaction());
  // 1 and not 2: the row from the rolled-back block is gone, and the same connection takes a new
  // transaction afterwards.
  EXPECT_EQ(count_rows(connection), 1);
}

TEST(SqliteTransaction, FailedCommitRollsBackAndReportsTheCommitError) {
  glimmerbox_test::TempDir dir;
  auto connection = open_with_table(dir / "t.db");
  ASSERT_TRUE(connection.execute(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
      "PRAGMA foreign_keys = ON"));
  auto transaction = Transaction::begin(connection);
  ASSERT_TRUE(transaction);
  // A deferred foreign-key violation makes COMMIT fail and leaves the transaction open.
  ASSERT_TRUE(connection.execute("INSERT INTO child (p) VALUES (42)"));
  const auto committed = transaction->commit();
  ASSERT_FALSE(committed);
  // The code held is the extended one, SQLITE_CONSTRAINT_FOREIGNKEY: 787 & 0xff = 19, which is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(committed.error().primary_code(), SQLITE_CONSTRAINT);
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(connection.query_int64("SELECT COUNT(*) FROM child").value_or(-1), 0);
}

TEST(SqliteConnection, FolderNamesAreNeverReadAsUriParameters) {
  glimmerbox_test::TempDir dir;
  // Were the name passed through as a URI, "?mode=memory" would open a throw-away database.
  const auto folder = dir / "a?mode=memory#b %41 é";
  // The folder must be made first, as SQLite creates the file only. In a URI, '?' and '#' would
  // end the path and %41 would decode to 'A', so each has to arrive percent-encoded.
  std::filesystem::create_directories(folder);
  {
    auto connection = open_with_table(folder / "x.db");
    ASSERT_TRUE(connection.execute("INSERT INTO t (v) VALUES ('on disk')"));
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "x.db"));
  auto again = Connection::open(folder / "x.db", kOpenFlags);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->query_text("SELECT v FROM t").value_or(""), "on disk");
}

TEST(SqliteStatement, BindsAndReadsEveryKind) {
  glimmerbox_test::TempDir dir;
  auto connection = Connection::open(dir / "t.db", kOpenFlags);
  ASSERT_TRUE(connection);
  // length(?5) answers the blob's size as an integer, here 3. Parameters count from 1 and columns
  // from 0, so ?1 comes back as column 0.
  auto statement = connection->prepare("SELECT ?1, ?2, ?3, ?4, length(?5)");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind(1, std::int64_t{-9'000'000'000}));
  ASSERT_TRUE(statement->bind(2, 2.5));
  // The explicit length of 3 carries the zero byte; a view made from the bare literal would stop
  // after "a".
  ASSERT_TRUE(statement->bind(3, std::string_view("a\0b", 3)));
  ASSERT_TRUE(statement->bind_null(4));
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(statement->bind(5, std::span<const std::uint8_t>(bytes)));
  // Compared as a whole Result, because a plain truth test would also pass for a successful step
  // that gave no row.
  ASSERT_EQ(statement->step(), Result<bool>(true));
  EXPECT_EQ(statement->column_int64(0), -9'000'000'000);
  EXPECT_EQ(statement->column_double(1), 2.5);
  EXPECT_EQ(statement->column_text(2), std::string("a\0b", 3));
  EXPECT_TRUE(statement->is_null(3));
  EXPECT_EQ(statement->column_text(3), std::nullopt);
  EXPECT_FALSE(statement->column_text_checked(3));
  EXPECT_EQ(statement->column_int64(4), 3);
  EXPECT_EQ(statement->step(), Result<bool>(false));
  EXPECT_FALSE(statement->bind(9, std::int64_t{1}));
}

TEST(SqliteConnection, ErrorsCarryExtendedCodesAndNoRowIsItsOwnError) {
  glimmerbox_test::TempDir dir;
  auto connection = open_with_table(dir / "t.db");
  const auto missing = connection.query_int64("SELECT id FROM t");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_no_row());

  ASSERT_TRUE(connection.execute("INSERT INTO t (id) VALUES (1)"));
  const auto duplicate = connection.execute("INSERT INTO t (id) VALUES (1)");
  ASSERT_FALSE(duplicate);
  // In full 1555, which is 19 | 6 << 8; without extended codes only the 19 would arrive.
  EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_FALSE(duplicate.error().is_no_row());

  const auto syntax = connection.prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().code, SQLITE_ERROR);
  EXPECT_NE(syntax.error().message.find("syntax error"), std::string::npos);
  EXPECT_EQ(database_error(syntax.error()).display(), "database error: " + syntax.error().message);

  const auto cannot_open =
      Connection::open(dir / "no-such-folder" / "x.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(cannot_open);
  EXPECT_EQ(cannot_open.error().primary_code(), SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace glimmerbox_core::sqlite
