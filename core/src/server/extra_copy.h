#pragma once
// The extra copy of the library on another drive, as far as the served library's state needs it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/state.h"

namespace glimmerbox_core::server::safekeeping {

// Records the copy's state word and problem text in its progress cell.
// Not built yet: records nothing.
void set_copy_state(CopyProgress& progress, std::string_view state,
                    std::optional<std::string> problem);

// The extra copy's view, or none when no copy is kept. Not built yet: none.
[[nodiscard]] std::optional<CopyView> copy_view(const ServerState& state);
// Starts keeping an extra copy in `folder`. Not built yet: internal "not built yet:
// start_keeping_extra_copy".
[[nodiscard]] ApiResult<void> start_keeping_extra_copy(const ServerState& state,
                                                       const std::filesystem::path& folder,
                                                       UtcTime now);
// Stops keeping the extra copy. Not built yet: internal "not built yet: stop_keeping_extra_copy".
[[nodiscard]] ApiResult<void> stop_keeping_extra_copy(const ServerState& state);
// Puts damaged or missing library files back from the extra copy. Not built yet: internal "not
// built yet: put_back_files".
[[nodiscard]] ApiResult<PutBack> put_back_files(const ServerState& state, UtcTime now);

}  // namespace glimmerbox_core::server::safekeeping
