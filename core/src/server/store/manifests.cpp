// Recording an item from its manifest, and the state of items as their phone asks for it.

#include "core/src/server/store/manifests.h"

#include <cmath>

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

// A record given as an array of its values in field order, as the object with those names; an
// object as it is. Left-out trailing values count as absent members.
json::Read<json::Json> record_object(const json::Json& value, std::string_view record,
                                     std::initializer_list<std::string_view> fields) {
  if (!value.is_array()) {
    return value;
  }
  if (value.size() > fields.size()) {
    return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                       value.size(), record, fields.size()));
  }
  json::Json object = json::Json::object();
  auto name = fields.begin();
  for (const json::Json& item : value) {
    object[std::string(*name++)] = item;
  }
  return object;
}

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
  auto resources = resources_of(store, key);
  if (!resources) {
    return fail(std::move(resources));
  }
  std::vector<std::string> missing;
  for (const auto& resource : *resources) {
    auto state = blob_state(store, resource.sha256);
    if (!state) {
      return fail(std::move(state));
    }
    if (!*state && std::find(missing.begin(), missing.end(), resource.sha256) == missing.end()) {
      missing.push_back(resource.sha256);
    }
  }
  return missing;
}

// The statement helpers take no floating-point values, so the duration is set on its own, inside
// the caller's transaction.
ApiResult<void> set_duration(Store& store, std::string_view key, std::optional<double> seconds) {
  auto statement = store.conn().prepare("UPDATE assets SET duration_s = ?2 WHERE asset_key = ?1");
  if (!statement) {
    return std::unexpected(ApiError::internal_from(statement.error()));
  }
  auto bound = statement->bind(1, key);
  if (bound) {
    bound = seconds ? statement->bind(2, *seconds) : statement->bind_null(2);
  }
  if (!bound) {
    return std::unexpected(ApiError::internal_from(bound.error()));
  }
  if (auto ran = statement->run(); !ran) {
    return std::unexpected(ApiError::internal_from(ran.error()));
  }
  return {};
}

json::OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? json::OrderedJson(*text) : json::OrderedJson(nullptr);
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
  auto object =
      record_object(given, "ManifestResource", {"role", "sha256", "size", "filename", "mime"});
  if (!object) {
    return std::unexpected(std::move(object).error());
  }
  const json::Json& value = *object;
  ManifestResource resource;
  auto role = json::field<json::Json>(value, "role");
  if (!role) {
    return std::unexpected(role.error());
  }
  auto role_value = read_word<ResourceRole>(*role, resource_role_from_text, kResourceRoles);
  if (!role_value) {
    return std::unexpected(fmt::format("{} for field `role`", role_value.error()));
  }
  resource.role = *role_value;
  auto sha256 = json::field<std::string>(value, "sha256");
  auto size = json::field<std::uint64_t>(value, "size");
  auto filename = json::field<std::string>(value, "filename");
  auto mime = json::field<std::optional<std::string>>(value, "mime");
  for (const auto* error :
       {sha256 ? nullptr : &sha256.error(), size ? nullptr : &size.error(),
        filename ? nullptr : &filename.error(), mime ? nullptr : &mime.error()}) {
    if (error != nullptr) {
      return std::unexpected(*error);
    }
  }
  resource.sha256 = *std::move(sha256);
  resource.size = *size;
  resource.filename = *std::move(filename);
  resource.mime = *std::move(mime);
  return resource;
}

json::Read<Manifest> Manifest::from_json(const json::Json& given) {
  auto object = record_object(
      given, "Manifest",
      {"manifest_version", "device_id", "local_id", "media_type", "captured_at", "modified_at",
       "pixel_width", "pixel_height", "duration_s", "resources", "platform"});
  if (!object) {
    return std::unexpected(std::move(object).error());
  }
  const json::Json& value = *object;
  Manifest manifest;
  auto version = json::field<std::uint32_t>(value, "manifest_version");
  if (!version) {
    return std::unexpected(version.error());
  }
  manifest.manifest_version = *version;
  auto device = json::field<std::string>(value, "device_id");
  if (!device) {
    return std::unexpected(device.error());
  }
  const auto device_id = parse_uuid(*device);
  if (!device_id) {
    return std::unexpected(fmt::format(
        "invalid value: string \"{}\", expected a UUID for field `device_id`", *device));
  }
  manifest.device_id = *device_id;
  auto local_id = json::field<std::string>(value, "local_id");
  if (!local_id) {
    return std::unexpected(local_id.error());
  }
  manifest.local_id = *std::move(local_id);
  auto media = json::field<json::Json>(value, "media_type");
  if (!media) {
    return std::unexpected(media.error());
  }
  auto media_type = read_word<MediaType>(*media, media_type_from_text, kMediaTypes);
  if (!media_type) {
    return std::unexpected(fmt::format("{} for field `media_type`", media_type.error()));
  }
  manifest.media_type = *media_type;
  auto captured = json::field<std::optional<std::string>>(value, "captured_at");
  auto modified = json::field<std::optional<std::string>>(value, "modified_at");
  auto width = json::field<std::optional<double>>(value, "pixel_width");
  auto height = json::field<std::optional<double>>(value, "pixel_height");
  auto length = json::field<std::optional<double>>(value, "duration_s");
  for (const auto* error :
       {captured ? nullptr : &captured.error(), modified ? nullptr : &modified.error(),
        width ? nullptr : &width.error(), height ? nullptr : &height.error(),
        length ? nullptr : &length.error()}) {
    if (error != nullptr) {
      return std::unexpected(*error);
    }
  }
  manifest.captured_at = *std::move(captured);
  manifest.modified_at = *std::move(modified);
  manifest.pixel_width = *width;
  manifest.pixel_height = *height;
  manifest.duration_s = *length;
  auto resources = json::field<std::vector<ManifestResource>>(value, "resources");
  if (!resources) {
    return std::unexpected(resources.error());
  }
  manifest.resources = *std::move(resources);
  if (const auto platform = value.find("platform");
      platform != value.end() && !platform->is_null()) {
    manifest.platform = *platform;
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
      item["mime"] = optional_text(resource.mime);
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
      item["modified_at"] = optional_text(derived->modified_at);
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
  for (const auto& [key, record] : records) {
    out[key] = to_json(record);
  }
  return out;
}

ApiResult<ManifestAnswer> ingest_manifest(Store& store, const Uuid& device_id, std::string_view key,
                                          const Manifest& manifest) {
  if (auto checked = check_manifest(store, device_id, key, manifest); !checked) {
    return fail(std::move(checked));
  }
  if (auto checked = layout::check_library_identity(store.layout()); !checked) {
    return std::unexpected(ApiError::from_store_error(std::move(checked).error()));
  }
  auto existing = asset_row(store, key);
  if (!existing) {
    return fail(std::move(existing));
  }
  const auto device = uuid_text(device_id);
  if (*existing && (*existing)->device_id != device) {
    return std::unexpected(ApiError::conflict("asset belongs to another device"));
  }
  if (*existing && (*existing)->state == AssetState::Removed) {
    return ManifestAnswer{std::string(key), AssetState::Removed, {}};
  }

  const auto now = now_rfc3339();
  const std::optional<std::string> platform_json =
      manifest.platform ? std::optional<std::string>(json::dump_compact(*manifest.platform))
                        : std::nullopt;
  {
    auto transaction = sql::begin(store.conn());
    if (!transaction) {
      return fail(std::move(transaction));
    }
    bool shown_changed = false;
    if (!*existing) {
      auto added = sql::execute(
          store.conn(),
          "INSERT INTO assets (asset_key, device_id, local_id, media_type, captured_at,"
          " modified_at, platform_json, state, created_at, updated_at, pixel_width, pixel_height)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', ?8, ?8, ?9, ?10)",
          {key, device, manifest.local_id, media_type_word(manifest.media_type),
           manifest.captured_at, manifest.modified_at, platform_json, now,
           optional_int(pixels(manifest.pixel_width)),
           optional_int(pixels(manifest.pixel_height))});
      if (!added) {
        return fail(std::move(added));
      }
      if (auto set = set_duration(store, key, duration(manifest.duration_s)); !set) {
        return fail(std::move(set));
      }
    } else {
      const auto& stored = **existing;
      const auto shown = merge_shown(stored, manifest);
      const Shown before{stored.modified_at, stored.pixel_width, stored.pixel_height,
                         stored.duration_s};
      shown_changed = stored.state == AssetState::Stored && shown != before;
      auto updated =
          sql::execute(store.conn(),
                       "UPDATE assets SET modified_at = ?2, platform_json = ?3,"
                       " updated_at = ?4, pixel_width = ?5, pixel_height = ?6"
                       " WHERE asset_key = ?1",
                       {key, shown.modified_at, platform_json, now, optional_int(shown.pixel_width),
                        optional_int(shown.pixel_height)});
      if (!updated) {
        return fail(std::move(updated));
      }
      if (auto set = set_duration(store, key, shown.duration_s); !set) {
        return fail(std::move(set));
      }
    }

    std::int64_t inserted = 0;
    for (const auto& resource : manifest.resources) {
      auto added = sql::execute(
          store.conn(),
          "INSERT OR IGNORE INTO resources (asset_key, sha256, role, size,"
          " filename, mime, added_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          {key, resource.sha256, resource_role_word(resource.role),
           static_cast<std::int64_t>(resource.size), resource.filename, resource.mime, now});
      if (!added) {
        return fail(std::move(added));
      }
      inserted += *added;
    }
    if (inserted > 0) {
      // A stored item that gained a file is pending again until that file is placed.
      auto pending = sql::execute(
          store.conn(), "UPDATE assets SET state = 'pending' WHERE asset_key = ?1", {key});
      if (!pending) {
        return fail(std::move(pending));
      }
    } else if (shown_changed) {
      auto seq = take_seq(store);
      if (!seq) {
        return fail(std::move(seq));
      }
      auto numbered = sql::execute(store.conn(), "UPDATE assets SET seq = ?2 WHERE asset_key = ?1",
                                   {key, *seq});
      if (!numbered) {
        return fail(std::move(numbered));
      }
    }
    if (auto committed = sql::commit(*transaction); !committed) {
      return fail(std::move(committed));
    }
  }

  auto state = store_asset_files(store, key);
  if (!state) {
    return fail(std::move(state));
  }
  auto missing = missing_blobs(store, key);
  if (!missing) {
    return fail(std::move(missing));
  }
  return ManifestAnswer{std::string(key), *state, *std::move(missing)};
}

ApiResult<std::map<std::string, AssetRecord>> asset_record(
    Store& store, const Uuid& device_id, const std::vector<std::string>& asset_keys) {
  if (asset_keys.size() > kMaxStatusKeys) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("at most {} keys per request", kMaxStatusKeys)));
  }
  const auto device = uuid_text(device_id);
  std::map<std::string, AssetRecord> records;
  for (const auto& key : asset_keys) {
    if (!is_sha256_hex(key)) {
      return std::unexpected(ApiError::bad_request(fmt::format("not a valid asset key: {}", key)));
    }
    auto asset = asset_row(store, key);
    if (!asset) {
      return fail(std::move(asset));
    }
    AssetRecord record;
    if (!*asset || (*asset)->device_id != device) {
      records[key] = record;
      continue;
    }
    record.state = (*asset)->state;
    record.modified_at = (*asset)->modified_at;
    if (record.state != AssetState::Removed) {
      auto resources = resources_of(store, key);
      if (!resources) {
        return fail(std::move(resources));
      }
      std::vector<ResourceStatus> statuses;
      for (auto& resource : *resources) {
        auto blob = blob_state(store, resource.sha256);
        if (!blob) {
          return fail(std::move(blob));
        }
        const auto state = !*blob                          ? ResourceState::Missing
                           : **blob == BlobState::Verified ? ResourceState::Verified
                                                           : ResourceState::Stored;
        statuses.push_back(ResourceStatus{std::move(resource), state});
      }
      record.resources = std::move(statuses);
      const auto version = [&](DerivedKind kind) -> ApiResult<std::optional<DerivedVersion>> {
        auto row = derived_row(store, key, kind);
        if (!row) {
          return fail(std::move(row));
        }
        if (!*row || (*row)->made_by_pc) {
          return std::optional<DerivedVersion>{};
        }
        return std::optional<DerivedVersion>(DerivedVersion{(*row)->modified_at});
      };
      auto thumb = version(DerivedKind::Thumb);
      if (!thumb) {
        return fail(std::move(thumb));
      }
      auto preview = version(DerivedKind::Preview);
      if (!preview) {
        return fail(std::move(preview));
      }
      record.derived = std::pair{*std::move(thumb), *std::move(preview)};
    }
    records[key] = std::move(record);
  }
  return records;
}

}  // namespace glimmerbox_core::server::store
