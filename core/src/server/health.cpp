/*
 * Answers every report request with a store error converted to an ApiError, reading neither
 * argument.
 */
#include "core/src/server/health.h"

namespace glimmerbox_core::server::health {

ApiResult<std::vector<HealthCheck>> health_report(const ServerState& /*state*/, UtcTime /*now*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("health_report")));
}

}  // namespace glimmerbox_core::server::health
