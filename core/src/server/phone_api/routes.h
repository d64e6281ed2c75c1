#pragma once
// The phone API's router: the sealed routes behind the sealing middleware, the two open ones
// (who this desktop is, and pairing), the fallback, and the body limits. The listening socket
// and the relay each serve a router built here from the same state.

#include "core/src/server/http/router.h"
#include "core/src/server/state.h"

namespace glimmerbox_core::server {

// Keeps copies of the state; cannot fail.
[[nodiscard]] http::Router build_router(const ServerState& state);

}  // namespace glimmerbox_core::server
