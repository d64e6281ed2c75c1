#pragma once
// The command bodies that answer without the desktop host: install_code and the phone app's
// download page with its QR code.

#include <string>
#include <string_view>

#include "desktop/src/commands/commands.h"

namespace glimmerbox_desktop::commands {

// The phone app's download page, which install_code draws as a QR code. Fixed; never fetched.
inline constexpr std::string_view kPhoneAppUrl = "https://glimmerbox.app/get";

struct PhoneAppLink {
  std::string url;
  std::string qr_svg;
};

// {"url", "qr_svg"}
[[nodiscard]] glimmerbox_core::json::OrderedJson to_json(const PhoneAppLink& link);

// The download page and its QR code; "QR code: {}" when it can't be drawn.
[[nodiscard]] std::expected<PhoneAppLink, std::string> phone_app_link();

[[nodiscard]] Outcome install_code(Call& call);

}  // namespace glimmerbox_desktop::commands
