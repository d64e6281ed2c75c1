#pragma once
// The health report of the served library.

#include <vector>

#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/state.h"

namespace glimmerbox_core::server::health {

// The health rows now. Not built yet: internal "not built yet: health_report".
[[nodiscard]] ApiResult<std::vector<HealthRow>> health_report(const ServerState& state,
                                                              UtcTime now);

}  // namespace glimmerbox_core::server::health
