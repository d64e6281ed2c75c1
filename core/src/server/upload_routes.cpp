#include "core/src/server/upload_routes.h"

#include <utility>

#include "core/src/base/try.h"
#include "core/src/hash.h"
#include "core/src/platform/services.h"
#include "core/src/server/handlers.h"
#include "core/src/server/sealing.h"
#include "core/src/server/upload_checks.h"

namespace glimmerbox_core::server::handlers {
namespace {

// The header's name as its messages give it.
constexpr std::string_view kChunkSizeHeader = "x-gx-chunk-size";

std::string_view path_param(const http::Request& request, std::string_view name) {
  return request.params.find(name).value_or(std::string_view());
}

struct UploadRequest {
  Uuid device_id{};
  Uuid upload_id{};
};

// The device step, then the upload id of the path.
ApiResult<UploadRequest> upload_request(const http::Request& request) {
  const Uuid device_id = GX_TRY(device_step(request));
  const Uuid upload_id = GX_TRY(parse_canonical_uuid(path_param(request, "upload_id")));
  return UploadRequest{device_id, upload_id};
}

// A chunk index: digits after at most one "+", leading zeros allowed.
ApiResult<std::uint64_t> parse_chunk_index(std::string_view text) {
  const std::optional<std::uint64_t> index = http::parse_content_length(text);
  if (!index) {
    return std::unexpected(ApiError::bad_request("chunk index must be a non-negative integer"));
  }
  return *index;
}

// The chunk's upload, index and chunk size. Behind the sealing middleware they are the parts it
// read from the canonical path and X-GX-Chunk-Size, and nothing is read again. A request that
// comes without them (the handler called on its own) has them read here, in this order: the
// upload id canonically, the index and then the header leniently.
ApiResult<sealing::ChunkRequest> chunk_request(const http::Request& request) {
  if (const auto* read = request.extensions.get<sealing::ChunkRequest>()) {
    return *read;
  }
  const Uuid upload_id = GX_TRY(parse_canonical_uuid(path_param(request, "upload_id")));
  const std::uint64_t index = GX_TRY(parse_chunk_index(path_param(request, "index")));
  const std::uint64_t chunk_size =
      GX_TRY(read_header_number(request.head.headers, kChunkSizeHeader));
  return sealing::ChunkRequest{upload_id, index, chunk_size};
}

// The answer of a store call that may have begun a check: the check is started before the
// answer goes out, once the store lock is free again.
template <typename Answer>
http::Response answer_and_check(const ServerState& state,
                                ApiResult<store::WithCheck<Answer>> result) {
  if (!result) {
    return error_answer(std::move(result).error());
  }
  if (result->check) {
    spawn_upload_check(clone_state(state), *std::move(result->check));
  }
  return json_answer(store::to_json(result->answer));
}

}  // namespace

ApiResult<store::WithCheck<store::ChunkAnswer>> chunk_blocking(
    const ServerState& state, const Uuid& device_id, const Uuid& upload_id, std::uint64_t index,
    std::uint64_t chunk_size, std::string bytes) {
  // Hashed before the lock, so that other phones' requests aren't held up by it.
  const std::string sha256 = hash::sha256_hex(bytes);
  return with_store(state, [&](store::Store& store) {
    return store::receive_chunk(store, device_id, upload_id, index, chunk_size, sha256,
                                hash::bytes_of(bytes));
  });
}

ApiResult<store::WithCheck<store::SealAnswer>> seal_blocking(const ServerState& state,
                                                             const Uuid& device_id,
                                                             const Uuid& upload_id,
                                                             const store::Seal& seal) {
  return with_store(state, [&](store::Store& store) {
    return store::seal_upload(store, device_id, upload_id, seal);
  });
}

ApiResult<store::UploadStatusAnswer> upload_status_blocking(const ServerState& state,
                                                            const Uuid& device_id,
                                                            const Uuid& upload_id) {
  return with_store(state, [&](store::Store& store) {
    return store::upload_status(store, device_id, upload_id);
  });
}

http::Task<http::Response> chunk_handler(ServerState state, http::Request& request) {
  // The sealing middleware has collected (and opened) the body already.
  auto collected = co_await request.read_body();
  const ApiResult<Uuid> device_id = device_step(request);
  if (!device_id) {
    co_return error_answer(device_id.error());
  }
  const ApiResult<sealing::ChunkRequest> chunk = chunk_request(request);
  if (!chunk) {
    co_return error_answer(chunk.error());
  }
  ApiResult<std::string> bytes = read_body(std::move(collected));
  if (!bytes) {
    co_return error_answer(std::move(bytes).error());
  }
  // A phone that is sending chunks keeps the PC from falling asleep under it.
  platform::keep_awake_for(kAwakeAfterChunk);
  auto job = [state, device = *device_id, parts = *chunk, body = *std::move(bytes)]() mutable {
    return chunk_blocking(state, device, parts.upload_id, parts.index, parts.chunk_size,
                          std::move(body));
  };
  auto result = co_await blocking_step(state, std::move(job));
  co_return answer_and_check(state, std::move(result));
}

http::Task<http::Response> seal_handler(ServerState state, http::Request& request) {
  auto collected = co_await request.read_body();
  const ApiResult<UploadRequest> asked = upload_request(request);
  if (!asked) {
    co_return error_answer(asked.error());
  }
  const ApiResult<std::string> body = read_body(std::move(collected));
  if (!body) {
    co_return error_answer(body.error());
  }
  ApiResult<store::Seal> seal = json_step<store::Seal>(*body);
  if (!seal) {
    co_return error_answer(std::move(seal).error());
  }
  auto job = [state, device = asked->device_id, upload = asked->upload_id,
              values = *std::move(seal)] { return seal_blocking(state, device, upload, values); };
  auto result = co_await blocking_step(state, std::move(job));
  co_return answer_and_check(state, std::move(result));
}

http::Task<http::Response> upload_status_handler(ServerState state, http::Request& request) {
  const ApiResult<UploadRequest> asked = upload_request(request);
  if (!asked) {
    co_return error_answer(asked.error());
  }
  auto job = [state, device = asked->device_id, upload = asked->upload_id] {
    return upload_status_blocking(state, device, upload);
  };
  ApiResult<store::UploadStatusAnswer> answer = co_await blocking_step(state, std::move(job));
  if (!answer) {
    co_return error_answer(std::move(answer).error());
  }
  co_return json_answer(store::to_json(*answer));
}

}  // namespace glimmerbox_core::server::handlers
