#pragma once
// The asset routes: a phone's manifest of an item, its own thumbnail or preview of it, and the
// state of up to 500 of its items at once.

#include <map>
#include <string>
#include <vector>

#include "core/src/json.h"
#include "core/src/server/http/request.h"
#include "core/src/server/state.h"
#include "core/src/server/store/derived.h"
#include "core/src/server/store/manifests.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::handlers {

// The body of POST /v2/assets/status; its length and keys are checked by the store.
struct AssetStatusRequest {
  std::vector<std::string> asset_keys;
  static json::Read<AssetStatusRequest> from_json(const json::Json& value);
};

// PUT /v2/assets/{asset_key}: the item's manifest.
[[nodiscard]] http::Task<http::Response> manifest_handler(ServerState state,
                                                          http::Request& request);
// PUT /v2/assets/{asset_key}/derived/{kind}: a thumbnail or preview as a pack.
[[nodiscard]] http::Task<http::Response> derived_handler(ServerState state, http::Request& request);
// POST /v2/assets/status: {"assets": {key: status, ...}} with the keys in ascending order.
[[nodiscard]] http::Task<http::Response> asset_status_handler(ServerState state,
                                                              http::Request& request);

// Blocking: each takes the store lock for one store operation.
[[nodiscard]] ApiResult<store::ManifestAnswer> manifest_blocking(const ServerState& state,
                                                                 const Uuid& device_id,
                                                                 const std::string& asset_key,
                                                                 const store::Manifest& manifest);
[[nodiscard]] ApiResult<store::DerivedAnswer> derived_blocking(const ServerState& state,
                                                               const Uuid& device_id,
                                                               const std::string& asset_key,
                                                               store::DerivedKind kind,
                                                               const std::string& pack);
[[nodiscard]] ApiResult<std::map<std::string, store::AssetRecord>> asset_status_blocking(
    const ServerState& state, const Uuid& device_id, const std::vector<std::string>& asset_keys);

}  // namespace glimmerbox_core::server::handlers
