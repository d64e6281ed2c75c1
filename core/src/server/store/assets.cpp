/*
 * Turns index rows into typed values and enum values into their words, and makes asset keys. The
 * lookups blob_state, asset_row and resources_of run a query and hand each row to the matching
 * converter, which other statements can use as well. The converters refuse a state, role or size
 * outside its set with an internal error, so a damaged row isn't taken for a missing one. A
 * missing row is an empty result and no error.
 */
#include "core/src/server/store/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/core.h>

#include "core/src/hash.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

namespace {

// These tables stand in the order of their enums, since a value's number is its index here:
// AssetState::Stored is 2 and finds "stored". A new enumerator needs its word at the same place,
// or the words after it shift. A value past the end makes at() throw.
constexpr std::array<std::string_view, 4> kAssetStateWords = {"unknown", "pending", "stored",
                                                              "removed"};
constexpr std::array<std::string_view, 7> kRoleWords = {
    "original",          "alternate",       "edited", "live_video",
    "edited_live_video", "adjustment_data", "other",
};
constexpr std::array<std::string_view, 3> kMediaTypeWords = {"photo", "video", "live_photo"};

// The reverse of the word functions: the position of the match becomes the enum value, so "edited"
// at index 2 gives ResourceRole::Edited. The comparison is exact, with no trimming or change of
// case.
template <typename Enum, std::size_t N>
std::optional<Enum> from_word(const std::array<std::string_view, N>& words, std::string_view text) {
  const auto found = std::find(words.begin(), words.end(), text);
  if (found == words.end()) {
    return std::nullopt;
  }
  return static_cast<Enum>(found - words.begin());
}

}  // namespace

std::string_view asset_state_word(AssetState state) {
  return kAssetStateWords.at(static_cast<std::size_t>(state));
}
std::string_view resource_role_word(ResourceRole role) {
  return kRoleWords.at(static_cast<std::size_t>(role));
}
std::string_view media_type_word(MediaType type) {
  return kMediaTypeWords.at(static_cast<std::size_t>(type));
}
std::optional<ResourceRole> resource_role_from_text(std::string_view text) {
  return from_word<ResourceRole>(kRoleWords, text);
}
std::optional<MediaType> media_type_from_text(std::string_view text) {
  return from_word<MediaType>(kMediaTypeWords, text);
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string asset_key(const Uuid& device_id, std::string_view local_id) {
  return asset_key(std::string_view(uuid_text(device_id)), local_id);
}

// The local id goes in as it was sent, so ids that differ in case give different keys. Any change
// to this format would give the same item another key.
std::string asset_key(std::string_view device_id_text, std::string_view local_id) {
  return hash::sha256_hex(fmt::format("{}:{}", device_id_text, local_id));
}

ApiResult<std::optional<BlobState>> blob_state_from(const std::optional<std::string>& state) {
  // No state is an ordinary answer here, while a word outside the set is an error further down.
  if (!state) {
    return std::optional<BlobState>{};
  }
  if (*state == "verified") {
    return BlobState::Verified;
  }
  if (*state == "stored") {
    return BlobState::Stored;
  }
  return std::unexpected(ApiError::internal(fmt::format("bad blob state in index: {}", *state)));
}

ApiResult<AssetRow> asset_row_from(const sqlite::Statement& statement) {
  // A NULL becomes an empty text, which matches no state word and is refused below. So is
  // "unknown": AssetState has it, but it isn't accepted from the index.
  const auto state_text = statement.column_text(1).value_or("");
  AssetRow asset;
  if (state_text == "pending") {
    asset.state = AssetState::Pending;
  } else if (state_text == "stored") {
    asset.state = AssetState::Stored;
  } else if (state_text == "removed") {
    asset.state = AssetState::Removed;
  } else {
    return std::unexpected(
        ApiError::internal(fmt::format("bad asset state in index: {}", state_text)));
  }
  asset.device_id = statement.column_text(0).value_or("");
  asset.captured_at = statement.column_text(2);
  asset.modified_at = statement.column_text(3);
  asset.created_at = statement.column_text(4).value_or("");
  asset.pixel_width = statement.optional_int64(5);
  asset.pixel_height = statement.optional_int64(6);
  // Tested first so that a missing duration stays none and isn't read as a number.
  if (!statement.is_null(7)) {
    asset.duration_s = statement.column_double(7);
  }
  return asset;
}

ApiResult<ResourceRow> resource_row_from(const sqlite::Statement& statement) {
  const auto role_text = statement.column_text(1).value_or("");
  const auto role = resource_role_from_text(role_text);
  if (!role) {
    return std::unexpected(ApiError::internal(fmt::format("bad role in index: {}", role_text)));
  }
  const auto size = statement.column_int64(2);
  // Tested before the cast, which would turn -1 into 18446744073709551615.
  if (size < 0) {
    return std::unexpected(ApiError::internal(fmt::format("bad size in index: {}", size)));
  }
  return ResourceRow{
      .sha256 = statement.column_text(0).value_or(""),
      .role = *role,
      .size = static_cast<std::uint64_t>(size),
      .filename = statement.column_text(3).value_or(""),
      .mime = statement.column_text(4),
  };
}

ApiResult<std::optional<BlobState>> blob_state(Store& store, std::string_view sha256) {
  return blob_state_from(GX_TRY(sql::query_optional_text(
      store.conn(), "SELECT state FROM blobs WHERE sha256 = ?1", {sha256})));
}

ApiResult<std::optional<AssetRow>> asset_row(Store& store, std::string_view asset_key) {
  // The column list is formatted in from the constant, whose order the converter's column numbers
  // 0 to 7 follow; the key is bound as a value.
  const std::optional<sqlite::Statement> row = GX_TRY(sql::query_row(
      store.conn(), fmt::format("SELECT {} FROM assets WHERE asset_key = ?1", kAssetRowColumns),
      {asset_key}));
  if (!row) {
    return std::optional<AssetRow>{};
  }
  return std::optional<AssetRow>(GX_TRY(asset_row_from(*row)));
}

ApiResult<std::vector<ResourceRow>> resources_of(Store& store, std::string_view asset_key) {
  sqlite::Statement statement = GX_TRY(sql::prepare(
      store.conn(),
      fmt::format("SELECT {} FROM resources WHERE asset_key = ?1 ORDER BY added_at, rowid",
                  kResourceRowColumns),
      {asset_key}));
  std::vector<ResourceRow> resources;
  // One bad row fails the whole read, so a caller doesn't get a partial list that looks complete.
  while (GX_TRY(sql::step(statement))) {
    resources.push_back(GX_TRY(resource_row_from(statement)));
  }
  return resources;
}

}  // namespace glimmerbox_core::server::store
