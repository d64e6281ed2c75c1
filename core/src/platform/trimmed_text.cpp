/*
 * Reads a text file and answers its content without outer white space, turning a failed read,
 * invalid UTF-8 and blank text alike into an empty optional. Callers can't tell these cases apart,
 * since read_whole_file drops the error that read_file gives.
 */
#include "core/src/base/utf8.h"
#include "core/src/platform/files.h"
#include "core/src/platform/services.h"
#include "core/src/platform/services_internal.h"

namespace glimmerbox_core::platform {

namespace internal {

std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t max_bytes) {
  auto content = read_file(path, max_bytes);
  if (!content) {
    return std::nullopt;
  }
  return *std::move(content);
}

}  // namespace internal

std::optional<std::string> read_trimmed_text(const std::filesystem::path& path) {
  const std::optional<std::string> content = internal::read_whole_file(path);
  if (!content || !utf8::is_valid(*content)) {
    return std::nullopt;
  }
  const std::string_view trimmed = utf8::trim_white_space(*content);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  // The trimmed view points into content, which ends with this call, so the text is copied out.
  return std::string(trimmed);
}

}  // namespace glimmerbox_core::platform
