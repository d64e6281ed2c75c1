#pragma once
// Browsing the library from the desktop's window: an item's stored files and derived images, the
// change counter, the timeline, albums and their edits, and the previews the PC makes. Everything
// here requires the store lock. The album edits open no transaction: they run inside the
// caller's, which commits or rolls back.
//
// Not built yet: each answers internal "not built yet: {}" with its name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/server/common/api_error.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::store {
class Store;
}

namespace glimmerbox_core::server::browse {

// One stored item as the window lists it.
struct StoredItem {
  std::string asset_key;
  bool operator==(const StoredItem&) const = default;
};

// An item's details.
struct ItemDetails {
  std::string asset_key;
  bool operator==(const ItemDetails&) const = default;
};

// One album as the window's list shows it.
struct AlbumSummary {
  std::string album_id;
  std::string name;
  bool operator==(const AlbumSummary&) const = default;
};

// An album just made.
struct Album {
  std::string album_id;
  std::string name;
  bool operator==(const Album&) const = default;
};

// The timeline's items after a change number, and the change number to ask after next.
struct TimelinePage {
  std::vector<StoredItem> items;
  std::int64_t next_seq = 0;
  bool operator==(const TimelinePage&) const = default;
};

// The path of the item's n-th stored file; none when it has no such file.
[[nodiscard]] ApiResult<std::optional<std::filesystem::path>> item_file(store::Store& store,
                                                                        std::string_view asset_key,
                                                                        std::uint64_t n);
// The absolute path of a stored item's derived image of this kind ("thumb" or "preview").
[[nodiscard]] ApiResult<std::optional<std::filesystem::path>> derived_path(
    store::Store& store, std::string_view asset_key, std::string_view kind);
// The current value of the change counter.
[[nodiscard]] ApiResult<std::int64_t> current_seq(store::Store& store);

// Fails with not_found when no album has this id.
[[nodiscard]] ApiResult<void> album_exists(store::Store& store, std::string_view album_id);
// The album's stored items, newest first.
[[nodiscard]] ApiResult<std::vector<StoredItem>> album_items(store::Store& store,
                                                             std::string_view album_id);
[[nodiscard]] ApiResult<std::vector<AlbumSummary>> albums(store::Store& store);
[[nodiscard]] ApiResult<ItemDetails> item_details(store::Store& store, std::string_view asset_key);
// The page of the timeline after this change number.
[[nodiscard]] ApiResult<TimelinePage> timeline(store::Store& store, std::int64_t after_seq);

[[nodiscard]] ApiResult<void> add_to_album(sqlite::Connection& conn, std::string_view album_id,
                                           const std::vector<std::string>& asset_keys);
[[nodiscard]] ApiResult<Album> create_album(sqlite::Connection& conn, std::string_view name);
[[nodiscard]] ApiResult<void> delete_album(sqlite::Connection& conn, std::string_view album_id);
[[nodiscard]] ApiResult<void> rename_album(sqlite::Connection& conn, std::string_view album_id,
                                           std::string_view name);
[[nodiscard]] ApiResult<void> set_album_cover(sqlite::Connection& conn, std::string_view album_id,
                                              std::string_view asset_key);
[[nodiscard]] ApiResult<void> remove_from_album(sqlite::Connection& conn, std::string_view album_id,
                                                const std::vector<std::string>& asset_keys);

}  // namespace glimmerbox_core::server::browse

namespace glimmerbox_core::server::pc_previews {

// How many previews the PC has made, and how many it failed to make.
struct StatusCounts {
  std::uint64_t made = 0;
  std::uint64_t failed = 0;
  bool operator==(const StatusCounts&) const = default;
};

[[nodiscard]] ApiResult<StatusCounts> status_counts(store::Store& store);

}  // namespace glimmerbox_core::server::pc_previews
