#pragma once
// The changes feed: phones keep their own catalogue of the library in step by asking, again and
// again, for the changes after the last change number they saw. One page lists the items stored
// or removed and the albums changed or deleted after `since`, in change-number order, with the
// cursor for the next page and the epoch that tells a phone to start again from 0 (an index
// restored from a backup). Building a page changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/json.h"
#include "core/src/server/common/api_error.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::viewing {

// The page size when a phone asks for none, and the largest it may ask for.
inline constexpr std::uint64_t kChangesDefaultLimit = 1000;
inline constexpr std::uint64_t kChangesMaxLimit = 5000;
// About the most bytes of JSON one page may take. Albums make a page's size grow with their
// memberships (a thousand albums of the same thousand items would be tens of megabytes, all of
// it read under the store lock): a page ends early, with `more` set and `next` at its last entry,
// before the entry that would take it past this. A page of the largest limit stays well within
// it unless its albums are large; a page always holds at least its first entry, so one album
// larger than this still goes out, alone.
inline constexpr std::size_t kChangesPageBudget = 8 * 1024 * 1024;

// The body of POST /v2/library/changes, as an object or as the array [since, limit].
struct ChangesRequest {
  std::int64_t since = 0;
  // Absent and null both mean kChangesDefaultLimit.
  std::optional<std::uint64_t> limit;
  static json::Read<ChangesRequest> from_json(const json::Json& value);
};

struct ChangedFile {
  std::uint64_t n = 0;
  std::string role;
  std::string sha256;
  std::int64_t size = 0;
  std::string filename;
  std::optional<std::string> mime;
  bool operator==(const ChangedFile&) const = default;
};

struct ChangedDevice {
  std::string device_id;
  // The window's name for the phone, else its own; none without either.
  std::optional<std::string> name;
  bool operator==(const ChangedDevice&) const = default;
};

// What a phone is told of a stored item.
struct StoredAsset {
  std::string media_type;
  std::optional<std::string> captured_at;
  std::optional<std::string> modified_at;
  // captured_at when it is an RFC 3339 time, else stored_at.
  std::optional<std::string> sort_at;
  std::optional<std::int64_t> pixel_width;
  std::optional<std::int64_t> pixel_height;
  std::optional<double> duration_s;
  // None for the placeholder phone of recovered items.
  std::optional<ChangedDevice> device;
  std::vector<ChangedFile> files;
  bool thumb = false;
  bool preview = false;
  bool screenshot = false;
  bool freed = false;
  bool operator==(const StoredAsset&) const = default;
};

struct ChangedAsset {
  std::string asset_key;
  std::int64_t seq = 0;
  // None: the item left the library.
  std::optional<StoredAsset> stored;
  bool operator==(const ChangedAsset&) const = default;
};

struct LiveAlbum {
  std::string name;
  // The chosen cover when it is one of `items`.
  std::optional<std::string> cover;
  // The album's stored items, newest first.
  std::vector<std::string> items;
  bool operator==(const LiveAlbum&) const = default;
};

struct ChangedAlbum {
  std::string album_id;
  std::int64_t seq = 0;
  // None: the album was deleted.
  std::optional<LiveAlbum> live;
  bool operator==(const ChangedAlbum&) const = default;
};

struct ChangesPage {
  std::vector<ChangedAsset> assets;
  std::vector<ChangedAlbum> albums;
  // The cursor to send as `since` next: the last listed change, or `since` when none.
  std::int64_t next = 0;
  // Whether changes after `next` were left for later pages.
  bool more = false;
  // The index's epoch as 16 lowercase hex digits.
  std::string epoch;
  bool operator==(const ChangesPage&) const = default;
};

// {"assets", "albums", "next", "more", "epoch"}; a stored item with all 14 of its keys (null
// for no value, a duration that isn't finite included), a removed one as {"asset_key", "seq",
// "removed": true}, a deleted album as {"album_id", "seq", "deleted": true}.
[[nodiscard]] json::OrderedJson to_json(const ChangesPage& page);
// The same page as its compact JSON text, byte for byte what dump_compact makes of to_json, but
// written straight out: a page of thousands of entries as a tree costs more than reading it.
// Needs no lock: the page is a copy.
[[nodiscard]] std::string to_json_text(const ChangesPage& page);

// The epoch as phones are told it: 16 lowercase hex digits, leading zeros included.
[[nodiscard]] std::string epoch_hex(std::int64_t epoch);

// One page of the feed: at most `limit` entries, fewer when they would take it past
// kChangesPageBudget. A limit outside 1 to kChangesMaxLimit is bad_request "limit must be
// between 1 and 5000". Requires the store lock for the whole call; opens no transaction, since
// every writer of the feed's tables works under the same lock. The page's stored items are read
// in three statements, each album in two.
[[nodiscard]] ApiResult<ChangesPage> changes(sqlite::Connection& conn, std::int64_t since,
                                             std::optional<std::uint64_t> limit);

}  // namespace glimmerbox_core::server::viewing
