#pragma once
// Recently removed items: what the store calls of them. The list of removed items is kept a
// second time in .glimmerbox/removed-items.json, signed with the index MAC key, so that an index
// restored from an older backup can't bring removed items back.
//
// Every function here requires the store lock, or sole use of a store that is being opened.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/rfc3339.h"

#include "core/src/server/common/api_error.h"

namespace glimmerbox_core::server::store {
class Store;
}

namespace glimmerbox_core::server::removal {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::server::removal";

// What reconciling found: why the file wasn't trusted (none when it was, or when there is none)
// and how many items it removed again.
struct ReconcileReport {
  std::optional<std::string> problem;
  std::uint64_t items_removed_again = 0;
};

// Applies to the index the removals that removed-items.json holds and the index lost, and
// rewrites the file from the index when the two differ. A failure to rewrite is only logged.
// Not built yet: nothing is checked or changed, and the answer is "trusted, none removed again".
[[nodiscard]] ApiResult<ReconcileReport> reconcile_removed_list(store::Store& store);

// Writes removed-items.json again from the index, signed with the store's current MAC key.
// Not built yet: writes nothing.
[[nodiscard]] ApiResult<void> rewrite_removed_list(store::Store& store);

// The items that removing, restoring or deleting for good changed.
struct ItemsChanged {
  std::vector<std::string> asset_keys;
  bool operator==(const ItemsChanged&) const = default;
};

// One item in recently removed.
struct RemovedItem {
  std::string asset_key;
  std::string removed_at;
  std::string delete_after;
  bool operator==(const RemovedItem&) const = default;
};

// Moves stored items to recently removed. Not built yet: internal "not built yet: remove_items".
[[nodiscard]] ApiResult<ItemsChanged> remove_items(store::Store& store,
                                                   std::span<const std::string> asset_keys,
                                                   UtcTime now);
// Brings removed items back. Not built yet: internal "not built yet: restore_items".
[[nodiscard]] ApiResult<ItemsChanged> restore_items(store::Store& store,
                                                    std::span<const std::string> asset_keys);
// Deletes removed items for good now. Not built yet: internal "not built yet:
// delete_removed_now".
[[nodiscard]] ApiResult<ItemsChanged> delete_removed_now(store::Store& store,
                                                         std::span<const std::string> asset_keys,
                                                         UtcTime now);
// The removed items not yet purged, newest removal first. Not built yet: internal "not built
// yet: recently_removed".
[[nodiscard]] ApiResult<std::vector<RemovedItem>> recently_removed(store::Store& store);

// The thumbnail path of a removed item that isn't purged yet; none for any other key.
// Not built yet: answers internal "not built yet: removed_thumb_path".
[[nodiscard]] ApiResult<std::optional<std::filesystem::path>> removed_thumb_path(
    store::Store& store, std::string_view asset_key);

// What one purge round deleted for good.
struct Deleted {
  std::uint64_t items = 0;
  std::uint64_t files = 0;
  bool operator==(const Deleted&) const = default;
};

// Deletes for good the removed items whose time in recently removed has passed, at most a
// round's worth, with their files where no other item uses them.
// Not built yet: deletes nothing.
[[nodiscard]] ApiResult<Deleted> purge_due(store::Store& store, UtcTime now);

}  // namespace glimmerbox_core::server::removal
