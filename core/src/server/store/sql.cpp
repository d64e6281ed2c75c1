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
  return statement.bind_null(index);
}

ApiResult<sqlite::Statement> prepare(sqlite::Connection& conn, std::string_view sql,
                                     Params params) {
  auto statement = conn.prepare(sql);
  if (!statement) {
    return std::unexpected(ApiError::internal_from(statement.error()));
  }
  if (const auto wanted = statement->parameter_count(); wanted != static_cast<int>(params.size())) {
    return std::unexpected(ApiError::internal_from(sqlite::Error{
        SQLITE_RANGE,
        fmt::format("the statement takes {} parameters, {} were given", wanted, params.size())}));
  }
  int index = 1;
  for (const auto& param : params) {
    if (auto bound = param.bind_to(*statement, index++); !bound) {
      return std::unexpected(ApiError::internal_from(bound.error()));
    }
  }
  return *std::move(statement);
}

ApiResult<std::int64_t> execute(sqlite::Connection& conn, std::string_view sql, Params params) {
  auto statement = prepare(conn, sql, params);
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  if (auto ran = statement->run(); !ran) {
    return std::unexpected(ApiError::internal_from(ran.error()));
  }
  return conn.changes();
}

ApiResult<bool> step(sqlite::Statement& statement) {
  auto row = statement.step();
  if (!row) {
    return std::unexpected(ApiError::internal_from(row.error()));
  }
  return *row;
}

ApiResult<std::optional<sqlite::Statement>> query_row(sqlite::Connection& conn,
                                                      std::string_view sql, Params params) {
  auto statement = prepare(conn, sql, params);
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  auto row = step(*statement);
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    return std::optional<sqlite::Statement>{};
  }
  return std::optional<sqlite::Statement>(*std::move(statement));
}

ApiResult<std::int64_t> query_int64(sqlite::Connection& conn, std::string_view sql, Params params) {
  auto row = query_row(conn, sql, params);
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    return std::unexpected(ApiError::internal_from(sqlite::no_row_error()));
  }
  return (*row)->column_int64(0);
}

ApiResult<std::optional<std::string>> query_optional_text(sqlite::Connection& conn,
                                                          std::string_view sql, Params params) {
  auto row = query_row(conn, sql, params);
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    return std::optional<std::string>{};
  }
  return (*row)->column_text(0);
}

ApiResult<std::vector<std::string>> texts(sqlite::Connection& conn, std::string_view sql,
                                          Params params) {
  auto statement = prepare(conn, sql, params);
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  std::vector<std::string> values;
  while (true) {
    auto row = step(*statement);
    if (!row) {
      return std::unexpected(std::move(row).error());
    }
    if (!*row) {
      return values;
    }
    if (!statement->is_text(0)) {
      return std::unexpected(
          ApiError::internal_from(sqlite::Error{SQLITE_MISMATCH, "column 0 doesn't hold text"}));
    }
    auto value = statement->column_text_checked(0);
    if (!value) {
      return std::unexpected(ApiError::internal_from(value.error()));
    }
    values.push_back(*std::move(value));
  }
}

ApiResult<sqlite::Transaction> begin(sqlite::Connection& conn) {
  auto transaction = sqlite::Transaction::begin(conn);
  if (!transaction) {
    return std::unexpected(ApiError::internal_from(transaction.error()));
  }
  return *std::move(transaction);
}

ApiResult<void> commit(sqlite::Transaction& transaction) {
  if (auto committed = transaction.commit(); !committed) {
    return std::unexpected(ApiError::internal_from(committed.error()));
  }
  return {};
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
