/*
 * Exercises both ways a passed-on step can end: yielding its value, or returning its error from
 * the enclosing function, unchanged or converted. Two small fallible steps feed the functions
 * under test, and the tests read back what those return. A call counter handed down by pointer
 * shows how often a step really ran.
 */
#include "core/src/base/try.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <type_traits>

namespace glimmerbox_core {
namespace {

struct LowError {
  int code;
};

namespace upper {
struct HighError {
  std::string text;
};
// Found from try.h only by argument-dependent lookup: the HighError inside type_identity brings in
// this nested namespace.
inline HighError convert_error(std::type_identity<HighError>, LowError&& error) {
  return {"low " + std::to_string(error.code)};
}
}  // namespace upper

std::expected<std::unique_ptr<int>, LowError> make(int value, int* calls) {
  // Counted before the value is judged, so a failing call shows up too.
  ++*calls;
  if (value < 0) {
    return std::unexpected(LowError{value});
  }
  return std::make_unique<int>(value);
}

std::expected<void, LowError> check(bool good) {
  if (!good) {
    return std::unexpected(LowError{99});
  }
  return {};
}

// The same error type passes unchanged, a move-only value is moved out, and the expression is
// evaluated once whichever way it ends.
std::expected<int, LowError> same_type(int value, bool good, int* calls) {
  GX_TRY(check(good));
  const std::unique_ptr<int> made = GX_TRY(make(value, calls));
  return *made + 1;
}

std::expected<std::string, upper::HighError> converted(int value, int* calls) {
  // The inner GX_TRY returns from the lambda with LowError; the one below turns that into
  // HighError, so -2 ends as "low -2".
  auto inner = [&]() -> std::expected<int, LowError> { return *GX_TRY(make(value, calls)); };
  const int got = GX_TRY(inner());
  return std::to_string(got);
}

TEST(Try, PassesTheErrorOrYieldsTheValue) {
  int calls = 0;
  EXPECT_EQ(same_type(4, true, &calls), 5);
  EXPECT_EQ(calls, 1);
  const auto failed = same_type(-3, true, &calls);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, -3);
  EXPECT_EQ(calls, 2);
  const auto refused = same_type(4, false, &calls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 99);
  EXPECT_EQ(calls, 2);  // a step after the failed one never runs
}

TEST(Try, TurnsAnErrorIntoTheCallersOwnType) {
  int calls = 0;
  EXPECT_EQ(converted(7, &calls), "7");
  const auto failed = converted(-2, &calls);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "low -2");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace glimmerbox_core
