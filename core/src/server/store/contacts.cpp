#include "core/src/server/store/contacts.h"

#include "core/src/layout.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::health {

bool later_than(std::string_view a, std::string_view b) {
  const auto first = parse_rfc3339(a);
  if (!first) {
    return false;
  }
  const auto second = parse_rfc3339(b);
  return !second || *first > *second;
}

ApiResult<void> record_phone_contacts(store::Store& store, const ContactTimes& contacts) {
  if (contacts.empty()) {
    return {};
  }
  GX_TRY(layout::check_library_identity(store.layout()));
  auto& conn = store.conn();
  return store::sql::in_transaction(conn, [&]() -> ApiResult<void> {
    for (const auto& [device, time] : contacts) {
      const auto device_id = uuid_text(device);
      // The times are compared as instants, not as texts: a time without a fraction sorts after
      // one of the same second with a fraction, so text order would keep the earlier of the two.
      const std::optional<std::string> stored = GX_TRY(store::sql::query_optional_text(
          conn, "SELECT last_seen_at FROM device_contacts WHERE device_id = ?1", {device_id}));
      if (stored && !later_than(time, *stored)) {
        continue;
      }
      GX_TRY(store::sql::execute(
          conn,
          "INSERT INTO device_contacts (device_id, last_seen_at) VALUES (?1, ?2) "
          "ON CONFLICT (device_id) DO UPDATE SET last_seen_at = excluded.last_seen_at",
          {device_id, time}));
    }
    return {};
  });
}

}  // namespace glimmerbox_core::server::health
