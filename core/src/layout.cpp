/*
 * Creates, opens and rechecks a library, which is a folder with a marker file inside its metadata
 * folder. create_library puts the marker in place by writing a temporary file and moving it, while
 * open_library reads the marker and tests its version and the drive; both finish by making the
 * working folders. The LibraryLayout they return holds the root, drive and library id, from which
 * the path helpers derive their results and against which the identity check later compares the
 * disk. Failures of the platform calls are mostly turned into a CoreError that names the path.
 */
#include "core/src/layout.h"

#include <array>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/log.h"
#include "core/src/platform/drives.h"
#include "core/src/platform/files.h"
#include "core/src/rfc3339.h"

namespace glimmerbox_core::layout {

namespace {

constexpr std::string_view kLogTarget = "glimmerbox_core::layout";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kUuidTextLength = 36;
// Relative to the metadata folder. uploads_dir, blobs_dir and sidecars_dir spell the same names
// again, so a rename has to be made in both places.
constexpr std::array<std::string_view, 5> kWorkingFolders = {
    "incoming/uploads", "incoming/blobs", "sidecars", "backups", "thumbs",
};
constexpr std::size_t kSha256HexLength = 64;

// Takes only the strict spelling, which is the one marker_text writes. The error text can use
// object.at(name), because the field was already read successfully by then.
json::Read<Uuid> read_uuid(const json::Json& object, std::string_view name) {
  const std::string text = GX_TRY(json::field<std::string>(object, name));
  auto id = parse_uuid_strict(text);
  if (!id) {
    return std::unexpected(
        fmt::format("invalid value: {}, expected a lowercase hyphenated UUID "
                    "for field `{}`",
                    json::describe(object.at(name)), name));
  }
  return *id;
}

CoreResult<std::filesystem::path> absolute_root(const std::filesystem::path& folder) {
  auto root = platform::absolute_path(folder);
  if (!root) {
    return std::unexpected(io_error_at(folder, root.error().error));
  }
  return *root;
}

// A missing path has the type not_found rather than none, but it also sets the error, so the
// result is false. The last link isn't followed: a dangling link counts as seen. A path that can't
// be examined counts as not seen.
bool can_see(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::none &&
         !error;
}

}  // namespace

// The first field that is missing or wrong ends the reading, and its message is the one returned.
json::Read<Marker> Marker::from_json(const json::Json& value) {
  const auto version = GX_TRY(json::field<std::uint32_t>(value, "format_version"));
  const Uuid id = GX_TRY(read_uuid(value, "library_id"));
  std::string created_at = GX_TRY(json::field<std::string>(value, "created_at"));
  return Marker{version, id, std::move(created_at)};
}

std::string marker_text(const Marker& marker) {
  json::OrderedJson out = json::OrderedJson::object();
  out["format_version"] = marker.format_version;
  out["library_id"] = uuid_text(marker.library_id);
  out["created_at"] = marker.created_at;
  return json::dump_pretty(out);
}

json::Read<LibraryLocation> LibraryLocation::from_json(const json::Json& value) {
  const std::string root = GX_TRY(json::field<std::string>(value, "root"));
  // Any usual spelling of the id is taken here: the settings file may have been edited by hand.
  const std::string id_text = GX_TRY(json::field<std::string>(value, "library_id"));
  const std::optional<Uuid> id = parse_uuid(id_text);
  if (!id) {
    return std::unexpected(fmt::format("invalid value: {}, expected a UUID for field `library_id`",
                                       json::describe(value.at("library_id"))));
  }
  std::optional<std::string> volume_id =
      GX_TRY(json::field<std::optional<std::string>>(value, "volume_id"));
  const std::optional<std::string> folder =
      GX_TRY(json::field<std::optional<std::string>>(value, "folder"));
  LibraryLocation location{root, *id, std::move(volume_id), std::nullopt};
  if (folder) {
    location.folder = std::filesystem::path(*folder);
  }
  return location;
}

// A value that isn't there is written as null instead of being left out: a default OrderedJson is
// null.
json::OrderedJson to_json(const LibraryLocation& location) {
  json::OrderedJson out = json::OrderedJson::object();
  out["root"] = location.root.string();
  out["library_id"] = uuid_text(location.library_id);
  out["volume_id"] =
      location.volume_id ? json::OrderedJson(*location.volume_id) : json::OrderedJson();
  out["folder"] =
      location.folder ? json::OrderedJson(location.folder->string()) : json::OrderedJson();
  return out;
}

std::filesystem::path metadata_dir(const std::filesystem::path& root) {
  return root / kMetadataFolder;
}
std::filesystem::path marker_path(const std::filesystem::path& root) {
  return metadata_dir(root) / kMarkerFile;
}
std::filesystem::path uploads_dir(const LibraryLayout& layout) {
  return metadata_dir(layout.root) / "incoming" / "uploads";
}
std::filesystem::path blobs_dir(const LibraryLayout& layout) {
  return metadata_dir(layout.root) / "incoming" / "blobs";
}
std::filesystem::path sidecars_dir(const LibraryLayout& layout) {
  return metadata_dir(layout.root) / "sidecars";
}
std::filesystem::path removed_items_path(const LibraryLayout& layout) {
  return metadata_dir(layout.root) / "removed-items.json";
}
std::filesystem::path index_path(const LibraryLayout& layout) {
  return metadata_dir(layout.root) / "library.db";
}

CoreResult<std::filesystem::path> blob_path(const LibraryLayout& layout, std::string_view sha256) {
  // The text becomes a file name, so the test also keeps separators and ".." out of the path.
  // Capital digits are refused too, which leaves one spelling, and so one path, for each hash.
  const bool is_hex =
      sha256.size() == kSha256HexLength && std::all_of(sha256.begin(), sha256.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  if (!is_hex) {
    return std::unexpected(
        CoreError::invalid_input(fmt::format("not a SHA-256 hex string: {}", sha256)));
  }
  return blobs_dir(layout) / sha256;
}

// The result lies in the target's own folder, so moving it into place needn't cross file systems.
// The random id keeps two writers of the same target from sharing a temporary file.
CoreResult<std::filesystem::path> temporary_beside(const std::filesystem::path& target) {
  auto id = new_uuid();
  if (!id) {
    return std::unexpected(CoreError::crypto(id.error()));
  }
  auto name = target.filename();
  // += extends the file name itself, where /= would start a new path component: "a.json" becomes
  // "a.json.<uuid>.tmp".
  name += fmt::format(".{}{}", uuid_text(*id), kTemporarySuffix);
  return target.parent_path() / name;
}

bool is_temporary_name(std::string_view name) {
  // At least one character of the target's name, then ".<uuid>.tmp".
  constexpr std::size_t kShortest = 1 + 1 + kUuidTextLength + kTemporarySuffix.size();
  if (name.size() < kShortest || !name.ends_with(kTemporarySuffix)) {
    return false;
  }
  // The shortest name has 1 + 1 + 36 + 4 = 42 characters, which puts the id at 2, the dot at 1 and
  // the target's name at 0. The length test above therefore keeps both this subtraction and the
  // index below in range.
  const std::size_t id_at = name.size() - kTemporarySuffix.size() - kUuidTextLength;
  return name[id_at - 1] == '.' &&
         parse_uuid_strict(name.substr(id_at, kUuidTextLength)).has_value();
}

CoreResult<void> write_file_synced(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes) {
  if (auto written = platform::write_file_synced(path, bytes); !written) {
    return std::unexpected(io_error_at(path, written.error().error));
  }
  return {};
}

CoreResult<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_synced(
      path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Looks only for the marker's presence. A folder whose marker is damaged or too new still counts
// as a library here, though open_library refuses it.
bool is_library_folder(const std::filesystem::path& folder) {
  return can_see(marker_path(folder));
}

namespace {

// read_marker; `os_error` gets the operating system's error when the file couldn't be read.
CoreResult<Marker> read_marker_noting(const std::filesystem::path& root,
                                      std::optional<std::error_code>& os_error) {
  const auto path = marker_path(root);
  auto text = platform::read_file(path, kMarkerMaxBytes);
  if (!text) {
    // os_error stays unset here, as it does for a marker that doesn't parse: the file was reached,
    // but its content is no marker. Callers can tell this from a failed read by that.
    if (text.error().error == std::errc::file_too_large) {
      return std::unexpected(CoreError::unavailable(
          fmt::format("{} is not a valid marker: the file is larger than {} bytes", path_text(path),
                      kMarkerMaxBytes)));
    }
    os_error = text.error().error;
    return std::unexpected(CoreError::unavailable(
        fmt::format("cannot read {}: {}", path_text(path), text.error().error.message())));
  }
  auto marker = json::parse_as<Marker>(*text);
  if (!marker) {
    return std::unexpected(CoreError::unavailable(
        fmt::format("{} is not a valid marker: {}", path_text(path), marker.error())));
  }
  return *marker;
}

}  // namespace

CoreResult<Marker> read_marker(const std::filesystem::path& root) {
  std::optional<std::error_code> ignored;
  return read_marker_noting(root, ignored);
}

CoreResult<void> make_library_folders(const LibraryLayout& layout) {
  for (const auto name : kWorkingFolders) {
    // Each missing folder on the way ("incoming" too) is made private.
    auto folder = metadata_dir(layout.root);
    // "incoming/uploads" yields "incoming" and then "uploads", one folder at a time. "incoming"
    // comes round again for the blobs, and open_library runs this on complete libraries, so a
    // folder that already exists must not be an error.
    for (const auto& component : std::filesystem::path(name)) {
      folder /= component;
      if (auto made = platform::make_private_folder(folder); !made) {
        return std::unexpected(io_error_at(folder, made.error().error));
      }
    }
  }
  return {};
}

namespace {

// A metadata folder made before its folders were private, or loosened since, is made private
// again. Only the folder itself: that is enough to keep others out, and its files keep the modes
// they have.
void make_metadata_private(const std::filesystem::path& root) {
  const auto folder = metadata_dir(root);
  // A failure is only logged, so the library still opens. Success holds an optional mode, hence
  // the double dereference; when it's empty, there is nothing to log.
  auto tightened = platform::make_folder_private(folder);
  if (!tightened) {
    log::warn(kLogTarget, "couldn't make the metadata folder private",
              {{"path", folder}, {"error", tightened.error().error.message()}});
  } else if (*tightened) {
    log::info(kLogTarget, "made the metadata folder private",
              {{"path", folder}, {"mode", fmt::format("{:04o}", **tightened)}});
  }
}

}  // namespace

CoreResult<LibraryLayout> open_library(const std::filesystem::path& folder) {
  const std::filesystem::path root = GX_TRY(absolute_root(folder));
  const Marker marker = GX_TRY(read_marker(root));
  // Tested before anything is changed on disk, so a library of a newer format is left as it is.
  // Older versions pass.
  if (marker.format_version > kFormatVersion) {
    return std::unexpected(CoreError::newer_format(marker.format_version, kFormatVersion));
  }
  drives::DriveInfo drive = GX_TRY(drives::check_drive(root));
  LibraryLayout layout{root, std::move(drive), marker.library_id};
  make_metadata_private(root);
  GX_TRY(make_library_folders(layout));
  return layout;
}

CoreResult<LibraryLayout> create_library(const std::filesystem::path& folder) {
  const std::filesystem::path root = GX_TRY(absolute_root(folder));
  // Noted before create_directories, after which the folder would be seen in any case. The cleanup
  // below relies on it to spare a folder that was there before.
  const bool existed = can_see(root);
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error) {
    return std::unexpected(io_error_at(root, error));
  }
  auto checked = drives::check_drive(root);
  if (!checked && !existed) {
    // Only the folder made just now, and only while it is empty.
    std::error_code ignored;
    std::filesystem::remove(root, ignored);
  }
  // The drive's error is passed on only here, after the cleanup had its chance to run.
  drives::DriveInfo drive = GX_TRY(std::move(checked));
  // The metadata folder is hidden by its name.
  const auto metadata = metadata_dir(root);
  if (auto made = platform::make_private_folder(metadata); !made) {
    return std::unexpected(io_error_at(metadata, made.error().error));
  }
  auto id = new_uuid();
  if (!id) {
    return std::unexpected(CoreError::crypto(id.error()));
  }
  const Marker marker{kFormatVersion, *id, now_rfc3339()};
  const auto target = marker_path(root);
  // The marker is written and synced under a temporary name and gets its real name only when
  // complete, so a crash midway can't leave half a marker at the target.
  const std::filesystem::path temporary = GX_TRY(temporary_beside(target));
  GX_TRY(write_file_synced(temporary, marker_text(marker)));
  if (auto moved = platform::move_file(temporary, target); !moved) {
    (void)platform::remove_file(temporary);
    // The move can fail before or after the marker reached its target. Before that, the creation
    // failed, and file_exists means that another marker was already there. No earlier step looks
    // for one, so finding an existing library depends on the move refusing to overwrite.
    if (!moved.error().moved) {
      if (moved.error().error == std::errc::file_exists) {
        return std::unexpected(CoreError::already_library(root));
      }
      return std::unexpected(io_error_at(target, moved.error().error));
    }
    // The marker is in place, so the library exists.
    log::warn(kLogTarget, "library marker moved into place, but finishing the move failed",
              {{"path", target}, {"error", io_error_at(moved.error().path, moved.error().error)}});
  }
  LibraryLayout layout{root, std::move(drive), *id};
  // A failure here still leaves a folder with a valid marker; open_library makes the missing
  // folders the next time.
  GX_TRY(make_library_folders(layout));
  return layout;
}

// Passes when the marker can be read, carries the expected id and, if a volume was recorded, lies
// on that volume. The failure holds the operating system's error only where a system call gave
// one, so a different library comes without it.
std::expected<void, IdentityCheckFailure> check_library_identity_detailed(
    const LibraryLayout& layout) {
  std::optional<std::error_code> os_error;
  CoreResult<Marker> marker = read_marker_noting(layout.root, os_error);
  if (!marker) {
    return std::unexpected(IdentityCheckFailure{std::move(marker).error(), os_error});
  }
  if (marker->library_id != layout.library_id) {
    return std::unexpected(IdentityCheckFailure{
        CoreError::unavailable(fmt::format("{} now contains a different library ({} instead of {})",
                                           path_text(layout.root), uuid_text(marker->library_id),
                                           uuid_text(layout.library_id))),
        std::nullopt});
  }
  // Without a recorded volume there is nothing more to compare, and the matching id is enough.
  if (!layout.drive.volume_id) {
    return {};
  }
  // Copying a library copies its marker and id as well, so only the volume can tell the copy from
  // the original. Both ways of failing that test share this message and differ in the error they
  // carry.
  const auto elsewhere = [&](std::optional<std::error_code> error) {
    return std::unexpected(IdentityCheckFailure{
        CoreError::unavailable(fmt::format(
            "{} is on another drive now: that's a copy of the library, not the library itself",
            path_text(layout.root))),
        error});
  };
  const auto mount_point = platform::volume_mount_point_of(layout.root);
  if (!mount_point) {
    return elsewhere(mount_point.error().error);
  }
  // A mount table that can't be read looks like a volume that isn't there: the check can't tell.
  const auto volume_id = platform::volume_guid_of(*mount_point);
  if (!volume_id || *volume_id != *layout.drive.volume_id) {
    return elsewhere(std::nullopt);
  }
  return {};
}

// The same check for callers that don't need the operating system's error.
CoreResult<void> check_library_identity(const LibraryLayout& layout) {
  auto checked = check_library_identity_detailed(layout);
  if (!checked) {
    return std::unexpected(std::move(checked).error().error);
  }
  return {};
}

LibraryLocation library_place(const LibraryLayout& layout) {
  LibraryLocation location{layout.root, layout.library_id, layout.drive.volume_id, std::nullopt};
  // The folder stays empty when no mount point is known, or when the root isn't below it either as
  // given or with its links followed.
  if (layout.drive.mount_point) {
    location.folder = platform::path_below(layout.root, *layout.drive.mount_point);
    if (!location.folder) {
      // The mount point is where the root leads once its links are followed.
      std::error_code error;
      // With the drive mounted at /mnt/disk, a root of /home/pics that links to /mnt/disk/pics
      // isn't below the mount point by its text, but its resolved path is. An error here just
      // leaves the folder empty.
      const auto real = std::filesystem::weakly_canonical(layout.root, error);
      if (!error) {
        location.folder = platform::path_below(real, *layout.drive.mount_point);
      }
    }
  }
  return location;
}

}  // namespace glimmerbox_core::layout
