// Phones in the index. Every device row is signed with the index MAC key, so a row changed
// outside the program no longer authenticates its phone; removals are mirrored into the signed
// removed-phones.json, from which opening the store puts back a removal that the index lost.

#include <fmt/core.h>

#include "core/src/log.h"
#include "core/src/server/store/removal.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

namespace {

constexpr std::string_view kDeviceColumns =
    "device_id, name, public_key, platform, paired_at, revoked_at, paired_by_code, pending, mac";

// The nine columns of kDeviceColumns, first in the row.
ApiResult<DeviceRecord> read_device_record(const sqlite::Statement& row) {
  auto device_id = row.column_text_checked(0);
  if (!device_id) {
    return std::unexpected(ApiError::internal_from(device_id.error()));
  }
  return DeviceRecord{
      .device_id = *std::move(device_id),
      .name = row.column_text(1),
      .public_key = row.column_text(2),
      .platform = row.column_text(3),
      .paired_at = row.column_text(4),
      .revoked_at = row.column_text(5),
      .paired_by_code = row.column_int64(6) != 0,
      .pending = row.column_int64(7) != 0,
      .mac = row.column_text(8),
  };
}

}  // namespace

std::string_view integrity_word(RowIntegrity integrity) {
  switch (integrity) {
    case RowIntegrity::Signed:
      return "signed";
    case RowIntegrity::Unsigned:
      return "unsigned";
    case RowIntegrity::Tampered:
      return "tampered";
  }
  return "tampered";
}

json::OrderedJson to_json(const DeviceRow& row) {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
  };
  json::OrderedJson out = json::OrderedJson::object();
  out["device_id"] = row.device_id;
  out["name"] = text(row.name);
  out["desktop_name"] = text(row.desktop_name);
  out["platform"] = text(row.platform);
  out["paired"] = row.paired;
  out["integrity"] = integrity_word(row.integrity);
  out["paired_by_code"] = row.paired_by_code;
  out["pending"] = row.pending;
  out["paired_at"] = text(row.paired_at);
  out["revoked_at"] = text(row.revoked_at);
  out["stored_assets"] = row.stored_assets;
  out["stored_bytes"] = row.stored_bytes;
  out["last_stored_at"] = text(row.last_stored_at);
  out["folder"] = text(row.folder);
  return out;
}

ApiResult<std::optional<DeviceRecord>> Store::device_row(std::string_view device_id) {
  auto row = sql::query_row(
      conn_, fmt::format("SELECT {} FROM devices WHERE device_id = ?1", kDeviceColumns),
      {device_id});
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    return std::optional<DeviceRecord>{};
  }
  auto record = read_device_record(**row);
  if (!record) {
    return std::unexpected(std::move(record).error());
  }
  return std::optional<DeviceRecord>(*std::move(record));
}

ApiResult<bool> Store::update_device_signed(std::string_view statement, sql::Params params,
                                            std::string_view device_id) {
  auto changed = sql::execute(conn_, statement, params);
  if (!changed) {
    return std::unexpected(std::move(changed).error());
  }
  if (*changed == 0) {
    return false;
  }
  if (auto signed_now = sign_device(device_id); !signed_now) {
    return std::unexpected(std::move(signed_now).error());
  }
  return true;
}

ApiResult<bool> Store::mark_removed(std::string_view device_id, std::string_view removed_at) {
  auto transaction = sql::begin(conn_);
  if (!transaction) {
    return std::unexpected(std::move(transaction).error());
  }
  auto changed = update_device_signed(
      "UPDATE devices SET revoked_at = ?2 WHERE device_id = ?1 AND revoked_at IS NULL",
      {device_id, removed_at}, device_id);
  if (!changed) {
    return std::unexpected(std::move(changed).error());
  }
  if (auto committed = sql::commit(*transaction); !committed) {
    return std::unexpected(std::move(committed).error());
  }
  return *changed;
}

ApiResult<void> Store::sign_device(std::string_view device_id) {
  auto row = device_row(device_id);
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    return std::unexpected(ApiError::internal(fmt::format("no device {} to sign", device_id)));
  }
  const auto mac = identity::mac_hex(mac_key_, device_mac_input(**row));
  auto updated =
      sql::execute(conn_, "UPDATE devices SET mac = ?2 WHERE device_id = ?1", {device_id, mac});
  if (!updated) {
    return std::unexpected(std::move(updated).error());
  }
  return {};
}

ApiResult<std::optional<DeviceAuth>> Store::check_device(const Uuid& device_id) {
  const auto id = uuid_text(device_id);
  auto row = device_row(id);
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row || !(*row)->public_key) {
    return std::optional<DeviceAuth>{};
  }
  const auto& record = **row;
  if (!record.mac) {
    // "device row isn't signed: the phone must pair again" is a DEBUG event, below the writer's
    // level: every row is unsigned after the library's keys changed, which is no fault.
    return std::optional<DeviceAuth>{};
  }
  if (!device_mac_checks(record)) {
    log::warn(kLogTarget, "device row fails its MAC (changed outside Glimmerbox): refused",
              {{"device", id}});
    return std::optional<DeviceAuth>{};
  }
  return std::optional<DeviceAuth>(DeviceAuth{
      .public_key = *record.public_key,
      .revoked = record.revoked_at.has_value(),
      .pending = record.pending,
  });
}

ApiResult<std::optional<std::string>> Store::device_name(const Uuid& device_id) {
  return sql::query_optional_text(conn_, "SELECT name FROM devices WHERE device_id = ?1",
                                  {uuid_text(device_id)});
}

ApiResult<std::optional<std::string>> Store::device_display_name(const Uuid& device_id) {
  return sql::query_optional_text(
      conn_, "SELECT COALESCE(desktop_name, name) FROM devices WHERE device_id = ?1",
      {uuid_text(device_id)});
}

ApiResult<bool> Store::allow_pending_phone(const Uuid& device_id) {
  const auto id = uuid_text(device_id);
  auto transaction = sql::begin(conn_);
  if (!transaction) {
    return std::unexpected(std::move(transaction).error());
  }
  auto row = device_row(id);
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    return false;
  }
  if (!device_mac_checks(**row)) {
    return std::unexpected(ApiError::conflict("this phone's record isn't trusted: pair it again"));
  }
  auto changed = update_device_signed(
      "UPDATE devices SET pending = 0 WHERE device_id = ?1 AND pending = 1 AND revoked_at IS NULL",
      {id}, id);
  if (!changed) {
    return std::unexpected(std::move(changed).error());
  }
  if (auto committed = sql::commit(*transaction); !committed) {
    return std::unexpected(std::move(committed).error());
  }
  if (*changed) {
    log::info(kLogTarget, "phone allowed", {{"device", id}});
  }
  return *changed;
}

ApiResult<bool> Store::remove_device(const Uuid& device_id) {
  const auto id = uuid_text(device_id);
  const auto removed_at = now_rfc3339();
  auto row = device_row(id);
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (*row && !(*row)->revoked_at) {
    // The file learns of the removal first: should the index then fail, the next opening of the
    // store removes the phone again from the file.
    auto removed = removed_phones_in_index();
    if (!removed) {
      return std::unexpected(std::move(removed).error());
    }
    removed->push_back(RemovedPhone{id, removed_at});
    if (auto written = index_backup::write_removed_phones(layout_, mac_key_, *std::move(removed));
        !written) {
      return std::unexpected(ApiError::from_store_error(std::move(written).error()));
    }
  }
  auto changed = mark_removed(id, removed_at);
  if (!changed) {
    return std::unexpected(std::move(changed).error());
  }
  if (*changed) {
    log::info(kLogTarget, "phone removed", {{"device", id}});
  }
  return *changed;
}

ApiResult<std::vector<RemovedPhone>> Store::removed_phones_in_index() {
  auto statement = sql::prepare(conn_,
                                "SELECT device_id, revoked_at FROM devices WHERE revoked_at IS "
                                "NOT NULL ORDER BY device_id");
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  std::vector<RemovedPhone> removed;
  while (true) {
    auto row = sql::step(*statement);
    if (!row) {
      return std::unexpected(std::move(row).error());
    }
    if (!*row) {
      return removed;
    }
    auto device_id = statement->column_text_checked(0);
    auto revoked_at = statement->column_text_checked(1);
    if (!device_id || !revoked_at) {
      return std::unexpected(
          ApiError::internal_from(!device_id ? device_id.error() : revoked_at.error()));
    }
    removed.push_back(RemovedPhone{*std::move(device_id), *std::move(revoked_at)});
  }
}

ApiResult<std::vector<KnownDevice>> Store::device_ids_with_keys() {
  auto ids = sql::texts(conn_, "SELECT device_id FROM devices WHERE public_key IS NOT NULL");
  if (!ids) {
    return std::unexpected(std::move(ids).error());
  }
  std::vector<KnownDevice> known;
  for (const auto& text : *ids) {
    const auto id = parse_uuid_strict(text);
    if (!id) {
      return std::unexpected(sql::bad_uuid(text));
    }
    auto auth = check_device(*id);
    if (!auth) {
      return std::unexpected(std::move(auth).error());
    }
    if (!*auth) {
      continue;
    }
    auto name = device_name(*id);
    if (!name) {
      return std::unexpected(std::move(name).error());
    }
    known.push_back(KnownDevice{*id, **std::move(auth), *std::move(name)});
  }
  return known;
}

ApiResult<std::vector<DeviceRow>> Store::list_devices() {
  // An item's bytes are the sizes of the distinct files its resources name.
  constexpr std::string_view kQuery = R"sql(
SELECT d.device_id, d.name, d.public_key, d.platform, d.paired_at, d.revoked_at,
       d.paired_by_code, d.pending, d.mac,
       COALESCE(s.assets, 0), COALESCE(s.bytes, 0), s.last, d.desktop_name, d.folder
FROM devices d
LEFT JOIN (
  SELECT a.device_id, COUNT(*) AS assets,
         SUM((SELECT COALESCE(SUM(b.size), 0) FROM blobs b
              WHERE b.sha256 IN (SELECT r.sha256 FROM resources r
                                 WHERE r.asset_key = a.asset_key))) AS bytes,
         MAX(a.stored_at) AS last
  FROM assets a
  WHERE a.state = 'stored'
  GROUP BY a.device_id
) s ON s.device_id = d.device_id
ORDER BY d.public_key IS NULL, d.paired_at DESC, s.last DESC
)sql";
  auto statement = sql::prepare(conn_, kQuery);
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  std::vector<DeviceRow> rows;
  while (true) {
    auto row = sql::step(*statement);
    if (!row) {
      return std::unexpected(std::move(row).error());
    }
    if (!*row) {
      return rows;
    }
    auto record = read_device_record(*statement);
    if (!record) {
      return std::unexpected(std::move(record).error());
    }
    const auto integrity = !record->mac                 ? RowIntegrity::Unsigned
                           : device_mac_checks(*record) ? RowIntegrity::Signed
                                                        : RowIntegrity::Tampered;
    rows.push_back(DeviceRow{
        .device_id = std::move(record->device_id),
        .name = std::move(record->name),
        .desktop_name = statement->column_text(12),
        .platform = std::move(record->platform),
        .paired = record->public_key.has_value(),
        .integrity = integrity,
        .paired_by_code = record->paired_by_code,
        .pending = record->pending,
        .paired_at = std::move(record->paired_at),
        .revoked_at = std::move(record->revoked_at),
        .stored_assets = statement->column_int64(9),
        .stored_bytes = statement->column_int64(10),
        .last_stored_at = statement->column_text(11),
        .folder = statement->column_text(13),
    });
  }
}

ApiResult<std::uint64_t> Store::reset_macs() {
  if (auto same = layout::check_library_identity(layout_); !same) {
    return std::unexpected(ApiError::from_store_error(std::move(same).error()));
  }
  auto must_pair = sql::query_int64(
      conn_, "SELECT COUNT(*) FROM devices WHERE revoked_at IS NULL AND public_key IS NOT NULL");
  if (!must_pair) {
    return std::unexpected(std::move(must_pair).error());
  }
  {
    auto transaction = sql::begin(conn_);
    if (!transaction) {
      return std::unexpected(std::move(transaction).error());
    }
    // Nothing is signed again: under the new key every phone must pair again.
    for (const std::string_view statement :
         {"UPDATE devices SET mac = NULL", "UPDATE pairing_tokens SET mac = NULL",
          "DELETE FROM pairing_tokens"}) {
      if (auto ran = sql::execute(conn_, statement); !ran) {
        return std::unexpected(std::move(ran).error());
      }
    }
    if (auto committed = sql::commit(*transaction); !committed) {
      return std::unexpected(std::move(committed).error());
    }
  }
  auto removed = removed_phones_in_index();
  if (!removed) {
    return std::unexpected(std::move(removed).error());
  }
  if (auto written = index_backup::write_removed_phones(layout_, mac_key_, *std::move(removed));
      !written) {
    return std::unexpected(ApiError::from_store_error(std::move(written).error()));
  }
  if (auto rewritten = removal::rewrite_removed_list(*this); !rewritten) {
    return std::unexpected(std::move(rewritten).error());
  }
  removed_phones_problem_.reset();
  removed_items_problem_.reset();
  return static_cast<std::uint64_t>(*must_pair);
}

}  // namespace glimmerbox_core::server::store
