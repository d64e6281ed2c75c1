#pragma once
// The library routes for phones: the changes feed, thumbnails in packs, one item's preview, and
// pieces of an item's stored files. They only read: no index row, no file and no change number is
// written, and every paired phone may read every stored item (the phone is authenticated, but
// nothing of it is passed on). The downloads hold the store lock for their lookup alone and read
// library files after releasing it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/server/http/request.h"
#include "core/src/server/library/changes.h"
#include "core/src/server/library/downloads.h"
#include "core/src/server/state.h"

namespace glimmerbox_core::server::handlers {

// POST /v2/library/changes: a ChangesPage as JSON.
[[nodiscard]] http::Task<http::Response> changes_handler(ServerState state, http::Request& request);
// POST /v2/library/thumbs: a thumbnails pack.
[[nodiscard]] http::Task<http::Response> thumbs_handler(ServerState state, http::Request& request);
// GET /v2/library/assets/{asset_key}/preview: a preview pack.
[[nodiscard]] http::Task<http::Response> preview_handler(ServerState state, http::Request& request);
// GET /v2/library/assets/{asset_key}/files/{n}/pieces/{index}: the piece's bytes.
[[nodiscard]] http::Task<http::Response> file_piece_handler(ServerState state,
                                                            http::Request& request);

// The blocking bodies. The feed holds the store lock for the whole page; the others only for
// their lookup.
[[nodiscard]] ApiResult<viewing::ChangesPage> changes_blocking(
    const ServerState& state, const viewing::ChangesRequest& request);
[[nodiscard]] ApiResult<std::string> thumbs_blocking(const ServerState& state,
                                                     const std::vector<std::string>& asset_keys);
[[nodiscard]] ApiResult<std::string> preview_blocking(const ServerState& state,
                                                      const std::string& asset_key);
[[nodiscard]] ApiResult<std::string> file_piece_blocking(const ServerState& state,
                                                         const std::string& asset_key,
                                                         std::uint64_t n, std::uint64_t index);

}  // namespace glimmerbox_core::server::handlers
