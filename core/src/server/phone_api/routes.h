#pragma once
// The phone API's router: the sealed routes behind the sealing middleware, the two open ones
// (who this desktop is, and pairing), the fallback, and the body limits. The listening socket
// and the relay each serve a router built here from the same state.

#include "core/src/server/http/router.h"
#include "core/src/server/state.h"

namespace glimmerbox_core::server {

// The most a sealed route's body may hold as plaintext, for the routes whose records have no
// configured limit of their own: a small record (a seal, a changes query, a cancel), and a record
// of key lists (at most 500 keys each, 64 hex digits apiece, with room for white space). A body
// declared longer than its route's limit (plus the envelope) is refused before a byte of it is
// read; the chunk, manifest, log batch and derived-image routes are limited by their own sizes.
inline constexpr std::uint64_t kSmallBodyMax = 16 * 1024;
inline constexpr std::uint64_t kKeyListBodyMax = 256 * 1024;

// Keeps copies of the state; cannot fail.
[[nodiscard]] http::Router build_router(const ServerState& state);

}  // namespace glimmerbox_core::server
