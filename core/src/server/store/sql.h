#pragma once
// Small helpers for the store's statements: every outside value goes in as a bound parameter,
// every SQLite failure comes out as internal "database error: {}". A statement must be given
// exactly as many parameters as it takes. Internal to the store.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::store::sql {

// One bound parameter: text, an integer (booleans as 0 and 1) or NULL.
class Param {
 public:
  Param(std::string_view text) : value_(text) {}                      // NOLINT: parameters convert
  Param(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT
  Param(const char* text) : value_(std::string_view(text)) {}         // NOLINT
  Param(std::int64_t number) : value_(number) {}                      // NOLINT
  Param(int number) : value_(std::int64_t{number}) {}                 // NOLINT
  Param(bool flag) : value_(std::int64_t{flag ? 1 : 0}) {}            // NOLINT
  Param(std::nullopt_t) : value_(std::monostate{}) {}                 // NOLINT
  Param(const std::optional<std::string>& text)                       // NOLINT
      : value_(text ? Value(std::string_view(*text)) : Value(std::monostate{})) {}
  Param(std::optional<std::string_view> text)  // NOLINT
      : value_(text ? Value(*text) : Value(std::monostate{})) {}

  [[nodiscard]] sqlite::Result<void> bind_to(sqlite::Statement& statement, int index) const;

 private:
  using Value = std::variant<std::monostate, std::string_view, std::int64_t>;
  Value value_;
};

using Params = std::initializer_list<Param>;

// The statement, prepared with ?1, ?2 ... bound in order.
[[nodiscard]] ApiResult<sqlite::Statement> prepare(sqlite::Connection& conn, std::string_view sql,
                                                   Params params = {});

// Runs a statement to its end; gives the rows it changed.
[[nodiscard]] ApiResult<std::int64_t> execute(sqlite::Connection& conn, std::string_view sql,
                                              Params params = {});

// Steps once: true when a row is ready.
[[nodiscard]] ApiResult<bool> step(sqlite::Statement& statement);

// The statement stepped to its first row; none when it gives no row.
[[nodiscard]] ApiResult<std::optional<sqlite::Statement>> query_row(sqlite::Connection& conn,
                                                                    std::string_view sql,
                                                                    Params params = {});

// The integer in column 0 of the first row; a statement that gives no row is an error.
[[nodiscard]] ApiResult<std::int64_t> query_int64(sqlite::Connection& conn, std::string_view sql,
                                                  Params params = {});

// The optional text in column 0 of the first row; none when there is no row or it is NULL.
[[nodiscard]] ApiResult<std::optional<std::string>> query_optional_text(sqlite::Connection& conn,
                                                                        std::string_view sql,
                                                                        Params params = {});

// Column 0 of every row as text, in row order; NULL or any other type is an error.
[[nodiscard]] ApiResult<std::vector<std::string>> texts(sqlite::Connection& conn,
                                                        std::string_view sql, Params params = {});

// Runs `work()` inside one transaction of `conn`: committed only when it succeeds; rolled back
// when it fails, whose error is then the answer. A failed begin or commit is internal "database
// error: {}" and the work's result is dropped. Every store operation that writes more than one
// statement, or takes a change number, goes through here.
template <typename Work>
[[nodiscard]] auto in_transaction(sqlite::Connection& conn, Work&& work)
    -> std::invoke_result_t<Work&> {
  sqlite::Transaction transaction = GX_TRY(sqlite::Transaction::begin(conn));
  auto result = work();
  if (!result) {
    transaction.rollback();
    return result;
  }
  GX_TRY(transaction.commit());
  return result;
}

// The store's time text of a moment; internal "formatting a time: {}" when its year can't be
// written in four digits.
[[nodiscard]] ApiResult<std::string> time_text(UtcTime time);

// internal "bad UUID in index: {}".
[[nodiscard]] ApiError bad_uuid(std::string_view text);

}  // namespace glimmerbox_core::server::store::sql
