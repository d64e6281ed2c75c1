/*
 * Joins the command table to the functions that do the work: kBodies holds one body per table row,
 * matched by position alone, and the dispatcher picks from it by the row's index. A row added,
 * removed or moved in one list has to change in the other. A call from the page enters at
 * invoke_from_page, which wraps the page's responder and goes on through invoke_command to
 * invoke_on.
 */
#include "desktop/src/commands/bodies.h"

#include <memory>

#include "core/src/error.h"
#include "core/src/server/http/runtime.h"
#include "core/src/server/phone_api/qr_svg.h"
#include "desktop/src/app.h"
#include "desktop/src/commands/care_commands.h"
#include "desktop/src/commands/library_commands.h"
#include "desktop/src/commands/pairing_commands.h"
#include "desktop/src/commands/shell_commands.h"
#include "desktop/src/commands/status.h"
#include "desktop/src/commands/view_commands.h"

namespace glimmerbox_desktop::commands {

namespace json = glimmerbox_core::json;

json::OrderedJson to_json(const PhoneAppLink& link) {
  // OrderedJson keeps insertion order, so url comes before qr_svg in the text.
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

// Reads nothing from the Call; a drawing that fails becomes the command's failure through GX_TRY.
Outcome install_code(Call&) {
  const PhoneAppLink link = GX_TRY(phone_app_link());
  return json_text(link);
}

namespace {

// For rows that aren't inline_: dispatch_on asserts that start is set for them, and run_inline for
// the others. status is written out below because its stopped text differs.
constexpr Body async(AsyncBody start) {
  return Body{nullptr, start, kWorkStopped};
}
constexpr Body inline_(InlineBody run) {
  return Body{run, nullptr, kWorkStopped};
}

// In table order.
constexpr std::array<Body, kCommandCount> kBodies = {{
    Body{nullptr, status, kStatusFailed},
    async(retry),
    async(use_library_on_this_pc),
    async(disconnect_library),
    async(reconnect_library),
    async(choose_library),
    async(open_extra_copy_as_library),
    async(index_backups),
    async(back_up_index_now),
    async(restore_index),
    async(timeline),
    async(item_details),
    async(rename_device),
    async(albums),
    async(album_items),
    async(create_album),
    async(rename_album),
    async(delete_album),
    async(set_album_cover),
    async(add_to_album),
    async(remove_from_album),
    async(remove_items),
    async(recently_removed),
    async(restore_items),
    async(delete_removed_now),
    async(choose_extra_copy),
    async(stop_extra_copy),
    async(eject_extra_copy),
    async(extra_copy_now),
    async(put_back_from_extra_copy),
    async(health),
    async(start_pairing),
    async(start_code_pairing),
    async(pairing_status),
    async(cancel_pairing),
    async(allow_device),
    async(revoke_device),
    async(open_elsewhere),
    async(show_in_folder),
    async(allow_through_firewall),
    inline_(install_code),
    inline_(app_info),
    inline_(update_status),
    inline_(set_auto_update),
    inline_(install_update_now),
    inline_(set_start_with_windows),
    async(open_folder),
    async(check_for_update),
    async(sign_up),
    async(ask_for_account_code),
}};

}  // namespace

std::span<const Body, kCommandCount> command_bodies() {
  return kBodies;
}

// False leaves the responder unanswered for the caller; on true it has been answered or moved into
// a task.
bool dispatch_command(host::App& app, std::string_view name, const json::Json* args,
                      Responder& responder) {
  return dispatch_on(app.window_runtime(), &app, kBodies, name, args, responder);
}

void invoke_command(host::App& app, std::string_view name, const json::Json* args,
                    Responder responder) {
  invoke_on(app.window_runtime(), &app, kBodies, name, args, std::move(responder));
}

void invoke_from_page(host::App& app, std::string name, std::optional<json::Json> args,
                      bridge::Responder responder) {
  // bridge::Responder can't be copied; held through a shared_ptr, it leaves the callback copyable.
  auto page = std::make_shared<bridge::Responder>(std::move(responder));
  // The pointer into the local args is needed only during this call: an inline body reads them
  // before it returns, and a task gets its own copy.
  invoke_command(app, name, args ? &*args : nullptr, Responder([page](bool ok, std::string text) {
                   if (ok)
                     page->succeed(std::move(text));
                   else
                     page->fail(std::move(text));
                 }));
}

}  // namespace glimmerbox_desktop::commands
