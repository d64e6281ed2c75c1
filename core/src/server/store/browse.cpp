#include "core/src/server/store/browse.h"

#include <fmt/core.h>

#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::browse {

namespace {

ApiError not_built(std::string_view name) {
  return ApiError::internal(fmt::format("not built yet: {}", name));
}

}  // namespace

ApiResult<std::optional<std::filesystem::path>> item_file(store::Store& /*store*/,
                                                          std::string_view /*asset_key*/,
                                                          std::uint64_t /*n*/) {
  return std::unexpected(not_built("item_file"));
}

ApiResult<std::optional<std::filesystem::path>> derived_path(store::Store& /*store*/,
                                                             std::string_view /*asset_key*/,
                                                             std::string_view /*kind*/) {
  return std::unexpected(not_built("derived_path"));
}

ApiResult<std::int64_t> current_seq(store::Store& /*store*/) {
  return std::unexpected(not_built("current_seq"));
}

ApiResult<void> album_exists(store::Store& /*store*/, std::string_view /*album_id*/) {
  return std::unexpected(not_built("album_exists"));
}

ApiResult<std::vector<StoredItem>> album_items(store::Store& /*store*/,
                                               std::string_view /*album_id*/) {
  return std::unexpected(not_built("album_items"));
}

ApiResult<std::vector<AlbumSummary>> albums(store::Store& /*store*/) {
  return std::unexpected(not_built("albums"));
}

ApiResult<ItemDetails> item_details(store::Store& /*store*/, std::string_view /*asset_key*/) {
  return std::unexpected(not_built("item_details"));
}

ApiResult<TimelinePage> timeline(store::Store& /*store*/, std::int64_t /*after_seq*/) {
  return std::unexpected(not_built("timeline"));
}

ApiResult<void> add_to_album(sqlite::Connection& /*conn*/, std::string_view /*album_id*/,
                             const std::vector<std::string>& /*asset_keys*/) {
  return std::unexpected(not_built("add_to_album"));
}

ApiResult<Album> create_album(sqlite::Connection& /*conn*/, std::string_view /*name*/) {
  return std::unexpected(not_built("create_album"));
}

ApiResult<void> delete_album(sqlite::Connection& /*conn*/, std::string_view /*album_id*/) {
  return std::unexpected(not_built("delete_album"));
}

ApiResult<void> rename_album(sqlite::Connection& /*conn*/, std::string_view /*album_id*/,
                             std::string_view /*name*/) {
  return std::unexpected(not_built("rename_album"));
}

ApiResult<void> set_album_cover(sqlite::Connection& /*conn*/, std::string_view /*album_id*/,
                                std::string_view /*asset_key*/) {
  return std::unexpected(not_built("set_album_cover"));
}

ApiResult<void> remove_from_album(sqlite::Connection& /*conn*/, std::string_view /*album_id*/,
                                  const std::vector<std::string>& /*asset_keys*/) {
  return std::unexpected(not_built("remove_from_album"));
}

}  // namespace glimmerbox_core::server::browse

namespace glimmerbox_core::server::pc_previews {

ApiResult<StatusCounts> status_counts(store::Store& /*store*/) {
  return std::unexpected(ApiError::internal("not built yet: status_counts"));
}

}  // namespace glimmerbox_core::server::pc_previews
