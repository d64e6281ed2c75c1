#pragma once
// The window's six pairing commands: offering a QR code or a code through the relay, following
// and withdrawing the offer, and allowing or removing a phone.

#include "desktop/src/commands/commands.h"

namespace glimmerbox_desktop::commands {

[[nodiscard]] Step start_pairing(Call& call);
[[nodiscard]] Step start_code_pairing(Call& call);
[[nodiscard]] Step pairing_status(Call& call);
[[nodiscard]] Step cancel_pairing(Call& call);
[[nodiscard]] Step allow_device(Call& call);
[[nodiscard]] Step revoke_device(Call& call);

}  // namespace glimmerbox_desktop::commands
