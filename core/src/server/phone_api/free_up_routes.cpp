/*
 * Answers a phone's requests to start, look up or cancel a verification of listed assets, to
 * record assets as freed, and to append a batch to its debug log. Each handler settles who asks
 * before it judges the body, then turns the outcome into a JSON answer or an error answer. Work on
 * the store or on log files goes through blocking_step, as a job that owns the data it needs. The
 * three verification handlers meet in the registry at state.free_up, where entries are addressed
 * by device id and verification id together.
 */
#include "core/src/server/phone_api/free_up_routes.h"

#include <utility>

#include <fmt/format.h>

#include "core/src/base/try.h"
#include "core/src/rfc3339.h"
#include "core/src/server/phone_api/handlers.h"
#include "core/src/server/safekeeping/free_up_worker.h"
#include "core/src/server/safekeeping/phone_logs.h"
#include "core/src/server/store/freed.h"

namespace glimmerbox_core::server::handlers {
namespace {

// The device step and the canonical verification id.
struct Asked {
  Uuid device_id{};
  Uuid verification_id{};
};

// The device is settled first, so a request that fails both steps gets the device's error, not the
// one about its id.
ApiResult<Asked> verification_step(const http::Request& request) {
  const Uuid device_id = GX_TRY(device_step(request));
  const Uuid verification_id = GX_TRY(parse_canonical_uuid(path_param(request, "verification_id")));
  return Asked{device_id, verification_id};
}

// Builds a one-field answer: one_member("recorded", 3) gives {"recorded":3}.
json::OrderedJson one_member(std::string_view name, json::OrderedJson value) {
  json::OrderedJson answer = json::OrderedJson::object();
  answer[std::string(name)] = std::move(value);
  return answer;
}

}  // namespace

// A fault in asset_keys becomes the result itself. The number of keys isn't judged here;
// verification_put_handler does that for its own route.
json::Read<KeysRequest> KeysRequest::from_json(const json::Json& value) {
  return KeysRequest{GX_TRY(json::field<std::vector<std::string>>(value, "asset_keys"))};
}

ApiResult<StartedVerification> verification_put_blocking(const ServerState& state,
                                                         const Uuid& device_id,
                                                         const Uuid& verification_id,
                                                         std::vector<std::string> asset_keys) {
  // The store lock goes before the registry's mutex is taken.
  const std::uint64_t total = GX_TRY(with_store(state, [&](store::Store& store) {
    // The lambda only borrows asset_keys, so this must finish before the list is moved into
    // start_verification below.
    return store::items_total_bytes(store, device_id, asset_keys);
  }));
  return start_verification(*state.free_up, device_id, verification_id, std::move(asset_keys),
                            total);
}

// The number that mark_freed returns is what the phone sees as "recorded".
ApiResult<std::uint64_t> freed_blocking(const ServerState& state, const Uuid& device_id,
                                        const std::vector<std::string>& asset_keys) {
  return with_store(
      state, [&](store::Store& store) { return store::mark_freed(store, device_id, asset_keys); });
}

ApiResult<void> debug_logs_blocking(const std::filesystem::path& folder, const Uuid& device_id,
                                    const std::string& batch) {
  // The time given to the log is this server's clock at the moment of appending, not a time sent
  // by the phone.
  auto appended = phone_logs::append_phone_log(folder, device_id, batch, now_rfc3339());
  if (!appended) {
    return std::unexpected(ApiError::internal(
        fmt::format("phone log of {}: {}", uuid_text(device_id), appended.error().display())));
  }
  return {};
}

// Reads the key list, sums the items' sizes in the store, registers the verification and, if the
// registry asks for it, starts the worker. The request is held by reference, so it must stay alive
// while the body is being read; nothing uses it after that.
http::Task<http::Response> verification_put_handler(ServerState state, http::Request& request) {
  // The id is judged before the body is looked at.
  const ApiResult<Asked> asked = verification_step(request);
  auto collected = co_await request.read_body();
  // Checked before the collected body is unwrapped, so a bad id is reported even when reading the
  // body failed too.
  if (!asked) {
    co_return error_answer(asked.error());
  }
  // Declared outside the block so that the parsed keys outlive the raw body, which is destroyed at
  // the closing brace instead of staying in the coroutine's frame through the store step.
  ApiResult<KeysRequest> keys;
  {
    ApiResult<std::string> body = read_body(std::move(collected));
    if (!body) {
      co_return error_answer(body.error());
    }
    keys = co_await json_blocking_step<KeysRequest>(state, *std::move(body));
  }
  if (!keys) {
    co_return error_answer(std::move(keys).error());
  }
  // Before the store or the registry: this answers while the library is away too.
  if (keys->asset_keys.size() > kMaxVerificationKeys) {
    // A list of exactly kMaxVerificationKeys still passes; one more key is refused.
    co_return error_answer(
        ApiError::bad_request(fmt::format("at most {} items at a time", kMaxVerificationKeys)));
  }
  // The job captures by value, so it doesn't depend on this coroutine's locals. It is mutable
  // because it moves its list on, which also means it can be run only once.
  auto job = [state, asked = *asked, list = std::move(keys->asset_keys)]() mutable {
    return verification_put_blocking(state, asked.device_id, asked.verification_id,
                                     std::move(list));
  };
  ApiResult<StartedVerification> started = co_await blocking_step(state, std::move(job));
  if (!started) {
    co_return error_answer(std::move(started).error());
  }
  // Spawned only after the registry has accepted the verification, and only when
  // start_verification says a worker is to be started; otherwise the status alone is answered.
  if (started->start_worker) {
    spawn_verification_worker(state);
  }
  co_return json_answer(to_json(started->status));
}

http::Task<http::Response> verification_get_handler(ServerState state, http::Request& request) {
  const ApiResult<Asked> asked = verification_step(request);
  if (!asked) {
    co_return error_answer(asked.error());
  }
  // Asks the registry directly, without with_store or a blocking step, so looking up progress
  // doesn't wait for the store's lock here.
  const ApiResult<VerificationStatus> status =
      verification_status(*state.free_up, asked->device_id, asked->verification_id);
  if (!status) {
    co_return error_answer(status.error());
  }
  co_return json_answer(to_json(*status));
}

http::Task<http::Response> verification_cancel_handler(ServerState state, http::Request& request) {
  const ApiResult<Asked> asked = verification_step(request);
  if (!asked) {
    co_return error_answer(asked.error());
  }
  if (auto cancelled =
          cancel_verification(*state.free_up, asked->device_id, asked->verification_id);
      !cancelled) {
    co_return error_answer(cancelled.error());
  }
  co_return json_answer(one_member("cancelled", true));
}

http::Task<http::Response> freed_handler(ServerState state, http::Request& request) {
  const ApiResult<Uuid> device_id = device_step(request);
  if (!device_id) {
    co_return error_answer(device_id.error());
  }
  auto collected = co_await request.read_body();
  ApiResult<KeysRequest> keys;
  {
    ApiResult<std::string> body = read_body(std::move(collected));
    if (!body) {
      co_return error_answer(body.error());
    }
    keys = co_await json_blocking_step<KeysRequest>(state, *std::move(body));
  }
  if (!keys) {
    co_return error_answer(std::move(keys).error());
  }
  // Not mutable, unlike the job in verification_put_handler: freed_blocking only reads the list.
  auto job = [state, device = *device_id, list = std::move(keys->asset_keys)] {
    return freed_blocking(state, device, list);
  };
  const ApiResult<std::uint64_t> recorded = co_await blocking_step(state, std::move(job));
  if (!recorded) {
    co_return error_answer(recorded.error());
  }
  co_return json_answer(one_member("recorded", *recorded));
}

http::Task<http::Response> debug_logs_handler(ServerState state, http::Request& request) {
  const ApiResult<Uuid> device_id = device_step(request);
  if (!device_id) {
    co_return error_answer(device_id.error());
  }
  auto collected = co_await request.read_body();
  // Off without a folder, whatever the batch.
  if (!state.config->phone_logs_dir) {
    co_return error_answer(ApiError::not_found("debug logging is disabled"));
  }
  std::filesystem::path folder = *state.config->phone_logs_dir;
  // Unwrapped only after the folder check, so with logging off the phone is told that, even if its
  // body was refused as too large.
  ApiResult<std::string> batch = read_body(std::move(collected));
  if (!batch) {
    co_return error_answer(std::move(batch).error());
  }
  // Measures the batch as read_body delivers it; one of exactly max_log_batch_bytes is accepted.
  if (batch->size() > state.config->max_log_batch_bytes) {
    co_return error_answer(ApiError::too_large("log batch too large"));
  }
  // Taken now because the batch is moved into the job below, and the answer still has to report
  // its size.
  const std::size_t bytes = batch->size();
  auto job = [folder = std::move(folder), device = *device_id, body = *std::move(batch)] {
    return debug_logs_blocking(folder, device, body);
  };
  const ApiResult<void> appended = co_await blocking_step(state, std::move(job));
  if (!appended) {
    co_return error_answer(appended.error());
  }
  co_return json_answer(one_member("bytes", bytes));
}

}  // namespace glimmerbox_core::server::handlers
