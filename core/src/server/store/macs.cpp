// The MACs of device and pairing-token rows: HMAC-SHA256 under the index MAC key over a compact
// JSON array that begins with the kind's own label, so that a MAC of one kind of row never
// checks for another. Changing any value the array holds breaks the row's MAC.

#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

namespace {

json::Json text_or_null(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

bool checks(const identity::IndexMacKey& key, std::string_view input,
            const std::optional<std::string>& mac) {
  return mac && identity::mac_checks(key, input, *mac);
}

}  // namespace

std::string device_mac_input(const DeviceRecord& record) {
  return json::dump_compact(json::Json::array({
      std::string(identity::kDeviceMacLabel),
      record.device_id,
      text_or_null(record.name),
      text_or_null(record.public_key),
      text_or_null(record.platform),
      text_or_null(record.paired_at),
      text_or_null(record.revoked_at),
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
      text_or_null(row.replaces_device_id),
      text_or_null(row.used_at),
      text_or_null(row.used_by_public_key),
      text_or_null(row.device_id),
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
