/*
 * Turns two phone requests about albums into store calls and JSON answers. Each handler
 * instantiates the same coroutine template with its own request type and blocking function, so
 * both routes run the same steps in the same order. A step that fails ends the coroutine with an
 * error answer, and the store work starts only once the device check and the parsing have
 * succeeded.
 */
#include "core/src/server/phone_api/album_routes.h"

#include <utility>

#include "core/src/server/phone_api/handlers.h"

namespace glimmerbox_core::server::handlers {
namespace {

std::string album_id_param(const http::Request& request) {
  // A route without the parameter gives an empty id, which is passed on and not refused here.
  return std::string(request.params.find("album_id").value_or(std::string_view()));
}

// The frame both routes share: the device step, the body read and the JSON step, then the
// blocking step with `work` on the album id and the request.
template <typename Request, typename Work>
http::Task<http::Response> album_route(ServerState state, http::Request& request, Work work) {
  // Comes before the body is read, so a refused device costs no body read; the id itself isn't
  // used further.
  const ApiResult<Uuid> device_id = device_step(request);
  if (!device_id) {
    co_return error_answer(device_id.error());
  }
  std::string album_id = album_id_param(request);
  auto collected = co_await request.read_body();
  // Declared outside the block so that the parsed request outlives the body text.
  ApiResult<Request> asked;
  {
    // The body goes as soon as it has been read.
    ApiResult<std::string> body = read_body(std::move(collected));
    if (!body) {
      co_return error_answer(body.error());
    }
    asked = co_await json_blocking_step<Request>(state, *std::move(body));
  }
  if (!asked) {
    co_return error_answer(std::move(asked).error());
  }
  // The job owns its id and record, so it holds no reference to the HTTP request while it runs;
  // state is copied because blocking_step needs it too.
  auto job = [state, work, id = std::move(album_id), record = *std::move(asked)] {
    return work(state, id, record);
  };
  auto answer = co_await blocking_step(state, std::move(job));
  if (!answer) {
    co_return error_answer(std::move(answer).error());
  }
  co_return json_answer(viewing::to_json(*answer));
}

}  // namespace

ApiResult<viewing::NewAlbumAnswer> album_put_blocking(const ServerState& state,
                                                      const std::string& album_id,
                                                      const viewing::NewAlbumRequest& request) {
  return with_store(state, [&](store::Store& store) {
    return viewing::create_album_from_phone(store, album_id, request);
  });
}

ApiResult<viewing::AlbumItemsAnswer> album_items_blocking(
    const ServerState& state, const std::string& album_id,
    const viewing::AlbumItemsRequest& request) {
  return with_store(state, [&](store::Store& store) {
    return viewing::change_album_items(store, album_id, request);
  });
}

http::Task<http::Response> album_put_handler(ServerState state, http::Request& request) {
  // The coroutine keeps the request by reference, so the caller must keep it alive until the task
  // has finished.
  return album_route<viewing::NewAlbumRequest>(std::move(state), request, album_put_blocking);
}

http::Task<http::Response> album_items_handler(ServerState state, http::Request& request) {
  return album_route<viewing::AlbumItemsRequest>(std::move(state), request, album_items_blocking);
}

}  // namespace glimmerbox_core::server::handlers
