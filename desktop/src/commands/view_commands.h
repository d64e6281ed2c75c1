#pragma once
// The library view's window commands: timeline, item_details, rename_device, the album commands
// and the removal commands. Each takes the served library, then runs its one operation of
// desktop/src/library_view.h as the blocking step.

#include "desktop/src/commands/commands.h"

namespace glimmerbox_desktop::commands {

[[nodiscard]] Step timeline(Call& call);
[[nodiscard]] Step item_details(Call& call);
[[nodiscard]] Step rename_device(Call& call);
[[nodiscard]] Step albums(Call& call);
[[nodiscard]] Step album_items(Call& call);
[[nodiscard]] Step create_album(Call& call);
[[nodiscard]] Step rename_album(Call& call);
[[nodiscard]] Step delete_album(Call& call);
[[nodiscard]] Step set_album_cover(Call& call);
[[nodiscard]] Step add_to_album(Call& call);
[[nodiscard]] Step remove_from_album(Call& call);
[[nodiscard]] Step remove_items(Call& call);
[[nodiscard]] Step recently_removed(Call& call);
[[nodiscard]] Step restore_items(Call& call);
[[nodiscard]] Step delete_removed_now(Call& call);

}  // namespace glimmerbox_desktop::commands
