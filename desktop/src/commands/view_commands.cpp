/*
 * Turns the window's library commands into calls on the served library. Each command takes its
 * arguments out of the call at once, binds them by value into a function, and hands that to
 * on_served, which finds the library and returns the function as a blocking step. The work and its
 * rules are in library_view; what is decided here is which argument goes where and which may be
 * absent.
 */
#include "desktop/src/commands/view_commands.h"

#include <utility>

#include "core/src/base/try.h"
#include "core/src/uuid.h"
#include "desktop/src/app_state.h"
#include "desktop/src/library_view.h"

namespace glimmerbox_desktop::commands {

namespace view = library_view;
using glimmerbox_core::server::ServerState;

namespace {

// The served library, then `work` on it as the one blocking step; "No library is being served."
// at once without one.
template <typename Work>
Step on_served(Call& call, Work work) {
  // Without a served library GX_TRY returns the error from here, and no blocking step is made.
  auto served = GX_TRY(host::served_library(*host::app_state(*call.app)));
  // The step runs later, so it owns all it needs: the server's state and the bound arguments are
  // moved in, and nothing in it refers to call.
  return BlockingStep(
      [state = std::move(served), work = std::move(work)]() -> Outcome { return work(state); });
}

}  // namespace

Step timeline(Call& call) {
  // The limit may be absent, and is then passed on as an empty optional for the view to deal with.
  return on_served(call,
                   [since = call.args.signed_int(0), limit = call.args.optional_unsigned(1)](
                       const ServerState& state) { return view::timeline(state, since, limit); });
}

Step item_details(Call& call) {
  return on_served(call, [key = call.args.text(0)](const ServerState& state) {
    return view::item_details(state, key);
  });
}

Step rename_device(Call& call) {
  // The id's form is checked before the library is looked for.
  const std::optional<glimmerbox_core::Uuid> id = glimmerbox_core::parse_uuid(call.args.text(0));
  if (!id) {
    // A malformed id therefore gets this error even when no library is served, where the other
    // commands would report the missing library.
    return Outcome(std::unexpected(std::string(view::kNotAPhoneId)));
  }
  // The name is optional and is passed on as it came, absent or not.
  return on_served(call, [id = *id, name = call.args.optional_text(1)](const ServerState& state) {
    return view::rename_device(state, id, name);
  });
}

Step albums(Call& call) {
  return on_served(call, [](const ServerState& state) { return view::albums(state); });
}

Step album_items(Call& call) {
  return on_served(call, [album = call.args.text(0)](const ServerState& state) {
    return view::album_items(state, album);
  });
}

Step create_album(Call& call) {
  return on_served(call, [name = call.args.text(0)](const ServerState& state) {
    return view::create_album(state, name);
  });
}

Step rename_album(Call& call) {
  return on_served(call,
                   [album = call.args.text(0), name = call.args.text(1)](const ServerState& state) {
                     return view::rename_album(state, album, name);
                   });
}

Step delete_album(Call& call) {
  return on_served(call, [album = call.args.text(0)](const ServerState& state) {
    return view::delete_album(state, album);
  });
}

Step set_album_cover(Call& call) {
  // The key may be absent; like the limit in timeline, it reaches the view as an empty optional.
  return on_served(
      call, [album = call.args.text(0), key = call.args.optional_text(1)](
                const ServerState& state) { return view::set_album_cover(state, album, key); });
}

Step add_to_album(Call& call) {
  // The album is argument 0 and the keys are argument 1; the whole list goes to the view in one
  // call.
  return on_served(
      call, [album = call.args.text(0), keys = call.args.text_list(1)](const ServerState& state) {
        return view::add_to_album(state, album, keys);
      });
}

Step remove_from_album(Call& call) {
  return on_served(
      call, [album = call.args.text(0), keys = call.args.text_list(1)](const ServerState& state) {
        return view::remove_from_album(state, album, keys);
      });
}

Step remove_items(Call& call) {
  return on_served(call, [keys = call.args.text_list(0)](const ServerState& state) {
    return view::remove_items(state, keys);
  });
}

Step recently_removed(Call& call) {
  return on_served(call, [](const ServerState& state) { return view::recently_removed(state); });
}

Step restore_items(Call& call) {
  return on_served(call, [keys = call.args.text_list(0)](const ServerState& state) {
    return view::restore_items(state, keys);
  });
}

Step delete_removed_now(Call& call) {
  // Takes the same list of keys as restore_items, so only the command's name tells the two apart.
  return on_served(call, [keys = call.args.text_list(0)](const ServerState& state) {
    return view::delete_removed_now(state, keys);
  });
}

}  // namespace glimmerbox_desktop::commands
