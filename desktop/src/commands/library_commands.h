#pragma once
// The commands that say and decide which library is served: choosing, creating, adopting,
// retrying, disconnecting and reconnecting it; listing, making and restoring index backups; and
// the small commands that forward to the host and to the relay account.

#include <string_view>

#include "desktop/src/app_state.h"
#include "desktop/src/commands/commands.h"

namespace glimmerbox_desktop::commands {

inline constexpr std::string_view kChooseTitle = "Choose the library folder";
inline constexpr std::string_view kCreateTitle = "Choose an empty folder for the new library";
// "…" is the single character U+2026.
inline constexpr std::string_view kNoLibraryHere =
    "There's no Glimmerbox library in {}. To start one there, choose New library… (it needs an "
    "empty folder).";
inline constexpr std::string_view kCopyNeverFinished =
    "This extra copy was never finished, so it can't be opened as the library yet.";
inline constexpr std::string_view kCopyNotTurned = "Couldn't turn the copy into a library: {}";
inline constexpr std::string_view kNothingToMove = "No library is waiting to be moved here.";
inline constexpr std::string_view kCouldntOpen = "Couldn't open the library in {}: {}";
inline constexpr std::string_view kDriveStillMissing =
    "The library's drive still isn't plugged in.";
inline constexpr std::string_view kCouldntSaveSetting = "Couldn't save the setting: {}";
inline constexpr std::string_view kDevNoUpdates = "Dev builds don't update.";

// The server start that the commands switch libraries with: the program's, unless a test
// registered another in the handle's state store.
struct CommandServerStart {
  host::ServerStart start;
};
[[nodiscard]] host::ServerStart command_server_start(host::App& app);

[[nodiscard]] Step choose_library(Call& call);
[[nodiscard]] Step open_extra_copy_as_library(Call& call);
[[nodiscard]] Step use_library_on_this_pc(Call& call);
[[nodiscard]] Step retry(Call& call);
[[nodiscard]] Step disconnect_library(Call& call);
[[nodiscard]] Step reconnect_library(Call& call);

[[nodiscard]] Step index_backups(Call& call);
[[nodiscard]] Step back_up_index_now(Call& call);
[[nodiscard]] Step restore_index(Call& call);

[[nodiscard]] Outcome update_status(Call& call);
[[nodiscard]] Outcome set_auto_update(Call& call);
[[nodiscard]] Outcome install_update_now(Call& call);
[[nodiscard]] Step open_folder(Call& call);
[[nodiscard]] Step check_for_update(Call& call);
[[nodiscard]] Step sign_up(Call& call);
[[nodiscard]] Step ask_for_account_code(Call& call);
// The window's own: the build's version and kind, and starting at login.
[[nodiscard]] Outcome app_info(Call& call);
[[nodiscard]] Outcome set_start_with_windows(Call& call);

}  // namespace glimmerbox_desktop::commands
