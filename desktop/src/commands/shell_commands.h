#pragma once
// The window's commands that hand work to the desktop: opening a copy of a library file in the
// program the desktop associates with its type, showing a file in the file manager, and the
// firewall rule for the phone port, which this system has none of.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/src/server/store/browse.h"
#include "desktop/src/app.h"
#include "desktop/src/commands/commands.h"

namespace glimmerbox_desktop::commands {

inline constexpr std::string_view kFileNotInLibrary = "That file isn't in the library.";
// The copy's path, the system's words.
inline constexpr std::string_view kCouldntOpenFile = "couldn't open {}: {}";
// Opens files elsewhere; started without waiting, the path as its one argument.
inline constexpr std::string_view kFileOpener = "xdg-open";
inline constexpr std::string_view kRuleNotAdded = "The rule wasn't added: {}";
inline constexpr std::string_view kUnknownProgram = "Can't tell where this program is.";

// The served library's n-th file of the item, or the window's text: "No library is being
// served.", the lookup's message, or kFileNotInLibrary. Blocking: takes the store lock for the
// lookup only.
[[nodiscard]] std::expected<glimmerbox_core::server::browse::ServedFile, std::string> item_file(
    host::App& app, std::string_view asset_key, std::uint64_t n);

[[nodiscard]] Step open_elsewhere(Call& call);
[[nodiscard]] Step show_in_folder(Call& call);
[[nodiscard]] Step allow_through_firewall(Call& call);

}  // namespace glimmerbox_desktop::commands
