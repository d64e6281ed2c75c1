/*
 * Turns a phone's JSON request about an album into edits of the store, and the outcome back into
 * JSON. A body is parsed by from_json, then create_album_from_phone or change_album_items checks
 * the id, the number of keys and the library's identity, in that order. Only after these does a
 * transaction begin on the store's connection, in which the browse functions make the edits and
 * give the counts that to_json writes out.
 */
#include "core/src/server/library/viewing.h"

#include <fmt/core.h>

#include "core/src/layout.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::viewing {
namespace {

using Keys = std::vector<std::string>;

// The limit itself is allowed: 500 keys pass, 501 are refused. Only the length is looked at, so a
// key given twice counts twice.
ApiResult<void> check_key_count(std::size_t count) {
  if (count > kMaxPhoneAlbumKeys) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("at most {} items at a time", kMaxPhoneAlbumKeys)));
  }
  return {};
}

}  // namespace

json::Read<NewAlbumRequest> NewAlbumRequest::from_json(const json::Json& value) {
  if (!value.is_object()) {
    return std::unexpected(json::type_error(value, "struct NewAlbumRequest"));
  }
  NewAlbumRequest request;
  request.name = GX_TRY(json::field<std::string>(value, "name"));
  // The list is optional and reads as empty when left out, so a body with just a name makes an
  // empty album.
  request.items = GX_TRY(json::field<std::optional<Keys>>(value, "items")).value_or(Keys{});
  return request;
}

json::Read<AlbumItemsRequest> AlbumItemsRequest::from_json(const json::Json& value) {
  if (!value.is_object()) {
    return std::unexpected(json::type_error(value, "struct AlbumItemsRequest"));
  }
  AlbumItemsRequest request;
  // Both lists are optional: a body with neither is accepted and answers with two zeros, provided
  // the album exists.
  request.add = GX_TRY(json::field<std::optional<Keys>>(value, "add")).value_or(Keys{});
  request.remove = GX_TRY(json::field<std::optional<Keys>>(value, "remove")).value_or(Keys{});
  return request;
}

json::Json to_json(const NewAlbumAnswer& answer) {
  json::Json out = json::Json::object();
  out["added"] = answer.added;
  out["album_id"] = answer.album_id;
  out["created"] = answer.created;
  return out;
}

json::Json to_json(const AlbumItemsAnswer& answer) {
  json::Json out = json::Json::object();
  out["added"] = answer.added;
  out["removed"] = answer.removed;
  return out;
}

ApiResult<std::string> check_album_id(std::string_view text) {
  const std::optional<Uuid> parsed = parse_uuid(text);
  // Writing the parsed id out again and comparing refuses every spelling but the one uuid_text
  // gives. The id is used as text from here on, also in the comparison with kFavoritesId, so one
  // album must not go by two spellings.
  if (!parsed || uuid_text(*parsed) != text) {
    return std::unexpected(ApiError::bad_request("an album ID is a lowercase UUID"));
  }
  return std::string(text);
}

ApiResult<NewAlbumAnswer> create_album_from_phone(store::Store& store, std::string_view album_id,
                                                  const NewAlbumRequest& request) {
  const std::string id = GX_TRY(check_album_id(album_id));
  GX_TRY(check_key_count(request.items.size()));
  GX_TRY(layout::check_library_identity(store.layout()));
  return store::sql::in_transaction(store.conn(), [&]() -> ApiResult<NewAlbumAnswer> {
    NewAlbumAnswer answer;
    answer.album_id = id;
    // An album that exists already isn't an error: created is false and the items below are still
    // added to it.
    answer.created = GX_TRY(browse::create_album_with_id(store.conn(), id, request.name));
    if (!request.items.empty()) {
      answer.added = GX_TRY(browse::add_to_album(store.conn(), id, request.items));
    }
    return answer;
  });
}

ApiResult<AlbumItemsAnswer> change_album_items(store::Store& store, std::string_view album_id,
                                               const AlbumItemsRequest& request) {
  const std::string id = GX_TRY(check_album_id(album_id));
  // The two lists share one limit: 300 to add and 200 to remove pass, 300 and 201 are refused.
  GX_TRY(check_key_count(request.add.size() + request.remove.size()));
  GX_TRY(layout::check_library_identity(store.layout()));
  return store::sql::in_transaction(store.conn(), [&]() -> ApiResult<AlbumItemsAnswer> {
    // Must come before album_exists, which would otherwise refuse Favorites on its first use.
    // Being inside the transaction, the new album is undone too if a later step fails.
    if (id == browse::kFavoritesId) {
      GX_TRY(browse::ensure_favorites(store.conn()));
    }
    GX_TRY(browse::album_exists(store.conn(), id));
    AlbumItemsAnswer answer;
    if (!request.add.empty()) {
      answer.added = GX_TRY(browse::add_to_album(store.conn(), id, request.add));
    }
    if (!request.remove.empty()) {
      answer.removed = GX_TRY(browse::remove_from_album(store.conn(), id, request.remove));
    }
    return answer;
  });
}

}  // namespace glimmerbox_core::server::viewing
