#pragma once
// removed-phones.json: the list of phones removed on the desktop, kept a second time outside the
// index and signed with the index MAC key. An index restored from an older backup forgets
// removals; opening the store puts them back from this file, so a removed phone stays out.
//
// The file: {"format": 1, "removed": [{"device_id", "removed_at"}...], "mac"}, 2-space indent,
// entries sorted by device id. The MAC covers the compact JSON array [label, [[device_id,
// removed_at]...]] with the pairs sorted by device id, then time, so that reordering the
// entries by hand changes nothing while any other edit shows.
//
// Both functions run under the store lock, or while the store is being opened.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/src/error.h"
#include "core/src/identity.h"
#include "core/src/json.h"
#include "core/src/layout.h"

namespace glimmerbox_core::index_backup {

inline constexpr std::string_view kRemovedPhonesFile = "removed-phones.json";
inline constexpr std::uint32_t kRemovedPhonesFormat = 1;
// Some 100 bytes a phone: no household comes near this; a larger file isn't read into memory.
inline constexpr std::size_t kRemovedPhonesMaxBytes = 16 * 1024 * 1024;

struct RemovedPhone {
  std::string device_id;   // as the index stores it
  std::string removed_at;  // the device row's revoked_at

  static json::Read<RemovedPhone> from_json(const json::Json& value);
  bool operator==(const RemovedPhone&) const = default;
};

struct RemovedPhonesFile {
  // Written as 1; any value is read and not looked at.
  std::uint32_t format = kRemovedPhonesFormat;
  std::vector<RemovedPhone> removed;
  std::string mac;

  static json::Read<RemovedPhonesFile> from_json(const json::Json& value);
};

[[nodiscard]] std::filesystem::path removed_phones_path(const layout::LibraryLayout& layout);

// The text whose UTF-8 bytes the file's MAC signs.
[[nodiscard]] std::string removed_phones_mac(std::span<const RemovedPhone> entries);

// Writes the file so that it lists exactly these phones (in any order): "<file>.tmp" written and
// flushed, then renamed over the old file, so the file is always the old list or the new one.
// Checks the library's identity first.
[[nodiscard]] CoreResult<void> write_removed_phones(const layout::LibraryLayout& layout,
                                                    const identity::IndexMacKey& key,
                                                    std::vector<RemovedPhone> entries);

struct NoRemovedPhonesFile {
  bool operator==(const NoRemovedPhonesFile&) const = default;
};
// Why the file can't be trusted: "can't read {}: {}", "{} isn't valid: {}" or "{} was changed
// outside Glimmerbox".
struct RemovedPhonesProblem {
  std::string reason;
  bool operator==(const RemovedPhonesProblem&) const = default;
};
// The entries in the file's order when its MAC checks.
using RemovedPhonesRead =
    std::variant<NoRemovedPhonesFile, RemovedPhonesProblem, std::vector<RemovedPhone>>;

// Never fails: whatever is wrong with the file is the problem's reason.
[[nodiscard]] RemovedPhonesRead read_removed_phones(const layout::LibraryLayout& layout,
                                                    const identity::IndexMacKey& key);

}  // namespace glimmerbox_core::index_backup
