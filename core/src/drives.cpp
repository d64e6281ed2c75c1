/*
 * Turns the platform's facts about a drive into a decision on whether a library may live there,
 * and tracks a saved library by volume and id rather than by path alone. check_drive fetches the
 * facts, has drive_refusal_text judge them, and builds a DriveInfo from what isn't refused.
 * find_library_again accepts a folder only when its marker carries the saved id, while
 * library_drive_present reads no marker, so a drive can be present while its library is missing.
 */
#include "core/src/drives.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/core.h>

#include "core/src/layout.h"
#include "core/src/linux_texts.h"
#include "core/src/platform/drives.h"

namespace glimmerbox_core::drives {

namespace {

// File systems that keep what the index and the never-replacing move rely on.
constexpr std::array<std::string_view, 7> kFineFileSystems = {
    "ext4", "xfs", "btrfs", "f2fs", "zfs", "ntfs", "ntfs3",
};
constexpr std::string_view kExfat = "exfat";
constexpr std::array<std::string_view, 2> kFatFileSystems = {"vfat", "msdos"};

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7F can become.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether the marker at the folder reads and names this library.
bool holds_library(const std::filesystem::path& folder, const Uuid& library_id) {
  const auto marker = layout::read_marker(folder);
  return marker && marker->library_id == library_id;
}

}  // namespace

json::OrderedJson to_json(const DriveInfo& drive) {
  json::OrderedJson out = json::OrderedJson::object();
  out["filesystem"] = drive.filesystem;
  out["volume_id"] = json::or_null(drive.volume_id);
  out["mount_point"] =
      drive.mount_point ? json::OrderedJson(drive.mount_point->string()) : json::OrderedJson();
  out["warning"] = json::or_null(drive.warning);
  out["synced_by"] = json::or_null(drive.synced_by);
  return out;
}

DriveVerdict drive_refusal_text(std::string_view filesystem, bool network) {
  using Kind = DriveVerdict::Kind;
  // Tested before the name, so a share reporting "ext4" or no name at all still gets the network
  // text.
  if (network) {
    return {Kind::Refuse, std::string(linux_texts::kNetworkDrive)};
  }
  const auto name = lower(filesystem);
  if (name.empty()) {
    return {Kind::Refuse, std::string(linux_texts::kNoFormatName)};
  }
  if (one_of(kFineFileSystems, name)) {
    return {Kind::Fine, {}};
  }
  if (name == kExfat) {
    return {Kind::Warn, std::string(linux_texts::kExfat)};
  }
  if (one_of(kFatFileSystems, name)) {
    return {Kind::Refuse, std::string(linux_texts::kFat)};
  }
  // The name is put in capitals for display, so "udf" reads as "UDF"; fmt::runtime defers checking
  // the format string to run time.
  return {Kind::Refuse, fmt::format(fmt::runtime(linux_texts::kOtherFormat), upper(filesystem))};
}

CoreResult<DriveInfo> check_drive(const std::filesystem::path& folder) {
  auto facts = platform::drive_facts(folder);
  if (!facts) {
    if (facts.error().error == std::errc::not_supported) {
      return DriveInfo{};
    }
    return std::unexpected(io_error_at(folder, facts.error().error));
  }
  const auto verdict = drive_refusal_text(facts->filesystem, facts->network);
  if (verdict.kind == DriveVerdict::Kind::Refuse) {
    return std::unexpected(CoreError::refused(verdict.text));
  }
  DriveInfo drive;
  drive.filesystem = facts->filesystem;
  drive.volume_id = facts->volume_id;
  drive.mount_point = facts->mount_point;
  if (verdict.kind == DriveVerdict::Kind::Warn) {
    drive.warning = verdict.text;
  }
  // Reported only: a synced folder is neither refused nor given a warning here.
  drive.synced_by = platform::in_cloud_sync_root(folder);
  return drive;
}

LibrarySearch find_library_again(const layout::LibraryLocation& location) {
  if (location.volume_id && location.folder) {
    auto places = platform::volume_mount_points(*location.volume_id);
    // A failed lookup becomes an empty list, so the search goes on to the saved root instead of
    // returning an error.
    for (const auto& mount_point : places ? *places : std::vector<std::filesystem::path>{}) {
      // A library at the volume's root has the empty folder; joining that would add a "/".
      const auto candidate =
          location.folder->empty() ? mount_point : mount_point / *location.folder;
      if (holds_library(candidate, location.library_id)) {
        return Found{candidate};
      }
    }
    // Must follow the loop: while the volume is still mounted at its old place, the saved root is
    // also a candidate there and has to count as Found, not as a copy.
    if (holds_library(location.root, location.library_id)) {
      return Missing{location.root};
    }
    return Missing{};
  }
  if (holds_library(location.root, location.library_id)) {
    return Found{location.root};
  }
  return Missing{};
}

bool library_drive_present(const layout::LibraryLocation& location) {
  // A failed lookup counts as not mounted.
  if (location.volume_id) {
    const auto places = platform::volume_mount_points(*location.volume_id);
    return places && !places->empty();
  }
  std::error_code error;
  // A root that doesn't exist has type not_found, which differs from none, so it is the error
  // check that makes the answer false.
  return std::filesystem::status(location.root, error).type() != std::filesystem::file_type::none &&
         !error;
}

}  // namespace glimmerbox_core::drives
