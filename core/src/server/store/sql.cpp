/*
 * Prepares SQL with bound values, runs or steps it, and reads column 0 of the answer, handing
 * failures up as ApiError. The functions taking SQL text go through prepare, which checks the
 * parameter count and binds. From there execute runs the statement to its end, and query_row takes
 * the first step and passes on the live statement, which query_int64 and query_optional_text read
 * from. texts walks the rows itself.
 */
#include "core/src/server/store/sql.h"

#include <sqlite3.h>

#include <fmt/core.h>

namespace glimmerbox_core::server::store::sql {

sqlite::Result<void> Param::bind_to(sqlite::Statement& statement, int index) const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) {
    return statement.bind(index, *text);
  }
  if (const auto* number = std::get_if<std::int64_t>(&value_)) {
    return statement.bind(index, *number);
  }
  // Neither text nor number leaves only std::monostate, the NULL case.
  return statement.bind_null(index);
}

ApiResult<sqlite::Statement> prepare(sqlite::Connection& conn, std::string_view sql,
                                     Params params) {
  sqlite::Statement statement = GX_TRY(conn.prepare(sql));
  // Checked before binding because SQLite treats an unbound parameter as NULL without complaint:
  // two values for a statement using ?1 to ?3 would run with ?3 as NULL.
  if (const auto wanted = statement.parameter_count(); wanted != static_cast<int>(params.size())) {
    return std::unexpected(ApiError::internal_from(sqlite::Error{
        SQLITE_RANGE,
        fmt::format("the statement takes {} parameters, {} were given", wanted, params.size())}));
  }
  // SQLite numbers parameters from 1, so the first value goes to ?1.
  int index = 1;
  for (const auto& param : params) {
    GX_TRY(param.bind_to(statement, index++));
  }
  return statement;
}

ApiResult<std::int64_t> execute(sqlite::Connection& conn, std::string_view sql, Params params) {
  sqlite::Statement statement = GX_TRY(prepare(conn, sql, params));
  GX_TRY(statement.run());
  // Read straight after the run, before another write on this connection replaces the count.
  return conn.changes();
}

ApiResult<bool> step(sqlite::Statement& statement) {
  return GX_TRY(statement.step());
}

ApiResult<std::optional<sqlite::Statement>> query_row(sqlite::Connection& conn,
                                                      std::string_view sql, Params params) {
  sqlite::Statement statement = GX_TRY(prepare(conn, sql, params));
  if (!GX_TRY(step(statement))) {
    return std::optional<sqlite::Statement>{};
  }
  // The statement already stands on its first row; stepping it again before reading the columns
  // would skip that row.
  return std::optional<sqlite::Statement>(std::move(statement));
}

ApiResult<std::int64_t> query_int64(sqlite::Connection& conn, std::string_view sql, Params params) {
  const std::optional<sqlite::Statement> row = GX_TRY(query_row(conn, sql, params));
  if (!row) {
    return std::unexpected(ApiError::internal_from(sqlite::no_row_error()));
  }
  return row->column_int64(0);
}

ApiResult<std::optional<std::string>> query_optional_text(sqlite::Connection& conn,
                                                          std::string_view sql, Params params) {
  const std::optional<sqlite::Statement> row = GX_TRY(query_row(conn, sql, params));
  if (!row) {
    return std::optional<std::string>{};
  }
  return row->column_text(0);
}

ApiResult<std::vector<std::string>> texts(sqlite::Connection& conn, std::string_view sql,
                                          Params params) {
  sqlite::Statement statement = GX_TRY(prepare(conn, sql, params));
  std::vector<std::string> values;
  while (GX_TRY(step(statement))) {
    // Tested before reading, since SQLite would convert an integer 7 to the text "7". One such row
    // fails the whole call, and the values gathered so far are dropped.
    if (!statement.is_text(0)) {
      return std::unexpected(
          ApiError::internal_from(sqlite::Error{SQLITE_MISMATCH, "column 0 doesn't hold text"}));
    }
    values.push_back(GX_TRY(statement.column_text_checked(0)));
  }
  return values;
}

ApiResult<std::string> time_text(UtcTime time) {
  auto text = format_rfc3339(time);
  if (!text) {
    return std::unexpected(
        ApiError::internal("formatting a time: its year lies outside 0000 to 9999"));
  }
  return *std::move(text);
}

ApiError bad_uuid(std::string_view text) {
  return ApiError::internal(fmt::format("bad UUID in index: {}", text));
}

}  // namespace glimmerbox_core::server::store::sql
