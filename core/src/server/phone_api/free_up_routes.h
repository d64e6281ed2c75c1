#pragma once
// The routes by which a phone frees up its space: the verification of its items before it
// deletes them (start, follow, cancel), the report of the items it deleted, and its debug log.

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/json.h"
#include "core/src/server/http/request.h"
#include "core/src/server/safekeeping/free_up.h"
#include "core/src/server/state.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::handlers {

// The body of the verification PUT and of the freed route; the keys' form is not checked.
struct KeysRequest {
  std::vector<std::string> asset_keys;
  static json::Read<KeysRequest> from_json(const json::Json& value);
};

// PUT /v2/verifications/{verification_id}: starts (or answers) a verification.
[[nodiscard]] http::Task<http::Response> verification_put_handler(ServerState state,
                                                                  http::Request& request);
// GET /v2/verifications/{verification_id}: its status, from the registry alone.
[[nodiscard]] http::Task<http::Response> verification_get_handler(ServerState state,
                                                                  http::Request& request);
// POST /v2/verifications/{verification_id}/cancel: {"cancelled": true}; the body is not read.
[[nodiscard]] http::Task<http::Response> verification_cancel_handler(ServerState state,
                                                                     http::Request& request);
// POST /v2/assets/freed: {"recorded": n}.
[[nodiscard]] http::Task<http::Response> freed_handler(ServerState state, http::Request& request);
// POST /v2/debug/logs: the raw batch appended to the phone's log; {"bytes": n}. Never takes the
// store lock, so it works while the library is away.
[[nodiscard]] http::Task<http::Response> debug_logs_handler(ServerState state,
                                                            http::Request& request);

// Blocking: the total under the store lock, then the registry without it.
[[nodiscard]] ApiResult<StartedVerification> verification_put_blocking(
    const ServerState& state, const Uuid& device_id, const Uuid& verification_id,
    std::vector<std::string> asset_keys);
// Blocking: the store lock for the whole marking.
[[nodiscard]] ApiResult<std::uint64_t> freed_blocking(const ServerState& state,
                                                      const Uuid& device_id,
                                                      const std::vector<std::string>& asset_keys);
// Blocking; no store lock.
[[nodiscard]] ApiResult<void> debug_logs_blocking(const std::filesystem::path& folder,
                                                  const Uuid& device_id, const std::string& batch);

}  // namespace glimmerbox_core::server::handlers
