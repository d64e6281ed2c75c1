#include "core/src/server/extra_copy.h"

namespace glimmerbox_core::server::safekeeping {

void set_copy_state(CopyProgress& /*progress*/, std::string_view /*state*/,
                    std::optional<std::string> /*problem*/) {}

}  // namespace glimmerbox_core::server::safekeeping
