#pragma once
// Helpers shared by the platform layer's service sources; not part of the seam.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/platform/fd.h"

namespace glimmerbox_core::platform::internal {

using UniqueFd = platform::UniqueFd;

// The whole content of a regular file of at most max_bytes; none on any failure.
[[nodiscard]] std::optional<std::string> read_whole_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF). The platform layer can't use the core's text helpers: it sits below them.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Valid UTF-8 text without the Unicode White_Space characters at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace glimmerbox_core::platform::internal
