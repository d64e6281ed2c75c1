#include "core/src/server/store/browse.h"

#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::browse {

ApiResult<std::optional<std::filesystem::path>> item_file(store::Store& /*store*/,
                                                          std::string_view /*asset_key*/,
                                                          std::uint64_t /*n*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("item_file")));
}

ApiResult<std::optional<std::filesystem::path>> derived_path(store::Store& /*store*/,
                                                             std::string_view /*asset_key*/,
                                                             std::string_view /*kind*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("derived_path")));
}

ApiResult<std::int64_t> current_seq(store::Store& /*store*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("current_seq")));
}

ApiResult<void> album_exists(store::Store& /*store*/, std::string_view /*album_id*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("album_exists")));
}

ApiResult<std::vector<StoredItem>> album_items(store::Store& /*store*/,
                                               std::string_view /*album_id*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("album_items")));
}

ApiResult<std::vector<AlbumSummary>> albums(store::Store& /*store*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("albums")));
}

ApiResult<ItemDetails> item_details(store::Store& /*store*/, std::string_view /*asset_key*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("item_details")));
}

ApiResult<TimelinePage> timeline(store::Store& /*store*/, std::int64_t /*after_seq*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("timeline")));
}

ApiResult<void> add_to_album(sqlite::Connection& /*conn*/, std::string_view /*album_id*/,
                             const std::vector<std::string>& /*asset_keys*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("add_to_album")));
}

ApiResult<Album> create_album(sqlite::Connection& /*conn*/, std::string_view /*name*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("create_album")));
}

ApiResult<void> delete_album(sqlite::Connection& /*conn*/, std::string_view /*album_id*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("delete_album")));
}

ApiResult<void> rename_album(sqlite::Connection& /*conn*/, std::string_view /*album_id*/,
                             std::string_view /*name*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("rename_album")));
}

ApiResult<void> set_album_cover(sqlite::Connection& /*conn*/, std::string_view /*album_id*/,
                                std::string_view /*asset_key*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("set_album_cover")));
}

ApiResult<void> remove_from_album(sqlite::Connection& /*conn*/, std::string_view /*album_id*/,
                                  const std::vector<std::string>& /*asset_keys*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("remove_from_album")));
}

}  // namespace glimmerbox_core::server::browse

namespace glimmerbox_core::server::pc_previews {

ApiResult<StatusCounts> status_counts(store::Store& /*store*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("status_counts")));
}

}  // namespace glimmerbox_core::server::pc_previews
