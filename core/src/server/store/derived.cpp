// Thumbnails and previews: packs, their files under .glimmerbox/thumbs and their rows.

#include "core/src/server/store/derived.h"

#include <algorithm>

#include <fmt/core.h>

#include "core/src/hash.h"
#include "core/src/index.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/assets.h"
#include "core/src/server/store/placement.h"
#include "core/src/server/store/results.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPackLengthBytes = 4;
constexpr std::size_t kNameHashDigits = 16;
constexpr std::string_view kJpegSuffix = ".jpg";
constexpr std::string_view kTemporarySuffix = ".tmp";

bool is_hex_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

fs::path thumbs_dir(const Store& store) {
  return layout::metadata_dir(store.layout().root) / kThumbsFolder;
}

// A derived file's name: a 64-hex key (its first two characters those of its folder), a dot, the
// kind and a dot, and .jpg or .tmp at the end.
bool looks_derived(std::string_view folder, std::string_view name) {
  if (name.size() < 65 || !is_sha256_hex(name.substr(0, 64)) || name.substr(0, 2) != folder ||
      name[64] != '.') {
    return false;
  }
  const auto rest = name.substr(65);
  if (!rest.starts_with("thumb.") && !rest.starts_with("preview.")) {
    return false;
  }
  return name.ends_with(kJpegSuffix) || name.ends_with(kTemporarySuffix);
}

// Whether a new image takes the place of the stored one.
bool replaces(const std::optional<DerivedRow>& stored,
              const std::optional<std::string>& new_modified_at, std::string_view new_sha256) {
  if (!stored || stored->made_by_pc) {
    return true;
  }
  const auto parse = [](const std::optional<std::string>& text) -> std::optional<Rfc3339Time> {
    return text ? parse_rfc3339(*text) : std::nullopt;
  };
  const auto old_time = parse(stored->modified_at);
  const auto new_time = parse(new_modified_at);
  if (old_time && !new_time) {
    return false;
  }
  if (!old_time && new_time) {
    return true;
  }
  if (old_time && new_time && *old_time != *new_time) {
    return *old_time < *new_time;
  }
  // The same version on both sides: only other bytes are worth a write.
  return stored->sha256 != new_sha256;
}

}  // namespace

std::string_view derived_kind_word(DerivedKind kind) {
  return kind == DerivedKind::Thumb ? "thumb" : "preview";
}

std::optional<DerivedKind> derived_kind_from_text(std::string_view text) {
  if (text == "thumb") {
    return DerivedKind::Thumb;
  }
  if (text == "preview") {
    return DerivedKind::Preview;
  }
  return std::nullopt;
}

json::Read<PackHeader> PackHeader::from_json(const json::Json& value) {
  auto modified = json::field<std::optional<std::string>>(value, "modified_at");
  if (!modified) {
    return std::unexpected(modified.error());
  }
  auto source = json::field<std::string>(value, "source_sha256");
  if (!source) {
    return std::unexpected(source.error());
  }
  auto width = json::field<std::uint32_t>(value, "width");
  if (!width) {
    return std::unexpected(width.error());
  }
  auto height = json::field<std::uint32_t>(value, "height");
  if (!height) {
    return std::unexpected(height.error());
  }
  return PackHeader{*std::move(modified), *std::move(source), *width, *height};
}

CoreResult<std::pair<PackHeader, std::span<const std::uint8_t>>> read_pack(
    std::span<const std::uint8_t> pack) {
  if (pack.size() < kPackLengthBytes) {
    return std::unexpected(CoreError::invalid_input("the pack is too short"));
  }
  const std::uint64_t length = (std::uint64_t{pack[0]} << 24) | (std::uint64_t{pack[1]} << 16) |
                               (std::uint64_t{pack[2]} << 8) | std::uint64_t{pack[3]};
  const auto rest = pack.subspan(kPackLengthBytes);
  if (length > rest.size()) {
    return std::unexpected(CoreError::invalid_input(fmt::format(
        "the pack says its JSON is {} bytes, but only {} follow", length, rest.size())));
  }
  const auto header_bytes = rest.first(static_cast<std::size_t>(length));
  auto header = json::parse_as<PackHeader>(
      std::string_view(reinterpret_cast<const char*>(header_bytes.data()), header_bytes.size()));
  if (!header) {
    return std::unexpected(
        CoreError::invalid_input(fmt::format("the pack's JSON: {}", header.error())));
  }
  return std::pair{*std::move(header), rest.subspan(static_cast<std::size_t>(length))};
}

CoreResult<fs::path> derived_path(std::string_view asset_key, DerivedKind kind,
                                  std::string_view jpeg_sha256) {
  if (!is_sha256_hex(asset_key) || !is_sha256_hex(jpeg_sha256)) {
    return std::unexpected(CoreError::invalid_input(
        fmt::format("not SHA-256 hex strings: {}, {}", asset_key, jpeg_sha256)));
  }
  return fs::path(layout::kMetadataFolder) / kThumbsFolder / asset_key.substr(0, 2) /
         fmt::format("{}.{}.{}.jpg", asset_key, derived_kind_word(kind),
                     jpeg_sha256.substr(0, kNameHashDigits));
}

CoreResult<std::pair<std::string, std::string>> write_derived_jpeg(
    const Store& store, std::string_view asset_key, DerivedKind kind,
    std::span<const std::uint8_t> jpeg) {
  if (auto checked = layout::check_library_identity(store.layout()); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  const auto hex = hash::sha256_hex(jpeg);
  auto relative = derived_path(asset_key, kind, hex);
  if (!relative) {
    return std::unexpected(std::move(relative).error());
  }
  const auto final_path = store.layout().root / *relative;
  const auto folder = final_path.parent_path();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return std::unexpected(io_error_at(folder, error));
  }
  auto id = new_uuid();
  if (!id) {
    return std::unexpected(CoreError::crypto(id.error()));
  }
  const auto temporary =
      folder / fmt::format("{}.{}.{}.tmp", asset_key, derived_kind_word(kind), uuid_text(*id));
  if (auto written = layout::write_file_synced(temporary, jpeg); !written) {
    return std::unexpected(std::move(written).error());
  }
  const auto answer = std::pair{index_path_text(*relative), hex};
  auto moved = platform::move_file(temporary, final_path);
  if (moved) {
    return answer;
  }
  std::error_code ignored;
  fs::remove(temporary, ignored);
  if (moved.error().error != std::errc::file_exists) {
    return std::unexpected(io_error_at(final_path, moved.error().error));
  }
  // Another writer got there first: fine when it wrote the same bytes.
  auto existing = hash::sha256_file_hex(final_path);
  if (!existing) {
    return std::unexpected(std::move(existing).error());
  }
  if (*existing != hex) {
    return std::unexpected(CoreError::invalid_input(
        fmt::format("{} holds different bytes than its name says", path_text(final_path))));
  }
  return answer;
}

CoreResult<void> remove_derived_file(const Store& store, std::string_view path_text_value) {
  if (auto checked = layout::check_library_identity(store.layout()); !checked) {
    return checked;
  }
  fs::path relative;
  std::size_t start = 0;
  while (start <= path_text_value.size()) {
    const auto slash = path_text_value.find('/', start);
    const auto end = slash == std::string_view::npos ? path_text_value.size() : slash;
    relative /= std::string(path_text_value.substr(start, end - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  auto component = relative.begin();
  const bool in_thumbs = is_plain_relative_path(relative) && component != relative.end() &&
                         *component == layout::kMetadataFolder && ++component != relative.end() &&
                         *component == kThumbsFolder;
  if (path_text_value.empty() || !in_thumbs) {
    return std::unexpected(
        CoreError::invalid_input(fmt::format("not a derived file's path: {}", path_text_value)));
  }
  const auto full = store.layout().root / relative;
  std::error_code error;
  fs::remove(full, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_error_at(full, error));
  }
  return {};
}

CoreResult<std::vector<fs::directory_entry>> list_folder(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      return entries;
    }
    return std::unexpected(io_error_at(folder, error));
  }
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    entries.push_back(*it);
  }
  if (error) {
    return std::unexpected(io_error_at(folder, error));
  }
  return entries;
}

CoreResult<std::vector<std::string>> list_derived_files(const Store& store) {
  const auto root = thumbs_dir(store);
  auto folders = list_folder(root);
  if (!folders) {
    return std::unexpected(std::move(folders).error());
  }
  std::vector<std::string> paths;
  for (const auto& folder : *folders) {
    const auto folder_name = folder.path().filename().native();
    std::error_code error;
    if (folder_name.size() != 2 ||
        !std::all_of(folder_name.begin(), folder_name.end(), is_hex_char) ||
        !folder.is_directory(error)) {
      continue;
    }
    auto files = list_folder(folder.path());
    if (!files) {
      return std::unexpected(std::move(files).error());
    }
    for (const auto& file : *files) {
      const auto name = file.path().filename().native();
      if (looks_derived(folder_name, name)) {
        paths.push_back(index_path_text(fs::path(layout::kMetadataFolder) / kThumbsFolder /
                                        folder_name / name));
      }
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

ApiResult<std::optional<DerivedRow>> derived_row(Store& store, std::string_view asset_key,
                                                 DerivedKind kind) {
  auto row = sql::query_row(store.conn(),
                            "SELECT modified_at, sha256, path, made_by_pc FROM derived"
                            " WHERE asset_key = ?1 AND kind = ?2",
                            {asset_key, derived_kind_word(kind)});
  if (!row) {
    return fail(std::move(row));
  }
  if (!*row) {
    return std::optional<DerivedRow>{};
  }
  const auto& statement = **row;
  return std::optional<DerivedRow>(DerivedRow{
      .modified_at = statement.column_text(0),
      .sha256 = statement.column_text(1).value_or(""),
      .path = statement.column_text(2).value_or(""),
      .made_by_pc = statement.column_int64(3) != 0,
  });
}

json::OrderedJson to_json(const DerivedAnswer& answer) {
  json::OrderedJson out = json::OrderedJson::object();
  out["asset_key"] = answer.asset_key;
  out["kind"] = derived_kind_word(answer.kind);
  out["modified_at"] =
      answer.modified_at ? json::OrderedJson(*answer.modified_at) : json::OrderedJson(nullptr);
  return out;
}

ApiResult<DerivedAnswer> store_phone_derived(Store& store, const Uuid& device_id,
                                             std::string_view asset_key, DerivedKind kind,
                                             std::span<const std::uint8_t> pack) {
  if (!is_sha256_hex(asset_key)) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("not a valid asset key: {}", asset_key)));
  }
  if (pack.size() > kMaxDerivedPackBytes) {
    return std::unexpected(ApiError::too_large(
        fmt::format("a derived file may be at most {} bytes", kMaxDerivedPackBytes)));
  }
  auto read = read_pack(pack);
  if (!read) {
    return std::unexpected(ApiError::bad_request(read.error().display()));
  }
  const auto& [header, jpeg] = *read;
  if (header.width < 1 || header.height < 1) {
    return std::unexpected(ApiError::bad_request("width and height must be at least 1"));
  }
  if (header.modified_at && !parse_rfc3339(*header.modified_at)) {
    return std::unexpected(ApiError::bad_request(
        fmt::format("modified_at is not an RFC 3339 time: {}", *header.modified_at)));
  }
  if (jpeg.size() < 3 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[2] != 0xFF) {
    return std::unexpected(ApiError::bad_request("the data is not a JPEG"));
  }
  if (auto checked = layout::check_library_identity(store.layout()); !checked) {
    return std::unexpected(ApiError::from_store_error(std::move(checked).error()));
  }
  auto asset = asset_row(store, asset_key);
  if (!asset) {
    return fail(std::move(asset));
  }
  if (!*asset || (*asset)->device_id != uuid_text(device_id) ||
      (*asset)->state != AssetState::Stored) {
    return std::unexpected(ApiError::not_found("this phone has no stored asset with that key"));
  }
  auto resources = resources_of(store, asset_key);
  if (!resources) {
    return fail(std::move(resources));
  }
  if (std::none_of(resources->begin(), resources->end(),
                   [&](const auto& r) { return r.sha256 == header.source_sha256; })) {
    return std::unexpected(ApiError::bad_request("source_sha256 is not one of the asset's files"));
  }
  auto stored = derived_row(store, asset_key, kind);
  if (!stored) {
    return fail(std::move(stored));
  }
  const DerivedAnswer kept{std::string(asset_key), kind,
                           *stored ? (*stored)->modified_at : std::nullopt};
  if (!replaces(*stored, header.modified_at, hash::sha256_hex(jpeg))) {
    return kept;
  }

  auto written = write_derived_jpeg(store, asset_key, kind, jpeg);
  if (!written) {
    return std::unexpected(ApiError::from_store_error(std::move(written).error()));
  }
  const auto& [path, sha256] = *written;
  {
    auto transaction = sql::begin(store.conn());
    if (!transaction) {
      return fail(std::move(transaction));
    }
    auto seq = take_seq(store);
    if (!seq) {
      return fail(std::move(seq));
    }
    auto upserted = sql::execute(
        store.conn(),
        "INSERT INTO derived (asset_key, kind, modified_at, source_sha256, sha256, size, width,"
        " height, path, updated_at, made_by_pc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0)"
        " ON CONFLICT (asset_key, kind) DO UPDATE SET modified_at = excluded.modified_at,"
        " source_sha256 = excluded.source_sha256, sha256 = excluded.sha256,"
        " size = excluded.size, width = excluded.width, height = excluded.height,"
        " path = excluded.path, updated_at = excluded.updated_at, made_by_pc = 0",
        {asset_key, derived_kind_word(kind), header.modified_at, header.source_sha256, sha256,
         static_cast<std::int64_t>(jpeg.size()), static_cast<std::int64_t>(header.width),
         static_cast<std::int64_t>(header.height), path, now_rfc3339()});
    if (!upserted) {
      return fail(std::move(upserted));
    }
    auto numbered = sql::execute(store.conn(), "UPDATE assets SET seq = ?2 WHERE asset_key = ?1",
                                 {asset_key, *seq});
    if (!numbered) {
      return fail(std::move(numbered));
    }
    if (auto committed = sql::commit(*transaction); !committed) {
      return fail(std::move(committed));
    }
  }
  if (*stored && (*stored)->path != path) {
    if (auto removed = remove_derived_file(store, (*stored)->path); !removed) {
      log::warn(kLogTarget, "could not delete a replaced derived file",
                {{"path", (*stored)->path}, {"error", removed.error()}});
    }
  }
  // "derived file stored" is a debug event, below the one writer's level: nothing to write.
  return DerivedAnswer{std::string(asset_key), kind, header.modified_at};
}

}  // namespace glimmerbox_core::server::store
