#include "core/src/server/relay.h"

namespace glimmerbox_core::server::relay {

std::expected<RelayHandle, CoreError> start_relay_task(http::Router /*router*/,
                                                       layout::LibraryLayout /*layout*/,
                                                       std::string /*endpoint*/,
                                                       std::optional<std::string> /*invite_key*/) {
  return std::unexpected(not_built_yet("start_relay_task"));
}

RelayStatus relay_status_snapshot(const RelayHandle& /*handle*/) {
  return {};
}

void withdraw_pairing_code(const RelayHandle& /*handle*/) {}

ApiResult<std::optional<std::string>> load_account_email(const layout::LibraryLayout& /*layout*/) {
  return std::unexpected(ApiError::from_store_error(not_built_yet("load_account_email")));
}

}  // namespace glimmerbox_core::server::relay
