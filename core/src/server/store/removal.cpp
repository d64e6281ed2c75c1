#include "core/src/server/store/removal.h"

#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::removal {

ApiResult<ReconcileReport> reconcile_removed_list(store::Store& /*store*/) {
  return ReconcileReport{};
}

ApiResult<void> rewrite_removed_list(store::Store& /*store*/) {
  return {};
}

ApiResult<ItemsChanged> remove_items(store::Store& /*store*/,
                                     std::span<const std::string> /*asset_keys*/, UtcTime /*now*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("remove_items")));
}

ApiResult<ItemsChanged> restore_items(store::Store& /*store*/,
                                      std::span<const std::string> /*asset_keys*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("restore_items")));
}

ApiResult<ItemsChanged> delete_removed_now(store::Store& /*store*/,
                                           std::span<const std::string> /*asset_keys*/,
                                           UtcTime /*now*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("delete_removed_now")));
}

ApiResult<std::vector<RemovedItem>> recently_removed(store::Store& /*store*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("recently_removed")));
}

ApiResult<std::optional<std::filesystem::path>> removed_thumb_path(store::Store& /*store*/,
                                                                   std::string_view /*asset_key*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("removed_thumb_path")));
}

ApiResult<Deleted> purge_due(store::Store& /*store*/, UtcTime /*now*/) {
  return Deleted{};
}

}  // namespace glimmerbox_core::server::removal
