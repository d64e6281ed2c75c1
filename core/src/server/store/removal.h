#pragma once
// Recently removed: removing an item from the library, its 30 days of waiting, restoring it,
// deleting it at once, and the purge that deletes it for good with its files unless another item
// uses them. The item's row stays with its purge time, so that its phone never sends it again.
//
// Every removal is also kept in .glimmerbox/removed-items.json, signed with the index MAC key, so
// that an index restored from an older backup learns its lost removals again when the store
// opens. The list never runs ahead of the index: a change writes the new list to a temporary file
// inside its transaction and moves it into place only after the commit. A move that fails after a
// good commit deletes the old list (an absent list applies nothing; the next write or opening
// writes it afresh), since a stale list would remove a restored item again.
//
// Every function here requires the store lock, or sole use of a store that is being opened. The
// operations that change items open their own transactions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/identity.h"
#include "core/src/json.h"
#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/store/browse.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::store {
class Store;
}

namespace glimmerbox_core::server::removal {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::server::removal";

// How long a removed item waits before the purge may delete it: 30 days to the second, so that
// it keeps the time of day of its removal.
inline constexpr std::chrono::seconds kRetention = std::chrono::days{30};
// The most items one purge pass takes; delete now repeats passes until one takes fewer.
inline constexpr std::int64_t kPurgeBatch = 200;
// The most asset keys one call of remove, restore or delete now takes.
inline constexpr std::size_t kMaxItemKeys = 100'000;
// The list's format number; a file with any other is not trusted.
inline constexpr std::uint32_t kRemovedItemsFormat = 1;
// A larger list isn't read into memory (some 600 bytes an item: far beyond any household's).
inline constexpr std::size_t kRemovedItemsMaxBytes = 512 * 1024 * 1024;

// ---- Records ----

// What a removal did: items moved to recently removed, and how many of them only this library
// holds now (their phone has freed its copy).
struct Removed {
  std::uint64_t removed = 0;
  std::uint64_t only_copy = 0;
  bool operator==(const Removed&) const = default;
};
// {"removed", "only_copy"}
[[nodiscard]] json::OrderedJson to_json(const Removed& removed);

// What a purge did: items deleted for good, and library files deleted after its commit (one
// already missing counts; thumbnails and previews don't).
struct Deleted {
  std::uint64_t items = 0;
  std::uint64_t files = 0;
  bool operator==(const Deleted&) const = default;
};
// {"items", "files"}
[[nodiscard]] json::OrderedJson to_json(const Deleted& deleted);

// One entry of recently removed.
struct RemovedItem {
  std::string asset_key;
  std::string media_type;
  std::int64_t sort_ts = 0;
  std::optional<std::string> day;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<double> duration_s;
  // The thumbnail's version tag; none without a thumbnail.
  std::optional<std::string> thumb;
  // None for an item found in the library folder without a phone record.
  std::optional<std::string> device_id;
  // Empty when the index has none.
  std::string removed_at;
  std::string delete_after;
  bool only_copy = false;
  bool operator==(const RemovedItem&) const = default;
};
// The members in field order, null for no value.
[[nodiscard]] json::OrderedJson to_json(const RemovedItem& item);

// ---- The list file's records ----

// One file of a removed item: a resources row.
struct ListedFile {
  std::string sha256;
  std::string role;
  std::int64_t size = 0;
  std::string filename;
  std::optional<std::string> mime;

  static json::Read<ListedFile> from_json(const json::Json& value);
  bool operator==(const ListedFile&) const = default;
};

// One removed item, purged ones included. A NULL removed_at or delete_after is the empty text.
struct ListedRemoval {
  std::string asset_key;
  std::string device_id;
  std::string local_id;
  std::string media_type;
  std::optional<std::string> captured_at;
  std::string removed_at;
  std::string delete_after;
  std::optional<std::string> purged_at;
  std::vector<ListedFile> files;

  static json::Read<ListedRemoval> from_json(const json::Json& value);
  bool operator==(const ListedRemoval&) const = default;
};

// The whole file. Each record may also be given as an array of its members' values in order.
struct RemovedItemsFile {
  std::uint32_t format = kRemovedItemsFormat;
  std::vector<ListedRemoval> items;
  std::string mac;

  static json::Read<RemovedItemsFile> from_json(const json::Json& value);
};

// ---- The list file ----

// Entries by asset key, each one's files by sha256, then role (byte order, stable).
[[nodiscard]] std::vector<ListedRemoval> sort_removed_list(std::vector<ListedRemoval> list);

// The bytes the list's MAC covers: the compact JSON array of the label and the entries as they
// are given (the writer sorts them first; a reader passes them as they stand in the file).
[[nodiscard]] std::string removed_list_mac(std::span<const ListedRemoval> list);

// The file's exact bytes for the list (sorted here) under the key: 2-space layout, no final line
// break.
[[nodiscard]] std::string removed_list_file(const identity::IndexMacKey& key,
                                            std::vector<ListedRemoval> list);

// Every removed item of the index (purged ones too) with its files, in canonical order; sees the
// caller's open transaction.
[[nodiscard]] ApiResult<std::vector<ListedRemoval>> gather_removed_list(sqlite::Connection& conn);

// Replaces removed-items.json with the list: written and flushed to removed-items.json.tmp, then
// moved over the file. Checks the library's identity first. A failure leaves the old file.
[[nodiscard]] ApiResult<void> write_removed_list(store::Store& store,
                                                 const identity::IndexMacKey& key,
                                                 std::vector<ListedRemoval> list);

// Writes removed-items.json again from the index under the store's current MAC key (after the
// library's keys changed).
[[nodiscard]] ApiResult<void> rewrite_removed_list(store::Store& store);

// ---- Reconciling the list at open ----

// What reconciling found: why the file wasn't trusted (none when it was, or when there is none)
// and how many items it put back or removed again.
struct ReconcileReport {
  std::optional<std::string> problem;
  std::uint64_t items_removed_again = 0;
};

// Applies to the index the removals that a trusted removed-items.json holds and the index lost
// (a lost row is put back, a stored item removed again, the earlier delete_after kept), one
// transaction an item, then rewrites the file from the index unless the two already agree. The
// file's own problems and a failed rewrite are only logged; an index failure is the answer.
[[nodiscard]] ApiResult<ReconcileReport> reconcile_removed_list(store::Store& store);

// ---- The operations ----

// The keys as a set in ascending byte order: bad_request "at most {} items at a time" past
// kMaxItemKeys, "not a valid asset key: {}" for the first that isn't 64 lowercase hex characters.
[[nodiscard]] ApiResult<std::vector<std::string>> check_item_keys(
    std::span<const std::string> asset_keys);

// Marks one item removed with these times and lists it in removed_assets under a new change
// number; inside the caller's transaction, whatever the item's state.
[[nodiscard]] ApiResult<void> mark_removed(sqlite::Connection& conn, std::string_view asset_key,
                                           std::string_view removed_at,
                                           std::string_view delete_after);

// Gives each album the next change number, in ascending id order.
[[nodiscard]] ApiResult<void> touch_albums(sqlite::Connection& conn,
                                           const std::set<std::string>& album_ids);

// The item's files that lie in the library: (sha256, library-relative path).
struct StoredFile {
  std::string sha256;
  std::string path;
  bool operator==(const StoredFile&) const = default;
};
[[nodiscard]] ApiResult<std::vector<StoredFile>> stored_files_of(sqlite::Connection& conn,
                                                                 std::string_view asset_key);

// Deletes a library file by its index path: every "/"-separated part a plain name, and inside
// the metadata folder only below its sidecars folder (else internal "not a library file's path:
// {}"). A file already gone is no error.
[[nodiscard]] ApiResult<void> delete_library_file(store::Store& store, std::string_view path);

// Moves the stored items among the keys to recently removed until `now` + kRetention; others are
// skipped. Albums that hold them are touched; their memberships stay.
[[nodiscard]] ApiResult<Removed> remove_items(store::Store& store,
                                              std::span<const std::string> asset_keys, UtcTime now);
// Brings removed items that aren't purged back; gives how many.
[[nodiscard]] ApiResult<std::uint64_t> restore_items(store::Store& store,
                                                     std::span<const std::string> asset_keys);
// Makes the removed items among the keys due at `now`, then purges pass after pass until one
// takes fewer than kPurgeBatch (other due items go too). Nothing due among the keys purges
// nothing.
[[nodiscard]] ApiResult<Deleted> delete_removed_now(store::Store& store,
                                                    std::span<const std::string> asset_keys,
                                                    UtcTime now);
// The removed items not yet purged, newest removal first (ties by asset key).
[[nodiscard]] ApiResult<std::vector<RemovedItem>> recently_removed(sqlite::Connection& conn);
// The thumbnail of an item in recently removed, as a JPEG; none for any other key or without one.
[[nodiscard]] ApiResult<std::optional<browse::ServedFile>> removed_thumb_path(
    sqlite::Connection& conn, const std::filesystem::path& root, std::string_view asset_key);
// One pass: deletes for good at most kPurgeBatch removed items whose delete_after is at or
// before `now`, earliest first.
[[nodiscard]] ApiResult<Deleted> purge_due(store::Store& store, UtcTime now);

}  // namespace glimmerbox_core::server::removal
