#include "core/src/server/phone_api/library_routes.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "core/src/server/library/downloads.h"
#include "core/src/server/phone_api/body_budget.h"
#include "core/src/server/phone_api/handlers.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::handlers {
namespace {

// What a file piece holds of the body budget while it is answered: the piece, and its sealed
// copy beside it while it is sealed.
constexpr std::uint64_t kPieceHeldBytes = 2 * viewing::kPieceSize;

// 200 with bytes that aren't JSON (a pack or a piece).
http::Response bytes_answer(std::string bytes) {
  http::Response out;
  out.status = 200;
  out.headers.set("content-type", "application/octet-stream");
  out.body = std::move(bytes);
  return out;
}

// The device step, the body read and the JSON step of the two POST routes.
template <typename Record>
http::Task<ApiResult<Record>> read_record(const ServerState& state, http::Request& request) {
  if (const ApiResult<Uuid> device_id = device_step(request); !device_id) {
    co_return std::unexpected(device_id.error());
  }
  auto collected = co_await request.read_body();
  // The body goes as soon as it has been read.
  ApiResult<std::string> body = read_body(std::move(collected));
  if (!body) {
    co_return std::unexpected(body.error());
  }
  co_return co_await json_blocking_step<Record>(state, *std::move(body));
}

}  // namespace

ApiResult<viewing::ChangesPage> changes_blocking(const ServerState& state,
                                                 const viewing::ChangesRequest& request) {
  return with_store(state, [&](store::Store& store) {
    return viewing::changes(store.conn(), request.since, request.limit);
  });
}

ApiResult<std::string> thumbs_blocking(const ServerState& state,
                                       const std::vector<std::string>& asset_keys) {
  // The store is taken before the keys are counted: a closed library answers 503 first.
  const viewing::ThumbsLookup lookup =
      GX_TRY(with_store(state, [&](store::Store& store) -> ApiResult<viewing::ThumbsLookup> {
        return viewing::thumbs(store.conn(), store.layout().root, asset_keys);
      }));
  viewing::ThumbsPack pack = viewing::thumbs_pack(lookup);
  if (pack.unreadable > 0 && library_gone(state)) {
    return std::unexpected(ApiError::library_unavailable("the library's drive went away"));
  }
  return std::move(pack.bytes);
}

ApiResult<std::string> preview_blocking(const ServerState& state, const std::string& asset_key) {
  const std::optional<viewing::DerivedFile> preview = GX_TRY(
      with_store(state, [&](store::Store& store) -> ApiResult<std::optional<viewing::DerivedFile>> {
        return viewing::derived_file(store.conn(), store.layout().root, asset_key, "preview");
      }));
  if (!preview) {
    return std::unexpected(ApiError::not_found("this item has no preview"));
  }
  auto pack = viewing::preview_pack(*preview);
  if (!pack) {
    return std::unexpected(
        file_read_error(state, pack.error().path, pack.error().error, pack.error().reason));
  }
  return *std::move(pack);
}

ApiResult<std::string> file_piece_blocking(const ServerState& state, const std::string& asset_key,
                                           std::uint64_t n, std::uint64_t index) {
  const viewing::FilePiece piece =
      GX_TRY(with_store(state, [&](store::Store& store) -> ApiResult<viewing::FilePiece> {
        return viewing::file_piece(store.conn(), store.layout().root, asset_key, n, index);
      }));
  auto bytes = viewing::read_file_range(piece);
  if (!bytes) {
    return std::unexpected(
        file_read_error(state, bytes.error().path, bytes.error().error, bytes.error().reason));
  }
  return *std::move(bytes);
}

http::Task<http::Response> changes_handler(ServerState state, http::Request& request) {
  ApiResult<viewing::ChangesRequest> asked =
      co_await read_record<viewing::ChangesRequest>(state, request);
  if (!asked) {
    co_return error_answer(std::move(asked).error());
  }
  // The page is written out on the blocking thread too, once the store lock is released: a
  // large page takes milliseconds to write, which no I/O thread should spend.
  auto job = [state, record = *asked]() -> ApiResult<std::string> {
    return viewing::to_json_text(GX_TRY(changes_blocking(state, record)));
  };
  ApiResult<std::string> page = co_await blocking_step(state, std::move(job));
  if (!page) {
    co_return error_answer(std::move(page).error());
  }
  co_return json_text_answer(*std::move(page));
}

http::Task<http::Response> thumbs_handler(ServerState state, http::Request& request) {
  ApiResult<viewing::ThumbsRequest> asked =
      co_await read_record<viewing::ThumbsRequest>(state, request);
  if (!asked) {
    co_return error_answer(std::move(asked).error());
  }
  auto job = [state, keys = std::move(asked->asset_keys)] { return thumbs_blocking(state, keys); };
  ApiResult<std::string> pack = co_await blocking_step(state, std::move(job));
  if (!pack) {
    co_return error_answer(std::move(pack).error());
  }
  co_return bytes_answer(*std::move(pack));
}

http::Task<http::Response> preview_handler(ServerState state, http::Request& request) {
  if (const ApiResult<Uuid> device_id = device_step(request); !device_id) {
    co_return error_answer(device_id.error());
  }
  auto job = [state, key = std::string(path_param(request, "asset_key"))] {
    return preview_blocking(state, key);
  };
  ApiResult<std::string> pack = co_await blocking_step(state, std::move(job));
  if (!pack) {
    co_return error_answer(std::move(pack).error());
  }
  co_return bytes_answer(*std::move(pack));
}

http::Task<http::Response> file_piece_handler(ServerState state, http::Request& request) {
  if (const ApiResult<Uuid> device_id = device_step(request); !device_id) {
    co_return error_answer(device_id.error());
  }
  // n first: a request whose two numbers are both bad names n.
  const ApiResult<std::uint64_t> n = parse_canonical_number(path_param(request, "n"));
  if (!n) {
    co_return error_answer(n.error());
  }
  const ApiResult<std::uint64_t> index = parse_canonical_number(path_param(request, "index"));
  if (!index) {
    co_return error_answer(index.error());
  }
  // A piece is held whole, then sealed beside itself, until its answer is written: the pieces
  // in flight take their share of the server's body budget, so that however many are asked at
  // once (and however slowly their answers are read) the memory they hold stays bounded. One
  // beyond the budget waits for its turn before it reads a byte of the file.
  auto lease =
      std::make_shared<BodyBudget::Lease>(co_await state.chunk_bodies->acquire(kPieceHeldBytes));
  auto job = [state, key = std::string(path_param(request, "asset_key")), n = *n, index = *index] {
    return file_piece_blocking(state, key, n, index);
  };
  ApiResult<std::string> bytes = co_await blocking_step(state, std::move(job));
  if (!bytes) {
    co_return error_answer(std::move(bytes).error());
  }
  http::Response answer = bytes_answer(*std::move(bytes));
  answer.held_until_sent = std::move(lease);
  co_return answer;
}

}  // namespace glimmerbox_core::server::handlers
