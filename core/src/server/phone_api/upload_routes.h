#pragma once
// The upload routes: a file's chunks, its seal, and the upload's status. The handlers keep
// nothing themselves; every fact about an upload lives in the index and its staging file.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/src/server/http/request.h"
#include "core/src/server/state.h"
#include "core/src/server/store/uploads.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::handlers {

// How long the system is kept awake after each chunk that arrives.
inline constexpr std::chrono::seconds kAwakeAfterChunk{120};
// A chunk whose index another request of the same upload is taking looks again this often.
inline constexpr std::chrono::milliseconds kChunkClaimRetry{10};

// PUT /v2/uploads/{upload_id}/chunks/{index}: one chunk's bytes, with X-GX-Chunk-Size.
[[nodiscard]] http::Task<http::Response> chunk_handler(ServerState state, http::Request& request);
// PUT /v2/uploads/{upload_id}/seal: the file's size, chunk size, chunk count and SHA-256.
[[nodiscard]] http::Task<http::Response> seal_handler(ServerState state, http::Request& request);
// GET /v2/uploads/{upload_id}: where the upload stands.
[[nodiscard]] http::Task<http::Response> upload_status_handler(ServerState state,
                                                               http::Request& request);

// Blocking: takes the store lock.
[[nodiscard]] ApiResult<store::WithCheck<store::SealAnswer>> seal_blocking(const ServerState& state,
                                                                           const Uuid& device_id,
                                                                           const Uuid& upload_id,
                                                                           const store::Seal& seal);
// Blocking: takes the store lock.
[[nodiscard]] ApiResult<store::UploadStatusAnswer> upload_status_blocking(const ServerState& state,
                                                                          const Uuid& device_id,
                                                                          const Uuid& upload_id);

}  // namespace glimmerbox_core::server::handlers
