#pragma once
// The standing relay connection and the relay account, as far as the served library needs them.

#include <expected>
#include <optional>
#include <string>

#include "core/src/error.h"
#include "core/src/layout.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/http/router.h"
#include "core/src/server/state.h"

namespace glimmerbox_core::server::relay {

// Starts the relay connection task, serving `router` to requests that come through the relay.
// Not built yet: CoreError "not built yet: start_relay_task".
[[nodiscard]] std::expected<RelayHandle, CoreError> start_relay_task(
    http::Router router, layout::LibraryLayout layout, std::string endpoint,
    std::optional<std::string> invite_key);
// A copy of the relay connection's current status. Not built yet: an empty status.
[[nodiscard]] RelayStatus relay_status_snapshot(const RelayHandle& handle);
// Asks the relay task to withdraw the current pairing code. Not built yet: does nothing.
void withdraw_pairing_code(const RelayHandle& handle);
// The e-mail address of the relay account saved for the library, when one is. Not built yet:
// internal "not built yet: load_account_email".
[[nodiscard]] ApiResult<std::optional<std::string>> load_account_email(
    const layout::LibraryLayout& layout);

}  // namespace glimmerbox_core::server::relay
