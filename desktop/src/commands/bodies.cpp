#include "desktop/src/commands/bodies.h"

#include "core/src/error.h"
#include "core/src/server/qr_svg.h"

namespace glimmerbox_desktop::commands {

namespace json = glimmerbox_core::json;

json::OrderedJson to_json(const PhoneAppLink& link) {
  json::OrderedJson out = json::OrderedJson::object();
  out["url"] = link.url;
  out["qr_svg"] = link.qr_svg;
  return out;
}

std::expected<PhoneAppLink, std::string> phone_app_link() {
  auto drawing = glimmerbox_core::server::qr_svg(kPhoneAppUrl);
  if (!drawing) {
    return std::unexpected(drawing.error().message());
  }
  return PhoneAppLink{std::string(kPhoneAppUrl), *std::move(drawing)};
}

Outcome install_code(Call&) {
  const PhoneAppLink link = GX_TRY(phone_app_link());
  return json_text(link);
}

Step not_built_yet(Call& call) {
  return Outcome(std::unexpected(
      glimmerbox_core::not_built_yet(command_table()[call.command].name).display()));
}

}  // namespace glimmerbox_desktop::commands
