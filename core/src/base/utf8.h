#pragma once
// Small UTF-8 helpers: validity, counting scalar values, trimming, the Unicode White_Space set.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox_core::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
[[nodiscard]] bool is_valid(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid(std::string_view text);

// The number of Unicode scalar values in valid UTF-8 text.
[[nodiscard]] std::size_t count_scalars(std::string_view text);

// Decodes the scalar value at `pos` and advances `pos` past it; nothing on ill-formed input.
[[nodiscard]] std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of a scalar value.
void append_scalar(std::string& out, char32_t scalar);

// Membership of the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t scalar);

// Which scalar values a trim drops.
using ScalarTest = bool (*)(char32_t scalar);

// The text without the scalar values that `drop` picks at its start (trim_front), its end
// (trim_back) or both (trim). Trimming from either side stops at the first ill-formed sequence,
// so bytes that aren't UTF-8 stay: with a test that picks ASCII characters only, the result is
// the same as dropping those bytes one by one, whatever the text holds.
[[nodiscard]] std::string_view trim_front(std::string_view text, ScalarTest drop);
[[nodiscard]] std::string_view trim_back(std::string_view text, ScalarTest drop);
[[nodiscard]] std::string_view trim(std::string_view text, ScalarTest drop);

// Valid UTF-8 text without its leading and trailing White_Space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace glimmerbox_core::utf8
