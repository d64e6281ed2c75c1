#pragma once
// Items that phones freed: stored in the library and deleted on the phone to make room.
// Requires the store lock.
//
// Not built yet: answers internal "not built yet: freed_asset_count".

#include <cstdint>

#include "core/src/server/common/api_error.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::health {

// How many stored items a phone has freed.
[[nodiscard]] ApiResult<std::uint64_t> freed_asset_count(sqlite::Connection& conn);

}  // namespace glimmerbox_core::server::health
