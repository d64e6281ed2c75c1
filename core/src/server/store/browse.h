#pragma once
// Browsing the library from the desktop's window: the timeline by change number, an item's
// details and files, the places of its thumbnail and preview, the change counter, and albums with
// their edits (the built-in Favorites and the albums phones create under ids of their own
// included). Also the rules other readers of the index share: the one way a library-relative path
// from the index becomes a path on disk, the sort time and day of an item, whether it is a
// screenshot, and the phone an item shows as coming from.
//
// Everything here requires the store lock and runs on the index connection. Only stored items are
// shown; pending and removed ones are invisible. The album edits open no transaction: they run
// inside the caller's, which commits or rolls back, so that their statements and change numbers
// land together or not at all.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/store/albums.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::browse {

// The built-in album: never renamed or deleted, made when a phone first changes its items.
inline constexpr std::string_view kFavoritesId = "00000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kFavoritesName = "Favorites";
// The most asset keys one window edit of an album takes.
inline constexpr std::size_t kMaxAlbumEditKeys = 100'000;
// A thumbnail's or preview's version tag: this many leading characters of its SHA-256 hex.
inline constexpr std::size_t kVersionTagChars = 16;
// The roles of an item's files that the window shows and numbers, as an SQL list.
inline constexpr std::string_view kMediaRolesSql =
    "('original','alternate','edited','live_video','edited_live_video')";
inline constexpr std::string_view kJpegMime = "image/jpeg";

// ---- Shared rules ----

// The path on disk of a library-relative path read from the index, whose parts are separated by
// "/". Index paths are not covered by the index's MACs, so every one is checked each time it is
// used: the empty text, a leading "/", ".." anywhere, "." as the first part, and a part holding
// "\" or ":" (a separator or a drive on a system that may also read the drive) are refused as
// internal "unsafe path in the index: {}" with the text quoted; empty parts and later "." parts
// are dropped. A part that only begins with a dot is a plain name.
[[nodiscard]] ApiResult<std::filesystem::path> resolve_index_path(const std::filesystem::path& root,
                                                                  std::string_view path);

// An item's sort time in Unix seconds and its day ("2024-03-05", the date as written in its
// offset): from captured_at when it parses, else the sort time from stored_at without a day,
// else 0 without a day.
struct SortTime {
  std::int64_t sort_ts = 0;
  std::optional<std::string> day;
  bool operator==(const SortTime&) const = default;
};
[[nodiscard]] SortTime sort_time_and_day(const std::optional<std::string>& captured_at,
                                         const std::optional<std::string>& stored_at);
// The sort time alone, as sort_time_and_day gives it, for readers of many rows that need no day
// (none stands for a NULL column).
[[nodiscard]] std::int64_t sort_ts_of(std::optional<std::string_view> captured_at,
                                      std::optional<std::string_view> stored_at);

// Whether a phone's platform_json marks a screenshot: an iOS media subtype "screenshot", or an
// Android relative path with a segment "screenshots" in any ASCII case. False without JSON.
[[nodiscard]] bool is_screenshot(const std::optional<std::string>& platform_json);

// The phone an item came from as the window shows it: none for the placeholder of items found in
// the library folder without a phone record.
[[nodiscard]] std::optional<std::string> phone_device_id(std::string_view device_id);

// ---- Timeline and items ----

struct TimelineItem {
  std::string asset_key;
  std::string media_type;
  std::int64_t sort_ts = 0;
  std::optional<std::string> day;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<double> duration_s;
  std::optional<std::string> thumb;
  std::optional<std::string> device_id;
  bool screenshot = false;
  bool freed = false;
  // Only for an item without a thumbnail: its edited file's name, else its original's, else its
  // first-added media file's.
  std::optional<std::string> name;
  bool operator==(const TimelineItem&) const = default;
};
// The members in field order, null for no value; "name" is left out when it has none.
[[nodiscard]] json::OrderedJson to_json(const TimelineItem& item);

struct TimelinePage {
  // Stored items whose seq is above `since`, in ascending seq.
  std::vector<TimelineItem> items;
  // Keys that left the library after `since`, in ascending seq.
  std::vector<std::string> removed;
  // The change counter when the call began.
  std::int64_t next = 0;
  bool operator==(const TimelinePage&) const = default;
};
// {"items", "removed", "next"}
[[nodiscard]] json::OrderedJson to_json(const TimelinePage& page);

// One file of an item for the viewer; `n` is its file number.
struct MediaFile {
  std::uint64_t n = 0;
  std::string role;
  std::string filename;
  std::int64_t size = 0;
  std::optional<std::string> mime;
  bool operator==(const MediaFile&) const = default;
};
// {"n", "role", "filename", "size", "mime"}
[[nodiscard]] json::OrderedJson to_json(const MediaFile& file);

struct AlbumRef {
  std::string album_id;
  std::string name;
  bool operator==(const AlbumRef&) const = default;
};
// {"album_id", "name"}
[[nodiscard]] json::OrderedJson to_json(const AlbumRef& album);

struct ItemDetails {
  std::string asset_key;
  std::string media_type;
  std::optional<std::string> captured_at;
  std::optional<std::string> stored_at;
  std::int64_t sort_ts = 0;
  std::optional<std::string> day;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<double> duration_s;
  std::optional<std::string> device_id;
  std::vector<MediaFile> files;
  // By name, ASCII letters without regard to case.
  std::vector<AlbumRef> albums;
  std::optional<std::string> thumb;
  std::optional<std::string> preview;
  bool operator==(const ItemDetails&) const = default;
};
// The members in field order, all written (null for no value).
[[nodiscard]] json::OrderedJson to_json(const ItemDetails& details);

// One of an item's media files with where its content lies: the library-relative path of its
// stored blob, or none while no stored blob holds it (it keeps its number all the same).
struct ItemFile {
  std::uint64_t n = 0;
  std::string role;
  std::string filename;
  std::int64_t size = 0;
  std::optional<std::string> mime;
  std::optional<std::string> path;
  bool operator==(const ItemFile&) const = default;
};

// A file to serve to the window: its absolute path and its MIME type when known.
struct ServedFile {
  std::filesystem::path path;
  std::optional<std::string> mime;
  bool operator==(const ServedFile&) const = default;
};
// What the window's media lookups find.
using WindowFile = ServedFile;

// The counter seq; 0 when its row is missing.
[[nodiscard]] ApiResult<std::int64_t> current_seq(sqlite::Connection& conn);
// Everything that changed after `since`; without a limit (or with 0), 0 gives the whole library.
// With one, at most `limit` items in change order: a full page ends at its last item's change
// number, which is then its `next`, and holds only the removals up to it, so that the call from
// that `next` carries on exactly where the page stopped.
[[nodiscard]] ApiResult<TimelinePage> timeline(sqlite::Connection& conn, std::int64_t since,
                                               std::optional<std::uint64_t> limit = std::nullopt);
// None when no stored item has the key.
[[nodiscard]] ApiResult<std::optional<ItemDetails>> item_details(sqlite::Connection& conn,
                                                                 std::string_view asset_key);
// The item's media files in file-number order, whatever the item's state; empty for an unknown
// key.
[[nodiscard]] ApiResult<std::vector<ItemFile>> item_files(sqlite::Connection& conn,
                                                          std::string_view asset_key);
// The stored item's n-th file; none for an item that isn't stored, a number beyond its files, or
// a file whose content isn't stored yet.
[[nodiscard]] ApiResult<std::optional<ServedFile>> item_file(sqlite::Connection& conn,
                                                             const std::filesystem::path& root,
                                                             std::string_view asset_key,
                                                             std::uint64_t n);
// The stored item's thumbnail or preview (`kind` "thumb" or "preview") as a JPEG; none without
// one.
[[nodiscard]] ApiResult<std::optional<ServedFile>> derived_path(sqlite::Connection& conn,
                                                                const std::filesystem::path& root,
                                                                std::string_view asset_key,
                                                                std::string_view kind);
// The SHA-256 of the item's thumbnail or preview, whatever the item's state; none without one.
[[nodiscard]] ApiResult<std::optional<std::string>> derived_sha256(sqlite::Connection& conn,
                                                                   std::string_view asset_key,
                                                                   std::string_view kind);
[[nodiscard]] ApiResult<bool> is_stored(sqlite::Connection& conn, std::string_view asset_key);

// ---- Albums ----

// One stored item of an album.
struct AlbumItem {
  std::string asset_key;
  std::optional<std::string> thumb;
  std::int64_t sort_ts = 0;
  bool operator==(const AlbumItem&) const = default;
};

// One album of the list.
struct AlbumSummary {
  std::string album_id;
  std::string name;
  // The album's stored items.
  std::uint64_t count = 0;
  // The chosen cover when it is one of the stored items, else the newest item; none when empty.
  std::optional<std::string> cover;
  std::optional<std::string> cover_thumb;
  bool cover_chosen = false;
  std::optional<std::int64_t> oldest_ts;
  std::optional<std::int64_t> newest_ts;
  std::string created_at;
  bool operator==(const AlbumSummary&) const = default;
};
// The members in field order, all written (null for no value).
[[nodiscard]] json::OrderedJson to_json(const AlbumSummary& album);

// Fails with not_found "no such album" when no album has this id.
[[nodiscard]] ApiResult<void> album_exists(sqlite::Connection& conn, std::string_view album_id);
// The album's stored items, newest first (equal times by asset key); empty for an album without
// stored items or an id that no album has.
[[nodiscard]] ApiResult<std::vector<AlbumItem>> album_items(sqlite::Connection& conn,
                                                            std::string_view album_id);
// Every album, newest first: by its newest item's time, an empty album by the time it was made;
// equal times by album id.
[[nodiscard]] ApiResult<std::vector<AlbumSummary>> albums(sqlite::Connection& conn);

// The edits, inside the caller's transaction.

// A new album under a random id; gives the id.
[[nodiscard]] ApiResult<std::string> create_album(sqlite::Connection& conn, std::string_view name);
// Favorites is refused before the name is looked at.
[[nodiscard]] ApiResult<void> rename_album(sqlite::Connection& conn, std::string_view album_id,
                                           std::string_view name);
// The album goes, its id kept in removed_albums for good so that no phone brings it back.
[[nodiscard]] ApiResult<void> delete_album(sqlite::Connection& conn, std::string_view album_id);
// Adds the stored items among the keys; gives how many memberships were made. Keys already in the
// album or of items that aren't stored add nothing; nothing added takes no change number.
[[nodiscard]] ApiResult<std::uint64_t> add_to_album(sqlite::Connection& conn,
                                                    std::string_view album_id,
                                                    const std::vector<std::string>& asset_keys);
// Gives how many memberships were ended; a chosen cover that leaves falls back to the newest item.
[[nodiscard]] ApiResult<std::uint64_t> remove_from_album(
    sqlite::Connection& conn, std::string_view album_id,
    const std::vector<std::string>& asset_keys);
// The album's cover: one of its members, or none for its newest item.
[[nodiscard]] ApiResult<void> set_album_cover(sqlite::Connection& conn, std::string_view album_id,
                                              std::optional<std::string_view> asset_key);

// Favorites, made (again, should its id ever have been deleted) unless it exists.
[[nodiscard]] ApiResult<void> ensure_favorites(sqlite::Connection& conn);
// An album under an id a phone chose (its form already checked): true when made now, false when
// it existed (its name stays); conflict when the id belongs to an album deleted on the PC.
[[nodiscard]] ApiResult<bool> create_album_with_id(sqlite::Connection& conn,
                                                   std::string_view album_id,
                                                   std::string_view name);

}  // namespace glimmerbox_core::server::browse

namespace glimmerbox_core::server::store {
class Store;
}
