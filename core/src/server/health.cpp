#include "core/src/server/health.h"

namespace glimmerbox_core::server::health {

ApiResult<std::vector<HealthRow>> health_report(const ServerState& /*state*/, UtcTime /*now*/) {
  return std::unexpected(ApiError::internal("not built yet: health_report"));
}

}  // namespace glimmerbox_core::server::health
