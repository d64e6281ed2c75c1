#pragma once
// What phones download of the library: thumbnails in packs of up to 100, one preview at a time,
// and stored files in pieces of 8 MiB. Each download has two halves: a lookup in the index, made
// under the store lock, and the reading of library files, made after the lock is released (a
// file may go in between, which then reads as a failure). Every stored item may be downloaded by
// every paired phone.
//
// A pack is a u32 big-endian length, that many bytes of compact JSON with its keys in byte
// order, then the payload.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/src/json.h"
#include "core/src/server/common/api_error.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::viewing {

// The most keys one thumbnails request takes.
inline constexpr std::size_t kMaxThumbKeys = 100;
// Once a thumbnails payload holds this much, the thumbnails after it go to `later`.
inline constexpr std::uint64_t kThumbsPayloadBudget = 8ull * 1024 * 1024;
// The piece size of stored files.
inline constexpr std::uint64_t kPieceSize = 8ull * 1024 * 1024;
// The largest thumbnail or preview file read for a phone. Its path comes from the index, which no
// MAC covers, so a row naming a large library file must not make the desktop read it whole; a
// phone's own images are at most 2 MiB and the PC's previews far smaller than this.
inline constexpr std::size_t kMaxDerivedFileBytes = 16ull * 1024 * 1024;

// Whether the index holds a derived row of the kind for the item, whatever its state.
inline constexpr std::string_view kHasDerivedSql =
    "SELECT EXISTS (SELECT 1 FROM derived WHERE asset_key = ?1 AND kind = ?2)";

// The body of POST /v2/library/thumbs, as an object or as the array [asset_keys].
struct ThumbsRequest {
  std::vector<std::string> asset_keys;
  static json::Read<ThumbsRequest> from_json(const json::Json& value);
};

// One thumbnail or preview of a stored item.
struct DerivedFile {
  std::string asset_key;
  std::filesystem::path path;
  std::optional<std::string> modified_at;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const DerivedFile&) const = default;
};

struct ThumbsLookup {
  // The keys that have a thumbnail, in the order asked.
  std::vector<DerivedFile> found;
  // The keys that have none, in the order asked.
  std::vector<std::string> missing;
};

struct ThumbItem {
  std::string asset_key;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::string> modified_at;
};

struct ThumbsPack {
  std::string bytes;
  // Thumbnail files that couldn't be read (their keys are in `missing`).
  std::size_t unreadable = 0;
};

struct FilePiece {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const FilePiece&) const = default;
};

// A library file that couldn't be read: the system's error and the text that says why.
struct ReadFailure {
  std::filesystem::path path;
  std::error_code error;
  std::string reason;
};

// Requires the store lock.
[[nodiscard]] ApiResult<bool> has_derived(sqlite::Connection& conn, std::string_view asset_key,
                                          std::string_view kind);
// The stored item's thumbnail or preview; none for an item that isn't stored or has none.
// Requires the store lock.
[[nodiscard]] ApiResult<std::optional<DerivedFile>> derived_file(sqlite::Connection& conn,
                                                                 const std::filesystem::path& root,
                                                                 std::string_view asset_key,
                                                                 std::string_view kind);
// Keys are neither checked for form nor de-duplicated. More than kMaxThumbKeys is bad_request
// "at most 100 thumbnails at a time". Requires the store lock.
[[nodiscard]] ApiResult<ThumbsLookup> thumbs(sqlite::Connection& conn,
                                             const std::filesystem::path& root,
                                             const std::vector<std::string>& asset_keys);
// Reads the files (outside the store lock) into one pack.
[[nodiscard]] ThumbsPack thumbs_pack(const ThumbsLookup& lookup);
// The preview file whole in a pack; outside the store lock.
[[nodiscard]] std::expected<std::string, ReadFailure> preview_pack(const DerivedFile& file);
// Piece `index` of the stored item's file `n`; not_found "no such asset, file or piece" for
// anything that isn't there. Requires the store lock.
[[nodiscard]] ApiResult<FilePiece> file_piece(sqlite::Connection& conn,
                                              const std::filesystem::path& root,
                                              std::string_view asset_key, std::uint64_t n,
                                              std::uint64_t index);
// Exactly the piece's bytes; a file that ends before them is a failure, never a short piece.
[[nodiscard]] std::expected<std::string, ReadFailure> read_file_range(const FilePiece& piece);

// The pack of a header (an object, written with its keys in byte order) and a payload.
[[nodiscard]] std::string write_pack(const json::Json& header, std::string_view payload);
// {"asset_key", "length", "modified_at", "offset"}
[[nodiscard]] json::Json thumb_item_value(const ThumbItem& item);
// not_found "no such asset, file or piece".
[[nodiscard]] ApiError no_such_piece();

}  // namespace glimmerbox_core::server::viewing
