#pragma once
// Index restore and the recovery of library files that a restored index doesn't know. For now:
// whether a library already holds dated photo folders, which tells a lost index (damage) from a
// library that never had one (new).
//
// Dated folders: in a base folder (the library root or a phone folder), a year folder is a real
// folder, not a symbolic link, named by exactly four ASCII digits. Phone folders are the real
// folders directly in the root whose names neither begin with "." nor are four digits.

#include <filesystem>
#include <string_view>

#include "core/src/error.h"

namespace glimmerbox_core::index_backup {

[[nodiscard]] bool is_year_folder_name(std::string_view name);

// True when the root holds a year folder, or else any phone folder does. A missing root is
// false; a folder that can't be listed is Io at it.
[[nodiscard]] CoreResult<bool> has_year_folders(const std::filesystem::path& root);

}  // namespace glimmerbox_core::index_backup
