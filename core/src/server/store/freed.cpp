#include "core/src/server/store/freed.h"

namespace glimmerbox_core::server::health {

ApiResult<std::uint64_t> freed_asset_count(sqlite::Connection& /*conn*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("freed_asset_count")));
}

}  // namespace glimmerbox_core::server::health
