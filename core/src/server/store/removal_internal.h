#pragma once
// The list file's steps around a change's transaction, shared by the removal operations: the new
// list is written to the temporary file and moved into place before the commit, so that the list
// never lags behind a committed change (a lagging list would remove a restored item again).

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
// Moves the temporary file over removed-items.json; still inside the change's transaction.
[[nodiscard]] ApiResult<void> move_removed_list_into_place(store::Store& store);
// After the change was rolled back. `moved`: the move into place was tried, so the list may
// describe the change that didn't happen; it is written again from the index, or, when that
// fails, deleted (an absent list applies nothing). Otherwise only the temporary file goes.
void list_not_committed(store::Store& store, bool moved);

}  // namespace glimmerbox_core::server::removal
