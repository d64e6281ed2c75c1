#pragma once
// A text as a QR code drawn in SVG: the pairing payload that the desktop shows to a phone.

#include <expected>
#include <string>
#include <string_view>

#include "core/src/server/common/api_error.h"

namespace glimmerbox_core::server {

// Light modules around the symbol, as QR readers need them.
inline constexpr int kQrQuietZone = 4;
// The drawing is at least this many pixels wide, whatever the symbol's version.
inline constexpr int kQrMinPixels = 256;
inline constexpr std::string_view kQrDark = "#000";
inline constexpr std::string_view kQrLight = "#fff";

// The SVG document of a QR code of the text: error correction level M, the smallest version
// that holds it, modes picked by the encoder; a light quiet zone of kQrQuietZone modules; every
// dark module a square of u pixels on a light background, u the least whole number with
// u × (modules per side + 2 × kQrQuietZone) >= kQrMinPixels. A text the encoder can't take (too
// long for any version): internal "QR code: {}" with the encoder's reason.
[[nodiscard]] std::expected<std::string, ApiError> qr_svg(std::string_view text);

}  // namespace glimmerbox_core::server
