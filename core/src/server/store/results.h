#pragma once
// Taking a change number, for the store's item and upload operations. Internal to the store.

#include <cstdint>

#include "core/src/index.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

// The next change number; inside the caller's transaction, so that it is committed or rolled
// back with the row that carries it.
[[nodiscard]] inline ApiResult<std::int64_t> take_seq(Store& store) {
  return GX_TRY(index::next_seq(store.conn()));
}

}  // namespace glimmerbox_core::server::store
