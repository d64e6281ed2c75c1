#pragma once
// Passing a failed step's error up to the caller.
//
// Errors are values: a step that can fail returns std::expected, and a caller that can't handle
// the failure itself passes it on with GX_TRY, the one way this code does so:
//
//   const Uuid id = GX_TRY(parse_canonical_uuid(text));   // the value, or return its error
//   GX_TRY(write_marker(layout));                          // std::expected<void, E> too
//
// GX_TRY(expr) evaluates expr once; when it holds an error, the enclosing function returns that
// error, turned into its own error type where the two differ (see PassedError); otherwise the
// expression yields the value, moved out. Inside a coroutine use GX_CO_TRY, which co_returns.
// A lambda that uses either must name its return type.

#include <expected>
#include <type_traits>
#include <utility>

namespace glimmerbox_core {

// A failure on its way up. It becomes a std::expected<T, To> of any value type: with the same
// error type unchanged, otherwise through the conversion `To convert_error(std::type_identity<To>,
// E&&)`, declared beside To or E and found by argument-dependent lookup. A pair without such a
// conversion doesn't compile: an error that must become something other than the one standard
// mapping is turned into a new error where it happens, not passed.
template <typename E>
class PassedError {
 public:
  explicit PassedError(E error) : error_(std::move(error)) {}

  template <typename T, typename To>
  operator std::expected<T, To>() && {  // NOLINT: converts into the caller's result
    if constexpr (std::is_same_v<To, E>) {
      return std::unexpected(std::move(error_));
    } else {
      return std::unexpected(convert_error(std::type_identity<To>{}, std::move(error_)));
    }
  }

 private:
  E error_;
};

}  // namespace glimmerbox_core

// A GNU statement expression (g++ and clang), so that the value can be used in place.
#define GX_TRY(...)                                                             \
  ({                                                                            \
    auto gx_try_result_ = (__VA_ARGS__);                                        \
    if (!gx_try_result_) {                                                      \
      return ::glimmerbox_core::PassedError(std::move(gx_try_result_).error()); \
    }                                                                           \
    *std::move(gx_try_result_);                                                 \
  })

#define GX_CO_TRY(...)                                                             \
  ({                                                                               \
    auto gx_try_result_ = (__VA_ARGS__);                                           \
    if (!gx_try_result_) {                                                         \
      co_return ::glimmerbox_core::PassedError(std::move(gx_try_result_).error()); \
    }                                                                              \
    *std::move(gx_try_result_);                                                    \
  })
