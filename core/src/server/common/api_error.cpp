/*
 * Builds the phone API's errors from a fixed table and renders them as answers. A named
 * constructor pairs a row with a sentence, either the caller's or the row's own, and store and
 * SQLite failures are first mapped onto one of those rows. into_response() then logs serious
 * failures, sets the status and retry headers and takes its JSON from body(). Since status and
 * advice are only ever copied from a row, a code word can't appear with a different pair.
 */
#include "core/src/server/common/api_error.h"

#include <fmt/core.h>

#include "core/src/json.h"
#include "core/src/log.h"

namespace glimmerbox_core::server {

// One code word with its fixed status, advice and, where the constructor takes no message, its
// sentence.
struct ApiError::Row {
  // ApiError keeps this view rather than a copy of the text, so it must refer to storage that
  // lasts for the whole program, as the string literals below do.
  std::string_view code;
  std::uint16_t status;
  RetryAdvice retry;
  std::string_view message;
};

namespace {

using Row = ApiError::Row;
// Short names that keep each table row readable; the nested rows namespace finds them by ordinary
// lookup.
constexpr auto Now = RetryAdvice::Now;
constexpr auto Later = RetryAdvice::Later;
constexpr auto Restart = RetryAdvice::Restart;
constexpr auto Never = RetryAdvice::Never;

}  // namespace

namespace rows {
namespace {

// The empty sentence is never sent: the constructor for this row takes its text from the caller.
constexpr Row kBadRequest{"bad_request", 400, Never, ""};
constexpr Row kUploadFailed{"upload_failed", 410, Restart, ""};
constexpr Row kLibraryUnavailable{"library_unavailable", 503, Later, ""};
constexpr Row kConflict{"conflict", 409, Never, ""};
constexpr Row kInternal{"internal", 500, Later, ""};
constexpr Row kNotFound{"not_found", 404, Never, ""};
constexpr Row kTooLarge{"too_large", 413, Never, ""};
// This row and device_revoked share status 401 but differ in advice, as the two pairing rows do
// with 403, so the status alone doesn't tell a phone whether to try again.
constexpr Row kUnauthorized{"unauthorized", 401, Later,
                            "this desktop doesn't recognise the device or its auth stamp"};
constexpr Row kDeviceRevoked{"device_revoked", 401, Never,
                             "this phone was removed from the desktop; pair it again"};
constexpr Row kLengthRequired{
    "length_required", 411, Never,
    "Content-Length is required (chunked transfer encoding is not accepted)"};
constexpr Row kPairingPending{"pairing_pending", 403, Later,
                              "waiting for this phone to be allowed on the desktop"};
constexpr Row kPairingRefused{
    "pairing_refused", 403, Never,
    "this pairing code is unknown, expired or already used; show a new QR code"};
constexpr Row kBadSeal{"bad_seal", 422, Now,
                       "the request body doesn't open: corrupted in transit or tampered with"};
// Reached only through from_store_error(), which supplies the sentence with the byte counts.
constexpr Row kInsufficientStorage{"insufficient_storage", 507, Later, ""};
constexpr Row kRateLimited{"rate_limited", 429, Later,
                           "too many pairing attempts; try again in a minute"};
constexpr Row kUnknownUpload{"unknown_upload", 404, Restart,
                             "this server has no record of that upload"};
constexpr Row kUnknownVerification{
    "unknown_verification", 404, Restart,
    "this desktop has no such verification (it expired, or the desktop restarted); start a new "
    "one"};

}  // namespace
}  // namespace rows

std::string_view retry_word(RetryAdvice retry) {
  switch (retry) {
    case RetryAdvice::Now:
      return "now";
    case RetryAdvice::Later:
      return "later";
    case RetryAdvice::Restart:
      return "restart";
    case RetryAdvice::Never:
      return "never";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new enumerator isn't handled.
  return "never";
}

// Copies the row's fields and keeps no reference to the row itself.
ApiError::ApiError(const Row& row, std::string message)
    : message_(std::move(message)), code_(row.code), status_(row.status), retry_(row.retry) {}

// The braces call the private constructor, so code outside the class can't pair a row with a
// message of its own.
ApiError ApiError::bad_request(std::string message) {
  return {rows::kBadRequest, std::move(message)};
}
ApiError ApiError::upload_failed(std::string message) {
  return {rows::kUploadFailed, std::move(message)};
}
ApiError ApiError::library_unavailable(std::string message) {
  return {rows::kLibraryUnavailable, std::move(message)};
}
ApiError ApiError::conflict(std::string message) {
  return {rows::kConflict, std::move(message)};
}
ApiError ApiError::internal(std::string message) {
  return {rows::kInternal, std::move(message)};
}
ApiError ApiError::not_found(std::string message) {
  return {rows::kNotFound, std::move(message)};
}
ApiError ApiError::too_large(std::string message) {
  return {rows::kTooLarge, std::move(message)};
}

// The constructors without a parameter copy the row's own sentence into the string that the error
// owns.
ApiError ApiError::unauthorized() {
  return {rows::kUnauthorized, std::string(rows::kUnauthorized.message)};
}
ApiError ApiError::device_revoked() {
  return {rows::kDeviceRevoked, std::string(rows::kDeviceRevoked.message)};
}
ApiError ApiError::length_required() {
  return {rows::kLengthRequired, std::string(rows::kLengthRequired.message)};
}
ApiError ApiError::pairing_pending() {
  return {rows::kPairingPending, std::string(rows::kPairingPending.message)};
}
ApiError ApiError::pairing_refused() {
  return {rows::kPairingRefused, std::string(rows::kPairingRefused.message)};
}
ApiError ApiError::bad_seal() {
  return {rows::kBadSeal, std::string(rows::kBadSeal.message)};
}
ApiError ApiError::rate_limited() {
  return {rows::kRateLimited, std::string(rows::kRateLimited.message)};
}
ApiError ApiError::unknown_upload() {
  return {rows::kUnknownUpload, std::string(rows::kUnknownUpload.message)};
}
ApiError ApiError::unknown_verification() {
  return {rows::kUnknownVerification, std::string(rows::kUnknownVerification.message)};
}

// Unavailable and InvalidInput hand over their bare text; the other cases use display(), which
// words the whole failure.
ApiError ApiError::from_store_error(CoreError error) {
  if (error.is<CoreError::Unavailable>()) {
    return library_unavailable(error.as<CoreError::Unavailable>().text);
  }
  if (error.is<CoreError::NoSpace>()) {
    // For example, no_space(5, 3) becomes a 507 saying "need 5 bytes, 3 available".
    return {rows::kInsufficientStorage, error.display()};
  }
  if (error.is<CoreError::InvalidInput>()) {
    return bad_request(error.as<CoreError::InvalidInput>().text);
  }
  // Any case not picked out above ends here as a 500 with "later", including a CoreError case
  // added in future.
  return internal(error.display());
}

ApiError ApiError::internal_from(const sqlite::Error& error) {
  // Only the message is used; the SQLite result code doesn't affect the status or the advice.
  return internal(fmt::format("database error: {}", error.message));
}

std::string ApiError::body() const {
  // The ordered JSON type keeps members as inserted, so the order of these assignments is the
  // order on the wire, and the tests compare the body byte for byte.
  json::OrderedJson inner = json::OrderedJson::object();
  inner["code"] = code_;
  inner["message"] = message_;
  inner["retry"] = retry_word(retry_);
  json::OrderedJson outer = json::OrderedJson::object();
  outer["error"] = std::move(inner);
  return json::dump_compact(outer);
}

ApiResponse ApiError::into_response() && {
  // The code word is compared because the status can't separate the cases: library_unavailable is
  // a 503, inside the range, yet isn't logged. With the present rows that leaves 500 and 507.
  const bool failed = status_ >= 500 && status_ <= 599 && code_ != rows::kLibraryUnavailable.code;
  if (failed) {
    // The log line carries the same message as the phone's answer, so text given to internal()
    // reaches both.
    log::error(kApiErrorLogTarget, "request failed", {{"code", code_}, {"message", message_}});
  }

  ApiResponse response;
  response.status = status_;
  response.content_type = std::string(kJsonContentType);
  // The advice goes out twice, here and in the body, both through retry_word(), so the two can't
  // disagree.
  response.headers.emplace_back(kRetryHeader, retry_word(retry_));
  // Must follow the retry header, because the tests compare the header list in order.
  if (retry_ == RetryAdvice::Later) {
    response.headers.emplace_back(kRetryAfterHeader, kRetryAfterSeconds);
  }
  response.body = body();
  return response;
}

}  // namespace glimmerbox_core::server
