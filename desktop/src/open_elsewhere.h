#pragma once
// Library files are never handed to another program in place: the other program opens a private
// copy in a folder of our own, and the file manager is asked to show a file in its folder.
//
// The folder for copies lies in the per-user cache folder, on a disk: the runtime folder is held
// in memory and too small for a large video. It and each item's subfolder are
// made 0700 and checked at each use to be a folder of this user's with no other permission bits,
// never a link: a path planted there by someone else is refused, and nothing is written through
// it. Copies live until the next start, which deletes them all.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace glimmerbox_desktop::open_elsewhere {

// An item's subfolder is named with this many characters of its asset key.
inline constexpr std::size_t kSubfolderKeyLength = 16;

// user_cache_dir()/open
[[nodiscard]] std::filesystem::path open_elsewhere_dir();

// The window's text for a copy that failed with `error`; a full disk says so and where.
[[nodiscard]] std::string copy_failure_text(const std::error_code& error,
                                            const std::filesystem::path& folder);

// The copy of `source` for the item with `asset_key`: <folder>/<key's first 16>/<file name>. A
// copy already there with the source's size is reused as it is (a change of the same size goes
// unnoticed, which keeps a large video's copy cheap); any other is replaced by a fresh copy,
// written under a temporary name and renamed over it. Errors are the window's texts.
[[nodiscard]] std::expected<std::filesystem::path, std::string> copy_for_open_elsewhere(
    const std::filesystem::path& source, std::string_view asset_key);

// Deletes the folder for copies with everything in it, links removed and never followed. A
// failure is logged at INFO and start-up goes on. The remover is the seam for tests.
using Remover = std::function<std::error_code(const std::filesystem::path&)>;
void tidy_open_elsewhere();
void tidy_open_elsewhere(const Remover& remove_all);

}  // namespace glimmerbox_desktop::open_elsewhere
