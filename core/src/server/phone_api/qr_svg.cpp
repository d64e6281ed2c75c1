/*
 * Encodes a text with libqrencode and writes its dark modules as one SVG path over a light square.
 * The encoder's matrix gives the module count, from which a whole-number pixel scale and the
 * drawing's size follow. A failed encoding becomes an internal error worded from `errno`.
 */
#include "core/src/server/phone_api/qr_svg.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/core.h>

namespace glimmerbox_core::server {

namespace {

struct QrCodeFree {
  void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};
using QrCodePtr = std::unique_ptr<QRcode, QrCodeFree>;

std::string encoder_reason(int error) {
  switch (error) {
    case ERANGE:
      return "the text is too long for any QR code version";
    case EINVAL:
      return "the encoder refused the text";
    case ENOMEM:
      return "out of memory";
    default:
      return std::strerror(error);
  }
}

}  // namespace

std::expected<std::string, ApiError> qr_svg(std::string_view text) {
  // Cleared first, so that a value left by some earlier call isn't reported as the encoder's
  // reason.
  errno = 0;
  QrCodePtr code;
  if (text.find('\0') == std::string_view::npos) {
    // The C-string call needs a terminating NUL, which a `string_view` doesn't promise.
    const std::string terminated(text);
    code.reset(QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    // The C-string entry point would stop at the NUL; such text goes whole in 8-bit mode.
    code.reset(QRcode_encodeData(static_cast<int>(text.size()),
                                 reinterpret_cast<const unsigned char*>(text.data()), 0,
                                 QR_ECLEVEL_M));
  }
  if (!code) {
    return std::unexpected(ApiError::internal(
        fmt::format("QR code: {}", encoder_reason(errno != 0 ? errno : EINVAL))));
  }

  const int modules = code->width;
  const int span = modules + 2 * kQrQuietZone;
  // Division rounded up: 21 modules give a span of 29, so (256 + 28) / 29 = 9 pixels each and a
  // size of 261.
  const int unit = (kQrMinPixels + span - 1) / span;
  const int size = unit * span;

  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"{1}\"/><path fill=\"{2}\" d=\"",
      size, kQrLight, kQrDark);
  for (int row = 0; row < modules; ++row) {
    for (int column = 0; column < modules; ++column) {
      // Bit 0 of each module byte is dark; the other bits describe the module's role.
      if ((code->data[row * modules + column] & 1) != 0) {
        // One closed square: right, down, back left, close. The top left module at 9 pixels gives
        // "M36 36h9v9h-9z".
        svg += fmt::format("M{} {}h{}v{}h-{}z", (column + kQrQuietZone) * unit,
                           (row + kQrQuietZone) * unit, unit, unit, unit);
      }
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace glimmerbox_core::server
