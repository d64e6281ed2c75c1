#pragma once
// Taking a library over on this PC. A library's identity key opens only for the user who made it;
// plugged into another PC (or used by another user) the library can't be served. The take-over
// sets the old key files aside, makes a new identity key, clears every MAC made with the old one
// and leaves every phone to pair again.
//
// Blocking. It opens a store of its own on the library and closes it before returning, so the
// library must not be served while it runs: the caller stops serving first and serves again
// afterwards.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/common/config.h"

namespace glimmerbox_core::server::moved {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::server::moved";

// In the metadata folder: one folder per take-over, named by the Unix seconds at which it began.
inline constexpr std::string_view kOldKeysFolder = "keys-from-another-pc";
// The key files that stop opening with the library's old owner, in the order they are moved.
inline constexpr std::string_view kRelayKeyFile = "relay.key";
inline constexpr std::string_view kAccountKeyFile = "account.key";

struct MoveReport {
  // The phones that must pair again: paired and not removed.
  std::uint64_t phones_to_pair = 0;
  // The full path of the folder that received the old key files.
  std::string old_keys;
  bool operator==(const MoveReport&) const = default;
};

// {"phones_to_pair", "old_keys"}
[[nodiscard]] json::OrderedJson to_json(const MoveReport& report);

// The folder that a take-over begun at `started` puts the old keys in.
[[nodiscard]] std::filesystem::path old_keys_folder(const layout::LibraryLayout& layout,
                                                    UtcTime started);

// Takes the library over with new keys. A library whose key opens here is a conflict and is left
// as it is. A key file that fails to move stops the take-over there: the files moved before it
// stay in the new folder, and a later take-over moves the rest into a folder of its own.
[[nodiscard]] ApiResult<MoveReport> move_library_here(const layout::LibraryLayout& layout,
                                                      const ServerConfig& config, UtcTime now);
// The same, begun at the current time.
[[nodiscard]] ApiResult<MoveReport> move_library_here(const layout::LibraryLayout& layout,
                                                      const ServerConfig& config);

}  // namespace glimmerbox_core::server::moved
