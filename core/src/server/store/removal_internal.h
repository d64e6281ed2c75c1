#pragma once
// The list file's steps around a change's transaction, shared by the removal operations: the new
// list goes to the temporary file before the commit, and into place only after it.

#include <vector>

#include "core/src/identity.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/store/removal.h"

namespace glimmerbox_core::server::removal {

// Writes and flushes the list to removed-items.json.tmp after checking the library's identity;
// inside the change's transaction, so that a failure rolls the change back.
[[nodiscard]] ApiResult<void> write_removed_list_temporary(store::Store& store,
                                                           const identity::IndexMacKey& key,
                                                           std::vector<ListedRemoval> list);
// After the commit: moves the temporary file over removed-items.json, or, when that fails, logs
// it and deletes the old list, which no longer matches the index.
void list_committed(store::Store& store);
// After a failed commit: the old list stays, matching the rolled-back index.
void list_not_committed(store::Store& store);

}  // namespace glimmerbox_core::server::removal
