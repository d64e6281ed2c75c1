#pragma once
// What the store knows of a take-over of the library on this PC (server/moved.h): where the old
// key files are set aside, and the mark of a take-over that hasn't finished. A take-over marks
// its folder before it makes the new key and removes the mark only once every MAC made with the
// old key is cleared; until then phones' rows carry MACs that the new key refuses, so a mark
// that is still there means the take-over must be finished before phones are served.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/src/error.h"
#include "core/src/layout.h"

namespace glimmerbox_core::server::store {

// In the metadata folder: one folder per take-over, named by the Unix seconds at which it began.
inline constexpr std::string_view kOldKeysFolder = "keys-from-another-pc";
// The mark of an unfinished take-over, in its folder.
inline constexpr std::string_view kTakeOverMark = "take-over-unfinished";

// The folders of take-overs whose mark is there, oldest first. No folder of old keys is none.
[[nodiscard]] CoreResult<std::vector<std::filesystem::path>> unfinished_take_overs(
    const layout::LibraryLayout& layout);

}  // namespace glimmerbox_core::server::store
