// Moving an item's verified files into the library and marking it stored.

#include "core/src/server/store/store_files.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/src/index.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/server/store/albums.h"
#include "core/src/server/store/placement.h"
#include "core/src/server/store/results.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

namespace fs = std::filesystem;

namespace {

// Chooses and records the folder of a phone that has none yet.
ApiResult<std::string> choose_phone_folder(Store& store, std::string_view device_id,
                                           std::string_view shown_name) {
  const auto base = phone_folder_name(shown_name);
  const std::vector<std::string> folders =
      GX_TRY(sql::texts(store.conn(), "SELECT folder FROM devices WHERE folder IS NOT NULL"));
  std::set<std::string> taken;
  for (const auto& folder : folders) {
    taken.insert(lowercase(folder));
  }
  for (std::uint32_t k = 1; k <= kMaxNumberedNames; ++k) {
    const auto candidate = numbered_folder_name(base, k);
    if (taken.contains(lowercase(candidate))) {
      continue;
    }
    // A folder of that name that no phone claims is taken over with what it holds; a file, a
    // link or anything else that isn't a folder keeps its name for itself.
    std::error_code error;
    const auto status = fs::symlink_status(store.layout().root / candidate, error);
    if (!error && status.type() != fs::file_type::directory) {
      continue;
    }
    GX_TRY(sql::execute(store.conn(), "UPDATE devices SET folder = ?2 WHERE device_id = ?1",
                        {device_id, candidate}));
    log::info(kLogTarget, "the phone's folder in the library",
              {{"device_id", device_id}, {"folder", candidate}});
    return candidate;
  }
  return std::unexpected(ApiError::internal(fmt::format("no free folder name like {}", base)));
}

// Whether every file of the item has arrived: a resource whose blob has no row yet keeps the
// whole item waiting.
ApiResult<bool> all_blobs_arrived(Store& store, const std::vector<ResourceRow>& resources) {
  for (const auto& resource : resources) {
    if (!GX_TRY(blob_state(store, resource.sha256))) {
      return false;
    }
  }
  return true;
}

// Moves each verified file of the item into its place in the library and records it stored, one
// statement each: a failure leaves the files moved before it where they are.
ApiResult<void> place_verified_files(Store& store, const AssetRow& asset,
                                     const std::vector<ResourceRow>& resources) {
  const auto name = asset_name(resources);
  const auto dated = asset_dated_folder(asset);
  std::optional<fs::path> item_folder;
  for (const auto& resource : resources) {
    // Read again for each: a hash that two resources share is placed by the first of them.
    if (GX_TRY(blob_state(store, resource.sha256)) != BlobState::Verified) {
      continue;
    }
    if (!item_folder) {
      item_folder = GX_TRY(phone_folder_for(store, asset.device_id, dated));
    }
    const auto [folder, file_name] =
        resource_place(resource.role, resource.filename, name, *item_folder, dated);
    // A phone's stored folder is covered by no MAC, and one that leads into the sidecars tree
    // would pass the move's check: the files that go to the item folder hold it to the rule of
    // item folders.
    if (folder == *item_folder) {
      GX_TRY(check_item_folder(folder));
    }
    const fs::path waiting = GX_TRY(layout::blob_path(store.layout(), resource.sha256));
    const fs::path placed = GX_TRY(move_into_library(store.layout(), waiting, folder, file_name));
    const auto path = index_path_text(placed);
    GX_TRY(sql::execute(
        store.conn(),
        "UPDATE blobs SET state = 'stored', path = ?2, stored_at = ?3 WHERE sha256 = ?1",
        {resource.sha256, path, now_rfc3339()}));
    log::info(kLogTarget, "file stored in library", {{"sha256", resource.sha256}, {"path", path}});
  }
  return {};
}

// A file whose size its phone declared other than the file that was verified.
struct SizeFix {
  std::string sha256;
  std::int64_t declared = 0;
  std::int64_t verified = 0;
};

// Every declared size of the item that differs from its verified file's is set to the verified
// one, so that no phone is told to fetch a file shorter or longer than the library holds; inside
// the caller's transaction. Gives the files it set.
ApiResult<std::vector<SizeFix>> keep_verified_sizes(Store& store, std::string_view asset_key) {
  sqlite::Statement rows =
      GX_TRY(sql::prepare(store.conn(),
                          "SELECT r.sha256, r.size, b.size FROM resources r"
                          " JOIN blobs b ON b.sha256 = r.sha256"
                          " WHERE r.asset_key = ?1 AND r.size != b.size ORDER BY r.rowid",
                          {asset_key}));
  std::vector<SizeFix> fixes;
  while (GX_TRY(sql::step(rows))) {
    fixes.push_back(
        {GX_TRY(rows.column_text_checked(0)), rows.column_int64(1), rows.column_int64(2)});
  }
  if (!fixes.empty()) {
    GX_TRY(sql::execute(store.conn(),
                        "UPDATE resources SET size ="
                        " (SELECT b.size FROM blobs b WHERE b.sha256 = resources.sha256)"
                        " WHERE asset_key = ?1 AND size !="
                        " (SELECT b.size FROM blobs b WHERE b.sha256 = resources.sha256)",
                        {asset_key}));
  }
  return fixes;
}

// The item stored, with a new change number so that phones and the window see it, and the
// verified sizes of its files; inside the caller's transaction.
ApiResult<std::vector<SizeFix>> mark_asset_stored(Store& store, std::string_view asset_key) {
  const std::int64_t seq = GX_TRY(take_seq(store));
  const auto now = now_rfc3339();
  GX_TRY(sql::execute(store.conn(),
                      "UPDATE assets SET state = 'stored', stored_at = ?2,"
                      " updated_at = ?2, seq = ?3 WHERE asset_key = ?1",
                      {asset_key, now, seq}));
  return keep_verified_sizes(store, asset_key);
}

// Drops a recovered item that has no file left: listed as removed under a new change number,
// its thumbnail rows gone and its albums holding the phone's item instead; inside the caller's
// transaction.
ApiResult<void> drop_emptied_recovered_item(Store& store, std::string_view key,
                                            std::string_view asset_key, std::string_view now) {
  const std::int64_t seq = GX_TRY(take_seq(store));
  GX_TRY(sql::execute(store.conn(),
                      "INSERT OR REPLACE INTO removed_assets (asset_key, seq, removed_at)"
                      " VALUES (?1, ?2, ?3)",
                      {key, seq, now}));
  // The thumbnail files stay on disk until maintenance deletes them as stray files.
  GX_TRY(sql::execute(store.conn(), "DELETE FROM derived WHERE asset_key = ?1", {key}));
  GX_TRY(browse::move_album_memberships(store.conn(), key, asset_key));
  GX_TRY(sql::execute(store.conn(), "DELETE FROM assets WHERE asset_key = ?1", {key}));
  return {};
}

// The work of hand_back_recovered_files inside its transaction; true when a recovered item gave
// up a file.
ApiResult<bool> take_files_from_recovered_items(Store& store, std::string_view asset_key) {
  const std::int64_t deleted =
      GX_TRY(sql::execute(store.conn(),
                          "DELETE FROM resources WHERE asset_key IN"
                          " (SELECT asset_key FROM assets WHERE device_id = ?2)"
                          " AND sha256 IN (SELECT sha256 FROM resources WHERE asset_key = ?1)",
                          {asset_key, kRecoveredDeviceId}));
  if (deleted == 0) {
    return false;
  }
  const std::vector<std::string> emptied =
      GX_TRY(sql::texts(store.conn(),
                        "SELECT a.asset_key FROM assets a WHERE a.device_id = ?1 AND NOT EXISTS"
                        " (SELECT 1 FROM resources r WHERE r.asset_key = a.asset_key)",
                        {kRecoveredDeviceId}));
  const auto now = now_rfc3339();
  for (const auto& key : emptied) {
    GX_TRY(drop_emptied_recovered_item(store, key, asset_key, now));
  }
  return true;
}

}  // namespace

ApiResult<fs::path> phone_folder_for(Store& store, std::string_view device_id,
                                     const fs::path& dated_folder) {
  if (!GX_TRY(index::read_folders_by_phone(store.conn()))) {
    return dated_folder;
  }
  std::optional<sqlite::Statement> row = GX_TRY(sql::query_row(
      store.conn(), "SELECT folder, desktop_name, name FROM devices WHERE device_id = ?1",
      {device_id}));
  if (!row) {
    return dated_folder;
  }
  if (auto folder = row->column_text(0)) {
    // Used as stored; placing a file refuses it when it isn't a plain relative path or a
    // component begins with a dot.
    return fs::path(*folder) / dated_folder;
  }
  const auto shown =
      row->column_text(1).has_value() ? *row->column_text(1) : row->column_text(2).value_or("");
  row->reset();
  const std::string chosen = GX_TRY(choose_phone_folder(store, device_id, shown));
  return fs::path(chosen) / dated_folder;
}

ApiResult<AssetState> store_asset_files(Store& store, std::string_view asset_key) {
  const std::optional<AssetRow> asset = GX_TRY(asset_row(store, asset_key));
  if (!asset) {
    return std::unexpected(ApiError::internal(fmt::format("asset {} vanished", asset_key)));
  }
  if (asset->state == AssetState::Removed) {
    return AssetState::Removed;
  }
  const bool was_stored = asset->state == AssetState::Stored;
  const std::vector<ResourceRow> resources = GX_TRY(resources_of(store, asset_key));
  if (!GX_TRY(all_blobs_arrived(store, resources))) {
    return AssetState::Pending;
  }
  GX_TRY(place_verified_files(store, *asset, resources));
  if (was_stored) {
    return AssetState::Stored;
  }
  const std::vector<SizeFix> fixes =
      GX_TRY(sql::in_transaction(store.conn(), [&]() -> ApiResult<std::vector<SizeFix>> {
        return mark_asset_stored(store, asset_key);
      }));
  for (const SizeFix& fix : fixes) {
    log::warn(kLogTarget,
              "a file's size differs from what its phone said; the verified size is kept",
              {{"asset_key", asset_key},
               {"sha256", fix.sha256},
               {"declared", fix.declared},
               {"verified", fix.verified}});
  }
  log::info(kLogTarget, "asset stored", {{"asset_key", asset_key}});
  if (asset->device_id != kRecoveredDeviceId) {
    GX_TRY(hand_back_recovered_files(store, asset_key));
  }
  return AssetState::Stored;
}

void store_waiting_assets(Store& store, std::string_view sha256) {
  auto keys = sql::texts(store.conn(),
                         "SELECT DISTINCT r.asset_key FROM resources r"
                         " JOIN assets a ON a.asset_key = r.asset_key"
                         " WHERE r.sha256 = ?1 AND a.state = 'pending'",
                         {sha256});
  if (!keys) {
    log::warn(kLogTarget, "could not look up assets waiting on a blob",
              {{"error", keys.error().message()}});
    return;
  }
  for (const auto& key : *keys) {
    if (auto stored = store_asset_files(store, key); !stored) {
      log::warn(kLogTarget, "commit failed; will retry",
                {{"asset_key", key}, {"error", stored.error().message()}});
    }
  }
}

ApiResult<void> hand_back_recovered_files(Store& store, std::string_view asset_key) {
  const bool handed_back = GX_TRY(sql::in_transaction(store.conn(), [&]() -> ApiResult<bool> {
    return take_files_from_recovered_items(store, asset_key);
  }));
  if (handed_back) {
    log::info(kLogTarget, "a recovered item is its phone's own again", {{"asset_key", asset_key}});
  }
  return {};
}

}  // namespace glimmerbox_core::server::store
