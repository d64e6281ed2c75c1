// The window's figures over the stored items (per phone its items and their bytes, the items
// freed on their phones, the previews this PC made or couldn't), kept current without reading the
// whole library again after each write. The window asks for them every few seconds, and reading
// them whole takes most of a second in a library of 100,000 items, while a phone that uploads a
// stream of photos stores an item every moment.
//
// Every stored item's part of the figures is kept. The connection records, as it writes, the key
// of every item whose part a write may change: temporary triggers (on this connection only, in
// its temporary schema, so the index file and its schema stay as they are) put the keys into a
// temporary table, inside the writing transaction, so that a rollback takes them back with the
// write. Asking again reads only those items. A commit through another connection can't be
// followed that way: the index's data version tells of one, and the whole is read again then.

#include <sqlite3.h>

#include <algorithm>

#include <fmt/core.h>

#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

namespace {

// Past this many touched items (or half the kept ones, when that is more), one whole read is
// cheaper than reading each of them again: as after an index restore put every item back.
constexpr std::size_t kTouchedReadWholeAbove = 1000;

// The temporary table of touched items and the triggers that fill it. Only writes that can
// change a stored item's part fire: its row coming, going, or changing state, phone or freed
// mark; its files named or no longer named; a file's size; its thumbnails and previews; the PC's
// tries. A file's key names every item that lists it.
constexpr std::string_view kRecordTouched = R"sql(
CREATE TEMP TABLE IF NOT EXISTS window_figures_touched (asset_key TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_asset_in AFTER INSERT ON main.assets
BEGIN INSERT OR IGNORE INTO window_figures_touched VALUES (NEW.asset_key); END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_asset_out AFTER DELETE ON main.assets
BEGIN INSERT OR IGNORE INTO window_figures_touched VALUES (OLD.asset_key); END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_asset_change
AFTER UPDATE OF asset_key, device_id, state, freed_at ON main.assets
BEGIN INSERT OR IGNORE INTO window_figures_touched VALUES (OLD.asset_key), (NEW.asset_key); END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_resource_in AFTER INSERT ON main.resources
BEGIN INSERT OR IGNORE INTO window_figures_touched VALUES (NEW.asset_key); END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_resource_out AFTER DELETE ON main.resources
BEGIN INSERT OR IGNORE INTO window_figures_touched VALUES (OLD.asset_key); END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_resource_change
AFTER UPDATE OF asset_key, sha256 ON main.resources
BEGIN INSERT OR IGNORE INTO window_figures_touched VALUES (OLD.asset_key), (NEW.asset_key); END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_blob_in AFTER INSERT ON main.blobs
BEGIN INSERT OR IGNORE INTO window_figures_touched
  SELECT asset_key FROM resources WHERE sha256 = NEW.sha256; END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_blob_out AFTER DELETE ON main.blobs
BEGIN INSERT OR IGNORE INTO window_figures_touched
  SELECT asset_key FROM resources WHERE sha256 = OLD.sha256; END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_blob_change
AFTER UPDATE OF sha256, size ON main.blobs
BEGIN INSERT OR IGNORE INTO window_figures_touched
  SELECT asset_key FROM resources WHERE sha256 IN (OLD.sha256, NEW.sha256); END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_derived_in AFTER INSERT ON main.derived
BEGIN INSERT OR IGNORE INTO window_figures_touched VALUES (NEW.asset_key); END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_derived_out AFTER DELETE ON main.derived
BEGIN INSERT OR IGNORE INTO window_figures_touched VALUES (OLD.asset_key); END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_derived_change
AFTER UPDATE OF asset_key, kind, made_by_pc ON main.derived
BEGIN INSERT OR IGNORE INTO window_figures_touched VALUES (OLD.asset_key), (NEW.asset_key); END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_try_in AFTER INSERT ON main.pc_preview_tries
BEGIN INSERT OR IGNORE INTO window_figures_touched VALUES (NEW.asset_key); END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_try_out AFTER DELETE ON main.pc_preview_tries
BEGIN INSERT OR IGNORE INTO window_figures_touched VALUES (OLD.asset_key); END;
CREATE TEMP TRIGGER IF NOT EXISTS window_figures_try_change
AFTER UPDATE OF asset_key, problem ON main.pc_preview_tries
BEGIN INSERT OR IGNORE INTO window_figures_touched VALUES (OLD.asset_key), (NEW.asset_key); END;
)sql";

// Each stored item's part, from the rows that {} names (as `a`, the items). An item's bytes are
// the sizes of the distinct files its resources name. A preview made by the PC is one row at
// most (one per kind); an item the PC couldn't do has a failed try and no image at all.
constexpr std::string_view kItemParts = R"sql(
SELECT a.asset_key, a.device_id, a.freed_at IS NOT NULL,
       (SELECT COALESCE(SUM(b.size), 0) FROM blobs b
        WHERE b.sha256 IN (SELECT r.sha256 FROM resources r WHERE r.asset_key = a.asset_key)),
       EXISTS (SELECT 1 FROM derived d
               WHERE d.asset_key = a.asset_key AND d.kind = 'preview' AND d.made_by_pc = 1),
       EXISTS (SELECT 1 FROM pc_preview_tries t
               WHERE t.asset_key = a.asset_key AND t.problem IS NOT NULL)
         AND NOT EXISTS (SELECT 1 FROM derived d WHERE d.asset_key = a.asset_key)
FROM {}
WHERE a.state = 'stored'
)sql";

}  // namespace

ApiResult<void> Store::add_item_parts(sqlite::Statement& statement, KeptFigures& kept) {
  while (GX_TRY(sql::step(statement))) {
    std::string key = GX_TRY(statement.column_text_checked(0));
    const std::string device_id = GX_TRY(statement.column_text_checked(1));
    kept.add(std::move(key), {.phone = kept.phone_number(device_id),
                              .bytes = statement.column_int64(3),
                              .freed = statement.column_int64(2) != 0,
                              .made = statement.column_int64(4) != 0,
                              .couldnt = statement.column_int64(5) != 0});
  }
  return {};
}

std::uint32_t Store::KeptFigures::phone_number(std::string_view device_id) {
  if (const auto found = phone_numbers.find(device_id); found != phone_numbers.end()) {
    return found->second;
  }
  const auto number = static_cast<std::uint32_t>(phone_ids.size());
  phone_ids.emplace_back(device_id);
  phone_numbers.emplace(std::string(device_id), number);
  return number;
}

void Store::KeptFigures::add(std::string key, const ItemFigures& item) {
  drop(key);
  PhoneStored& phone = counts.phones[phone_ids[item.phone]];
  ++phone.items;
  phone.bytes += item.bytes;
  counts.freed_items += item.freed ? 1 : 0;
  counts.previews_made += item.made ? 1 : 0;
  counts.previews_couldnt += item.couldnt ? 1 : 0;
  items.insert_or_assign(std::move(key), item);
}

void Store::KeptFigures::drop(const std::string& key) {
  const auto found = items.find(key);
  if (found == items.end()) {
    return;
  }
  const ItemFigures& item = found->second;
  const auto phone = counts.phones.find(phone_ids[item.phone]);
  if (--phone->second.items == 0) {
    counts.phones.erase(phone);
  } else {
    phone->second.bytes -= item.bytes;
  }
  counts.freed_items -= item.freed ? 1 : 0;
  counts.previews_made -= item.made ? 1 : 0;
  counts.previews_couldnt -= item.couldnt ? 1 : 0;
  items.erase(found);
}

ApiResult<Store::KeptFigures> Store::read_window_figures() {
  KeptFigures kept;
  sqlite::Statement statement = GX_TRY(sql::prepare(conn_, fmt::format(kItemParts, "assets a")));
  GX_TRY(add_item_parts(statement, kept));
  return kept;
}

ApiResult<void> Store::record_touched_items() {
  if (!recording_touched_items_) {
    GX_TRY(conn_.execute(kRecordTouched));
    recording_touched_items_ = true;
  }
  return {};
}

ApiResult<bool> Store::update_window_figures(KeptFigures& kept) {
  const std::vector<std::string> touched =
      GX_TRY(sql::texts(conn_, "SELECT asset_key FROM window_figures_touched"));
  if (touched.empty()) {
    return true;
  }
  if (touched.size() > std::max(kTouchedReadWholeAbove, kept.items.size() / 2)) {
    return false;
  }
  for (const std::string& key : touched) {
    kept.drop(key);
  }
  sqlite::Statement statement =
      GX_TRY(sql::prepare(conn_, fmt::format(kItemParts,
                                             "window_figures_touched k CROSS JOIN assets a "
                                             "ON a.asset_key = k.asset_key")));
  GX_TRY(add_item_parts(statement, kept));
  GX_TRY(sql::execute(conn_, "DELETE FROM window_figures_touched"));
  return true;
}

ApiResult<Store::WindowCounts> Store::window_counts() {
  const std::optional<IndexVersion> version = GX_TRY(index_version(kWindowFiguresIgnore));
  if (!version) {
    return GX_TRY(read_window_figures()).counts;
  }
  if (window_figures_ && window_figures_->version == *version) {
    return window_figures_->counts;
  }
  // A failure on the way leaves nothing kept, so that the next ask reads the whole again.
  std::optional<KeptFigures> kept = std::exchange(window_figures_, std::nullopt);
  bool current = false;
  if (kept && kept->version.data_version == version->data_version) {
    current = GX_TRY(update_window_figures(*kept));
  }
  if (!current) {
    GX_TRY(record_touched_items());
    // Cleared before the read, under the store lock: what is touched from now on is what the
    // figures read now haven't seen.
    GX_TRY(sql::execute(conn_, "DELETE FROM window_figures_touched"));
    kept = GX_TRY(read_window_figures());
  }
  // This connection's own changes as they are after the figures' own table was cleared, but the
  // data version from before the read: a commit by another connection meanwhile may not have
  // been seen, and the next ask reads the whole again for it.
  const std::optional<IndexVersion> after = GX_TRY(index_version(kWindowFiguresIgnore));
  kept->version = {after ? after->own_changes : -1, version->data_version};
  window_figures_ = std::move(kept);
  return window_figures_->counts;
}

}  // namespace glimmerbox_core::server::store
