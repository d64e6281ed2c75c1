#pragma once
// A small RAII layer over the SQLite C API: a connection, prepared statements with binding,
// stepping and column reads, and a transaction guard. Failures are values carrying SQLite's
// extended result code and its message; callers decide what they become (CoreError::Database,
// an internal API error, ...). None of these types is safe to use from two threads at once:
// connections are opened without SQLite's own mutex and live behind the store lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace glimmerbox_core::sqlite {

// An SQLite failure: the extended result code and SQLite's own text.
struct Error {
  int code;
  std::string message;

  // The primary result code (the extended code without its detail bits).
  [[nodiscard]] int primary_code() const { return code & 0xff; }
  // The failure of a query that was expected to give a row and gave none.
  [[nodiscard]] bool is_no_row() const;
  bool operator==(const Error&) const = default;
};

// The error a caller gets when a statement that must answer one row answers none.
[[nodiscard]] Error no_row_error();

template <typename T>
using Result = std::expected<T, Error>;

// Every SQLite failure as CoreError::Database, unchanged.
[[nodiscard]] CoreError database_error(const Error& error);

// A path in SQLite's URI file-name form ("file:/abs/path" with every byte outside the unreserved
// set percent-encoded), so that no character of a folder name can be taken for a URI parameter.
// Relative paths are made absolute first.
[[nodiscard]] Result<std::string> file_uri(const std::filesystem::path& path);

class Statement;

class Connection {
 public:
  // Opens `path` (always through its URI form, with SQLITE_OPEN_URI added to `flags`) and turns
  // on extended result codes.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements that return no values of interest.
  [[nodiscard]] Result<void> execute(std::string_view sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // Runs a statement that must answer at least one row and reads its first column.
  [[nodiscard]] Result<std::int64_t> query_int64(std::string_view sql);
  [[nodiscard]] Result<std::string> query_text(std::string_view sql);

  [[nodiscard]] Result<void> set_busy_timeout(int milliseconds);
  // True while a transaction is open (SQLite is not in autocommit mode).
  [[nodiscard]] bool in_transaction() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const;
  // The connection's most recent failure.
  [[nodiscard]] Error last_error() const;

  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  [[nodiscard]] Result<void> bind(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind(int index, double value);
  [[nodiscard]] Result<void> bind(int index, std::string_view text);
  [[nodiscard]] Result<void> bind(int index, std::span<const std::uint8_t> blob);
  [[nodiscard]] Result<void> bind_null(int index);
  // Keeps string literals from silently binding as booleans or pointers.
  [[nodiscard]] Result<void> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }

  // The number of parameters the statement takes (its largest ?N).
  [[nodiscard]] int parameter_count() const;

  // Advances to the next row: true when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Advances to the next row, which must be there: no row is no_row_error().
  [[nodiscard]] Result<void> step_row();
  // Steps until the statement is done, ignoring any rows.
  [[nodiscard]] Result<void> run();
  // Makes the statement ready to run again; bindings stay.
  void reset();

  // Column reads of the current row; columns are numbered from 0.
  [[nodiscard]] bool is_null(int column) const;
  // Whether the column holds a text value (not NULL, a number or a blob).
  [[nodiscard]] bool is_text(int column) const;
  [[nodiscard]] std::int64_t column_int64(int column) const;
  [[nodiscard]] double column_double(int column) const;
  // The same, nothing for SQL NULL.
  [[nodiscard]] std::optional<std::int64_t> optional_int64(int column) const;
  [[nodiscard]] std::optional<double> optional_double(int column) const;
  // Nothing for SQL NULL.
  [[nodiscard]] std::optional<std::string> column_text(int column) const;
  // A column's text, where a NULL or an out-of-memory read is a failure rather than an empty
  // value.
  [[nodiscard]] Result<std::string> column_text_checked(int column) const;
  // A column's text without a copy, valid until the next step or reset; empty for SQL NULL.
  [[nodiscard]] std::string_view column_view(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[nodiscard]] Result<void> check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Every transaction this library opens begins with "BEGIN DEFERRED". The guard rolls back when
// it is destroyed before a successful commit, so any early return undoes the work.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT"; when the connection is still inside the transaction afterwards (the commit
  // failed), "ROLLBACK" follows and the commit's failure is returned.
  [[nodiscard]] Result<void> commit();
  // Rolls back now; the guard is then done.
  void rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace glimmerbox_core::sqlite
