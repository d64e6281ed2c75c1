/*
 * Fails each call at once with the command's name, leaving the app and the arguments unused.
 */
#include "desktop/src/commands.h"

#include <fmt/format.h>

namespace glimmerbox_desktop::commands {

void invoke_command(host::App&, std::string name, std::optional<nlohmann::json>,
                    bridge::Responder responder) {
  responder.fail(fmt::format("Command {} not found", name));
}

}  // namespace glimmerbox_desktop::commands
