#pragma once
// The extra copy of the library on another drive, as far as the served library's state needs it.

#include <optional>
#include <string>
#include <string_view>

#include "core/src/server/state.h"

namespace glimmerbox_core::server::safekeeping {

// Records the copy's state word and problem text in its progress cell.
// Not built yet: records nothing.
void set_copy_state(CopyProgress& progress, std::string_view state,
                    std::optional<std::string> problem);

}  // namespace glimmerbox_core::server::safekeeping
