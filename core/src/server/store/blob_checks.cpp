/*
 * Records the outcome of re-reading stored files and chooses which are due next. record_blob_check
 * writes a time and a problem to the blob's row; due_blobs orders the files by that time, so a
 * checked file goes to the back of the queue. check_problem_counts sums up the problems still
 * marked.
 */
#include "core/src/server/store/blob_checks.h"

#include <algorithm>

#include "core/src/base/try.h"
#include "core/src/layout.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::recheck {

ApiResult<void> record_blob_check(store::Store& store, std::string_view sha256,
                                  std::optional<BlobProblem> problem, std::string_view time) {
  // Comes before the write, so a library that fails the identity check leaves the row as it was.
  GX_TRY(layout::check_library_identity(store.layout()));
  // Stays none for a file that matched, and the UPDATE then clears a problem left by an earlier
  // check.
  std::optional<std::string_view> word;
  if (problem) {
    word = *problem == BlobProblem::changed ? "changed" : "missing";
  }
  // A named object, so that it lives until the function returns and spans the UPDATE.
  const store::Store::TopicWrites counted(store, store::Store::Topic::BlobChecks);
  GX_TRY(store::sql::execute(
      store.conn(),
      "UPDATE blobs SET checked_at = ?1, check_problem = ?2 WHERE sha256 = ?3 AND state = 'stored'",
      {time, word, sha256}));
  return {};
}

ApiResult<std::vector<DueBlob>> due_blobs(store::Store& store, UtcTime now) {
  return due_blobs(store.conn(), now);
}

ApiResult<std::vector<DueBlob>> due_blobs(sqlite::Connection& conn, UtcTime now) {
  // Texts of the store's one time form order as the times do, so the index compares them.
  const std::string cutoff = GX_TRY(store::sql::time_text(now - kRecheckInterval));
  // The interval of 2,592,000 seconds is 30 days. The comparison is strict, so a file last checked
  // exactly at the cutoff isn't due yet.
  sqlite::Statement statement = GX_TRY(store::sql::prepare(
      conn,
      "SELECT sha256, size, path FROM blobs WHERE state = 'stored' AND path IS NOT NULL AND "
      "COALESCE(checked_at, stored_at, verified_at) < ?1 ORDER BY COALESCE(checked_at, "
      "stored_at, verified_at) LIMIT ?2",
      {std::string_view(cutoff), static_cast<std::int64_t>(kRecheckBatch)}));
  std::vector<DueBlob> due;
  while (GX_TRY(store::sql::step(statement))) {
    due.push_back(DueBlob{statement.column_text(0).value_or(""), statement.column_int64(1),
                          statement.column_text(2).value_or("")});
  }
  return due;
}

ApiResult<CheckProblemCounts> check_problem_counts(store::Store& store) {
  // An aggregate without GROUP BY gives one row even when no blob is stored: both counts are then
  // 0 and the earliest time is NULL.
  std::optional<sqlite::Statement> row = GX_TRY(store::sql::query_row(
      store.conn(),
      "SELECT COUNT(*) FILTER (WHERE check_problem = 'changed'), COUNT(*) FILTER (WHERE "
      "check_problem = 'missing'), MIN(checked_at) FILTER (WHERE check_problem IS NOT NULL) "
      "FROM blobs WHERE state = 'stored'"));
  if (!row) {
    return CheckProblemCounts{};
  }
  const auto count = [&](int column) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(row->column_int64(column), 0));
  };
  return CheckProblemCounts{count(0), count(1), row->column_text(2)};
}

}  // namespace glimmerbox_core::server::recheck
