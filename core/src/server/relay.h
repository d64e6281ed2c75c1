#pragma once
// The standing relay connection and the relay account, as far as the served library needs them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "core/src/layout.h"
#include "core/src/server/common/api_error.h"

namespace glimmerbox_core::server {

namespace http {
class Router;
}

// The standing relay connection as the window shows it.
struct RelayStatus {
  std::string origin;
  std::string state;
  std::optional<std::string> last_error;
  std::optional<std::string> connected_since;
  std::optional<std::string> down_since;
  bool operator==(const RelayStatus&) const = default;
};

// The handle of the running relay task. It must never hold the router or anything else that
// holds the server state: the state holds the handle.
struct RelayHandle {};

}  // namespace glimmerbox_core::server

namespace glimmerbox_core::server::relay {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::relay";

// Starts the relay connection task, serving `router` to requests that come through the relay.
// Not built yet: CoreError "not built yet: start_relay_task".
[[nodiscard]] std::expected<RelayHandle, CoreError> start_relay_task(
    http::Router router, layout::LibraryLayout layout, std::string endpoint,
    std::optional<std::string> invite_key);
// A copy of the relay connection's current status. Not built yet: internal "not built yet:
// relay_status_snapshot".
[[nodiscard]] ApiResult<RelayStatus> relay_status_snapshot(const RelayHandle& handle);
// Asks the relay task to withdraw the current pairing code. Not built yet: internal "not built
// yet: withdraw_pairing_code".
[[nodiscard]] ApiResult<void> withdraw_pairing_code(const RelayHandle& handle);
// The e-mail address of the relay account saved for the library, when one is. Not built yet:
// internal "not built yet: load_account_email".
[[nodiscard]] ApiResult<std::optional<std::string>> load_account_email(
    const layout::LibraryLayout& layout);

}  // namespace glimmerbox_core::server::relay
