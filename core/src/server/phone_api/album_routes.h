#pragma once
// The album routes for phones: create an album under the phone's own id, and add or remove
// items, Favorites included. Any paired phone may edit any album; the handlers need the phone
// authenticated but pass nothing of it on. The id's form and the key limits are judged by the
// work itself, after the store lock is taken, so a phone hears first that the library is away.

#include <string>

#include "core/src/server/http/request.h"
#include "core/src/server/library/viewing.h"
#include "core/src/server/state.h"

namespace glimmerbox_core::server::handlers {

// PUT /v2/library/albums/{album_id}: {"added", "album_id", "created"}.
[[nodiscard]] http::Task<http::Response> album_put_handler(ServerState state,
                                                           http::Request& request);
// POST /v2/library/albums/{album_id}/items: {"added", "removed"}.
[[nodiscard]] http::Task<http::Response> album_items_handler(ServerState state,
                                                             http::Request& request);

// Blocking: each takes the store lock for the whole call.
[[nodiscard]] ApiResult<viewing::NewAlbumAnswer> album_put_blocking(
    const ServerState& state, const std::string& album_id, const viewing::NewAlbumRequest& request);
[[nodiscard]] ApiResult<viewing::AlbumItemsAnswer> album_items_blocking(
    const ServerState& state, const std::string& album_id,
    const viewing::AlbumItemsRequest& request);

}  // namespace glimmerbox_core::server::handlers
