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
  if (name && !utf8::trim_white_space(*name).empty()) {
    auto checked = check_name(*name, kPhoneNameMaxChars, kPhoneNameSubject);
    if (!checked) {
      return std::unexpected(std::move(checked).error());
    }
    desktop_name = *std::move(checked);
  }
  auto renamed = store::sql::execute(
      conn, "UPDATE devices SET desktop_name = ?2 WHERE device_id = ?1", {device_id, desktop_name});
  if (!renamed) {
    return std::unexpected(std::move(renamed).error());
  }
  if (*renamed == 0) {
    return std::unexpected(ApiError::not_found("no such phone"));
  }
  // All keys are read before the first renumbering, which would otherwise move rows under the
  // reading statement.
  auto keys = store::sql::texts(
      conn, "SELECT asset_key FROM assets WHERE device_id = ?1 AND state = 'stored' ORDER BY seq",
      {device_id});
  if (!keys) {
    return std::unexpected(std::move(keys).error());
  }
  for (const auto& key : *keys) {
    const auto seq = index::next_seq(conn);
    if (!seq) {
      return std::unexpected(ApiError::internal_from(seq.error()));
    }
    if (auto updated = store::sql::execute(conn, "UPDATE assets SET seq = ?2 WHERE asset_key = ?1",
                                           {key, *seq});
        !updated) {
      return std::unexpected(std::move(updated).error());
    }
  }
  return {};
}

ApiResult<std::vector<ActiveUpload>> active_uploads(sqlite::Connection& conn,
                                                    std::string_view cutoff) {
  auto statement =
      store::sql::prepare(conn,
                          "SELECT device_id, COUNT(*) FROM uploads\n"
                          "         WHERE state IN ('receiving','sealed','verifying') "
                          "AND updated_at > ?1\n"
                          "         GROUP BY device_id ORDER BY COUNT(*) DESC, device_id",
                          {cutoff});
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  std::vector<ActiveUpload> uploads;
  while (true) {
    auto row = store::sql::step(*statement);
    if (!row) {
      return std::unexpected(std::move(row).error());
    }
    if (!*row) {
      return uploads;
    }
    auto device_id = statement->column_text_checked(0);
    if (!device_id) {
      return std::unexpected(ApiError::internal_from(device_id.error()));
    }
    uploads.push_back({*std::move(device_id), statement->column_int64(1)});
  }
}

ApiResult<bool> any_upload_since(sqlite::Connection& conn, std::string_view cutoff) {
  auto exists = store::sql::query_int64(
      conn, "SELECT EXISTS (SELECT 1 FROM uploads WHERE updated_at > ?1)", {cutoff});
  if (!exists) {
    return std::unexpected(std::move(exists).error());
  }
  return *exists != 0;
}

}  // namespace glimmerbox_core::server::browse
