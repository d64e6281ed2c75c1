#pragma once
// The frame that every phone route's handler shares: the device step (the authenticated phone
// from the request's extensions), canonical path parameters, the body read, the blocking step
// (all file and index work as one job on the blocking pool) and the answer step; the fallback for
// paths that no route matches; and the server and info routes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/src/json.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/http/request.h"
#include "core/src/server/http/runtime.h"
#include "core/src/server/phone_api/answers.h"
#include "core/src/server/state.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::handlers {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::server::handlers";

// The authenticated phone's device id; internal "route is missing authentication" when the route
// was wired without the sealing middleware.
[[nodiscard]] std::expected<Uuid, ApiError> device_step(const http::Request& request);

// A path parameter of the matched route; empty when the route has none of that name.
[[nodiscard]] inline std::string_view path_param(const http::Request& request,
                                                 std::string_view name) {
  return request.params.find(name).value_or(std::string_view());
}

// Only the lowercase hyphenated text of a UUID; else bad_request "not a canonical UUID: {}".
[[nodiscard]] std::expected<Uuid, ApiError> parse_canonical_uuid(std::string_view text);
// Only plain decimal digits without a leading zero, up to the largest u64; else bad_request
// "not a canonical number: {}".
[[nodiscard]] std::expected<std::uint64_t, ApiError> parse_canonical_number(std::string_view text);
// A header as a u64 (an optional "+" and leading zeros allowed): bad_request "missing header {}"
// when absent or not visible ASCII, "header {} must be a non-negative integer" otherwise.
[[nodiscard]] std::expected<std::uint64_t, ApiError> read_header_number(
    const http::Headers& headers, std::string_view name);
// The collected body, or too_large "request body too large" / bad_request
// "Failed to buffer the request body: {}".
[[nodiscard]] std::expected<std::string, ApiError> read_body(
    std::expected<std::string, http::BodyError> collected);

// The JSON step: the body read as the route's request record, or bad_request "invalid JSON: {}"
// with the reader's message (which ends with the position when one is known).
template <typename T>
[[nodiscard]] std::expected<T, ApiError> json_step(std::string_view body) {
  auto record = json::parse_as<T>(body);
  if (!record) {
    return std::unexpected(ApiError::bad_request(fmt::format("invalid JSON: {}", record.error())));
  }
  return *std::move(record);
}

// JSON bodies longer than this are read on the blocking pool: a body of the largest size a route
// takes costs milliseconds to read, which an io thread must not spend while other phones wait.
inline constexpr std::size_t kJsonInlineBytes = 4 * 1024;

// The JSON step, run on the blocking pool for a body longer than kJsonInlineBytes.
template <typename T>
[[nodiscard]] http::Task<std::expected<T, ApiError>> json_blocking_step(const ServerState& state,
                                                                        std::string body);

// A failed read of a library file for a phone, as the phone's answer: 503 when the library went
// away, else logged and 404 (not found) or 500. Takes the store lock: never call it while holding
// it. Blocking.
[[nodiscard]] ApiError file_read_error(const ServerState& state, const std::filesystem::path& path,
                                       std::error_code error);
// The same, where `reason` says why the read failed in the system's error text's place.
[[nodiscard]] ApiError file_read_error(const ServerState& state, const std::filesystem::path& path,
                                       std::error_code error, std::string_view reason);

// 404 "no such endpoint" for every path no route matches, whatever the method; reads nothing.
[[nodiscard]] http::Task<http::Response> fallback_handler(http::Request& request);

// The blocking step: the job runs on the state's blocking pool while the handler waits; a job
// that threw answers internal "background task failed: {}". The job must own what it uses (the
// request may be gone by the time it runs to its end). Name the job before passing it in: g++ 12
// destroys a lambda written inside a co_await expression twice.
template <typename Job>
[[nodiscard]] auto blocking_step(const ServerState& state, Job job)
    -> http::Task<std::invoke_result_t<Job&>> {
  auto done = co_await http::run_blocking(state.runtime->blocking(), std::move(job));
  if (!done) {
    co_return std::unexpected(
        ApiError::internal(fmt::format("background task failed: {}", done.error().message)));
  }
  co_return *std::move(done);
}

template <typename T>
http::Task<std::expected<T, ApiError>> json_blocking_step(const ServerState& state,
                                                          std::string body) {
  if (body.size() <= kJsonInlineBytes) {
    co_return json_step<T>(body);
  }
  auto job = [body = std::move(body)] { return json_step<T>(body); };
  co_return co_await blocking_step(state, std::move(job));
}

// GET /v2/server: who this desktop is, for anyone; no store, no lock.
[[nodiscard]] http::Task<http::Response> server_handler(ServerState state, http::Request& request);
// GET /v2/info: the desktop as the asking phone sees it; answers while the library is away.
[[nodiscard]] http::Task<http::Response> info_handler(ServerState state, http::Request& request);

struct InfoFacts {
  std::uint64_t free_bytes = 0;
  bool available = false;
  std::optional<std::string> name;
};
// The library's availability and free space and the phone's name. Blocking: takes the store
// lock, then (when no store is open) the device-states mutex.
[[nodiscard]] std::expected<InfoFacts, ApiError> info_blocking(ServerState state, Uuid device_id);

}  // namespace glimmerbox_core::server::handlers
