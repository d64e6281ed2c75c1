// Finding the marks of take-overs that didn't finish.

#include "core/src/server/store/take_over.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace glimmerbox_core::server::store {

namespace fs = std::filesystem;

namespace {

// The Unix seconds a take-over's folder is named by; none for any other name.
std::optional<std::int64_t> started_second(const fs::path& folder) {
  const std::string name = folder.filename().string();
  std::int64_t seconds = 0;
  // Only a name that is a number from end to end counts: "1717243200" is taken, while
  // "1717243200-copy" stops at the hyphen and is skipped. A number too large for 64 bits is
  // skipped too.
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), seconds);
  if (error != std::errc() || end != name.data() + name.size()) {
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

CoreResult<std::vector<fs::path>> unfinished_take_overs(const layout::LibraryLayout& layout) {
  const fs::path folder = layout::metadata_dir(layout.root) / kOldKeysFolder;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // Without a folder of old keys there is nothing to finish. Any other failure to open it skips
  // the loop and is returned after it.
  if (error == std::errc::no_such_file_or_directory) {
    return std::vector<fs::path>{};
  }
  std::vector<std::pair<std::int64_t, fs::path>> marked;
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path& taken = entries->path();
    const std::optional<std::int64_t> started = started_second(taken);
    if (!started) {
      continue;
    }
    std::error_code mark_error;
    const auto status = fs::symlink_status(taken / kTakeOverMark, mark_error);
    // A missing mark, or an entry that is a plain file, is normal. Any other error ends the
    // search, since passing over the folder would report its take-over as finished.
    if (mark_error && mark_error != std::errc::no_such_file_or_directory &&
        mark_error != std::errc::not_a_directory) {
      return std::unexpected(io_error_at(taken / kTakeOverMark, mark_error));
    }
    if (fs::exists(status)) {
      marked.emplace_back(*started, taken);
    }
  }
  if (error) {
    return std::unexpected(io_error_at(folder, error));
  }
  // Sorting by the number puts 999 before 1000, which sorting by name would not. Equal numbers are
  // ordered by path.
  std::sort(marked.begin(), marked.end());
  std::vector<fs::path> folders;
  folders.reserve(marked.size());
  for (auto& [started, taken] : marked) {
    folders.push_back(std::move(taken));
  }
  return folders;
}

}  // namespace glimmerbox_core::server::store
