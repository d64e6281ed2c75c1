/*
 * Answers from the index what a phone needs to know before and after it deletes its own copies,
 * and records the deletion. item_to_verify hands out an item's file records to be read again, and
 * mark_freed later sets freed_at, which freed_asset_count reads. The two steps share no state:
 * mark_freed doesn't look for an earlier verification, so the caller keeps that order. The
 * per-phone queries compare the device id as text, in the form uuid_text gives.
 */
#include "core/src/server/store/freed.h"

#include <fmt/format.h>

#include "core/src/base/try.h"
#include "core/src/layout.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/results.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

ApiResult<std::uint64_t> items_total_bytes(Store& store, const Uuid& device_id,
                                           const std::vector<std::string>& asset_keys) {
  const std::string device = uuid_text(device_id);
  std::int64_t total = 0;
  for (const std::string& key : asset_keys) {
    auto row = GX_TRY(sql::query_row(store.conn(),
                                     "SELECT SUM(r.size) FROM resources r JOIN assets a ON "
                                     "a.asset_key = r.asset_key WHERE a.asset_key = ?1 AND "
                                     "a.device_id = ?2 AND a.state = 'stored'",
                                     {key, device}));
    // SUM over no rows still returns one row, holding NULL: that is how another phone's key or an
    // item not stored adds nothing.
    if (row && !row->is_null(0)) {
      total += row->column_int64(0);
    }
  }
  // A negative sum would turn into a huge number in the unsigned result, so it becomes 0.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
}

ApiResult<ItemToVerify> item_to_verify(Store& store, const Uuid& device_id,
                                       const std::string& asset_key) {
  using Eligibility = ItemToVerify::Eligibility;
  auto item = GX_TRY(sql::query_row(
      store.conn(), "SELECT device_id, state FROM assets WHERE asset_key = ?1", {asset_key}));
  // Both cases get one answer, so a phone can't tell another phone's item from a missing one.
  if (!item || item->column_text(0) != uuid_text(device_id)) {
    return ItemToVerify{Eligibility::unknown, {}};
  }
  if (item->column_text(1) != "stored") {
    return ItemToVerify{Eligibility::not_stored, {}};
  }
  const std::int64_t derived = GX_TRY(sql::query_int64(
      store.conn(),
      "SELECT COUNT(*) FROM derived WHERE asset_key = ?1 AND kind IN ('thumb','preview')",
      {asset_key}));
  // Stands for "both kinds are there" only while an item has at most one row of each kind.
  if (derived < 2) {
    return ItemToVerify{Eligibility::no_derived, {}};
  }
  ItemToVerify answer{Eligibility::files, {}};
  // The LEFT JOIN keeps a file whose blob isn't stored, with a null path; an inner join would drop
  // it and the item would look complete without it.
  sqlite::Statement rows = GX_TRY(sql::prepare(
      store.conn(),
      "SELECT r.sha256, r.role, r.size, r.filename, b.path FROM resources r LEFT JOIN blobs b ON "
      "b.sha256 = r.sha256 AND b.state = 'stored' WHERE r.asset_key = ?1 ORDER BY r.rowid",
      {asset_key}));
  while (GX_TRY(sql::step(rows))) {
    answer.files.push_back(FileToVerify{rows.column_text(0).value_or(""),
                                        rows.column_text(1).value_or(""), rows.column_int64(2),
                                        rows.column_text(3).value_or(""), rows.column_text(4)});
  }
  return answer;
}

ApiResult<std::uint64_t> mark_freed(Store& store, const Uuid& device_id,
                                    const std::vector<std::string>& asset_keys) {
  if (asset_keys.size() > kMaxFreedKeys) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("at most {} items at a time", kMaxFreedKeys)));
  }
  GX_TRY(layout::check_library_identity(store.layout()));
  const std::string now = now_rfc3339();
  const std::string device = uuid_text(device_id);
  return sql::in_transaction(store.conn(), [&]() -> ApiResult<std::uint64_t> {
    std::uint64_t recorded = 0;
    for (const std::string& key : asset_keys) {
      // The freed_at IS NULL condition keeps the first time on a repeated report, which then
      // changes no row and takes no new change number.
      const std::int64_t freed = GX_TRY(sql::execute(
          store.conn(),
          "UPDATE assets SET freed_at = ?3 WHERE asset_key = ?1 AND device_id = ?2 AND "
          "state = 'stored' AND freed_at IS NULL",
          {key, device, now}));
      if (freed > 0) {
        const std::int64_t seq = GX_TRY(take_seq(store));
        GX_TRY(sql::execute(store.conn(), "UPDATE assets SET seq = ?2 WHERE asset_key = ?1",
                            {key, seq}));
      }
      // Counted from the rows rather than from the update, so a retry gets the same answer. For
      // keys A, A and another phone's B, the updates change 1, 0 and 0 rows, but the counts are 1,
      // 1 and 0: the result is 2, and 2 again on a second call.
      const std::int64_t counted = GX_TRY(
          sql::query_int64(store.conn(),
                           "SELECT COUNT(*) FROM assets WHERE asset_key = ?1 AND device_id = ?2 "
                           "AND state = 'stored' AND freed_at IS NOT NULL",
                           {key, device}));
      recorded += counted > 0 ? static_cast<std::uint64_t>(counted) : 0;
    }
    return recorded;
  });
}

}  // namespace glimmerbox_core::server::store

namespace glimmerbox_core::server::health {

ApiResult<std::uint64_t> freed_asset_count(sqlite::Connection& conn) {
  // An item that is no longer 'stored' drops out of this count even if its freed_at is still set.
  const std::int64_t count = GX_TRY(store::sql::query_int64(
      conn, "SELECT COUNT(*) FROM assets WHERE state = 'stored' AND freed_at IS NOT NULL"));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
}

}  // namespace glimmerbox_core::server::health
