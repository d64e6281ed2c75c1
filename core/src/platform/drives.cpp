// Drive facts: mount points and file-system types from /proc/self/mountinfo, volume ids and the
// type behind fuseblk from the volume's superblock (libblkid), sizes from statvfs.

#include <blkid/blkid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/src/base/try.h"
#include "core/src/platform/drives.h"
#include "core/src/platform/files.h"

namespace glimmerbox_core::platform {

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";
// udev's links from file-system UUIDs to devices, readable by every user.
constexpr const char* kUuidLinks = "/dev/disk/by-uuid";
constexpr std::string_view kVolumeIdPrefix = "uuid:";
constexpr std::string_view kFuseBlock = "fuseblk";

// File systems whose data lives on another machine.
constexpr std::array<std::string_view, 11> kNetworkFileSystems = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "9p", "afs", "ceph", "glusterfs", "davfs",
};

std::mutex hook_mutex;
MountTableHook hook;

// Undoes the kernel's escapes in mountinfo fields: space, tab, newline and backslash are
// written as a backslash and three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const auto end = std::min(line.find(' ', start), line.size());
    if (end > start) {
      fields.push_back(line.substr(start, end - start));
    }
    start = end + 1;
  }
  return fields;
}

// How deep a mount point lies: its components, a final separator not counted.
std::size_t depth_of(const std::filesystem::path& mount_point) {
  std::size_t depth = 0;
  for (const auto& component : mount_point) {
    if (!component.empty()) {
      ++depth;
    }
  }
  return depth;
}

// The mount that holds the path: the deepest mount point above it; of two at the same place,
// the later one, which hides the earlier.
const Mount* mount_holding(const std::vector<Mount>& table, const std::filesystem::path& path) {
  const Mount* best = nullptr;
  std::size_t best_depth = 0;
  for (const auto& mount : table) {
    if (!path_below(path, mount.mount_point)) {
      continue;
    }
    const std::size_t depth = depth_of(mount.mount_point);
    if (best == nullptr || depth >= best_depth) {
      best = &mount;
      best_depth = depth;
    }
  }
  return best;
}

const Mount* mount_at(const std::vector<Mount>& table, const std::filesystem::path& mount_point) {
  const Mount* found = nullptr;
  for (const auto& mount : table) {
    if (mount.mount_point == mount_point) {
      found = &mount;
    }
  }
  return found;
}

struct BlkidProbeFree {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
struct CFree {
  void operator()(char* text) const { std::free(text); }
};

// The block device behind a mount, or nothing for file systems without one.
std::optional<std::string> device_of(const Mount& mount) {
  if (mount.major != 0) {
    std::unique_ptr<char, CFree> name(blkid_devno_to_devname(makedev(mount.major, mount.minor)));
    if (name) {
      return std::string(name.get());
    }
  }
  // btrfs reports an anonymous device number but names its device as the source.
  struct stat info {};
  if (mount.source.starts_with("/dev/") && ::stat(mount.source.c_str(), &info) == 0 &&
      S_ISBLK(info.st_mode)) {
    return mount.source;
  }
  return std::nullopt;
}

// The UUID of a device from udev's links, for users who may not read the device itself.
std::optional<std::string> uuid_from_links(const std::string& device) {
  std::error_code error;
  const auto wanted = std::filesystem::canonical(device, error);
  if (error) {
    return std::nullopt;
  }
  for (std::filesystem::directory_iterator it(kUuidLinks, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (std::filesystem::canonical(it->path(), ignored) == wanted && !ignored) {
      return it->path().filename().string();
    }
  }
  return std::nullopt;
}

VolumeFacts probe_volume(const Mount& mount) {
  if (mount.volume) {
    return *mount.volume;
  }
  const auto device = device_of(mount);
  if (!device) {
    return {};
  }
  VolumeFacts facts;
  std::unique_ptr<std::remove_pointer_t<blkid_probe>, BlkidProbeFree> probe(
      blkid_new_probe_from_filename(device->c_str()));
  if (probe) {
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    if (blkid_do_safeprobe(probe.get()) == 0) {
      const char* value = nullptr;
      if (blkid_probe_lookup_value(probe.get(), "TYPE", &value, nullptr) == 0 && value) {
        facts.filesystem = value;
      }
      if (blkid_probe_lookup_value(probe.get(), "UUID", &value, nullptr) == 0 && value &&
          value[0] != '\0') {
        facts.uuid = value;
      }
    }
  } else {
    facts.uuid = uuid_from_links(*device);
  }
  return facts;
}

std::optional<std::string> volume_id_of(const Mount& mount) {
  auto uuid = probe_volume(mount).uuid;
  if (!uuid) {
    return std::nullopt;
  }
  return std::string(kVolumeIdPrefix) + *uuid;
}

// A path as the kernel sees it: absolute, with the links in its existing part resolved.
OsResult<std::filesystem::path> resolved(const std::filesystem::path& path) {
  const std::filesystem::path absolute = GX_TRY(absolute_path(path));
  std::error_code error;
  auto real = std::filesystem::weakly_canonical(absolute, error);
  if (error) {
    return std::unexpected(OsError{path, error});
  }
  return real;
}

OsResult<struct statvfs> stat_fs(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return std::unexpected(OsError{path, std::error_code(errno, std::generic_category())});
  }
  return info;
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> table;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    const auto fields = split_spaces(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    // id parent major:minor root mount-point options [optional fields...] - type source super
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || separator == fields.end() || fields.end() - separator < 3 ||
        separator - fields.begin() < 6) {
      continue;
    }
    Mount mount;
    const auto device = fields[2];
    const auto colon = device.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    try {
      mount.major = static_cast<unsigned>(std::stoul(std::string(device.substr(0, colon))));
      mount.minor = static_cast<unsigned>(std::stoul(std::string(device.substr(colon + 1))));
    } catch (const std::exception&) {
      continue;
    }
    mount.mount_point = unescape(fields[4]);
    mount.fs_type = unescape(separator[1]);
    mount.source = unescape(separator[2]);
    table.push_back(std::move(mount));
  }
  return table;
}

OsResult<std::vector<Mount>> mount_table() {
  std::ifstream in(kMountInfo, std::ios::binary);
  if (!in) {
    // Without /proc this system can't say anything about its drives.
    const auto error = errno == ENOENT ? std::make_error_code(std::errc::not_supported)
                                       : std::error_code(errno, std::generic_category());
    return std::unexpected(OsError{kMountInfo, error});
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto table = parse_mountinfo(text.str());
  std::lock_guard lock(hook_mutex);
  if (hook) {
    table = hook(std::move(table));
  }
  return table;
}

void set_mount_table_hook(MountTableHook new_hook) {
  std::lock_guard lock(hook_mutex);
  hook = std::move(new_hook);
}

namespace {

// The mount that holds the path, links resolved.
OsResult<Mount> mount_of(const std::filesystem::path& path) {
  const std::filesystem::path real = GX_TRY(resolved(path));
  const std::vector<Mount> table = GX_TRY(mount_table());
  const Mount* mount = mount_holding(table, real);
  if (mount == nullptr) {
    return std::unexpected(OsError{path, std::make_error_code(std::errc::no_such_device)});
  }
  return *mount;
}

}  // namespace

OsResult<DriveFacts> drive_facts(const std::filesystem::path& path) {
  const Mount mount = GX_TRY(mount_of(path));
  DriveFacts facts;
  facts.mount_point = mount.mount_point;
  facts.network = std::find(kNetworkFileSystems.begin(), kNetworkFileSystems.end(),
                            mount.fs_type) != kNetworkFileSystems.end();
  const auto volume = probe_volume(mount);
  // FUSE hides which driver serves a block device; the superblock says what it holds.
  facts.filesystem = mount.fs_type == kFuseBlock ? volume.filesystem : mount.fs_type;
  if (volume.uuid) {
    facts.volume_id = std::string(kVolumeIdPrefix) + *volume.uuid;
  }
  if (mount.major != 0 || mount.minor != 0) {
    facts.device = static_cast<std::uint64_t>(makedev(mount.major, mount.minor));
  }
  return facts;
}

OsResult<std::filesystem::path> volume_mount_point_of(const std::filesystem::path& path) {
  return GX_TRY(mount_of(path)).mount_point;
}

std::optional<std::string> volume_guid_of(const std::filesystem::path& mount_point) {
  auto table = mount_table();
  if (!table) {
    return std::nullopt;
  }
  const Mount* mount = mount_at(*table, mount_point);
  if (mount == nullptr) {
    return std::nullopt;
  }
  return volume_id_of(*mount);
}

OsResult<std::vector<std::filesystem::path>> volume_mount_points(std::string_view volume_id) {
  const std::vector<Mount> table = GX_TRY(mount_table());
  std::vector<std::filesystem::path> places;
  if (!volume_id.starts_with(kVolumeIdPrefix)) {
    return places;
  }
  // Bind mounts list one device many times: ask each device once.
  std::map<std::pair<unsigned, unsigned>, std::optional<std::string>> known;
  for (const auto& mount : table) {
    std::optional<std::string> id;
    if (mount.volume || mount.major == 0) {
      id = volume_id_of(mount);
    } else {
      const auto key = std::pair(mount.major, mount.minor);
      auto found = known.find(key);
      if (found == known.end()) {
        found = known.emplace(key, volume_id_of(mount)).first;
      }
      id = found->second;
    }
    if (id == volume_id) {
      places.push_back(mount.mount_point);
    }
  }
  return places;
}

OsResult<std::uint64_t> disk_size(const std::filesystem::path& path) {
  const struct statvfs info = GX_TRY(stat_fs(path));
  return static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
}

OsResult<std::uint64_t> free_space(const std::filesystem::path& path) {
  const struct statvfs info = GX_TRY(stat_fs(path));
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::optional<std::string> in_cloud_sync_root(const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace glimmerbox_core::platform
