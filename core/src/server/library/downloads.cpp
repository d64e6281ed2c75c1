/*
 * Turns index rows into descriptions of library files, and those descriptions into the bytes that
 * are sent. The lookups `derived_file`, `thumbs` and `file_piece` query the connection and resolve
 * each path under the library root. Their results hold no statement or connection, so
 * `preview_pack`, `thumbs_pack` and `read_file_range` can work from them later, when a file may
 * have gone or shrunk. Both pack builders read through `read_derived`, which caps the size, and
 * finish in `write_pack`; file pieces go out as bare bytes.
 */
#include "core/src/server/library/downloads.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/src/platform/files.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/sql.h"

namespace glimmerbox_core::server::viewing {
namespace {

namespace fs = std::filesystem;

// The join leaves out items that aren't stored, a condition `has_derived` doesn't apply.
// `derived_from` reads these columns by position, so their order must match its indexes.
constexpr std::string_view kDerivedFileSql =
    "SELECT d.path, d.size, d.modified_at, d.width, d.height\n"
    "             FROM derived d JOIN assets a ON a.asset_key = d.asset_key AND a.state = "
    "'stored'\n"
    "             WHERE d.asset_key = ?1 AND d.kind = ?2";

constexpr std::array<std::string_view, 1> kThumbsFields = {"asset_keys"};

// A derived file whole, when it is at most kMaxDerivedFileBytes.
std::expected<std::string, ReadFailure> read_derived(const fs::path& path) {
  auto bytes = platform::read_file(path, kMaxDerivedFileBytes);
  if (bytes) {
    return *std::move(bytes);
  }
  const std::error_code error = bytes.error().error;
  if (error == std::errc::file_too_large) {
    // The size is looked up only for the message, through the overload that doesn't throw; if that
    // lookup fails, the text says 0 bytes.
    std::error_code ignored;
    const std::uintmax_t size = fs::file_size(path, ignored);
    return std::unexpected(
        ReadFailure{path, error,
                    fmt::format("the file is {} bytes; thumbnails and previews are at most {}",
                                ignored ? 0 : size, kMaxDerivedFileBytes)});
  }
  return std::unexpected(ReadFailure{path, error, error.message()});
}

// Takes a statement with both parameters bound and steps it once. No row is a normal empty result,
// while a path that can't be read or resolved is an error, which also ends a whole `thumbs` call.
ApiResult<std::optional<DerivedFile>> derived_from(sqlite::Statement& row, const fs::path& root,
                                                   std::string_view asset_key) {
  if (!GX_TRY(store::sql::step(row))) {
    return std::optional<DerivedFile>{};
  }
  DerivedFile file;
  file.asset_key = std::string(asset_key);
  const std::string relative = GX_TRY(row.column_text_checked(0));
  file.modified_at = row.column_text(2);
  file.width = row.column_int64(3);
  file.height = row.column_int64(4);
  file.path = GX_TRY(browse::resolve_index_path(root, relative));
  return std::optional<DerivedFile>(std::move(file));
}

}  // namespace

json::Read<ThumbsRequest> ThumbsRequest::from_json(const json::Json& value) {
  const json::RecordMembers members =
      GX_TRY(json::record_object(value, "ThumbsRequest", kThumbsFields));
  return ThumbsRequest{GX_TRY(members.field<std::vector<std::string>>("asset_keys"))};
}

ApiResult<bool> has_derived(sqlite::Connection& conn, std::string_view asset_key,
                            std::string_view kind) {
  return GX_TRY(store::sql::query_int64(conn, kHasDerivedSql, {asset_key, kind})) != 0;
}

ApiResult<std::optional<DerivedFile>> derived_file(sqlite::Connection& conn, const fs::path& root,
                                                   std::string_view asset_key,
                                                   std::string_view kind) {
  sqlite::Statement row = GX_TRY(store::sql::prepare(conn, kDerivedFileSql, {asset_key, kind}));
  return derived_from(row, root, asset_key);
}

ApiResult<ThumbsLookup> thumbs(sqlite::Connection& conn, const fs::path& root,
                               const std::vector<std::string>& asset_keys) {
  if (asset_keys.size() > kMaxThumbKeys) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("at most {} thumbnails at a time", kMaxThumbKeys)));
  }
  ThumbsLookup lookup;
  if (asset_keys.empty()) {
    return lookup;
  }
  // Prepared once for the batch: the key starts as null and is bound anew for each item, while
  // "thumb" stays bound throughout.
  sqlite::Statement row =
      GX_TRY(store::sql::prepare(conn, kDerivedFileSql, {std::nullopt, "thumb"}));
  for (const std::string& key : asset_keys) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes first.
    row.reset();
    GX_TRY(row.bind(1, key));
    if (std::optional<DerivedFile> found = GX_TRY(derived_from(row, root, key))) {
      lookup.found.push_back(*std::move(found));
    } else {
      lookup.missing.push_back(key);
    }
  }
  return lookup;
}

ThumbsPack thumbs_pack(const ThumbsLookup& lookup) {
  ThumbsPack pack;
  std::string payload;
  json::Json items = json::Json::array();
  json::Json later = json::Json::array();
  // The keys without a row first, then those whose file couldn't be read.
  json::Json missing = json::Json::array();
  for (const std::string& key : lookup.missing) {
    missing.push_back(key);
  }
  for (const DerivedFile& file : lookup.found) {
    // The thumbnail that crosses the budget is sent whole; those after it wait for later.
    if (payload.size() >= kThumbsPayloadBudget) {
      // The test comes before the read, so the payload stays below 24 MiB: less than 8 MiB already
      // held plus one file of at most 16 MiB. Unreadable files add nothing to it.
      later.push_back(file.asset_key);
      continue;
    }
    auto bytes = read_derived(file.path);
    if (!bytes) {
      missing.push_back(file.asset_key);
      ++pack.unreadable;
      continue;
    }
    // The offset is the payload's size before this file is appended, so the item must be made
    // first. Files of 300 and 500 bytes get offsets 0 and 300, counted from the payload's start,
    // not the pack's.
    items.push_back(
        thumb_item_value({file.asset_key, payload.size(), bytes->size(), file.modified_at}));
    payload += *bytes;
  }
  json::Json header = json::Json::object();
  header["items"] = std::move(items);
  header["later"] = std::move(later);
  header["missing"] = std::move(missing);
  pack.bytes = write_pack(header, payload);
  return pack;
}

std::expected<std::string, ReadFailure> preview_pack(const DerivedFile& file) {
  const std::string bytes = GX_TRY(read_derived(file.path));
  json::Json header = json::Json::object();
  header["height"] = file.height;
  header["modified_at"] = json::or_null<json::Json>(file.modified_at);
  header["width"] = file.width;
  return write_pack(header, bytes);
}

ApiResult<FilePiece> file_piece(sqlite::Connection& conn, const fs::path& root,
                                std::string_view asset_key, std::uint64_t n, std::uint64_t index) {
  if (!GX_TRY(browse::is_stored(conn, asset_key))) {
    return std::unexpected(no_such_piece());
  }
  const std::vector<browse::ItemFile> files = GX_TRY(browse::item_files(conn, asset_key));
  // The range test must come first, as it guards `files[n]`.
  if (n >= files.size() || !files[n].path) {
    return std::unexpected(no_such_piece());
  }
  // A negative size counts as zero; cast directly, it would become a huge unsigned number.
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(files[n].size, 0));
  // Rounds up without a sum that could overflow: 20 MiB gives 2 + 1 = 3 pieces, 16 MiB gives 2. An
  // empty file has none, so even index 0 is not found.
  const std::uint64_t pieces = size / kPieceSize + (size % kPieceSize == 0 ? 0 : 1);
  if (index >= pieces) {
    return std::unexpected(no_such_piece());
  }
  FilePiece piece;
  piece.path = GX_TRY(browse::resolve_index_path(root, *files[n].path));
  piece.offset = index * kPieceSize;
  // The index check above keeps the offset below the size, so this can't wrap. Piece 2 of a 20 MiB
  // file starts at 16 MiB and is 4 MiB long.
  piece.length = std::min(kPieceSize, size - piece.offset);
  return piece;
}

std::expected<std::string, ReadFailure> read_file_range(const FilePiece& piece) {
  auto opened = platform::open_for_reading(piece.path);
  if (!opened) {
    const std::error_code error = opened.error().error;
    return std::unexpected(ReadFailure{piece.path, error, error.message()});
  }
  std::string bytes(piece.length, '\0');
  std::uint64_t done = 0;
  // One `pread` may return fewer bytes than asked, so each round goes on from what has arrived.
  while (done < piece.length) {
    const ssize_t got = ::pread(opened->get(), bytes.data() + done, piece.length - done,
                                static_cast<off_t>(piece.offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const std::error_code error(errno, std::generic_category());
      return std::unexpected(ReadFailure{piece.path, error, error.message()});
    }
    // Zero means the file ends before the piece does; without this exit the loop would never
    // finish.
    if (got == 0) {
      return std::unexpected(ReadFailure{piece.path, std::make_error_code(std::errc::io_error),
                                         "unexpected end of file"});
    }
    done += static_cast<std::uint64_t>(got);
  }
  return bytes;
}

std::string write_pack(const json::Json& header, std::string_view payload) {
  const std::string text = json::dump_compact(header);
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string pack;
  pack.reserve(4 + text.size() + payload.size());
  // Shifting writes the high byte first whatever the machine's byte order: a header of 300 bytes
  // gives 00 00 01 2C.
  pack.push_back(static_cast<char>(length >> 24));
  pack.push_back(static_cast<char>(length >> 16));
  pack.push_back(static_cast<char>(length >> 8));
  pack.push_back(static_cast<char>(length));
  pack += text;
  pack += payload;
  return pack;
}

json::Json thumb_item_value(const ThumbItem& item) {
  json::Json out = json::Json::object();
  out["asset_key"] = item.asset_key;
  out["length"] = item.length;
  out["modified_at"] = json::or_null<json::Json>(item.modified_at);
  out["offset"] = item.offset;
  return out;
}

// One answer for every refusal in `file_piece`, so the caller can't tell an unstored item from a
// bad file number or index.
ApiError no_such_piece() {
  return ApiError::not_found("no such asset, file or piece");
}

}  // namespace glimmerbox_core::server::viewing
