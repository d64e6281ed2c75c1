/*
 * Each operation fails at once with an ApiError wrapping a store error that carries the
 * operation's own name, and reads or changes none of its arguments.
 */
#include "core/src/server/extra_copy.h"

namespace glimmerbox_core::server::safekeeping {

// Returns without locking the cell's mutex, so its members keep their earlier values.
ApiResult<void> set_copy_state(CopyProgress& /*progress*/, std::string_view /*state*/,
                               std::optional<std::string> /*problem*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("set_copy_state")));
}

// The error is distinct from a successful empty optional, which means no copy is kept.
ApiResult<std::optional<CopyView>> copy_view(const ServerState& /*state*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("copy_view")));
}

ApiResult<void> start_keeping_extra_copy(const ServerState& /*state*/,
                                         const std::filesystem::path& /*folder*/, UtcTime /*now*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("start_keeping_extra_copy")));
}

ApiResult<void> stop_keeping_extra_copy(const ServerState& /*state*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("stop_keeping_extra_copy")));
}

// Failing, rather than returning a PutBack of 0 and 0, keeps callers from reading it as nothing
// needing repair.
ApiResult<PutBack> put_back_files(const ServerState& /*state*/, UtcTime /*now*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("put_back_files")));
}

}  // namespace glimmerbox_core::server::safekeeping
