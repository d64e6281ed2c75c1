#pragma once
// Small helpers of the store's item and upload operations: passing a failed step's error on as
// the caller's own, and taking a change number. Internal to the store.

#include <cstdint>
#include <expected>
#include <utility>

#include "core/src/index.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

// The error of a failed step, as the failure of whatever the caller returns.
template <typename T>
[[nodiscard]] std::unexpected<ApiError> fail(ApiResult<T>&& result) {
  return std::unexpected(std::move(result).error());
}

// The next change number; inside the caller's transaction, so that it is committed or rolled
// back with the row that carries it.
[[nodiscard]] inline ApiResult<std::int64_t> take_seq(Store& store) {
  auto seq = index::next_seq(store.conn());
  if (!seq) {
    return std::unexpected(ApiError::internal_from(seq.error()));
  }
  return *seq;
}

}  // namespace glimmerbox_core::server::store
