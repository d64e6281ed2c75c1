#pragma once
// What the index records when a stored file is read again and re-hashed: when, and whether it
// still matched. Requires the store lock.

#include <optional>
#include <string_view>

#include "core/src/server/common/api_error.h"

namespace glimmerbox_core::server::store {
class Store;
}  // namespace glimmerbox_core::server::store

namespace glimmerbox_core::server::recheck {

// How a stored file failed its check.
enum class BlobProblem { changed, missing };

// After the library's identity check, records the check of the stored file with this hash at
// `time` (RFC 3339): none for a file that matched. A file no longer stored is left alone.
[[nodiscard]] ApiResult<void> record_blob_check(store::Store& store, std::string_view sha256,
                                                std::optional<BlobProblem> problem,
                                                std::string_view time);

}  // namespace glimmerbox_core::server::recheck
