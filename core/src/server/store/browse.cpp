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

}  // namespace glimmerbox_core::server::browse
