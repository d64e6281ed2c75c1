// Phones in the index. Every device row is signed with the index MAC key, so a row changed
// outside the program no longer authenticates its phone; removals are mirrored into the signed
// removed-phones.json, from which opening the store puts back a removal that the index lost.

#include <sqlite3.h>

#include <fmt/core.h>

#include "core/src/log.h"
#include "core/src/server/store/removal.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

namespace {

// The order is fixed: read_device_record reads these by position, and list_devices writes the same
// nine out by hand and puts its own columns after them, at 9 to 11. A column added or moved here
// has to change in all three places.
constexpr std::string_view kDeviceColumns =
    "device_id, name, public_key, platform, paired_at, revoked_at, paired_by_code, pending, mac";

// The nine columns of kDeviceColumns, first in the row.
ApiResult<DeviceRecord> read_device_record(const sqlite::Statement& row) {
  return DeviceRecord{
      .device_id = GX_TRY(row.column_text_checked(0)),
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

// The words end up in the JSON that to_json gives. A value outside the enumerators falls past the
// switch and reads as tampered, the least favourable word.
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

// The keys are always all present: a field without a value becomes null instead of being left out.
// They keep the order in which they are set here, and a test compares the whole text, so moving a
// line changes the output.
json::OrderedJson to_json(const DeviceRow& row) {
  json::OrderedJson out = json::OrderedJson::object();
  out["device_id"] = row.device_id;
  out["name"] = json::or_null(row.name);
  out["desktop_name"] = json::or_null(row.desktop_name);
  out["platform"] = json::or_null(row.platform);
  out["paired"] = row.paired;
  out["integrity"] = integrity_word(row.integrity);
  out["paired_by_code"] = row.paired_by_code;
  out["pending"] = row.pending;
  out["paired_at"] = json::or_null(row.paired_at);
  out["revoked_at"] = json::or_null(row.revoked_at);
  out["stored_assets"] = row.stored_assets;
  out["stored_bytes"] = row.stored_bytes;
  out["last_stored_at"] = json::or_null(row.last_stored_at);
  out["folder"] = json::or_null(row.folder);
  return out;
}

// Gives the row as it stands, without checking its MAC; a caller that relies on the content has to
// call device_mac_checks itself. An unknown phone is an empty optional, not an error.
ApiResult<std::optional<DeviceRecord>> Store::device_row(std::string_view device_id) {
  const std::optional<sqlite::Statement> row = GX_TRY(sql::query_row(
      conn_, fmt::format("SELECT {} FROM devices WHERE device_id = ?1", kDeviceColumns),
      {device_id}));
  if (!row) {
    return std::optional<DeviceRecord>{};
  }
  return std::optional<DeviceRecord>(GX_TRY(read_device_record(*row)));
}

// Runs a statement that changes signed columns, then signs the row as it now reads. The statement
// must touch the row of device_id alone, since another row changed with it would keep a MAC that
// no longer fits. Call it inside a transaction: between the two steps the row fails its check.
// When no row matches, nothing is signed and the answer is false.
ApiResult<bool> Store::update_device_signed(std::string_view statement, sql::Params params,
                                            std::string_view device_id) {
  if (GX_TRY(sql::execute(conn_, statement, params)) == 0) {
    return false;
  }
  GX_TRY(sign_device(device_id));
  return true;
}

// The condition on revoked_at keeps the time of the first removal: a second call matches no row
// and gives false. The transaction holds the new revoked_at and the MAC that covers it together.
ApiResult<bool> Store::mark_removed(std::string_view device_id, std::string_view removed_at) {
  return sql::in_transaction(conn_, [&]() -> ApiResult<bool> {
    return update_device_signed(
        "UPDATE devices SET revoked_at = ?2 WHERE device_id = ?1 AND revoked_at IS NULL",
        {device_id, removed_at}, device_id);
  });
}

// Reads the row back from the index and signs what it finds there, so the new MAC covers whatever
// the columns hold at that moment. Where an outside edit must not be accepted, check the old MAC
// first, as allow_pending_phone does.
ApiResult<void> Store::sign_device(std::string_view device_id) {
  const std::optional<DeviceRecord> row = GX_TRY(device_row(device_id));
  if (!row) {
    return std::unexpected(ApiError::internal(fmt::format("no device {} to sign", device_id)));
  }
  const auto mac = identity::mac_hex(mac_key_, device_mac_input(*row));
  GX_TRY(sql::execute(conn_, "UPDATE devices SET mac = ?2 WHERE device_id = ?1", {device_id, mac}));
  return {};
}

// An empty answer means that nobody can authenticate as this phone: the row is missing, or has no
// public key, no MAC or a wrong one. A removed phone whose MAC checks does get an answer, with
// revoked set, so the caller must look at that flag and at pending before serving it.
ApiResult<std::optional<DeviceAuth>> Store::check_device(const Uuid& device_id) {
  const auto id = uuid_text(device_id);
  const std::optional<DeviceRecord> row = GX_TRY(device_row(id));
  if (!row || !row->public_key) {
    return std::optional<DeviceAuth>{};
  }
  const auto& record = *row;
  if (!record.mac) {
    // Not logged: every row is unsigned after the library's keys changed, which is no fault;
    // the phone must pair again.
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

// The desktop's name wins over the phone's own. COALESCE passes over NULL only, so an empty
// desktop_name would still be chosen.
ApiResult<std::optional<std::string>> Store::device_display_name(const Uuid& device_id) {
  return sql::query_optional_text(
      conn_, "SELECT COALESCE(desktop_name, name) FROM devices WHERE device_id = ?1",
      {uuid_text(device_id)});
}

// Gives true when the phone was waiting and now isn't, false when it is unknown, removed or not
// waiting, and a conflict when its row doesn't pass the MAC check.
ApiResult<bool> Store::allow_pending_phone(const Uuid& device_id) {
  const auto id = uuid_text(device_id);
  const bool changed = GX_TRY(sql::in_transaction(conn_, [&]() -> ApiResult<bool> {
    const std::optional<DeviceRecord> row = GX_TRY(device_row(id));
    if (!row) {
      return false;
    }
    // This has to come before the update, which signs the row again: an edited row would otherwise
    // leave here with a MAC that checks.
    if (!device_mac_checks(*row)) {
      return std::unexpected(
          ApiError::conflict("this phone's record isn't trusted: pair it again"));
    }
    return update_device_signed(
        "UPDATE devices SET pending = 0"
        " WHERE device_id = ?1 AND pending = 1 AND revoked_at IS NULL",
        {id}, id);
  }));
  if (changed) {
    log::info(kLogTarget, "phone allowed", {{"device", id}});
  }
  return changed;
}

ApiResult<bool> Store::remove_device(const Uuid& device_id) {
  const auto id = uuid_text(device_id);
  const auto removed_at = now_rfc3339();
  const std::optional<DeviceRecord> row = GX_TRY(device_row(id));
  if (row && !row->revoked_at) {
    // The file learns of the removal first: should the index then fail, the next opening of the
    // store removes the phone again from the file.
    std::vector<RemovedPhone> removed = GX_TRY(removed_phones_in_index());
    // The index doesn't show this phone as removed yet, so it is added by hand, with the same time
    // that its row gets below. The test of revoked_at above keeps it from being listed twice.
    removed.push_back(RemovedPhone{id, removed_at});
    GX_TRY(index_backup::write_removed_phones(layout_, mac_key_, std::move(removed)));
  }
  // This also runs for an unknown or already removed phone; the update then matches no row and the
  // answer is false.
  const bool changed = GX_TRY(mark_removed(id, removed_at));
  if (changed) {
    log::info(kLogTarget, "phone removed", {{"device", id}});
  }
  return changed;
}

ApiResult<std::vector<RemovedPhone>> Store::removed_phones_in_index() {
  sqlite::Statement statement =
      GX_TRY(sql::prepare(conn_,
                          "SELECT device_id, revoked_at FROM devices "
                          "WHERE revoked_at IS NOT NULL ORDER BY device_id"));
  std::vector<RemovedPhone> removed;
  while (GX_TRY(sql::step(statement))) {
    std::string device_id = GX_TRY(statement.column_text_checked(0));
    std::string revoked_at = GX_TRY(statement.column_text_checked(1));
    removed.push_back(RemovedPhone{std::move(device_id), std::move(revoked_at)});
  }
  return removed;
}

// Removed phones are included, with auth.revoked set, while rows that check_device refuses are
// left out without an error.
ApiResult<std::vector<KnownDevice>> Store::device_ids_with_keys() {
  const std::vector<std::string> ids =
      GX_TRY(sql::texts(conn_, "SELECT device_id FROM devices WHERE public_key IS NOT NULL"));
  std::vector<KnownDevice> known;
  for (const auto& text : ids) {
    const auto id = parse_uuid_strict(text);
    if (!id) {
      // A malformed id fails the whole call, unlike a row that is merely refused.
      return std::unexpected(sql::bad_uuid(text));
    }
    std::optional<DeviceAuth> auth = GX_TRY(check_device(*id));
    if (!auth) {
      continue;
    }
    std::optional<std::string> name = GX_TRY(device_name(*id));
    known.push_back(KnownDevice{*id, *std::move(auth), std::move(name)});
  }
  return known;
}

// Notes the connection's running total of changed rows, so that the destructor can book the rows
// changed in between under the topic. Scopes must not overlap, or the same writes are booked
// twice, and the store must outlive the object.
Store::TopicWrites::TopicWrites(Store& store, Topic topic)
    : store_(store), topic_(topic), before_(sqlite3_total_changes64(store.conn_.handle())) {}

Store::TopicWrites::~TopicWrites() {
  store_.topic_changes_[static_cast<unsigned>(topic_)] +=
      sqlite3_total_changes64(store_.conn_.handle()) - before_;
}

// Two equal versions mean that nothing outside the ignored topics was written in between. With 50
// changes in total, 12 of them booked under an ignored topic, own is 38; after 5 more of that
// topic it is 55 - 17, still 38. The data_version half moves when another connection commits,
// which this connection's total can't show.
ApiResult<std::optional<Store::IndexVersion>> Store::index_version(Topics ignored) {
  // Autocommit is off inside a transaction. Its writes may yet be rolled back, and the total of
  // changes would not go back with them, so no version is given.
  if (sqlite3_get_autocommit(conn_.handle()) == 0) {
    return std::nullopt;
  }
  std::int64_t own = sqlite3_total_changes64(conn_.handle());
  for (const auto& [topic, changes] : topic_changes_) {
    if ((ignored & topic) != 0) {
      own -= changes;
    }
  }
  return IndexVersion{own, GX_TRY(sql::query_int64(conn_, "PRAGMA data_version"))};
}

ApiResult<std::vector<DeviceRow>> Store::list_devices() {
  // The counts are kept, since summing every stored item's files takes long in a large library
  // and the window asks every few seconds. The last stored time, a maximum that can't be kept
  // through removals, is one step down each phone's items by time.
  const WindowCounts counts = GX_TRY(window_counts());
  // The first sort key is 0 for a phone with a key and 1 for one without, which puts the latter at
  // the end whatever their dates. The closing device_id settles ties, so the order is the same on
  // each read.
  constexpr std::string_view kQuery = R"sql(
SELECT d.device_id, d.name, d.public_key, d.platform, d.paired_at, d.revoked_at,
       d.paired_by_code, d.pending, d.mac, d.desktop_name, d.folder,
       (SELECT a.stored_at FROM assets a
        WHERE a.device_id = d.device_id AND a.state = 'stored' AND a.stored_at IS NOT NULL
        ORDER BY a.stored_at DESC LIMIT 1) AS last
FROM devices d
ORDER BY d.public_key IS NULL, d.paired_at DESC, last DESC, d.device_id
)sql";
  sqlite::Statement statement = GX_TRY(sql::prepare(conn_, kQuery));
  std::vector<DeviceRow> rows;
  while (GX_TRY(sql::step(statement))) {
    DeviceRecord record = GX_TRY(read_device_record(statement));
    // Worked out while the record is whole, because the MAC covers fields that are moved out of it
    // below.
    const auto integrity = !record.mac                 ? RowIntegrity::Unsigned
                           : device_mac_checks(record) ? RowIntegrity::Signed
                                                       : RowIntegrity::Tampered;
    const auto stored = counts.phones.find(record.device_id);
    const PhoneStored phone = stored != counts.phones.end() ? stored->second : PhoneStored{};
    rows.push_back(DeviceRow{
        .device_id = std::move(record.device_id),
        .name = std::move(record.name),
        .desktop_name = statement.column_text(9),
        .platform = std::move(record.platform),
        .paired = record.public_key.has_value(),
        .integrity = integrity,
        .paired_by_code = record.paired_by_code,
        .pending = record.pending,
        .paired_at = std::move(record.paired_at),
        .revoked_at = std::move(record.revoked_at),
        .stored_assets = phone.items,
        .stored_bytes = phone.bytes,
        .last_stored_at = statement.column_text(11),
        .folder = statement.column_text(10),
    });
  }
  return rows;
}

// For a library whose MAC key has changed: clears the old MACs, drops the pairing tokens and
// writes the removal lists anew. Gives the number of phones that must pair again, which leaves out
// removed ones and rows without a key.
ApiResult<std::uint64_t> Store::reset_macs() {
  GX_TRY(layout::check_library_identity(layout_));
  const std::int64_t must_pair = GX_TRY(sql::query_int64(
      conn_, "SELECT COUNT(*) FROM devices WHERE revoked_at IS NULL AND public_key IS NOT NULL"));
  GX_TRY(sql::in_transaction(conn_, [&]() -> ApiResult<void> {
    // Nothing is signed again: under the new key every phone must pair again.
    for (const std::string_view statement :
         {"UPDATE devices SET mac = NULL", "UPDATE pairing_tokens SET mac = NULL",
          "DELETE FROM pairing_tokens"}) {
      GX_TRY(sql::execute(conn_, statement));
    }
    return {};
  }));
  // The reset leaves revoked_at alone, so the removals can still be read from the index here and
  // are written out under the key that the store now holds.
  std::vector<RemovedPhone> removed = GX_TRY(removed_phones_in_index());
  GX_TRY(index_backup::write_removed_phones(layout_, mac_key_, std::move(removed)));
  GX_TRY(removal::rewrite_removed_list(*this));
  // Reached only once both lists are written, since a failure above returns first and leaves the
  // noted problems standing.
  removed_phones_problem_.reset();
  removed_items_problem_.reset();
  return static_cast<std::uint64_t>(must_pair);
}

}  // namespace glimmerbox_core::server::store
