/*
 * Renames a phone in the devices table and reads recent activity from the uploads table, on a
 * connection the caller passes in. A rename writes the phone's row first and then gives its stored
 * assets fresh numbers one by one, so a failure part way leaves earlier writes for the caller's
 * transaction to undo. Both upload queries compare updated_at strictly, so a row exactly at the
 * cut-off is left out.
 */
#include "core/src/server/store/phone_activity.h"

#include "core/src/base/utf8.h"
#include "core/src/index.h"
#include "core/src/server/store/albums.h"
#include "core/src/server/store/sql.h"

namespace glimmerbox_core::server::browse {

json::OrderedJson to_json(const ActiveUpload& upload) {
  json::OrderedJson out = json::OrderedJson::object();
  out["device_id"] = upload.device_id;
  out["uploads"] = upload.uploads;
  return out;
}

ApiResult<void> rename_device(sqlite::Connection& conn, std::string_view device_id,
                              std::optional<std::string_view> name) {
  std::optional<std::string> desktop_name;
  // A blank name takes the same way as an absent one: desktop_name stays empty and check_name is
  // not run.
  if (name && !utf8::trim_white_space(*name).empty()) {
    desktop_name = GX_TRY(check_name(*name, kPhoneNameMaxChars, kPhoneNameSubject));
  }
  const std::int64_t renamed =
      GX_TRY(store::sql::execute(conn, "UPDATE devices SET desktop_name = ?2 WHERE device_id = ?1",
                                 {device_id, desktop_name}));
  if (renamed == 0) {
    return std::unexpected(ApiError::not_found("no such phone"));
  }
  // All keys are read before the first renumbering, which would otherwise move rows under the
  // reading statement.
  const std::vector<std::string> keys = GX_TRY(store::sql::texts(
      conn, "SELECT asset_key FROM assets WHERE device_id = ?1 AND state = 'stored' ORDER BY seq",
      {device_id}));
  // Numbers are handed out in the old seq order, so the items keep their order among themselves.
  for (const auto& key : keys) {
    const std::int64_t seq = GX_TRY(index::next_seq(conn));
    GX_TRY(
        store::sql::execute(conn, "UPDATE assets SET seq = ?2 WHERE asset_key = ?1", {key, seq}));
  }
  return {};
}

ApiResult<std::vector<ActiveUpload>> active_uploads(sqlite::Connection& conn,
                                                    std::string_view cutoff) {
  // WHERE filters before the grouping, so a phone with no matching upload forms no group rather
  // than a count of 0.
  sqlite::Statement statement =
      GX_TRY(store::sql::prepare(conn,
                                 "SELECT device_id, COUNT(*) FROM uploads\n"
                                 "         WHERE state IN ('receiving','sealed','verifying') "
                                 "AND updated_at > ?1\n"
                                 "         GROUP BY device_id ORDER BY COUNT(*) DESC, device_id",
                                 {cutoff}));
  std::vector<ActiveUpload> uploads;
  while (GX_TRY(store::sql::step(statement))) {
    std::string device_id = GX_TRY(statement.column_text_checked(0));
    uploads.push_back({std::move(device_id), statement.column_int64(1)});
  }
  return uploads;
}

ApiResult<bool> any_upload_since(sqlite::Connection& conn, std::string_view cutoff) {
  // EXISTS gives one row, 0 or 1, even when uploads is empty.
  return GX_TRY(store::sql::query_int64(
             conn, "SELECT EXISTS (SELECT 1 FROM uploads WHERE updated_at > ?1)", {cutoff})) != 0;
}

}  // namespace glimmerbox_core::server::browse
