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

// A phone's pack passes through here in one direction: it is checked, its JPEG is written to a
// file named after its own hash, and the derived row is pointed at that file. Only then is the
// replaced file deleted. store_phone_derived drives this order, and a stop between the steps
// leaves at most a file that no row names. The listing finds derived files by the shape of their
// names alone, without the index, so such leftovers can be seen. Paths in rows and answers are
// text relative to the library root.
constexpr std::size_t kPackLengthBytes = 4;
// The name carries 16 of the 64 hex digits of the JPEG's hash, so other bytes normally get another
// name and a new image can lie beside the old one until the row has changed. The row holds the
// full hash.
constexpr std::size_t kNameHashDigits = 16;
constexpr std::string_view kJpegSuffix = ".jpg";
constexpr std::string_view kTemporarySuffix = ".tmp";

bool is_hex_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

fs::path thumbs_dir(const fs::path& library_root) {
  return layout::metadata_dir(library_root) / kThumbsFolder;
}

// A derived file's name: a 64-hex key (its first two characters those of its folder), a dot, the
// kind and a dot, and .jpg or .tmp at the end.
bool looks_derived(std::string_view folder, std::string_view name) {
  // The length test must come first: it keeps name[64] and substr(65) inside the text. The
  // shortest name that passes it is the 64-digit key and one more character.
  if (name.size() < 65 || !is_sha256_hex(name.substr(0, 64)) || name.substr(0, 2) != folder ||
      name[64] != '.') {
    return false;
  }
  // The part between the kind and the ending is not checked, because it differs: 16 hash digits in
  // a finished file, a UUID in a temporary one.
  const auto rest = name.substr(65);
  if (!rest.starts_with("thumb.") && !rest.starts_with("preview.")) {
    return false;
  }
  // Temporary names count too, so a file left by a stop between its writing and its move is still
  // listed.
  return name.ends_with(kJpegSuffix) || name.ends_with(kTemporarySuffix);
}

// Whether a new image takes the place of the stored one.
bool replaces(const std::optional<DerivedRow>& stored,
              const std::optional<std::string>& new_modified_at, std::string_view new_sha256) {
  // An image made by the PC gives way to whatever the phone sends, whatever the times or bytes
  // say.
  if (!stored || stored->made_by_pc) {
    return true;
  }
  // A time that doesn't parse is treated like a missing one.
  const auto parse = [](const std::optional<std::string>& text) -> std::optional<Rfc3339Time> {
    return text ? parse_rfc3339(*text) : std::nullopt;
  };
  const auto old_time = parse(stored->modified_at);
  const auto new_time = parse(new_modified_at);
  // A dated image beats an undated one, whichever side it is on: here the stored image stays, and
  // in the reverse case below the new one wins.
  if (old_time && !new_time) {
    return false;
  }
  if (!old_time && new_time) {
    return true;
  }
  // With two different times the later one wins. Equal times, or none on either side, fall through
  // to the comparison of hashes.
  if (old_time && new_time && *old_time != *new_time) {
    return *old_time < *new_time;
  }
  // The same version on both sides: only other bytes are worth a write.
  return stored->sha256 != new_sha256;
}

}  // namespace

// These words go into file names, rows and answers, and looks_derived spells them out again.
// Changing one means changing derived_kind_from_text and looks_derived too, and files and rows
// already stored would no longer match.
std::string_view derived_kind_word(DerivedKind kind) {
  return kind == DerivedKind::Thumb ? "thumb" : "preview";
}

// The match is exact, so "Thumb" or an empty text gives no kind.
std::optional<DerivedKind> derived_kind_from_text(std::string_view text) {
  if (text == "thumb") {
    return DerivedKind::Thumb;
  }
  if (text == "preview") {
    return DerivedKind::Preview;
  }
  return std::nullopt;
}

// The first field that can't be read ends the parse with its error. Only the types are settled
// here; read_phone_pack checks the sizes and the time's format.
json::Read<PackHeader> PackHeader::from_json(const json::Json& value) {
  auto modified = GX_TRY(json::field<std::optional<std::string>>(value, "modified_at"));
  auto source = GX_TRY(json::field<std::string>(value, "source_sha256"));
  const auto width = GX_TRY(json::field<std::uint32_t>(value, "width"));
  const auto height = GX_TRY(json::field<std::uint32_t>(value, "height"));
  return PackHeader{std::move(modified), std::move(source), width, height};
}

// A pack is a 4-byte length, that many bytes of JSON, and the JPEG as all the rest. The returned
// span points into the caller's pack, which must outlive it.
CoreResult<std::pair<PackHeader, std::span<const std::uint8_t>>> read_pack(
    std::span<const std::uint8_t> pack) {
  if (pack.size() < kPackLengthBytes) {
    return std::unexpected(CoreError::invalid_input("the pack is too short"));
  }
  // The length is big-endian: 00 00 01 02 means 258. Each byte is widened before the shift, since
  // a first byte of 0x80 or more would not fit a signed 32-bit int when shifted by 24.
  const std::uint64_t length = (std::uint64_t{pack[0]} << 24) | (std::uint64_t{pack[1]} << 16) |
                               (std::uint64_t{pack[2]} << 8) | std::uint64_t{pack[3]};
  const auto rest = pack.subspan(kPackLengthBytes);
  // This bound keeps first() and subspan() below within the pack. A length equal to the rest is
  // accepted and leaves an empty JPEG, which read_phone_pack refuses.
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
  // Both texts become parts of a path, so they are checked before they are used; substr also
  // relies on their length. A key starting with "ab" gives .glimmerbox/thumbs/ab/, then the key,
  // the kind and the first 16 hash digits, joined by dots.
  if (!is_sha256_hex(asset_key) || !is_sha256_hex(jpeg_sha256)) {
    return std::unexpected(CoreError::invalid_input(
        fmt::format("not SHA-256 hex strings: {}, {}", asset_key, jpeg_sha256)));
  }
  return fs::path(layout::kMetadataFolder) / kThumbsFolder / asset_key.substr(0, 2) /
         fmt::format("{}.{}.{}.jpg", asset_key, derived_kind_word(kind),
                     jpeg_sha256.substr(0, kNameHashDigits));
}

// Gives the relative path text and the full hash for the row, but writes no row itself. Writing
// the same bytes again for the same item and kind succeeds with the same answer.
CoreResult<std::pair<std::string, std::string>> write_derived_jpeg(
    const Store& store, std::string_view asset_key, DerivedKind kind,
    std::span<const std::uint8_t> jpeg) {
  GX_TRY(layout::check_library_identity(store.layout()));
  const auto hex = hash::sha256_hex(jpeg);
  const fs::path relative = GX_TRY(derived_path(asset_key, kind, hex));
  const auto final_path = store.layout().root / relative;
  const auto folder = final_path.parent_path();
  // A new folder's name is on the disk before the row that names a file in it.
  if (auto made = platform::make_folders_flushed(folder, platform::FolderAccess::Private); !made) {
    return std::unexpected(io_error_at(folder, made.error().error));
  }
  // A fresh UUID for each write keeps two writers of the same image from sharing a temporary file.
  auto id = new_uuid();
  if (!id) {
    return std::unexpected(CoreError::crypto(id.error()));
  }
  const auto temporary =
      folder / fmt::format("{}.{}.{}.tmp", asset_key, derived_kind_word(kind), uuid_text(*id));
  // The bytes are complete under the temporary name before the move, so the final name doesn't
  // show a half-written image.
  GX_TRY(layout::write_file_synced(temporary, jpeg));
  const auto answer = std::pair{index_path_text(relative), hex};
  auto moved = platform::move_file(temporary, final_path);
  if (moved) {
    return answer;
  }
  (void)platform::remove_file(temporary);
  // A move done by linking and unlinking can fail after the link, or at a folder flush, with the
  // target already in place. Answering an error then would reject an image that is stored.
  if (moved.error().moved) {
    // The file lies under its final name: it is the derived file.
    log::warn(
        kLogTarget, "derived file moved into place, but finishing the move failed",
        {{"path", final_path}, {"error", io_error_at(moved.error().path, moved.error().error)}});
    return answer;
  }
  if (moved.error().error != std::errc::file_exists) {
    return std::unexpected(io_error_at(final_path, moved.error().error));
  }
  // Another writer got there first: fine when it wrote the same bytes.
  const auto existing = GX_TRY(hash::sha256_file_hex(final_path));
  // The name shows only part of the hash, so the whole file is hashed to decide. A file with other
  // bytes is left as it is and the write fails.
  if (existing != hex) {
    return std::unexpected(CoreError::invalid_input(
        fmt::format("{} holds different bytes than its name says", path_text(final_path))));
  }
  return answer;
}

CoreResult<void> remove_derived_file(const Store& store, std::string_view path_text_value) {
  GX_TRY(layout::check_library_identity(store.layout()));
  fs::path relative;
  std::size_t start = 0;
  // The text is split at "/" by hand, so ".glimmerbox/thumbs/ab/x.jpg" gives four components. The
  // loop also runs when start equals the size, which keeps a trailing slash as an empty last
  // component.
  while (start <= path_text_value.size()) {
    const auto slash = path_text_value.find('/', start);
    const auto end = slash == std::string_view::npos ? path_text_value.size() : slash;
    relative /= std::string(path_text_value.substr(start, end - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  // Only a path whose first two components are the metadata and thumbs folders may be deleted, so
  // a row that names a photo can't cost that photo. The && order matters: the iterator is compared
  // with the end before each dereference.
  auto component = relative.begin();
  const bool in_thumbs = is_plain_relative_path(relative) && component != relative.end() &&
                         *component == layout::kMetadataFolder && ++component != relative.end() &&
                         *component == kThumbsFolder;
  if (path_text_value.empty() || !in_thumbs) {
    return std::unexpected(
        CoreError::invalid_input(fmt::format("not a derived file's path: {}", path_text_value)));
  }
  const auto full = store.layout().root / relative;
  if (auto removed = platform::remove_file(full); !removed) {
    return std::unexpected(io_error_at(full, removed.error().error));
  }
  return {};
}

// A missing folder counts as empty; other errors are returned.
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
  // When increment fails, the iterator becomes the end iterator. The loop then stops as if
  // finished, and only the test after it tells a failure from a complete listing.
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    entries.push_back(*it);
  }
  if (error) {
    return std::unexpected(io_error_at(folder, error));
  }
  return entries;
}

CoreResult<std::vector<std::string>> list_derived_files(const Store& store) {
  return list_derived_files(store.layout().root);
}

// Needs only the root, not an open store. The files are judged by name and not opened.
CoreResult<std::vector<std::string>> list_derived_files(const fs::path& library_root) {
  const auto root = thumbs_dir(library_root);
  // A missing folder gives an empty list, which covers a library without thumbnails and a folder
  // that vanishes after the root was read. Another error fails the whole listing, so a partial
  // list is not passed off as complete.
  const auto listed = [](const fs::path& folder) -> CoreResult<std::vector<platform::FolderEntry>> {
    auto entries = platform::list_folder(folder);
    if (!entries) {
      if (entries.error().error == std::errc::no_such_file_or_directory) {
        return std::vector<platform::FolderEntry>{};
      }
      return std::unexpected(io_error_at(entries.error().path, entries.error().error));
    }
    return *std::move(entries);
  };
  const auto folders = GX_TRY(listed(root));
  std::vector<std::string> paths;
  for (const auto& folder : folders) {
    const std::string_view folder_name = folder.name;
    // Only folders named with two lower-case hex digits are entered, as derived_path takes the
    // name from the key's first two characters.
    if (folder_name.size() != 2 ||
        !std::all_of(folder_name.begin(), folder_name.end(), is_hex_char) || !folder.is_folder) {
      continue;
    }
    const auto files = GX_TRY(listed(root / folder.name));
    // A derived file's name is ASCII, so its path text is the folder's and the name.
    const std::string prefix =
        index_path_text(fs::path(layout::kMetadataFolder) / kThumbsFolder / folder.name) + "/";
    for (const auto& file : files) {
      if (looks_derived(folder_name, file.name)) {
        paths.push_back(prefix + file.name);
      }
    }
  }
  // Folders are read in no promised order; sorting makes the result the same for the same files.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// No row is a success holding an empty optional, so callers can tell it from a failed query.
ApiResult<std::optional<DerivedRow>> derived_row(Store& store, std::string_view asset_key,
                                                 DerivedKind kind) {
  const std::optional<sqlite::Statement> row =
      GX_TRY(sql::query_row(store.conn(),
                            "SELECT modified_at, sha256, path, made_by_pc FROM derived"
                            " WHERE asset_key = ?1 AND kind = ?2",
                            {asset_key, derived_kind_word(kind)}));
  if (!row) {
    return std::optional<DerivedRow>{};
  }
  const auto& statement = *row;
  // A missing modified_at stays empty, because replaces treats it differently from a time. A null
  // hash or path becomes an empty text.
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
  out["modified_at"] = json::or_null(answer.modified_at);
  return out;
}

namespace {

// The checks of a phone's pack that need nothing from the index, in the order the phone learns of
// them; gives its header and its JPEG.
ApiResult<std::pair<PackHeader, std::span<const std::uint8_t>>> read_phone_pack(
    std::string_view asset_key, std::span<const std::uint8_t> pack) {
  if (!is_sha256_hex(asset_key)) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("not a valid asset key: {}", asset_key)));
  }
  // The size is checked before the JSON is parsed, so an oversized pack costs no parsing.
  if (pack.size() > kMaxDerivedPackBytes) {
    return std::unexpected(ApiError::too_large(
        fmt::format("a derived file may be at most {} bytes", kMaxDerivedPackBytes)));
  }
  auto read = read_pack(pack);
  if (!read) {
    return std::unexpected(ApiError::bad_request(read.error().display()));
  }
  // These names refer into read, so they must not be used once it is moved out at the end.
  const auto& [header, jpeg] = *read;
  if (header.width < 1 || header.height < 1) {
    return std::unexpected(ApiError::bad_request("width and height must be at least 1"));
  }
  // A missing time is allowed, but one that is present must parse. Otherwise replaces would
  // silently treat it as undated.
  if (header.modified_at && !parse_rfc3339(*header.modified_at)) {
    return std::unexpected(ApiError::bad_request(
        fmt::format("modified_at is not an RFC 3339 time: {}", *header.modified_at)));
  }
  // Only the three bytes that open a JPEG are compared; the image is not decoded. The size test
  // goes first, so an empty JPEG is refused without reading past its end.
  if (jpeg.size() < 3 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[2] != 0xFF) {
    return std::unexpected(ApiError::bad_request("the data is not a JPEG"));
  }
  return *std::move(read);
}

// A phone's image is of one of its own stored items, made from one of that item's files.
ApiResult<void> check_derived_source(Store& store, const Uuid& device_id,
                                     std::string_view asset_key, std::string_view source_sha256) {
  const std::optional<AssetRow> asset = GX_TRY(asset_row(store, asset_key));
  // An unknown key, another phone's item and an item that isn't in the stored state all get the
  // same answer.
  if (!asset || asset->device_id != uuid_text(device_id) || asset->state != AssetState::Stored) {
    return std::unexpected(ApiError::not_found("this phone has no stored asset with that key"));
  }
  const std::vector<ResourceRow> resources = GX_TRY(resources_of(store, asset_key));
  if (std::none_of(resources.begin(), resources.end(),
                   [&](const auto& r) { return r.sha256 == source_sha256; })) {
    return std::unexpected(ApiError::bad_request("source_sha256 is not one of the asset's files"));
  }
  return {};
}

// The phone's image as the row of its item and kind, whatever the row held before, and a new
// change number for the item, so that phones and the window see it again; inside the caller's
// transaction.
ApiResult<void> record_phone_derived(Store& store, std::string_view asset_key, DerivedKind kind,
                                     const PackHeader& header, std::uint64_t size,
                                     std::string_view path, std::string_view sha256) {
  // The number is taken in the same transaction as the row, so the new image and the item's new
  // number are committed together or not at all.
  const std::int64_t seq = GX_TRY(take_seq(store));
  // On a conflict every column but the key and kind is overwritten. Setting made_by_pc to 0
  // matters later: from then on replaces compares times and hashes instead of giving way at once.
  GX_TRY(sql::execute(
      store.conn(),
      "INSERT INTO derived (asset_key, kind, modified_at, source_sha256, sha256, size, width,"
      " height, path, updated_at, made_by_pc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0)"
      " ON CONFLICT (asset_key, kind) DO UPDATE SET modified_at = excluded.modified_at,"
      " source_sha256 = excluded.source_sha256, sha256 = excluded.sha256,"
      " size = excluded.size, width = excluded.width, height = excluded.height,"
      " path = excluded.path, updated_at = excluded.updated_at, made_by_pc = 0",
      {asset_key, derived_kind_word(kind), header.modified_at, header.source_sha256, sha256,
       static_cast<std::int64_t>(size), static_cast<std::int64_t>(header.width),
       static_cast<std::int64_t>(header.height), path, now_rfc3339()}));
  GX_TRY(sql::execute(store.conn(), "UPDATE assets SET seq = ?2 WHERE asset_key = ?1",
                      {asset_key, seq}));
  return {};
}

// The file of the image just replaced, unless the new one has the same name. One that can't be
// deleted stays behind with no row naming it, for maintenance to remove.
void drop_replaced_file(const Store& store, const std::optional<DerivedRow>& replaced,
                        std::string_view new_path) {
  // The names are equal when the same JPEG arrives with a later modified_at: the row changes but
  // the file doesn't. Deleting the old path would then delete the file the new row names.
  if (!replaced || replaced->path == new_path) {
    return;
  }
  // The new row is already committed, so a failed deletion is only logged and the phone still gets
  // its success.
  if (auto removed = remove_derived_file(store, replaced->path); !removed) {
    log::warn(kLogTarget, "could not delete a replaced derived file",
              {{"path", replaced->path}, {"error", removed.error()}});
  }
}

}  // namespace

ApiResult<DerivedAnswer> store_phone_derived(Store& store, const Uuid& device_id,
                                             std::string_view asset_key, DerivedKind kind,
                                             std::span<const std::uint8_t> pack) {
  const auto read = GX_TRY(read_phone_pack(asset_key, pack));
  const PackHeader& header = read.first;
  const std::span<const std::uint8_t> jpeg = read.second;
  GX_TRY(layout::check_library_identity(store.layout()));
  GX_TRY(check_derived_source(store, device_id, asset_key, header.source_sha256));
  // This row, read before the write, serves twice: to decide whether the new image wins, and to
  // know which file to drop afterwards.
  const std::optional<DerivedRow> stored = GX_TRY(derived_row(store, asset_key, kind));
  // An image that loses is still answered with success, but with the stored image's time. For
  // example, a pack dated 2024 sent against a phone image dated 2025 writes nothing and returns
  // the 2025 time.
  if (!replaces(stored, header.modified_at, hash::sha256_hex(jpeg))) {
    return DerivedAnswer{std::string(asset_key), kind, stored ? stored->modified_at : std::nullopt};
  }
  const auto written = GX_TRY(write_derived_jpeg(store, asset_key, kind, jpeg));
  const std::string& path = written.first;
  const std::string& sha256 = written.second;
  // If this fails, the written file stays and the old row and its file are untouched. Sending the
  // pack again finds the file under the same name and accepts it when the bytes match.
  GX_TRY(sql::in_transaction(store.conn(), [&]() -> ApiResult<void> {
    return record_phone_derived(store, asset_key, kind, header, jpeg.size(), path, sha256);
  }));
  // This must follow the commit: deleting earlier would leave the old row naming a missing file if
  // the transaction failed.
  drop_replaced_file(store, stored, path);
  return DerivedAnswer{std::string(asset_key), kind, header.modified_at};
}

}  // namespace glimmerbox_core::server::store
