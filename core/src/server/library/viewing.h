#pragma once
// What phones ask of the library beyond their own uploads: albums kept in step with the
// desktop's. A phone creates an album under an id it chose, and adds items to or removes items
// from any album, Favorites included (made on first use). Each request is one transaction on the
// open store and uses the window's album edits, so an album edited from a phone changes, and
// takes change numbers, as one edited in the window does.
//
// Everything here requires the store lock, held by the caller for the whole call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json.h"
#include "core/src/server/common/api_error.h"

namespace glimmerbox_core::server::store {
class Store;
}

namespace glimmerbox_core::server::viewing {

// The most asset keys one phone request about an album takes (the create route's items; the
// items route's add and remove together).
inline constexpr std::size_t kMaxPhoneAlbumKeys = 500;

// The body of PUT /v2/library/albums/{album_id}. Keys are not checked for form: one that names
// no stored item adds nothing.
struct NewAlbumRequest {
  std::string name;
  std::vector<std::string> items;
  static json::Read<NewAlbumRequest> from_json(const json::Json& value);
};

// The body of POST /v2/library/albums/{album_id}/items.
struct AlbumItemsRequest {
  std::vector<std::string> add;
  std::vector<std::string> remove;
  static json::Read<AlbumItemsRequest> from_json(const json::Json& value);
};

struct NewAlbumAnswer {
  // Items newly put into the album.
  std::uint64_t added = 0;
  std::string album_id;
  // False when the album already existed (its name stays).
  bool created = false;
  bool operator==(const NewAlbumAnswer&) const = default;
};
// {"added", "album_id", "created"}: a map kept in key order.
[[nodiscard]] json::Json to_json(const NewAlbumAnswer& answer);

struct AlbumItemsAnswer {
  // Memberships made by `add` and ended by `remove`.
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  bool operator==(const AlbumItemsAnswer&) const = default;
};
// {"added", "removed"}: a map kept in key order.
[[nodiscard]] json::Json to_json(const AlbumItemsAnswer& answer);

// The album id when it is a UUID written as lowercase hyphenated text, else bad_request "an album
// ID is a lowercase UUID".
[[nodiscard]] ApiResult<std::string> check_album_id(std::string_view text);

// The id's form, the key limit and the library's identity are checked before the transaction; a
// bad name (for an existing album too) or an id deleted on the PC rolls everything back.
[[nodiscard]] ApiResult<NewAlbumAnswer> create_album_from_phone(store::Store& store,
                                                                std::string_view album_id,
                                                                const NewAlbumRequest& request);

// Adds, then removes (a key in both ends outside the album, counted in both). An album that
// doesn't exist is not_found, but for Favorites, which is made first in the same transaction.
[[nodiscard]] ApiResult<AlbumItemsAnswer> change_album_items(store::Store& store,
                                                             std::string_view album_id,
                                                             const AlbumItemsRequest& request);

}  // namespace glimmerbox_core::server::viewing
