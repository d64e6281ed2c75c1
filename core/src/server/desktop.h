#pragma once
// What the desktop's window and commands do on the served library, beside the ServerState
// methods: the frame of an edit made in one transaction.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/layout.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/relay/relay.h"
#include "core/src/server/safekeeping/health.h"
#include "core/src/server/state.h"
#include "core/src/server/store/sql.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server {

// Runs `edit(connection)` inside one transaction on the open store, after checking that the
// library folder still holds the library: committed when the edit succeeds, rolled back when it
// fails (its error is the answer). A failed begin or commit is internal "database error: {}",
// and the edit's result is dropped. Blocking: takes the store lock for the whole call.
template <typename Edit>
auto edit_in_transaction(const ServerState& state, Edit&& edit)
    -> std::invoke_result_t<Edit&, sqlite::Connection&> {
  using Result = std::invoke_result_t<Edit&, sqlite::Connection&>;
  return with_store(state, [&](store::Store& store) -> Result {
    GX_TRY(layout::check_library_identity(store.layout()));
    return store::sql::in_transaction(store.conn(), [&] { return edit(store.conn()); });
  });
}

// Starts the standing relay connection, serving requests that come through it with a router of
// their own: bad_request "no relay address configured" without a relay endpoint, the relay
// task's failure as it comes, conflict "the relay connection was already started" when it was
// (the first connection keeps running). Takes the store lock only to copy the layout.
// `timing` is the relay's own unless a test gives another.
[[nodiscard]] std::expected<void, ApiError> start_relay(const ServerState& state,
                                                        std::optional<std::string> invite_key,
                                                        relay::RelayTiming timing = {});

// Serving is stopping: tells the relay task to stop (an attempt in flight is given up, a
// standing session sends its close frame) and waits until it has ended, or until the deadline;
// true when it has ended (or was never started). The task ended, nothing of the relay keeps the
// state alive. Blocking; not from an io thread.
bool stop_relay(const ServerState& state, std::chrono::steady_clock::time_point deadline);

namespace health {
// The health rows now, with this system's probes and the relay's connection as it is.
[[nodiscard]] ApiResult<std::vector<HealthCheck>> health_report(const ServerState& state,
                                                                UtcTime now);
}  // namespace health

}  // namespace glimmerbox_core::server
