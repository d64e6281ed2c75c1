#pragma once
// Derived images of a stored item: a thumbnail and a preview, both JPEG, made by the phone and
// sent as packs (a u32 big-endian header length, a JSON header, the JPEG bytes), or made on the
// PC. Files lie in .glimmerbox/thumbs/{first two characters of the key}/ under
// "{asset key}.{kind}.{first 16 hex digits of the JPEG's SHA-256}.jpg"; they are written under a
// random temporary name and moved into place without ever replacing a file.
//
// The Store functions require the store lock; write_derived_jpeg is also safe without it, from
// another writer's thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/error.h"
#include "core/src/json.h"
#include "core/src/server/common/api_error.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::store {

class Store;

inline constexpr std::size_t kMaxDerivedPackBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kThumbsFolder = "thumbs";

enum class DerivedKind { Thumb, Preview };
// "thumb" or "preview".
[[nodiscard]] std::string_view derived_kind_word(DerivedKind kind);
[[nodiscard]] std::optional<DerivedKind> derived_kind_from_text(std::string_view text);

struct PackHeader {
  std::optional<std::string> modified_at;
  std::string source_sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static json::Read<PackHeader> from_json(const json::Json& value);
};

// The header and the payload (a view into `pack`). Failures are InvalidInput.
[[nodiscard]] CoreResult<std::pair<PackHeader, std::span<const std::uint8_t>>> read_pack(
    std::span<const std::uint8_t> pack);

// The derived file's path relative to the library root.
[[nodiscard]] CoreResult<std::filesystem::path> derived_path(std::string_view asset_key,
                                                             DerivedKind kind,
                                                             std::string_view jpeg_sha256);

// Writes the file (the same bytes under their name already count as written, and so does a file
// moved under its name although a step after the move failed, with a WARN) and gives its index
// path text and the JPEG's SHA-256 hex.
[[nodiscard]] CoreResult<std::pair<std::string, std::string>> write_derived_jpeg(
    const Store& store, std::string_view asset_key, DerivedKind kind,
    std::span<const std::uint8_t> jpeg);

// Deletes a derived file by its index path text; only paths below .glimmerbox/thumbs are taken.
// A file already gone is no error.
[[nodiscard]] CoreResult<void> remove_derived_file(const Store& store, std::string_view path_text);

// The index path texts of every file under the thumbs folder that looks like a derived file
// (temporary ones included), in byte order.
[[nodiscard]] CoreResult<std::vector<std::string>> list_derived_files(const Store& store);
// The same for the library at `root`, before its store is open.
[[nodiscard]] CoreResult<std::vector<std::string>> list_derived_files(
    const std::filesystem::path& root);

// The entries of a folder; none when it doesn't exist.
[[nodiscard]] CoreResult<std::vector<std::filesystem::directory_entry>> list_folder(
    const std::filesystem::path& folder);

struct DerivedRow {
  std::optional<std::string> modified_at;
  std::string sha256;
  std::string path;
  bool made_by_pc = false;
};

[[nodiscard]] ApiResult<std::optional<DerivedRow>> derived_row(Store& store,
                                                               std::string_view asset_key,
                                                               DerivedKind kind);

struct DerivedAnswer {
  std::string asset_key;
  DerivedKind kind = DerivedKind::Thumb;
  std::optional<std::string> modified_at;
};
// {asset_key, kind, modified_at}
[[nodiscard]] json::OrderedJson to_json(const DerivedAnswer& answer);

// Accepts a phone's derived image of one of its stored items. A stored image made from a later
// version of the item, or the same image again, is kept and nothing is written.
[[nodiscard]] ApiResult<DerivedAnswer> store_phone_derived(Store& store, const Uuid& device_id,
                                                           std::string_view asset_key,
                                                           DerivedKind kind,
                                                           std::span<const std::uint8_t> pack);

}  // namespace glimmerbox_core::server::store
