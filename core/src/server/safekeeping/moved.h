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
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/common/config.h"
#include "core/src/server/store/take_over.h"

namespace glimmerbox_core::server::moved {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::server::moved";

using store::kOldKeysFolder;
using store::kTakeOverMark;
// The key files that stop opening with the library's old owner, in the order they are moved.
using layout::kAccountKeyFile;
using layout::kRelayKeyFile;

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
// as it is, unless a take-over that was cut short after it marked its folder (take_over.h) is
// still to finish: then this finishes that one, in its folder, with the key it made (or makes the
// key when it stopped before). A key file that fails to move stops the take-over there: the
// files moved before it stay in the new folder, and a later take-over moves the rest into a
// folder of its own.
[[nodiscard]] ApiResult<MoveReport> move_library_here(const layout::LibraryLayout& layout,
                                                      const ServerConfig& config, UtcTime now);
// The same, begun at the current time.
[[nodiscard]] ApiResult<MoveReport> move_library_here(const layout::LibraryLayout& layout,
                                                      const ServerConfig& config);

// Finishes a take-over that was cut short after it marked its folder, as the library is opened
// on this PC: when the key there now opens here, or none is there, it is that take-over's own
// (made, or about to be made), and the rest of the steps are repeated: the key made if missing,
// the old key's MACs cleared, the marks removed. Gives its report; none when there is nothing to
// finish here (no mark, or a key from elsewhere, which needs a take-over of its own). Blocking;
// the library must not be served meanwhile.
[[nodiscard]] ApiResult<std::optional<MoveReport>> finish_unfinished_take_over(
    const layout::LibraryLayout& layout, const ServerConfig& config);

// The steps of a take-over, as the test hook names them: each is called once the step is done.
inline constexpr std::string_view kStepFolderMade = "folder_made";
inline constexpr std::string_view kStepKeysSetAside = "keys_set_aside";
inline constexpr std::string_view kStepMarked = "marked";
inline constexpr std::string_view kStepKeyMade = "key_made";
inline constexpr std::string_view kStepStoreOpened = "store_opened";
inline constexpr std::string_view kStepMacsReset = "macs_reset";

// For tests only: called after each step with its name. A hook that answers true stops the
// take-over there with an internal error and nothing undone, as a take-over whose next step
// fails, or whose program stops, leaves it. Set only while no take-over runs; an empty hook
// removes it.
using TakeOverStepHook = std::function<bool(std::string_view step)>;
void set_take_over_step_hook(TakeOverStepHook hook);

}  // namespace glimmerbox_core::server::moved
