#pragma once
// The drive a library lives on: the check made whenever a library is created or opened, and
// finding a saved library again after its drive came back (perhaps at another mount point).
// All functions are blocking and keep no state; any thread may call them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/error.h"
#include "core/src/json.h"

namespace glimmerbox_core::layout {
struct LibraryLocation;
}

namespace glimmerbox_core::drives {

// The facts of a folder's drive, taken when a library is opened or created.
struct DriveInfo {
  // The file system's name as the system gives it ("ext4", "ntfs3", "exfat" ...), empty when
  // unknown.
  std::string filesystem;
  // "uuid:<the file system's UUID>"; none for file systems without one.
  std::optional<std::string> volume_id;
  std::optional<std::filesystem::path> mount_point;
  // The exFAT warning, for the window to show.
  std::optional<std::string> warning;
  // The cloud service that syncs the folder.
  std::optional<std::string> synced_by;

  bool operator==(const DriveInfo&) const = default;
};

// {"filesystem", "volume_id", "mount_point", "warning", "synced_by"}, absent values as null.
[[nodiscard]] json::OrderedJson to_json(const DriveInfo& drive);

struct DriveVerdict {
  enum class Kind { Fine, Warn, Refuse };
  Kind kind = Kind::Fine;
  std::string text;  // the warning or refusal; empty when fine

  bool operator==(const DriveVerdict&) const = default;
};

// Whether a library may live on a file system of this name (letter case doesn't matter).
[[nodiscard]] DriveVerdict drive_refusal_text(std::string_view filesystem, bool network);

// The drive's facts, or Refused with a text for the window when a library can't live there, or
// Io(folder, error) when the facts can't be found out. A system that can't answer at all lets
// the folder through with no facts.
[[nodiscard]] CoreResult<DriveInfo> check_drive(const std::filesystem::path& folder);

// Where find_library_again looked.
struct Found {
  std::filesystem::path root;  // the library's folder now
  bool operator==(const Found&) const = default;
};
struct Missing {
  // The saved root, when it holds a library with the same id that is not on the saved volume:
  // a copy, not the library.
  std::optional<std::filesystem::path> copy_at;
  bool operator==(const Missing&) const = default;
};
using LibrarySearch = std::variant<Found, Missing>;

// Looks for the library at every mount point of its saved volume (the saved folder under
// each), else at the saved root. Failures to read a marker only mean "not here".
[[nodiscard]] LibrarySearch find_library_again(const layout::LibraryLocation& location);

// With a saved volume: whether it is mounted anywhere; without: whether the saved root exists.
[[nodiscard]] bool library_drive_present(const layout::LibraryLocation& location);

}  // namespace glimmerbox_core::drives
