// Recording an item from its manifest, and the state of items as their phone asks for it.

#include "core/src/server/store/manifests.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include <fmt/core.h>

#include "core/src/hash.h"
#include "core/src/index.h"
#include "core/src/layout.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/derived.h"
#include "core/src/server/store/results.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"
#include "core/src/server/store/store_files.h"

namespace glimmerbox_core::server::store {

namespace {

constexpr double kMaxPixels = 4294967295.0;

// An enumeration: its text, or the one-key object {"text": null} of the generic reader.
template <typename T>
json::Read<T> read_word(const json::Json& value, std::optional<T> (*from_text)(std::string_view),
                        std::string_view expected) {
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    const std::string& key = value.begin().key();
    if (auto found = from_text(key)) {
      return *found;
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", key, expected));
  }
  if (!value.is_string()) {
    return std::unexpected(json::type_error(value, expected));
  }
  const auto& text = value.get_ref<const std::string&>();
  if (auto found = from_text(text)) {
    return *found;
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

constexpr std::string_view kMediaTypes = "one of `photo`, `video`, `live_photo`";
constexpr std::string_view kResourceRoles =
    "one of `original`, `alternate`, `edited`, `live_video`, `edited_live_video`, "
    "`adjustment_data`, `other`";

constexpr std::array<std::string_view, 5> kResourceFields = {"role", "sha256", "size", "filename",
                                                             "mime"};
constexpr std::array<std::string_view, 11> kManifestFields = {
    "manifest_version", "device_id",    "local_id",   "media_type", "captured_at", "modified_at",
    "pixel_width",      "pixel_height", "duration_s", "resources",  "platform"};

// A size as shown: a finite number in 1 to 2^32 - 1, rounded half away from zero.
std::optional<std::int64_t> pixels(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || *value < 1.0 || *value > kMaxPixels) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(std::round(*value));
}

std::optional<double> duration(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || *value <= 0.0) {
    return std::nullopt;
  }
  return value;
}

sql::Param optional_int(std::optional<std::int64_t> value) {
  return value ? sql::Param(*value) : sql::Param(std::nullopt);
}

// The checks that need nothing from the index, in the order the phone learns of them.
ApiResult<void> check_manifest(const Store& store, const Uuid& device_id,
                               std::string_view asset_key_text, const Manifest& manifest) {
  const auto refuse = [](std::string message) {
    return std::unexpected(ApiError::bad_request(std::move(message)));
  };
  const auto& config = store.config();
  if (manifest.manifest_version != 1) {
    return refuse("manifest_version must be 1");
  }
  if (!is_sha256_hex(asset_key_text)) {
    return refuse("asset_key must be 64 lowercase hex characters");
  }
  if (manifest.device_id != device_id) {
    return refuse("manifest device_id does not match X-GX-Device");
  }
  if (manifest.local_id.empty()) {
    return refuse("local_id is empty");
  }
  if (asset_key(device_id, manifest.local_id) != asset_key_text) {
    return refuse("asset_key is not sha256(device_id:local_id)");
  }
  if (manifest.resources.empty() || manifest.resources.size() > config.max_resources_per_asset) {
    return refuse(fmt::format("an asset needs 1 to {} resources", config.max_resources_per_asset));
  }
  if (std::count_if(manifest.resources.begin(), manifest.resources.end(),
                    [](const auto& r) { return r.role == ResourceRole::Original; }) != 1) {
    return refuse("an asset needs exactly one original");
  }
  for (const auto& resource : manifest.resources) {
    if (!is_sha256_hex(resource.sha256)) {
      return refuse("resource sha256 must be 64 lowercase hex characters");
    }
    if (resource.filename.empty() || resource.filename.size() > kMaxResourceFilenameBytes) {
      return refuse("resource filename must be 1 to 1024 bytes");
    }
    if (resource.size > config.max_upload_bytes) {
      return refuse("resource larger than max_upload_bytes");
    }
  }
  for (const auto& [name, value] : {std::pair{"captured_at", &manifest.captured_at},
                                    std::pair{"modified_at", &manifest.modified_at}}) {
    if (*value && !parse_rfc3339(**value)) {
      return refuse(fmt::format("{} is not an RFC 3339 time: {}", name, **value));
    }
  }
  return {};
}

// The shown data of an item: what phones and the window display of it.
struct Shown {
  std::optional<std::string> modified_at;
  std::optional<std::int64_t> pixel_width;
  std::optional<std::int64_t> pixel_height;
  std::optional<double> duration_s;
  bool operator==(const Shown&) const = default;
};

// What an update of an existing item keeps: the stored version when the manifest is older or
// says nothing of its version, else the manifest's values where it has them.
Shown merge_shown(const AssetRow& stored, const Manifest& manifest) {
  const Shown old{stored.modified_at, stored.pixel_width, stored.pixel_height, stored.duration_s};
  bool keep_stored = false;
  if (!manifest.modified_at) {
    keep_stored = stored.modified_at.has_value();
  } else if (stored.modified_at) {
    const auto order = compare_rfc3339(*stored.modified_at, *manifest.modified_at);
    keep_stored = order && *order == std::strong_ordering::greater;
  }
  if (keep_stored) {
    return old;
  }
  const auto width = pixels(manifest.pixel_width);
  const auto height = pixels(manifest.pixel_height);
  const auto length = duration(manifest.duration_s);
  return Shown{
      .modified_at = manifest.modified_at,
      .pixel_width = width ? width : old.pixel_width,
      .pixel_height = height ? height : old.pixel_height,
      .duration_s = length ? length : old.duration_s,
  };
}

ApiResult<std::vector<std::string>> missing_blobs(Store& store, std::string_view key) {
  const std::vector<ResourceRow> resources = GX_TRY(resources_of(store, key));
  std::vector<std::string> missing;
  for (const auto& resource : resources) {
    if (!GX_TRY(blob_state(store, resource.sha256)) &&
        std::find(missing.begin(), missing.end(), resource.sha256) == missing.end()) {
      missing.push_back(resource.sha256);
    }
  }
  return missing;
}

// The statement helpers take no floating-point values, so the duration is set on its own, inside
// the caller's transaction.
ApiResult<void> set_duration(Store& store, std::string_view key, std::optional<double> seconds) {
  sqlite::Statement statement =
      GX_TRY(store.conn().prepare("UPDATE assets SET duration_s = ?2 WHERE asset_key = ?1"));
  GX_TRY(statement.bind(1, key));
  GX_TRY(seconds ? statement.bind(2, *seconds) : statement.bind_null(2));
  GX_TRY(statement.run());
  return {};
}

// What a manifest writes beside its own fields, prepared before its transaction.
struct ManifestWrite {
  std::string_view key;
  std::string_view device;  // the requesting phone's id as text
  std::string now;
  std::optional<std::string> platform_json;
};

// A new item's row: pending, with the values as sent.
ApiResult<void> insert_asset(Store& store, const ManifestWrite& write, const Manifest& manifest) {
  GX_TRY(sql::execute(
      store.conn(),
      "INSERT INTO assets (asset_key, device_id, local_id, media_type, captured_at,"
      " modified_at, platform_json, state, created_at, updated_at, pixel_width, pixel_height)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', ?8, ?8, ?9, ?10)",
      {write.key, write.device, manifest.local_id, media_type_word(manifest.media_type),
       manifest.captured_at, manifest.modified_at, write.platform_json, write.now,
       optional_int(pixels(manifest.pixel_width)), optional_int(pixels(manifest.pixel_height))}));
  GX_TRY(set_duration(store, write.key, duration(manifest.duration_s)));
  return {};
}

// An existing item's row: the shown data that merge_shown keeps, the manifest's platform data
// and the time; its local id, media type and capture time never change. True when the item was
// stored and its shown data changed.
ApiResult<bool> update_asset(Store& store, const ManifestWrite& write, const AssetRow& stored,
                             const Manifest& manifest) {
  const auto shown = merge_shown(stored, manifest);
  const Shown before{stored.modified_at, stored.pixel_width, stored.pixel_height,
                     stored.duration_s};
  GX_TRY(sql::execute(store.conn(),
                      "UPDATE assets SET modified_at = ?2, platform_json = ?3,"
                      " updated_at = ?4, pixel_width = ?5, pixel_height = ?6"
                      " WHERE asset_key = ?1",
                      {write.key, shown.modified_at, write.platform_json, write.now,
                       optional_int(shown.pixel_width), optional_int(shown.pixel_height)}));
  GX_TRY(set_duration(store, write.key, shown.duration_s));
  return stored.state == AssetState::Stored && shown != before;
}

// Every resource of the manifest; one already recorded with the same hash and role stays as it
// was. Gives the number of new rows.
ApiResult<std::int64_t> add_resources(Store& store, const ManifestWrite& write,
                                      const Manifest& manifest) {
  std::int64_t inserted = 0;
  for (const auto& resource : manifest.resources) {
    inserted += GX_TRY(sql::execute(
        store.conn(),
        "INSERT OR IGNORE INTO resources (asset_key, sha256, role, size,"
        " filename, mime, added_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {write.key, resource.sha256, resource_role_word(resource.role),
         static_cast<std::int64_t>(resource.size), resource.filename, resource.mime, write.now}));
  }
  return inserted;
}

// The item's rows from its manifest, inside the caller's transaction. A stored item that gained a
// file is pending again until that file is placed; one whose shown data changed takes a new
// change number, so that phones fetch it again.
ApiResult<void> record_manifest(Store& store, const ManifestWrite& write,
                                const std::optional<AssetRow>& existing, const Manifest& manifest) {
  bool shown_changed = false;
  if (existing) {
    shown_changed = GX_TRY(update_asset(store, write, *existing, manifest));
  } else {
    GX_TRY(insert_asset(store, write, manifest));
  }
  if (GX_TRY(add_resources(store, write, manifest)) > 0) {
    GX_TRY(sql::execute(store.conn(), "UPDATE assets SET state = 'pending' WHERE asset_key = ?1",
                        {write.key}));
  } else if (shown_changed) {
    const std::int64_t seq = GX_TRY(take_seq(store));
    GX_TRY(sql::execute(store.conn(), "UPDATE assets SET seq = ?2 WHERE asset_key = ?1",
                        {write.key, seq}));
  }
  return {};
}

}  // namespace

std::string_view resource_state_word(ResourceState state) {
  switch (state) {
    case ResourceState::Missing:
      return "missing";
    case ResourceState::Verified:
      return "verified";
    case ResourceState::Stored:
      return "stored";
  }
  return "missing";
}

json::Read<ManifestResource> ManifestResource::from_json(const json::Json& given) {
  const json::RecordMembers value =
      GX_TRY(json::record_object(given, "ManifestResource", kResourceFields));
  ManifestResource resource;
  const json::Json role = GX_TRY(value.field<json::Json>("role"));
  auto role_value = read_word<ResourceRole>(role, resource_role_from_text, kResourceRoles);
  if (!role_value) {
    return std::unexpected(fmt::format("{} for field `role`", role_value.error()));
  }
  resource.role = *role_value;
  // The first missing or malformed member, in this order, is the error.
  resource.sha256 = GX_TRY(value.field<std::string>("sha256"));
  resource.size = GX_TRY(value.field<std::uint64_t>("size"));
  resource.filename = GX_TRY(value.field<std::string>("filename"));
  resource.mime = GX_TRY(value.field<std::optional<std::string>>("mime"));
  return resource;
}

json::Read<Manifest> Manifest::from_json(const json::Json& given) {
  const json::RecordMembers value = GX_TRY(json::record_object(given, "Manifest", kManifestFields));
  Manifest manifest;
  manifest.manifest_version = GX_TRY(value.field<std::uint32_t>("manifest_version"));
  const std::string device = GX_TRY(value.field<std::string>("device_id"));
  const auto device_id = parse_uuid(device);
  if (!device_id) {
    return std::unexpected(
        fmt::format("invalid value: string \"{}\", expected a UUID for field `device_id`", device));
  }
  manifest.device_id = *device_id;
  manifest.local_id = GX_TRY(value.field<std::string>("local_id"));
  const json::Json media = GX_TRY(value.field<json::Json>("media_type"));
  auto media_type = read_word<MediaType>(media, media_type_from_text, kMediaTypes);
  if (!media_type) {
    return std::unexpected(fmt::format("{} for field `media_type`", media_type.error()));
  }
  manifest.media_type = *media_type;
  // The first missing or malformed member, in this order, is the error.
  manifest.captured_at = GX_TRY(value.field<std::optional<std::string>>("captured_at"));
  manifest.modified_at = GX_TRY(value.field<std::optional<std::string>>("modified_at"));
  manifest.pixel_width = GX_TRY(value.field<std::optional<double>>("pixel_width"));
  manifest.pixel_height = GX_TRY(value.field<std::optional<double>>("pixel_height"));
  manifest.duration_s = GX_TRY(value.field<std::optional<double>>("duration_s"));
  manifest.resources = GX_TRY(value.field<std::vector<ManifestResource>>("resources"));
  if (const json::Json* platform = value.find("platform");
      platform != nullptr && !platform->is_null()) {
    manifest.platform = json::dump_compact(*platform);
  }
  return manifest;
}

ApiResult<Manifest> read_manifest(std::string_view body, const ServerConfig& config) {
  if (body.size() > config.max_manifest_bytes) {
    return std::unexpected(ApiError::too_large("manifest exceeds max_manifest_bytes"));
  }
  auto manifest = json::parse_as<Manifest>(body);
  if (!manifest) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("invalid JSON: {}", manifest.error())));
  }
  return *std::move(manifest);
}

json::OrderedJson to_json(const ManifestAnswer& answer) {
  json::OrderedJson out = json::OrderedJson::object();
  out["asset_key"] = answer.asset_key;
  out["state"] = asset_state_word(answer.state);
  out["missing_blobs"] = answer.missing_blobs;
  return out;
}

json::OrderedJson to_json(const AssetRecord& record) {
  json::OrderedJson out = json::OrderedJson::object();
  out["state"] = asset_state_word(record.state);
  if (record.modified_at) {
    out["modified_at"] = *record.modified_at;
  }
  if (record.resources) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& [resource, state] : *record.resources) {
      json::OrderedJson item = json::OrderedJson::object();
      item["sha256"] = resource.sha256;
      item["role"] = resource_role_word(resource.role);
      item["size"] = resource.size;
      item["filename"] = resource.filename;
      item["mime"] = json::or_null(resource.mime);
      item["state"] = resource_state_word(state);
      list.push_back(std::move(item));
    }
    out["resources"] = std::move(list);
  }
  if (record.derived) {
    const auto version = [](const std::optional<DerivedVersion>& derived) {
      if (!derived) {
        return json::OrderedJson(nullptr);
      }
      json::OrderedJson item = json::OrderedJson::object();
      item["modified_at"] = json::or_null(derived->modified_at);
      return item;
    };
    json::OrderedJson derived = json::OrderedJson::object();
    derived["thumb"] = version(record.derived->first);
    derived["preview"] = version(record.derived->second);
    out["derived"] = std::move(derived);
  }
  return out;
}

json::OrderedJson to_json(const std::map<std::string, AssetRecord>& records) {
  json::OrderedJson out = json::OrderedJson::object();
  // The keys are unique already: appended without the ordered object's search for each one,
  // which made 500 of them quadratic.
  auto& members = out.get_ref<json::OrderedJson::object_t&>();
  members.reserve(records.size());
  for (const auto& [key, record] : records) {
    members.emplace_back(key, to_json(record));
  }
  return out;
}

ApiResult<ManifestAnswer> ingest_manifest(Store& store, const Uuid& device_id, std::string_view key,
                                          const Manifest& manifest) {
  GX_TRY(check_manifest(store, device_id, key, manifest));
  GX_TRY(layout::check_library_identity(store.layout()));
  const std::optional<AssetRow> existing = GX_TRY(asset_row(store, key));
  const auto device = uuid_text(device_id);
  if (existing && existing->device_id != device) {
    return std::unexpected(ApiError::conflict("asset belongs to another device"));
  }
  if (existing && existing->state == AssetState::Removed) {
    return ManifestAnswer{std::string(key), AssetState::Removed, {}};
  }
  const ManifestWrite write{
      .key = key,
      .device = device,
      .now = now_rfc3339(),
      .platform_json = manifest.platform,
  };
  GX_TRY(sql::in_transaction(store.conn(), [&]() -> ApiResult<void> {
    return record_manifest(store, write, existing, manifest);
  }));
  // The committed rows stay when placing the files fails: maintenance tries the item again.
  const AssetState state = GX_TRY(store_asset_files(store, key));
  std::vector<std::string> missing = GX_TRY(missing_blobs(store, key));
  return ManifestAnswer{std::string(key), state, std::move(missing)};
}

namespace {

// The three reads of one item's status, prepared once for the whole list.
struct StatusReads {
  sqlite::Statement asset;
  sqlite::Statement resources;  // with each file's blob state
  sqlite::Statement derived;

  // Prepared without values: each key binds its own.
  static ApiResult<StatusReads> prepare(Store& store) {
    sqlite::Connection& conn = store.conn();
    return StatusReads{
        GX_TRY(conn.prepare(
            fmt::format("SELECT {} FROM assets WHERE asset_key = ?1", kAssetRowColumns))),
        GX_TRY(conn.prepare("SELECT r.sha256, r.role, r.size, r.filename, r.mime, b.state"
                            " FROM resources AS r LEFT JOIN blobs AS b ON b.sha256 = r.sha256"
                            " WHERE r.asset_key = ?1 ORDER BY r.added_at, r.rowid")),
        GX_TRY(conn.prepare("SELECT kind, modified_at, made_by_pc FROM derived"
                            " WHERE asset_key = ?1")),
    };
  }
};

// Makes a prepared statement ready for this key; its last run is reset first.
ApiResult<void> rebind(sqlite::Statement& statement, std::string_view key) {
  statement.reset();
  GX_TRY(statement.bind(1, key));
  return {};
}

// The phone's own record of one of its items (the caller checked that it is).
ApiResult<AssetRecord> own_record(StatusReads& reads, std::string_view key, const AssetRow& asset) {
  AssetRecord record;
  record.state = asset.state;
  record.modified_at = asset.modified_at;
  if (record.state == AssetState::Removed) {
    return record;
  }
  GX_TRY(rebind(reads.resources, key));
  std::vector<ResourceStatus> statuses;
  while (GX_TRY(sql::step(reads.resources))) {
    ResourceRow resource = GX_TRY(resource_row_from(reads.resources));
    const std::optional<BlobState> blob = GX_TRY(blob_state_from(reads.resources.column_text(5)));
    const auto state = !blob                          ? ResourceState::Missing
                       : *blob == BlobState::Verified ? ResourceState::Verified
                                                      : ResourceState::Stored;
    statuses.push_back(ResourceStatus{std::move(resource), state});
  }
  record.resources = std::move(statuses);
  // A derived image made on the PC counts as absent.
  std::optional<DerivedVersion> thumb;
  std::optional<DerivedVersion> preview;
  GX_TRY(rebind(reads.derived, key));
  while (GX_TRY(sql::step(reads.derived))) {
    if (reads.derived.column_int64(2) != 0) {
      continue;
    }
    const DerivedVersion version{reads.derived.column_text(1)};
    const auto kind = reads.derived.column_text(0);
    if (kind == derived_kind_word(DerivedKind::Thumb)) {
      thumb = version;
    } else if (kind == derived_kind_word(DerivedKind::Preview)) {
      preview = version;
    }
  }
  record.derived = std::pair{std::move(thumb), std::move(preview)};
  return record;
}

}  // namespace

ApiResult<std::map<std::string, AssetRecord>> asset_record(
    Store& store, const Uuid& device_id, const std::vector<std::string>& asset_keys) {
  if (asset_keys.size() > kMaxStatusKeys) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("at most {} keys per request", kMaxStatusKeys)));
  }
  const auto device = uuid_text(device_id);
  // One read transaction: every item is read at the same moment, and SQLite takes its read lock
  // once rather than once per statement.
  return sql::in_transaction(store.conn(), [&]() -> ApiResult<std::map<std::string, AssetRecord>> {
    for (const auto& key : asset_keys) {
      if (!is_sha256_hex(key)) {
        return std::unexpected(
            ApiError::bad_request(fmt::format("not a valid asset key: {}", key)));
      }
    }
    StatusReads reads = GX_TRY(StatusReads::prepare(store));
    // Read in key order, as the answer lists them: neighbouring keys share the index's pages.
    std::vector<std::string_view> keys(asset_keys.begin(), asset_keys.end());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::map<std::string, AssetRecord> records;
    for (const std::string_view key : keys) {
      GX_TRY(rebind(reads.asset, key));
      std::optional<AssetRow> asset;
      if (GX_TRY(sql::step(reads.asset))) {
        asset = GX_TRY(asset_row_from(reads.asset));
      }
      AssetRecord record;
      if (asset && asset->device_id == device) {
        record = GX_TRY(own_record(reads, key, *asset));
      }
      records.emplace_hint(records.end(), key, std::move(record));
    }
    return records;
  });
}

}  // namespace glimmerbox_core::server::store
