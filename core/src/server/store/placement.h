#pragma once
// Where a phone's file lives in the library and under which name: names made safe for every file
// system the library may sit on, dated folders, the place of each role of file, and the move
// into the library under a free numbered name that never replaces another file.
//
// All but move_into_library are pure functions of their arguments. Library paths are relative to
// the library root; in the index they are written as index path text (components joined by "/").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/error.h"
#include "core/src/layout.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/assets.h"

namespace glimmerbox_core::server::store {

inline constexpr std::string_view kUnnamed = "unnamed";
// Names fit in paths that Windows file systems take: 150 characters, an extension of fewer than
// 75 kept whole.
inline constexpr std::size_t kMaxNameChars = 150;
inline constexpr std::size_t kMaxExtensionChars = 75;
// And in one name on Linux file systems, which count bytes: 255 bytes of UTF-8, an extension of
// fewer than 128 bytes kept whole. 150 characters of CJK or emoji are more than that.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxExtensionBytes = 128;
// Numbered names tried before a move into a folder gives up.
inline constexpr std::uint32_t kMaxNumberedNames = 10000;
inline constexpr std::string_view kSidecarsFolder = "sidecars";

// Each of " * / : < > ? \ | and every control character (U+0000 to U+001F, U+007F to U+009F)
// becomes "_"; everything else stays.
[[nodiscard]] std::string sanitise_file_name(std::string_view text);
// Without any leading or trailing run made of the two characters.
[[nodiscard]] std::string_view trim_pair(std::string_view text, char a, char b);
// CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$ (ASCII case ignored, trailing white space
// dropped first), for the part of a name before its first dot.
[[nodiscard]] bool is_reserved_device_name(std::string_view stem);
// At most kMaxNameChars characters and kMaxNameBytes bytes, cut at a character boundary.
[[nodiscard]] std::string safe_file_name(std::string_view name);
// The name itself for n = 1, else "{stem} ({n}){extension}", the stem cut (at a character
// boundary) so that the name stays within kMaxNameBytes; for a name as safe_file_name gives it.
[[nodiscard]] std::string numbered_name(std::string_view safe_name, std::uint32_t n);
[[nodiscard]] std::string edited_file_name(std::string_view asset_name, std::string_view own_name);
[[nodiscard]] std::string sidecar_file_name(std::string_view asset_name, std::string_view role_word,
                                            std::string_view own_name);
// The base name of a phone's folder from the name it is shown under.
[[nodiscard]] std::string phone_folder_name(std::string_view shown_name);
// The k-th candidate for a phone's folder: the base name for k = 1, else "{base} ({k})". Both
// stay within kMaxNameBytes for every base name phone_folder_name gives.
[[nodiscard]] std::string numbered_folder_name(std::string_view base, std::uint32_t k);
// Full Unicode lowercase by simple case mapping (one character to one).
[[nodiscard]] std::string lowercase(std::string_view text);

// "{year}/{year}-{month}" of the first choice when it parses and its year lies in 1 to 9999,
// else of the fallback; the date as written in the time's own offset.
[[nodiscard]] std::filesystem::path dated_folder(std::optional<std::string_view> first_choice,
                                                 std::string_view fallback);
// captured_at, else created_at, else the current time.
[[nodiscard]] std::filesystem::path asset_dated_folder(const AssetRow& asset);

// Components joined with "/", bytes that are not valid UTF-8 replaced.
[[nodiscard]] std::string index_path_text(const std::filesystem::path& relative);
// Not empty, and every component a plain name: no root, no ".", no "..". A component may begin
// with a dot (paths inside the metadata folder are plain); which folders may take a phone's files
// is is_placement_folder's rule.
[[nodiscard]] bool is_plain_relative_path(const std::filesystem::path& path);
// A folder that may take an item's own files: a plain relative path none of whose components
// begins with a dot, so that no phone's folder leads into the metadata folder or a hidden one.
[[nodiscard]] bool is_item_folder(const std::filesystem::path& path);
// The sidecars tree, .glimmerbox/sidecars: the one place files go to below a name that begins
// with a dot.
[[nodiscard]] std::filesystem::path sidecars_folder();
// The folders move_into_library takes files into: an item folder, or the sidecars tree joined
// with one.
[[nodiscard]] bool is_placement_folder(const std::filesystem::path& path);
// Refuses a folder that isn't an item folder, with the error move_into_library gives for an
// unsafe folder.
[[nodiscard]] CoreResult<void> check_item_folder(const std::filesystem::path& folder);

// The filename of the first original resource; "unnamed" without one.
[[nodiscard]] std::string asset_name(std::span<const ResourceRow> resources);

// The folder (relative to the root) and the name, before it is made safe and numbered.
[[nodiscard]] std::pair<std::filesystem::path, std::string> resource_place(
    ResourceRole role, std::string_view own_name, std::string_view asset_name,
    const std::filesystem::path& item_folder, const std::filesystem::path& dated_folder);

// Moves the waiting file into the folder under the first free numbered form of its safe name and
// gives the library-relative path where it now lies. A taken name is found by the move itself,
// never by looking first, so two writers can't pick the same name. A folder that isn't a
// placement folder is refused as unsafe. New folders reach the disk before the file is moved in;
// a move that happened although a step after it failed counts as made, with a WARN.
[[nodiscard]] CoreResult<std::filesystem::path> move_into_library(
    const layout::LibraryLayout& layout, const std::filesystem::path& source,
    const std::filesystem::path& folder, std::string_view name);

}  // namespace glimmerbox_core::server::store
