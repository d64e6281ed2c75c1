#pragma once
// Browsing the library from the desktop's window: an item's stored files and derived images, and
// the change counter. Everything here requires the store lock.
//
// Not built yet: each answers internal "not built yet: {}" with its name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/src/server/common/api_error.h"

namespace glimmerbox_core::server::store {
class Store;
}

namespace glimmerbox_core::server::browse {

// The path of the item's n-th stored file; none when it has no such file.
[[nodiscard]] ApiResult<std::optional<std::filesystem::path>> item_file(store::Store& store,
                                                                        std::string_view asset_key,
                                                                        std::uint64_t n);
// The absolute path of a stored item's derived image of this kind ("thumb" or "preview").
[[nodiscard]] ApiResult<std::optional<std::filesystem::path>> derived_path(
    store::Store& store, std::string_view asset_key, std::string_view kind);
// The current value of the change counter.
[[nodiscard]] ApiResult<std::int64_t> current_seq(store::Store& store);

}  // namespace glimmerbox_core::server::browse
