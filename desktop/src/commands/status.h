#pragma once
// The status command, which the window polls every 3 s: which of four states the desktop is in
// and, while a library runs, everything the side bar and the "Phones & library" page show.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/drives.h"
#include "core/src/json.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/safekeeping/free_up.h"
#include "core/src/server/library/pc_previews.h"
#include "core/src/server/relay/relay.h"
#include "core/src/server/state.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/maintenance.h"
#include "core/src/server/store/phone_activity.h"
#include "core/src/server/store/store.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/server_host.h"

namespace glimmerbox_desktop::commands {

inline constexpr std::string_view kStatusFailed = "status check failed: {}";

struct StatusView {
  std::string state;
  std::optional<std::string> error;
  std::optional<std::string> library_path;
  std::optional<std::string> library_id;
  std::optional<bool> library_available;
  std::optional<glimmerbox_core::server::LibraryAvailability> library_link;
  std::optional<glimmerbox_core::drives::DriveInfo> drive;
  std::optional<std::string> copy_at;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::string> phone_url;
  std::optional<std::string> mdns_name;
  std::optional<std::string> mdns_error;
  std::optional<std::string> phone_logs_dir;
  std::optional<glimmerbox_core::server::RelayStatus> relay;
  std::vector<glimmerbox_core::server::store::DeviceRow> devices;
  std::optional<glimmerbox_core::server::store::IndexBackupStatus> index_backups;
  std::optional<std::int64_t> library_seq;
  std::optional<std::uint64_t> total_bytes;
  std::vector<glimmerbox_core::server::browse::ActiveUpload> active_uploads;
  std::optional<std::uint64_t> freed_items;
  std::optional<glimmerbox_core::server::pc_previews::StatusCounts> pc_previews;
  std::vector<glimmerbox_core::server::FreeUpProblem> free_up_problems;
  // Written as null until the extra copy's record has its writer.
  std::optional<glimmerbox_core::server::CopyView> extra_copy;
  std::optional<std::string> account_email;
  bool other_pc = false;
};

// The 25 keys in their fixed order; a LibraryLink with its `state` first.
[[nodiscard]] glimmerbox_core::json::OrderedJson to_json(const StatusView& view);
// {"state": "connected"}, {"state": "away", "since", "reason"} or {"state": "disconnected",
// "since", "unplugged"}.
[[nodiscard]] glimmerbox_core::json::OrderedJson to_json(
    const glimmerbox_core::server::LibraryAvailability& link);

// A running library's record. Never fails: a piece that can't be read is null or []. Blocking:
// each piece takes the store lock (or a small mutex) by itself.
[[nodiscard]] StatusView gather_status(const glimmerbox_core::server::ServerState& state,
                                       const host::ServerHandleInfo& info);

// The body of `status`.
[[nodiscard]] Step status(Call& call);

}  // namespace glimmerbox_desktop::commands
