#pragma once
// The window's commands for the extra copy on a second drive and for the health report, each on
// the served library.

#include <string_view>

#include "desktop/src/commands/commands.h"

namespace glimmerbox_desktop::commands {

inline constexpr std::string_view kExtraCopyTitle =
    "Choose a drive (or a folder on it) for the extra copy";

[[nodiscard]] Step choose_extra_copy(Call& call);
[[nodiscard]] Step stop_extra_copy(Call& call);
[[nodiscard]] Step eject_extra_copy(Call& call);
[[nodiscard]] Step extra_copy_now(Call& call);
[[nodiscard]] Step put_back_from_extra_copy(Call& call);
// The report's rows in their order, then the desktop's own start-at-login row (release builds).
[[nodiscard]] Step health(Call& call);

}  // namespace glimmerbox_desktop::commands
