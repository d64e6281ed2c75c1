#pragma once
// Items ("assets") and their files ("resources") as every store operation on items sees them:
// the asset key rule, the words of states, roles and media types, and the three readers of the
// blobs, assets and resources tables.
//
// Every reader requires the store lock; it runs inside or outside the caller's transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/server/common/api_error.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::store {

class Store;

// The device id written for the items that the recovery after an index restore made for files
// the restored index didn't know; such an item belongs to no real phone.
inline constexpr std::string_view kRecoveredDeviceId = "recovered";

enum class AssetState { Unknown, Pending, Stored, Removed };
enum class ResourceRole {
  Original,
  Alternate,
  Edited,
  LiveVideo,
  EditedLiveVideo,
  AdjustmentData,
  Other,
};
enum class MediaType { Photo, Video, LivePhoto };
enum class BlobState { Verified, Stored };

// The words on the wire and in the index.
[[nodiscard]] std::string_view asset_state_word(AssetState state);
[[nodiscard]] std::string_view resource_role_word(ResourceRole role);
[[nodiscard]] std::string_view media_type_word(MediaType type);
// Only the exact lower-case words; anything else is none.
[[nodiscard]] std::optional<ResourceRole> resource_role_from_text(std::string_view text);
[[nodiscard]] std::optional<MediaType> media_type_from_text(std::string_view text);

// True for exactly 64 characters of 0-9 and a-f: hashes and asset keys.
[[nodiscard]] bool is_sha256_hex(std::string_view text);

// SHA-256 hex of "{device id}:{local id}", the device id as lowercase hyphenated text.
[[nodiscard]] std::string asset_key(const Uuid& device_id, std::string_view local_id);
// The same rule for a device id given as its text (the placeholder kRecoveredDeviceId).
[[nodiscard]] std::string asset_key(std::string_view device_id_text, std::string_view local_id);

struct AssetRow {
  std::string device_id;
  AssetState state = AssetState::Pending;  // pending, stored or removed
  std::optional<std::string> captured_at;
  std::optional<std::string> modified_at;
  std::string created_at;
  std::optional<std::int64_t> pixel_width;
  std::optional<std::int64_t> pixel_height;
  std::optional<double> duration_s;
  bool operator==(const AssetRow&) const = default;
};

struct ResourceRow {
  std::string sha256;
  ResourceRole role = ResourceRole::Original;
  std::uint64_t size = 0;
  std::string filename;
  std::optional<std::string> mime;
  bool operator==(const ResourceRow&) const = default;
};

// The row readers behind the three below, for statements that select these columns first, in
// this order (the status of many items reads them with statements prepared once).
inline constexpr std::string_view kAssetRowColumns =
    "device_id, state, captured_at, modified_at, created_at, pixel_width, pixel_height,"
    " duration_s";
inline constexpr std::string_view kResourceRowColumns = "sha256, role, size, filename, mime";
[[nodiscard]] ApiResult<AssetRow> asset_row_from(const sqlite::Statement& row);
[[nodiscard]] ApiResult<ResourceRow> resource_row_from(const sqlite::Statement& row);
// A blobs row's state text; none for no row.
[[nodiscard]] ApiResult<std::optional<BlobState>> blob_state_from(
    const std::optional<std::string>& state);

// None when the index has no blob of that hash.
[[nodiscard]] ApiResult<std::optional<BlobState>> blob_state(Store& store, std::string_view sha256);
[[nodiscard]] ApiResult<std::optional<AssetRow>> asset_row(Store& store,
                                                           std::string_view asset_key);
// In the order they were added, insertion order breaking ties.
[[nodiscard]] ApiResult<std::vector<ResourceRow>> resources_of(Store& store,
                                                               std::string_view asset_key);

}  // namespace glimmerbox_core::server::store
