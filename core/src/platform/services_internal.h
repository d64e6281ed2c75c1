#pragma once
// Helpers shared by the platform layer's service sources; not part of the seam.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace glimmerbox_core::platform::internal {

// The whole content of a regular file of at most max_bytes; none on any failure.
[[nodiscard]] std::optional<std::string> read_whole_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace glimmerbox_core::platform::internal
