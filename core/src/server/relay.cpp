/*
 * Answers each relay call with a "not built yet" error that names the function, leaving all
 * arguments unused. Callers therefore take their error path every time. Starting the task gives
 * the CoreError itself, while the other three functions pass theirs through
 * ApiError::from_store_error, because their results carry an ApiError.
 */
#include "core/src/server/relay.h"

#include "core/src/server/http/router.h"

namespace glimmerbox_core::server::relay {

std::expected<RelayHandle, CoreError> start_relay_task(http::Router /*router*/,
                                                       layout::LibraryLayout /*layout*/,
                                                       std::string /*endpoint*/,
                                                       std::optional<std::string> /*invite_key*/) {
  return std::unexpected(not_built_yet("start_relay_task"));
}

ApiResult<RelayStatus> relay_status_snapshot(const RelayHandle& /*handle*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("relay_status_snapshot")));
}

ApiResult<void> withdraw_pairing_code(const RelayHandle& /*handle*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("withdraw_pairing_code")));
}

ApiResult<std::optional<std::string>> load_account_email(const layout::LibraryLayout& /*layout*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("load_account_email")));
}

}  // namespace glimmerbox_core::server::relay
