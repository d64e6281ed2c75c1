// Moving an item's verified files into the library and marking it stored.

#include "core/src/server/store/store_files.h"

#include <set>
#include <string>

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
  auto folders = sql::texts(store.conn(), "SELECT folder FROM devices WHERE folder IS NOT NULL");
  if (!folders) {
    return fail(std::move(folders));
  }
  std::set<std::string> taken;
  for (const auto& folder : *folders) {
    taken.insert(lowercase(folder));
  }
  for (std::uint32_t k = 1; k <= kMaxNumberedNames; ++k) {
    const auto candidate = k == 1 ? base : fmt::format("{} ({})", base, k);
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
    auto updated = sql::execute(store.conn(), "UPDATE devices SET folder = ?2 WHERE device_id = ?1",
                                {device_id, candidate});
    if (!updated) {
      return fail(std::move(updated));
    }
    log::info(kLogTarget, "the phone's folder in the library",
              {{"device_id", device_id}, {"folder", candidate}});
    return candidate;
  }
  return std::unexpected(ApiError::internal(fmt::format("no free folder name like {}", base)));
}

}  // namespace

ApiResult<fs::path> phone_folder_for(Store& store, std::string_view device_id,
                                     const fs::path& dated_folder) {
  auto by_phone = index::read_folders_by_phone(store.conn());
  if (!by_phone) {
    return std::unexpected(ApiError::internal_from(by_phone.error()));
  }
  if (!*by_phone) {
    return dated_folder;
  }
  auto row = sql::query_row(store.conn(),
                            "SELECT folder, desktop_name, name FROM devices WHERE device_id = ?1",
                            {device_id});
  if (!row) {
    return fail(std::move(row));
  }
  if (!*row) {
    return dated_folder;
  }
  if (auto folder = (*row)->column_text(0)) {
    // Used as stored; the move refuses it when it isn't a plain relative path.
    return fs::path(*folder) / dated_folder;
  }
  const auto shown = (*row)->column_text(1).has_value() ? *(*row)->column_text(1)
                                                        : (*row)->column_text(2).value_or("");
  row->reset();
  auto chosen = choose_phone_folder(store, device_id, shown);
  if (!chosen) {
    return fail(std::move(chosen));
  }
  return fs::path(*chosen) / dated_folder;
}

ApiResult<AssetState> store_asset_files(Store& store, std::string_view asset_key) {
  auto asset = asset_row(store, asset_key);
  if (!asset) {
    return fail(std::move(asset));
  }
  if (!*asset) {
    return std::unexpected(ApiError::internal(fmt::format("asset {} vanished", asset_key)));
  }
  if ((*asset)->state == AssetState::Removed) {
    return AssetState::Removed;
  }
  const bool was_stored = (*asset)->state == AssetState::Stored;
  auto resources = resources_of(store, asset_key);
  if (!resources) {
    return fail(std::move(resources));
  }
  for (const auto& resource : *resources) {
    auto state = blob_state(store, resource.sha256);
    if (!state) {
      return fail(std::move(state));
    }
    if (!*state) {
      return AssetState::Pending;
    }
  }

  const auto name = asset_name(*resources);
  const auto dated = asset_dated_folder(**asset);
  std::optional<fs::path> item_folder;
  for (const auto& resource : *resources) {
    // Read again for each: a hash that two resources share is placed by the first of them.
    auto state = blob_state(store, resource.sha256);
    if (!state) {
      return fail(std::move(state));
    }
    if (*state != BlobState::Verified) {
      continue;
    }
    if (!item_folder) {
      auto folder = phone_folder_for(store, (*asset)->device_id, dated);
      if (!folder) {
        return fail(std::move(folder));
      }
      item_folder = *std::move(folder);
    }
    const auto [folder, file_name] =
        resource_place(resource.role, resource.filename, name, *item_folder, dated);
    auto waiting = layout::blob_path(store.layout(), resource.sha256);
    if (!waiting) {
      return std::unexpected(ApiError::from_store_error(std::move(waiting).error()));
    }
    auto placed = move_into_library(store.layout(), *waiting, folder, file_name);
    if (!placed) {
      return std::unexpected(ApiError::from_store_error(std::move(placed).error()));
    }
    const auto path = index_path_text(*placed);
    auto updated = sql::execute(
        store.conn(),
        "UPDATE blobs SET state = 'stored', path = ?2, stored_at = ?3 WHERE sha256 = ?1",
        {resource.sha256, path, now_rfc3339()});
    if (!updated) {
      return fail(std::move(updated));
    }
    log::info(kLogTarget, "file stored in library", {{"sha256", resource.sha256}, {"path", path}});
  }

  if (was_stored) {
    return AssetState::Stored;
  }
  {
    auto transaction = sql::begin(store.conn());
    if (!transaction) {
      return fail(std::move(transaction));
    }
    auto seq = take_seq(store);
    if (!seq) {
      return fail(std::move(seq));
    }
    const auto now = now_rfc3339();
    auto updated = sql::execute(store.conn(),
                                "UPDATE assets SET state = 'stored', stored_at = ?2,"
                                " updated_at = ?2, seq = ?3 WHERE asset_key = ?1",
                                {asset_key, now, *seq});
    if (!updated) {
      return fail(std::move(updated));
    }
    if (auto committed = sql::commit(*transaction); !committed) {
      return fail(std::move(committed));
    }
  }
  log::info(kLogTarget, "asset stored", {{"asset_key", asset_key}});
  if ((*asset)->device_id != kRecoveredDeviceId) {
    if (auto handed = hand_back_recovered_files(store, asset_key); !handed) {
      return fail(std::move(handed));
    }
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
  auto transaction = sql::begin(store.conn());
  if (!transaction) {
    return fail(std::move(transaction));
  }
  auto deleted = sql::execute(store.conn(),
                              "DELETE FROM resources WHERE asset_key IN"
                              " (SELECT asset_key FROM assets WHERE device_id = ?2)"
                              " AND sha256 IN (SELECT sha256 FROM resources WHERE asset_key = ?1)",
                              {asset_key, kRecoveredDeviceId});
  if (!deleted) {
    return fail(std::move(deleted));
  }
  if (*deleted == 0) {
    return sql::commit(*transaction);
  }
  auto emptied = sql::texts(store.conn(),
                            "SELECT a.asset_key FROM assets a WHERE a.device_id = ?1 AND NOT EXISTS"
                            " (SELECT 1 FROM resources r WHERE r.asset_key = a.asset_key)",
                            {kRecoveredDeviceId});
  if (!emptied) {
    return fail(std::move(emptied));
  }
  const auto now = now_rfc3339();
  for (const auto& key : *emptied) {
    auto seq = take_seq(store);
    if (!seq) {
      return fail(std::move(seq));
    }
    auto listed = sql::execute(store.conn(),
                               "INSERT OR REPLACE INTO removed_assets (asset_key, seq, removed_at)"
                               " VALUES (?1, ?2, ?3)",
                               {key, *seq, now});
    if (!listed) {
      return fail(std::move(listed));
    }
    // The thumbnail files stay on disk until maintenance deletes them as stray files.
    if (auto dropped =
            sql::execute(store.conn(), "DELETE FROM derived WHERE asset_key = ?1", {key});
        !dropped) {
      return fail(std::move(dropped));
    }
    if (auto moved = browse::move_album_memberships(store.conn(), key, asset_key); !moved) {
      return moved;
    }
    if (auto gone = sql::execute(store.conn(), "DELETE FROM assets WHERE asset_key = ?1", {key});
        !gone) {
      return fail(std::move(gone));
    }
  }
  if (auto committed = sql::commit(*transaction); !committed) {
    return committed;
  }
  log::info(kLogTarget, "a recovered item is its phone's own again", {{"asset_key", asset_key}});
  return {};
}

}  // namespace glimmerbox_core::server::store
