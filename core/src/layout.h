#pragma once
// The library folder: the hidden metadata folder `.glimmerbox` at its root, the marker
// `library.json` that makes a folder a library and gives it its id, creating and opening a
// library, the identity check that every operation on a library's files or index makes first,
// and the record by which the desktop remembers where a library lies.
//
// All operations are blocking and share no state: a LibraryLayout is read-only once built.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/src/drives.h"
#include "core/src/error.h"
#include "core/src/json.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::layout {

inline constexpr std::string_view kMetadataFolder = ".glimmerbox";
inline constexpr std::string_view kMarkerFile = "library.json";
// The relay's key files in the metadata folder: its device key, and the account it signed up.
inline constexpr std::string_view kRelayKeyFile = "relay.key";
inline constexpr std::string_view kAccountKeyFile = "account.key";
// Versions up to this one open; 0 is an older form that opens too.
inline constexpr std::uint32_t kFormatVersion = 1;
// A marker is some 130 bytes; a far larger file is not one, and isn't read into memory.
inline constexpr std::size_t kMarkerMaxBytes = 1 << 20;

// The content of library.json.
struct Marker {
  std::uint32_t format_version = kFormatVersion;
  Uuid library_id{};
  std::string created_at;

  static json::Read<Marker> from_json(const json::Json& value);
  bool operator==(const Marker&) const = default;
};

// The marker file's exact bytes: its three keys in order, 2-space indent, no final newline.
[[nodiscard]] std::string marker_text(const Marker& marker);

// An opened library folder. Built by open_library or create_library and not changed after.
struct LibraryLayout {
  std::filesystem::path root;  // absolute, links not resolved
  drives::DriveInfo drive;     // taken when the library was opened or created
  Uuid library_id{};
};

// Where a library lies, as the desktop saves it.
struct LibraryLocation {
  std::filesystem::path root;
  Uuid library_id{};
  std::optional<std::string> volume_id;
  // The root relative to the volume's mount point; empty when the library is the volume's root.
  std::optional<std::filesystem::path> folder;

  // {"root", "library_id", "volume_id", "folder"}; the id in any spelling parse_uuid takes.
  static json::Read<LibraryLocation> from_json(const json::Json& value);
  bool operator==(const LibraryLocation&) const = default;
};
[[nodiscard]] json::OrderedJson to_json(const LibraryLocation& location);

// Opens a library. A metadata folder that the group or other accounts have rights to (one made
// before its folders were private) loses those rights, with an INFO line; what it holds keeps
// its modes.
[[nodiscard]] CoreResult<LibraryLayout> open_library(const std::filesystem::path& folder);

// Makes the folder (and its parents) a new library. A folder that is a library already gets
// AlreadyLibrary and its marker stays exactly as it was. The library folder follows the umask,
// as the user's photo folders do; the metadata folder and its files are private to this user.
[[nodiscard]] CoreResult<LibraryLayout> create_library(const std::filesystem::path& folder);

// Whether <folder>/.glimmerbox/library.json exists, as anything; false when that can't be seen.
[[nodiscard]] bool is_library_folder(const std::filesystem::path& folder);

[[nodiscard]] CoreResult<Marker> read_marker(const std::filesystem::path& root);

// That the library is still there: the marker at the root names the layout's library and, when
// the layout knows its volume, the root is still on that volume. Reads the disk every time, so
// that a library that was unplugged or swapped for a copy fails at the next operation. Writes
// nothing.
[[nodiscard]] CoreResult<void> check_library_identity(const LibraryLayout& layout);

// A failed identity check: check_library_identity's error, and the operating system's error when
// the check couldn't read what it looks at (the marker, the mount table). No OS error means that
// what it read shows another library, a damaged marker or another drive.
struct IdentityCheckFailure {
  CoreError error;
  std::optional<std::error_code> os_error;
};
// check_library_identity, telling a caller that must know whether the library went away (its
// drive gone) or the check couldn't look (the process out of descriptors or memory) which it was.
[[nodiscard]] std::expected<void, IdentityCheckFailure> check_library_identity_detailed(
    const LibraryLayout& layout);

// Creates incoming/uploads, incoming/blobs, sidecars, backups and thumbs in the metadata folder,
// each private to this user whatever the umask (folders that exist keep their mode).
[[nodiscard]] CoreResult<void> make_library_folders(const LibraryLayout& layout);

// Paths in the metadata folder; they only join names.
[[nodiscard]] std::filesystem::path metadata_dir(const std::filesystem::path& root);
[[nodiscard]] std::filesystem::path marker_path(const std::filesystem::path& root);
[[nodiscard]] std::filesystem::path uploads_dir(const LibraryLayout& layout);
[[nodiscard]] std::filesystem::path blobs_dir(const LibraryLayout& layout);
[[nodiscard]] std::filesystem::path sidecars_dir(const LibraryLayout& layout);
[[nodiscard]] std::filesystem::path removed_items_path(const LibraryLayout& layout);
[[nodiscard]] std::filesystem::path index_path(const LibraryLayout& layout);
// The file in which a verified upload waits for its item; only 64 lowercase hex characters are
// a name, anything else is InvalidInput.
[[nodiscard]] CoreResult<std::filesystem::path> blob_path(const LibraryLayout& layout,
                                                          std::string_view sha256);

// Creates or truncates the file, writes all bytes and flushes them to the disk. Every
// crash-safe write is this write to "<target>.tmp" beside the target, then
// platform::move_file to the target.
[[nodiscard]] CoreResult<void> write_file_synced(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes);
[[nodiscard]] CoreResult<void> write_file_synced(const std::filesystem::path& path,
                                                 std::string_view bytes);

// A temporary name beside the target for a crash-safe write that must never replace it:
// "<target>.<random UUID>.tmp". Each writer gets its own, so that of two writers at once the
// one whose move fails can't have changed the other's file before its move.
[[nodiscard]] CoreResult<std::filesystem::path> temporary_beside(
    const std::filesystem::path& target);
// Whether a file name has the form temporary_beside gives: a name, a dot, a lowercase hyphenated
// UUID and ".tmp".
[[nodiscard]] bool is_temporary_name(std::string_view name);

[[nodiscard]] LibraryLocation library_place(const LibraryLayout& layout);

}  // namespace glimmerbox_core::layout
