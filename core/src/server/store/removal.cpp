#include "core/src/server/store/removal.h"

#include <fmt/core.h>

#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::removal {

ApiResult<ReconcileReport> reconcile_removed_list(store::Store& /*store*/) {
  return ReconcileReport{};
}

ApiResult<void> rewrite_removed_list(store::Store& /*store*/) {
  return {};
}

ApiResult<std::optional<std::filesystem::path>> removed_thumb_path(store::Store& /*store*/,
                                                                   std::string_view /*asset_key*/) {
  return std::unexpected(ApiError::internal("not built yet: removed_thumb_path"));
}

ApiResult<Deleted> purge_due(store::Store& /*store*/, UtcTime /*now*/) {
  return Deleted{};
}

}  // namespace glimmerbox_core::server::removal
