#pragma once
// A phone's record of one item (its manifest): the item and its files go into the index, the
// answer says which files the desktop still lacks, and the item's files are placed as soon as
// every one of them is there. Also the phone's question about the state of up to 500 items.
//
// ingest_manifest and asset_record require the store lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/common/config.h"
#include "core/src/server/store/assets.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::store {

class Store;

inline constexpr std::size_t kMaxStatusKeys = 500;
inline constexpr std::size_t kMaxResourceFilenameBytes = 1024;

enum class ResourceState { Missing, Verified, Stored };
[[nodiscard]] std::string_view resource_state_word(ResourceState state);

// Times and hashes are texts here, checked by ingest_manifest.
struct ManifestResource {
  ResourceRole role = ResourceRole::Original;
  std::string sha256;
  std::uint64_t size = 0;
  std::string filename;
  std::optional<std::string> mime;

  static json::Read<ManifestResource> from_json(const json::Json& value);
};

struct Manifest {
  std::uint32_t manifest_version = 0;
  Uuid device_id{};
  std::string local_id;
  MediaType media_type = MediaType::Photo;
  std::optional<std::string> captured_at;
  std::optional<std::string> modified_at;
  std::optional<double> pixel_width;
  std::optional<double> pixel_height;
  std::optional<double> duration_s;
  std::vector<ManifestResource> resources;
  // The member's JSON text, compact with object keys in order; null counts as absent.
  std::optional<std::string> platform;

  static json::Read<Manifest> from_json(const json::Json& value);
};

// A manifest body as a phone sends it: too_large beyond the configured limit (before it is
// parsed), bad_request "invalid JSON: {}" when it isn't a manifest.
[[nodiscard]] ApiResult<Manifest> read_manifest(std::string_view body, const ServerConfig& config);

struct ManifestAnswer {
  std::string asset_key;
  AssetState state = AssetState::Pending;
  std::vector<std::string> missing_blobs;
};
// {asset_key, state, missing_blobs}
[[nodiscard]] json::OrderedJson to_json(const ManifestAnswer& answer);

struct ResourceStatus {
  ResourceRow resource;
  ResourceState state = ResourceState::Missing;
};

// The version a phone made a derived image from (none when it didn't say).
struct DerivedVersion {
  std::optional<std::string> modified_at;
};

struct AssetRecord {
  AssetState state = AssetState::Unknown;
  std::optional<std::string> modified_at;
  // Both present for pending and stored items only. A derived image made on the PC counts as
  // absent, so that the phone sends its own.
  std::optional<std::vector<ResourceStatus>> resources;
  std::optional<std::pair<std::optional<DerivedVersion>, std::optional<DerivedVersion>>>
      derived;  // thumb, preview
};
// {state, modified_at?, resources?, derived?}
[[nodiscard]] json::OrderedJson to_json(const AssetRecord& record);
// An object keyed by asset key, in ascending order.
[[nodiscard]] json::OrderedJson to_json(const std::map<std::string, AssetRecord>& records);

[[nodiscard]] ApiResult<ManifestAnswer> ingest_manifest(Store& store, const Uuid& device_id,
                                                        std::string_view asset_key,
                                                        const Manifest& manifest);

[[nodiscard]] ApiResult<std::map<std::string, AssetRecord>> asset_record(
    Store& store, const Uuid& device_id, const std::vector<std::string>& asset_keys);

}  // namespace glimmerbox_core::server::store
