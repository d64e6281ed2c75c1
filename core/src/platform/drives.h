#pragma once
// Drives and volumes behind the platform seam (see files.h): the mount table, what a path's drive
// is, where a volume is mounted, and space. The one piece of state is the test hook of the mount
// table.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/platform/files.h"

namespace glimmerbox_core::platform {

// What a volume's own superblock says.
struct VolumeFacts {
  std::string filesystem;           // "ext4", "ntfs", "exfat" ...; empty when unknown
  std::optional<std::string> uuid;  // none for file systems without one
};

// One line of the mount table.
struct Mount {
  std::filesystem::path mount_point;
  std::string fs_type;  // the kernel's name: "ext4", "fuseblk", "fuse.sshfs", "tmpfs" ...
  std::string source;   // "/dev/sda1", "server:/export", "tmpfs" ...
  unsigned major = 0;
  unsigned minor = 0;
  // Set only by tests (see set_mount_table_hook): the volume's facts, in place of reading them
  // from its device.
  std::optional<VolumeFacts> volume;
};

// The mount table of this process, in the kernel's order (a later mount at the same place
// hides an earlier one), after the test hook when one is set. Without /proc the error is
// std::errc::not_supported.
[[nodiscard]] OsResult<std::vector<Mount>> mount_table();
// The lines of /proc/self/mountinfo, with the kernel's octal escapes undone.
[[nodiscard]] std::vector<Mount> parse_mountinfo(std::string_view text);

// Test seam: the hook gets the machine's mount table and answers the one that every drive
// function below sees, for what a test machine can't show (a drive that goes away, one volume
// at two mount points, another volume at the same place). An empty hook removes it.
using MountTableHook = std::function<std::vector<Mount>(std::vector<Mount>)>;
void set_mount_table_hook(MountTableHook hook);

struct DriveFacts {
  std::filesystem::path mount_point;
  bool network = false;
  // The kernel's name; for fuseblk the name the volume's superblock gives, empty when that
  // can't be read.
  std::string filesystem;
  std::optional<std::string> volume_id;  // as volume_guid_of
  // The file system's device number (st_dev of the files on it), from the mount table; none
  // when the table gives none. It tells two file systems apart where either has no UUID.
  std::optional<std::uint64_t> device;
};

// The facts of the drive that holds the path.
[[nodiscard]] OsResult<DriveFacts> drive_facts(const std::filesystem::path& path);

// The mount point of the file system that holds the path (links resolved; the path need not
// exist to its end). An empty path is PlatformErrc::EmptyPath.
[[nodiscard]] OsResult<std::filesystem::path> volume_mount_point_of(
    const std::filesystem::path& path);

// The volume id of what is mounted at the mount point: "uuid:<the file system's UUID>", none
// when nothing is mounted there or the file system has no UUID (tmpfs, overlay ...).
[[nodiscard]] std::optional<std::string> volume_guid_of(const std::filesystem::path& mount_point);

// Every place where the volume is mounted now, in the mount table's order.
[[nodiscard]] OsResult<std::vector<std::filesystem::path>> volume_mount_points(
    std::string_view volume_id);

// Total bytes of the path's file system, and the bytes this user may still write there.
[[nodiscard]] OsResult<std::uint64_t> disk_size(const std::filesystem::path& path);
[[nodiscard]] OsResult<std::uint64_t> free_space(const std::filesystem::path& path);

// The cloud service that syncs the folder. No provider is detected on this system: always none.
[[nodiscard]] std::optional<std::string> in_cloud_sync_root(const std::filesystem::path& folder);

}  // namespace glimmerbox_core::platform
