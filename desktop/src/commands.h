#pragma once
// The window's commands as the bridge calls them. Until the commands are served here, every name
// answers "Command {} not found".

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/src/app.h"
#include "desktop/src/bridge.h"

namespace glimmerbox_desktop::commands {

// Any thread; the responder answers once.
void invoke_command(host::App& app, std::string name, std::optional<nlohmann::json> args,
                    bridge::Responder responder);

}  // namespace glimmerbox_desktop::commands
