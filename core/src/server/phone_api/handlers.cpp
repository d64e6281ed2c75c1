/*
 * Turns the parts of a phone's request, and failed reads of library files, into either a plain
 * value or the ApiError to answer with. The request readers touch no shared state, so a handler
 * can run them on an io thread and stop at the first error. file_read_error differs: it asks
 * library_gone about the state before it looks at the error code, so its answer depends on the
 * library at that moment.
 */
#include "core/src/server/phone_api/handlers.h"

#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/server/phone_api/protocol.h"
#include "core/src/server/phone_api/sealing.h"

namespace glimmerbox_core::server::handlers {

std::expected<Uuid, ApiError> device_step(const http::Request& request) {
  const sealing::DeviceContext* context = request.extensions.get<sealing::DeviceContext>();
  if (context == nullptr) {
    return std::unexpected(ApiError::internal("route is missing authentication"));
  }
  return context->device_id;
}

std::expected<Uuid, ApiError> parse_canonical_uuid(std::string_view text) {
  const std::optional<Uuid> id = parse_uuid(text);
  // Writing the id back and comparing leaves one accepted spelling per id, however lenient
  // parse_uuid is: an upper-case id parses to the same value but no longer equals its text.
  if (!id || uuid_text(*id) != text) {
    return std::unexpected(ApiError::bad_request(fmt::format("not a canonical UUID: {}", text)));
  }
  return *id;
}

std::expected<std::uint64_t, ApiError> parse_canonical_number(std::string_view text) {
  const std::optional<std::uint64_t> number = protocol::parse_canonical_decimal(text);
  if (!number) {
    return std::unexpected(ApiError::bad_request(fmt::format("not a canonical number: {}", text)));
  }
  return *number;
}

std::expected<std::uint64_t, ApiError> read_header_number(const http::Headers& headers,
                                                          std::string_view name) {
  const std::optional<std::string_view> value = headers.find(name);
  // An empty value passes this check and fails as a number below; a value with a byte such as 0x80
  // counts as missing.
  if (!value || !protocol::is_visible_ascii(*value)) {
    return std::unexpected(ApiError::bad_request(fmt::format("missing header {}", name)));
  }
  // The same reading as a Content-Length: digits after at most one "+", leading zeros allowed.
  const std::optional<std::uint64_t> number = http::parse_content_length(*value);
  if (!number) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("header {} must be a non-negative integer", name)));
  }
  return *number;
}

std::expected<std::string, ApiError> read_body(
    std::expected<std::string, http::BodyError> collected) {
  if (collected) {
    return *std::move(collected);
  }
  if (collected.error().kind == http::BodyError::Kind::TooLarge) {
    return std::unexpected(ApiError::too_large("request body too large"));
  }
  return std::unexpected(ApiError::bad_request(
      fmt::format("Failed to buffer the request body: {}", collected.error().message)));
}

ApiError file_read_error(const ServerState& state, const std::filesystem::path& path,
                         std::error_code error) {
  return file_read_error(state, path, error, error.message());
}

ApiError file_read_error(const ServerState& state, const std::filesystem::path& path,
                         std::error_code error, std::string_view reason) {
  // This comes before the error code: files on an unplugged drive also read as not found, and a
  // 404 would tell the phone that the item itself is missing.
  if (library_gone(state)) {
    return ApiError::library_unavailable("the library's drive went away");
  }
  log::warn(kLogTarget, "a library file couldn't be read for a phone",
            {{"path", path}, {"error", reason}});
  // Comparing with std::errc matches by condition, so the platform's own not-found codes count
  // too.
  if (error == std::errc::no_such_file_or_directory) {
    return ApiError::not_found("the file isn't in the library");
  }
  return ApiError::internal(fmt::format("couldn't read {}: {}", path_text(path), reason));
}

http::Task<http::Response> fallback_handler(http::Request&) {
  co_return error_answer(ApiError::not_found("no such endpoint"));
}

}  // namespace glimmerbox_core::server::handlers
