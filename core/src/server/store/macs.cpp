// The MACs of device and pairing-token rows: HMAC-SHA256 under the index MAC key over a compact
// JSON array that begins with the kind's own label, so that a MAC of one kind of row never
// checks for another. Changing any value the array holds breaks the row's MAC.

#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

namespace {

bool checks(const identity::IndexMacKey& key, std::string_view input,
            const std::optional<std::string>& mac) {
  return mac && identity::mac_checks(key, input, *mac);
}

}  // namespace

std::string device_mac_input(const DeviceRecord& record) {
  return json::dump_compact(json::Json::array({
      std::string(identity::kDeviceMacLabel),
      record.device_id,
      json::or_null<json::Json>(record.name),
      json::or_null<json::Json>(record.public_key),
      json::or_null<json::Json>(record.platform),
      json::or_null<json::Json>(record.paired_at),
      json::or_null<json::Json>(record.revoked_at),
      record.paired_by_code,
      record.pending,
  }));
}

std::string pairing_token_mac_input(const PairingTokenRow& row) {
  return json::dump_compact(json::Json::array({
      std::string(identity::kPairingTokenMacLabel),
      row.token_sha256,
      row.created_at,
      row.expires_at,
      json::or_null<json::Json>(row.replaces_device_id),
      json::or_null<json::Json>(row.used_at),
      json::or_null<json::Json>(row.used_by_public_key),
      json::or_null<json::Json>(row.device_id),
      row.by_code,
  }));
}

bool Store::device_mac_checks(const DeviceRecord& record) const {
  return checks(mac_key_, device_mac_input(record), record.mac);
}

bool Store::token_mac_checks(const PairingTokenRow& row) const {
  return checks(mac_key_, pairing_token_mac_input(row), row.mac);
}

}  // namespace glimmerbox_core::server::store
