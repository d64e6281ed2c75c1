#pragma once
// The one error value of the phone API. Every refusal or failure a phone can receive carries a
// sentence for the person holding the phone, a code word, the HTTP status and retry advice. The
// status and advice belong to the code word: each code has exactly one pair, fixed here.
//
// Answers are plain data (status, headers, body); the HTTP server writes them out and the
// sealing middleware may seal the body, leaving status and the retry headers readable.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/base/try.h"
#include "core/src/error.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server {

inline constexpr std::string_view kApiErrorLogTarget = "glimmerbox_core::server::api_error";
inline constexpr std::string_view kRetryHeader = "x-gx-retry";
inline constexpr std::string_view kRetryAfterHeader = "retry-after";
inline constexpr std::string_view kRetryAfterSeconds = "30";
inline constexpr std::string_view kJsonContentType = "application/json";

// What the phone should do next.
enum class RetryAdvice : std::uint8_t {
  Now = 0,      // the same request may be sent again at once
  Later = 1,    // again after a pause; the answer carries "retry-after"
  Restart = 2,  // the operation must start again from its beginning
  Never = 3,    // sending it again will not help
};

// "now", "later", "restart" or "never".
[[nodiscard]] std::string_view retry_word(RetryAdvice retry);

// An HTTP answer as plain data.
struct ApiResponse {
  std::uint16_t status = 0;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class ApiError {
 public:
  // Code words that take the caller's message.
  [[nodiscard]] static ApiError bad_request(std::string message);
  [[nodiscard]] static ApiError upload_failed(std::string message);
  [[nodiscard]] static ApiError library_unavailable(std::string message);
  [[nodiscard]] static ApiError conflict(std::string message);
  [[nodiscard]] static ApiError internal(std::string message);
  [[nodiscard]] static ApiError not_found(std::string message);
  [[nodiscard]] static ApiError too_large(std::string message);

  // Code words with their fixed sentence.
  [[nodiscard]] static ApiError unauthorized();
  [[nodiscard]] static ApiError device_revoked();
  [[nodiscard]] static ApiError length_required();
  [[nodiscard]] static ApiError pairing_pending();
  [[nodiscard]] static ApiError pairing_refused();
  [[nodiscard]] static ApiError bad_seal();
  [[nodiscard]] static ApiError rate_limited();
  [[nodiscard]] static ApiError unknown_upload();
  [[nodiscard]] static ApiError unknown_verification();

  // A library-level failure: Unavailable is 503 with its own text, NoSpace 507 and InvalidInput
  // 400 with its own text; every other case is internal with the error's display text.
  [[nodiscard]] static ApiError from_store_error(CoreError error);
  // An SQLite failure of a store operation: internal, "database error: {}".
  [[nodiscard]] static ApiError internal_from(const sqlite::Error& error);

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] std::string_view code() const { return code_; }
  [[nodiscard]] std::uint16_t status() const { return status_; }
  [[nodiscard]] RetryAdvice retry() const { return retry_; }

  // {"error":{"code":...,"message":...,"retry":...}}, compact, members in that order.
  [[nodiscard]] std::string body() const;

  // The answer. A 5xx other than library_unavailable logs "request failed" at ERROR; other
  // refusals are the phone's business and aren't logged.
  [[nodiscard]] ApiResponse into_response() &&;

  bool operator==(const ApiError&) const = default;

  // A code word's fixed row of the table (in the source file).
  struct Row;

 private:
  ApiError(const Row& row, std::string message);

  std::string message_;
  std::string_view code_;
  std::uint16_t status_;
  RetryAdvice retry_;
};

template <typename T>
using ApiResult = std::expected<T, ApiError>;

// How GX_TRY passes a lower layer's failure up as the phone API's error.
[[nodiscard]] inline ApiError convert_error(std::type_identity<ApiError>, CoreError&& error) {
  return ApiError::from_store_error(std::move(error));
}
[[nodiscard]] inline ApiError convert_error(std::type_identity<ApiError>, sqlite::Error&& error) {
  return ApiError::internal_from(error);
}

}  // namespace glimmerbox_core::server
