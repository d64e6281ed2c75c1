/*
 * Serves the phone's manifest, thumbnail or preview, and status requests. Each handler is a
 * coroutine that settles the device id, awaits the body, and then hands a job to blocking_step,
 * where the matching _blocking function runs one store operation through with_store. The first
 * step that fails supplies the error answer and ends the request. Jobs own what they use by value
 * or by move, so they hold no reference into the request.
 */
#include "core/src/server/phone_api/asset_routes.h"

#include <utility>

#include "core/src/base/try.h"
#include "core/src/hash.h"
#include "core/src/server/phone_api/handlers.h"

namespace glimmerbox_core::server::handlers {

json::Read<AssetStatusRequest> AssetStatusRequest::from_json(const json::Json& value) {
  return AssetStatusRequest{GX_TRY(json::field<std::vector<std::string>>(value, "asset_keys"))};
}

// The manifest arrives already parsed and checked against the config, so the store is held only
// for the ingest itself.
ApiResult<store::ManifestAnswer> manifest_blocking(const ServerState& state, const Uuid& device_id,
                                                   const std::string& asset_key,
                                                   const store::Manifest& manifest) {
  return with_store(state, [&](store::Store& store) {
    return store::ingest_manifest(store, device_id, asset_key, manifest);
  });
}

ApiResult<store::DerivedAnswer> derived_blocking(const ServerState& state, const Uuid& device_id,
                                                 const std::string& asset_key,
                                                 store::DerivedKind kind, const std::string& pack) {
  return with_store(state, [&](store::Store& store) {
    return store::store_phone_derived(store, device_id, asset_key, kind, hash::bytes_of(pack));
  });
}

// The std::map result holds each key once and in ascending order, even when the phone asks for a
// key twice.
ApiResult<std::map<std::string, store::AssetRecord>> asset_status_blocking(
    const ServerState& state, const Uuid& device_id, const std::vector<std::string>& asset_keys) {
  return with_store(state, [&](store::Store& store) {
    return store::asset_record(store, device_id, asset_keys);
  });
}

http::Task<http::Response> manifest_handler(ServerState state, http::Request& request) {
  // Judged before the body is awaited, so a request without a usable device id is answered without
  // reading what it sends.
  const ApiResult<Uuid> device_id = device_step(request);
  if (!device_id) {
    co_return error_answer(device_id.error());
  }
  std::string asset_key(path_param(request, "asset_key"));
  auto collected = co_await request.read_body();
  ApiResult<std::string> body = read_body(std::move(collected));
  if (!body) {
    co_return error_answer(body.error());
  }
  // The manifest limit, then the JSON step, on the blocking pool: a manifest may be hundreds of
  // KiB.
  auto job = [state, device = *device_id, key = std::move(asset_key),
              text = *std::move(body)]() -> ApiResult<store::ManifestAnswer> {
    // A manifest that can't be read ends the job here with its error, before manifest_blocking
    // asks for the store.
    const store::Manifest record = GX_TRY(store::read_manifest(text, *state.config));
    return manifest_blocking(state, device, key, record);
  };
  ApiResult<store::ManifestAnswer> answer = co_await blocking_step(state, std::move(job));
  if (!answer) {
    co_return error_answer(std::move(answer).error());
  }
  co_return json_answer(store::to_json(*answer));
}

http::Task<http::Response> derived_handler(ServerState state, http::Request& request) {
  const ApiResult<Uuid> device_id = device_step(request);
  if (!device_id) {
    co_return error_answer(device_id.error());
  }
  std::string asset_key(path_param(request, "asset_key"));
  // Only the raw outcome is kept at this point. It is unpacked after the kind check, so a wrong
  // kind is reported even when reading the body failed too.
  auto collected = co_await request.read_body();
  // The kind is judged before the body is looked at.
  const std::optional<store::DerivedKind> kind =
      store::derived_kind_from_text(path_param(request, "kind"));
  if (!kind) {
    co_return error_answer(ApiError::bad_request("the kind must be thumb or preview"));
  }
  ApiResult<std::string> pack = read_body(std::move(collected));
  if (!pack) {
    co_return error_answer(std::move(pack).error());
  }
  auto job = [state, device = *device_id, key = std::move(asset_key), kind = *kind,
              bytes = *std::move(pack)] {
    return derived_blocking(state, device, key, kind, bytes);
  };
  ApiResult<store::DerivedAnswer> answer = co_await blocking_step(state, std::move(job));
  if (!answer) {
    co_return error_answer(std::move(answer).error());
  }
  co_return json_answer(store::to_json(*answer));
}

http::Task<http::Response> asset_status_handler(ServerState state, http::Request& request) {
  const ApiResult<Uuid> device_id = device_step(request);
  if (!device_id) {
    co_return error_answer(device_id.error());
  }
  auto collected = co_await request.read_body();
  // Declared outside the inner block so that the parsed keys outlive the body text they were read
  // from.
  ApiResult<AssetStatusRequest> asked;
  {
    // The body goes as soon as it has been read.
    ApiResult<std::string> body = read_body(std::move(collected));
    if (!body) {
      co_return error_answer(body.error());
    }
    // Parsing runs as a blocking step of its own, apart from the store job below, and the text is
    // moved into it rather than kept here.
    asked = co_await json_blocking_step<AssetStatusRequest>(state, *std::move(body));
  }
  if (!asked) {
    co_return error_answer(std::move(asked).error());
  }
  // The keys are moved out of the parsed request, so asked must not be read for them after this.
  auto job = [state, device = *device_id, keys = std::move(asked->asset_keys)] {
    return asset_status_blocking(state, device, keys);
  };
  ApiResult<std::map<std::string, store::AssetRecord>> records =
      co_await blocking_step(state, std::move(job));
  if (!records) {
    co_return error_answer(std::move(records).error());
  }
  // The records sit under one "assets" member, so the answer stays an object with that member even
  // when there are no records.
  json::OrderedJson answer = json::OrderedJson::object();
  answer["assets"] = store::to_json(*records);
  co_return json_answer(answer);
}

}  // namespace glimmerbox_core::server::handlers
