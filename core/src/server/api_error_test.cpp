/*
 * Pins down what a phone receives for each error: code word, status, retry advice, sentence,
 * headers and exact JSON body, and whether an ERROR line is logged. One table drives each
 * constructor through its accessors and then through into_response(); the remaining tests cover
 * exact body size, JSON escaping and the mapping of store and SQLite errors. Expected values are
 * written out by hand, so changing a row in the source file fails here until both sides agree.
 */
#include "core/src/server/api_error.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/src/log.h"

namespace glimmerbox_core::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Row {
  ApiError error;
  std::string_view code;
  std::uint16_t status;
  std::string_view retry;
  std::string_view message;
};

TEST(ApiError, EveryCodeHasItsStatusRetryAndMessage) {
  // Nothing enumerates the code words, so a new one is only covered once a row is added by hand.
  // The insufficient_storage row goes through from_store_error() because that code has no
  // constructor of its own.
  const Row rows[] = {
      {ApiError::bad_request("no such album"), "bad_request", 400, "never", "no such album"},
      {ApiError::upload_failed("hash mismatch"), "upload_failed", 410, "restart", "hash mismatch"},
      {ApiError::library_unavailable("the library isn't open"), "library_unavailable", 503, "later",
       "the library isn't open"},
      {ApiError::conflict("already sealed"), "conflict", 409, "never", "already sealed"},
      {ApiError::internal("boom"), "internal", 500, "later", "boom"},
      {ApiError::not_found("no such asset"), "not_found", 404, "never", "no such asset"},
      {ApiError::too_large("manifest too large"), "too_large", 413, "never", "manifest too large"},
      {ApiError::unauthorized(), "unauthorized", 401, "later",
       "this desktop doesn't recognise the device or its auth stamp"},
      {ApiError::device_revoked(), "device_revoked", 401, "never",
       "this phone was removed from the desktop; pair it again"},
      {ApiError::length_required(), "length_required", 411, "never",
       "Content-Length is required (chunked transfer encoding is not accepted)"},
      {ApiError::pairing_pending(), "pairing_pending", 403, "later",
       "waiting for this phone to be allowed on the desktop"},
      {ApiError::pairing_refused(), "pairing_refused", 403, "never",
       "this pairing code is unknown, expired or already used; show a new QR code"},
      {ApiError::bad_seal(), "bad_seal", 422, "now",
       "the request body doesn't open: corrupted in transit or tampered with"},
      {ApiError::from_store_error(CoreError::no_space(5, 3)), "insufficient_storage", 507, "later",
       "not enough free space on the library drive: need 5 bytes, 3 available"},
      {ApiError::rate_limited(), "rate_limited", 429, "later",
       "too many pairing attempts; try again in a minute"},
      {ApiError::unknown_upload(), "unknown_upload", 404, "restart",
       "this server has no record of that upload"},
      {ApiError::unknown_verification(), "unknown_verification", 404, "restart",
       "this desktop has no such verification (it expired, or the desktop restarted); start a "
       "new one"},
  };
  for (const auto& row : rows) {
    // Names the failing row by its code word, since the expectations below are shared by the whole
    // table.
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.error.code(), row.code);
    EXPECT_EQ(row.error.status(), row.status);
    EXPECT_EQ(retry_word(row.error.retry()), row.retry);
    EXPECT_EQ(row.error.message(), row.message);

    // The capture has to exist before into_response() runs, because that call is what writes the
    // log line.
    log::Capture capture;
    // The rows are const and into_response() consumes its object, so a copy is converted.
    const auto response = ApiError(row.error).into_response();
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.content_type, "application/json");
    Headers expected = {{"x-gx-retry", std::string(row.retry)}};
    // The vectors are compared in order, so retry-after must come second. Only "later" rows carry
    // it: rate_limited expects two headers, bad_seal with "now" just one.
    if (row.retry == "later") {
      expected.emplace_back("retry-after", "30");
    }
    EXPECT_EQ(response.headers, expected);
    // Doubled braces are fmt's escape for literal ones. The message is pasted in without JSON
    // escaping, which works only while no row's sentence holds a quote, backslash or control
    // character.
    EXPECT_EQ(response.body,
              fmt::format(R"({{"error":{{"code":"{}","message":"{}","retry":"{}"}}}})", row.code,
                          row.message, row.retry));
    // Only server failures other than an unavailable library are worth an ERROR line.
    const bool logged = row.status >= 500 && row.code != "library_unavailable";
    // For example, internal (500) and insufficient_storage (507) must log, while
    // library_unavailable (503) and rate_limited (429) must leave the capture empty.
    EXPECT_EQ(capture.contains("ERROR glimmerbox_core::server::api_error: request failed"), logged);
    if (logged) {
      EXPECT_TRUE(capture.contains(fmt::format("code={}", row.code)));
    } else {
      EXPECT_TRUE(capture.lines().empty());
    }
  }
}

TEST(ApiError, DeviceRevokedBodyIsExactly118Bytes) {
  const auto body = ApiError::device_revoked().body();
  EXPECT_EQ(
      body,
      R"({"error":{"code":"device_revoked","message":"this phone was removed from the desktop; pair it again","retry":"never"}})");
  // The code word takes 14 bytes, the sentence 54 and the retry word 5; member names and
  // punctuation make up the other 45. Any added whitespace or rewording changes the sum.
  EXPECT_EQ(body.size(), 118u);
}

// The input holds real quotes and a real newline; in the raw string the expected body has a
// backslash before each quote and the two characters \n.
TEST(ApiError, MessagesAreEscapedInTheBody) {
  EXPECT_EQ(ApiError::bad_request("a \"quoted\" name\n").body(),
            R"({"error":{"code":"bad_request","message":"a \"quoted\" name\n","retry":"never"}})");
}

TEST(ApiError, StoreErrorsMapByCase) {
  struct Case {
    CoreError error;
    std::string_view code;
    std::string_view message;
  };
  // Unavailable and InvalidInput pass their text through untouched, while the others become
  // internal with the display text, as when "x" is wrapped in the sentence about the damaged
  // index.
  const Case cases[] = {
      {CoreError::unavailable("the library was disconnected on the desktop"), "library_unavailable",
       "the library was disconnected on the desktop"},
      {CoreError::invalid_input("bad name"), "bad_request", "bad name"},
      {CoreError::index_damaged("x"), "internal",
       "the library's index is damaged (x); restore it from one of its backups"},
      {CoreError::database(SQLITE_BUSY, "database is locked"), "internal",
       "database error: database is locked"},
      {CoreError::refused("That drive is read-only."), "internal", "That drive is read-only."},
      {CoreError::newer_format(2, 1), "internal",
       "library format version 2 is newer than this app supports (1)"},
  };
  for (const auto& c : cases) {
    const auto api = ApiError::from_store_error(c.error);
    EXPECT_EQ(api.code(), c.code);
    EXPECT_EQ(api.message(), c.message);
  }
  // The SQLite result code leaves no trace in the error: even SQLITE_FULL gives plain internal.
  // The defaulted operator== compares message, code, status and retry together.
  const auto from_sqlite = ApiError::internal_from({SQLITE_FULL, "database or disk is full"});
  EXPECT_EQ(from_sqlite, ApiError::internal("database error: database or disk is full"));
}

}  // namespace
}  // namespace glimmerbox_core::server
