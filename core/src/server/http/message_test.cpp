/*
 * Checks header editing, Content-Length parsing and target splitting on values built in code, with
 * no parser or connection involved.
 */
#include "core/src/server/http/message.h"

#include <limits>

#include <gtest/gtest.h>

namespace glimmerbox_core::server::http {
namespace {

TEST(Headers, FindSetAndRemoveIgnoreCaseAndKeepOrder) {
  Headers headers;
  headers.add("Content-Type", "a");
  headers.add("X-GX-Device", "first");
  headers.add("x-gx-device", "second");
  headers.add("Accept", "*/*");

  EXPECT_EQ(headers.find("X-Gx-DEVICE"), "first");
  EXPECT_EQ(headers.count("x-gx-device"), 2u);
  EXPECT_FALSE(headers.find("x-gx-auth").has_value());

  // The first match sits second in the list and keeps that place and its own spelling, while the
  // field holding "second" goes. Content-Length has no match yet, so the next call appends it at
  // the end.
  headers.set("X-GX-DEVICE", "only");
  headers.set("Content-Length", "5");
  const std::vector<Headers::Field> expected = {
      {"Content-Type", "a"}, {"X-GX-Device", "only"}, {"Accept", "*/*"}, {"Content-Length", "5"}};
  EXPECT_EQ(headers.fields(), expected);

  EXPECT_EQ(headers.remove("content-type"), 1u);
  EXPECT_EQ(headers.remove("content-type"), 0u);
  EXPECT_EQ(headers.size(), 3u);
}

// The two 20-digit rows that give nothing overflow on their last digit, the first of them by just
// one. The rows with blanks give nothing because the function doesn't trim; callers must do that
// beforehand.
TEST(ContentLength, ReadsOneDecimalWithAtMostOnePlus) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"5", 5},
      {"+5", 5},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5,5", std::nullopt},
      {"0x5", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_content_length(text), expected) << '"' << text << '"';
  }
}

TEST(RequestHead, SplitsTheTargetAtTheFirstQuestionMark) {
  const RequestHead plain = RequestHead::make("GET", "/v2/info");
  EXPECT_EQ(plain.path, "/v2/info");
  EXPECT_FALSE(plain.query.has_value());
  const RequestHead empty_query = RequestHead::make("GET", "/v2/info?");
  EXPECT_EQ(empty_query.path, "/v2/info");
  // Compares an optional with a string, so a missing query would fail here: "/v2/info?" must give
  // an empty query, not none.
  EXPECT_EQ(empty_query.query, "");
  const RequestHead query = RequestHead::make("GET", "/a?b=1?c");
  EXPECT_EQ(query.path, "/a");
  EXPECT_EQ(query.query, "b=1?c");
}

}  // namespace
}  // namespace glimmerbox_core::server::http
