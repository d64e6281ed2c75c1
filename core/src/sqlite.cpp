/*
 * Puts SQLite's C handles under owning C++ types and turns its result codes into Result values. A
 * Connection opened from a path prepares Statements, which are bound, stepped and then read column
 * by column. A Statement also keeps the connection's raw handle, because SQLite stores error text
 * there rather than on the statement. A Transaction points at the Connection object itself, so
 * that object must neither move nor end while the transaction is open. Parameters count from 1,
 * columns from 0.
 */
#include "core/src/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include <fmt/core.h>

#include "core/src/base/try.h"

namespace glimmerbox_core::sqlite {

namespace {

constexpr std::string_view kNoRowMessage = "query returned no rows";

// With a handle, code and text come from the connection's latest failure and rc is unused, so call
// this before anything else runs on that connection. Without one, rc supplies a generic text.
Error error_of(sqlite3* db, int rc) {
  if (db == nullptr) {
    return Error{rc, sqlite3_errstr(rc)};
  }
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

// Both parts must match, so an error that merely carries SQLITE_DONE isn't taken for an empty
// result.
bool Error::is_no_row() const {
  return code == SQLITE_DONE && message == kNoRowMessage;
}

Error no_row_error() {
  return Error{SQLITE_DONE, std::string(kNoRowMessage)};
}

CoreError database_error(const Error& error) {
  return CoreError::database(error.code, error.message);
}

// Percent-encodes the path so that characters with a meaning in a URI stay part of the file name:
// "/a b?.db" becomes "file:/a%20b%3F.db". Slashes are kept as separators.
Result<std::string> file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    return std::unexpected(Error{
        SQLITE_CANTOPEN, fmt::format("can't make {} absolute: {}", path_text(path), ec.message())});
  }
  std::string uri = "file:";
  // Read as unsigned so that a byte above 0x7F formats as two digits, 0xC3 giving "%C3".
  for (const unsigned char c : absolute.native()) {
    if (unreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

// Connection

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string uri = GX_TRY(file_uri(path));
  sqlite3* db = nullptr;
  // SQLITE_OPEN_URI is added whatever the caller passes; without it the encoded text could be
  // taken as a literal file name.
  const int rc = sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI, nullptr);
  // Even a failed open may hand back a handle, which owns the error text; the Connection closes it.
  Connection connection(db);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(db, rc));
  }
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test, self-assignment would close the handle and then keep it.
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 tolerates a null handle and defers the close while statements are still open.
  sqlite3_close_v2(db_);
}

// The copy supplies the terminating zero that sqlite3_exec needs and a string_view may lack.
// Several statements may be given; the first failure stops the run, and rows are discarded.
Result<void> Connection::execute(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

// Compiles only the first statement in the text; anything after it is ignored, as no tail pointer
// is requested.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

// Reads the first column of the first row. No row is an error, but NULL reads as 0.
Result<std::int64_t> Connection::query_int64(std::string_view sql) {
  Statement statement = GX_TRY(prepare(sql));
  GX_TRY(statement.step_row());
  return statement.column_int64(0);
}

// Unlike query_int64, fails on NULL.
Result<std::string> Connection::query_text(std::string_view sql) {
  Statement statement = GX_TRY(prepare(sql));
  GX_TRY(statement.step_row());
  return statement.column_text_checked(0);
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  return {};
}

// Autocommit is off from BEGIN until COMMIT or ROLLBACK, including a rollback SQLite does by
// itself after some errors.
bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

Error Connection::last_error() const {
  return error_of(db_, sqlite3_errcode(db_));
}

// Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before the
// statement is stepped.
Result<void> Statement::bind(int index, std::string_view text) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> blob) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return std::unexpected(error_of(db_, rc));
}

Result<void> Statement::step_row() {
  if (!GX_TRY(step())) {
    return std::unexpected(no_row_error());
  }
  return {};
}

// Steps to the end and drops any rows, so the statement has completed when this succeeds.
Result<void> Statement::run() {
  while (true) {
    if (!GX_TRY(step())) {
      return {};
    }
  }
}

// Bindings survive a reset. The code returned here would only repeat the last step's failure,
// which step() has already reported.
void Statement::reset() {
  sqlite3_reset(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool Statement::is_text(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::optional<std::int64_t> Statement::optional_int64(int column) const {
  return is_null(column) ? std::nullopt : std::optional<std::int64_t>(column_int64(column));
}

std::optional<double> Statement::optional_double(int column) const {
  return is_null(column) ? std::nullopt : std::optional<double>(column_double(column));
}

// Values of other types are converted, so the integer 42 gives "42". The length is asked for after
// the text, when it counts UTF-8 bytes, and zeros inside the text are kept.
std::optional<std::string> Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// The view borrows SQLite's memory and ends with the next step, reset or finalize, or a conversion
// of the column. NULL and empty text look alike.
std::string_view Statement::column_view(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) {
    return {};
  }
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

Result<std::string> Statement::column_text_checked(int column) const {
  // Asked before the text is fetched, since a conversion can leave the column's type undefined. A
  // null pointer for a column that wasn't NULL then means memory ran out.
  const bool null = is_null(column);
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) {
    if (null) {
      return std::unexpected(
          Error{SQLITE_MISMATCH, fmt::format("column {} is NULL where text was expected", column)});
    }
    return std::unexpected(Error{SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)});
  }
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// Transaction

Result<Transaction> Transaction::begin(Connection& connection) {
  // Deferred takes no lock yet, so a busy error can first appear at a later read or write.
  GX_TRY(connection.execute("BEGIN DEFERRED"));
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  rollback();
}

void Transaction::rollback() {
  // SQLite may already have rolled back after an error, and a second ROLLBACK would fail.
  if (connection_ != nullptr && connection_->in_transaction()) {
    // Nothing more can be done when the rollback itself fails; SQLite then rolls back when the
    // connection closes.
    (void)connection_->execute("ROLLBACK");
  }
  connection_ = nullptr;
}

// Finishes the transaction either way: the commit's own error is returned even after the rollback,
// and a second call gets SQLITE_MISUSE.
Result<void> Transaction::commit() {
  if (connection_ == nullptr) {
    return std::unexpected(Error{SQLITE_MISUSE, "the transaction is already finished"});
  }
  auto committed = connection_->execute("COMMIT");
  if (connection_->in_transaction()) {
    // A commit that failed (for example SQLITE_BUSY) leaves the transaction open.
    (void)connection_->execute("ROLLBACK");
  }
  connection_ = nullptr;
  return committed;
}

}  // namespace glimmerbox_core::sqlite
