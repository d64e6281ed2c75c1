/*
 * Turns command calls into JSON answers or error texts. Quick commands return their Outcome at
 * once; work that can wait on a dialog, a disk, a lock or the relay is returned as a BlockingStep.
 * Arguments are read from the Call before the step is made, and the step captures those values,
 * not the Call itself. Choosing, adopting, moving and retrying all end in switch_to, and make
 * their own refusals before it because switch_library can stop the running library before it
 * refuses.
 */
#include "desktop/src/commands/library_commands.h"

#include <memory>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "core/src/base/try.h"
#include "core/src/drives.h"
#include "core/src/error.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/server/common/config.h"
#include "core/src/server/relay/relay.h"
#include "core/src/server/relay/relay_accounts.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/safekeeping/moved.h"
#include "desktop/src/autostart.h"
#include "desktop/src/commands/folder_dialog.h"
#include "desktop/src/settings.h"
#include "desktop/src/shell.h"
#include "desktop/src/updates.h"

namespace glimmerbox_desktop::commands {

namespace core = glimmerbox_core;
namespace server = glimmerbox_core::server;
namespace index_backup = glimmerbox_core::index_backup;

namespace {

host::AppState& state_of(Call& call) {
  return *host::app_state(*call.app);
}

// GX_TRY returns the error text unchanged, so the line after it is reached on success alone.
Outcome null_or(std::expected<void, std::string> done) {
  GX_TRY(std::move(done));
  return null_answer();
}

Outcome null_or(std::expected<void, server::ApiError> done) {
  if (!done) {
    return std::unexpected(done.error().message());
  }
  return null_answer();
}

// switch_library on the folder, answering null or its text. Blocking.
Outcome switch_to(host::App& app, const std::filesystem::path& folder, bool create) {
  return null_or(host::switch_library(app, folder, create, command_server_start(app)));
}

}  // namespace

host::ServerStart command_server_start(host::App& app) {
  // The store is asked at the time of the call, so a start registered later is used from the next
  // switch on.
  if (const auto chosen = app.state().get<CommandServerStart>()) {
    return chosen->start;
  }
  return host::program_server_start();
}

Step choose_library(Call& call) {
  const bool create = call.args.boolean(0);
  host::App* app = call.app;
  return BlockingStep([app, create]() -> Outcome {
    // The pick waits for the user, so it runs inside the step and the dispatching thread can
    // return first.
    const FolderChoice choice = pick_folder(*app, create ? kCreateTitle : kChooseTitle);
    if (!choice) {
      return std::unexpected(choice.error());
    }
    // The choice has two layers: the failure was handled above, and an empty optional here is a
    // cancel. It answers null, the same as a switch that worked.
    if (!*choice) {
      return null_answer();
    }
    const std::filesystem::path& folder = **choice;
    if (!create) {
      // Asked before the library check because a folder can hold both the copy marker and
      // library.json. Such a folder isn't opened: the answer is its path instead of null, which
      // tells the caller that it is an extra copy. A new library skips both checks, and
      // switch_library itself refuses a folder that isn't empty.
      if (server::safekeeping::has_copy_marker(folder)) {
        return json_text(core::json::OrderedJson(core::path_text(folder)));
      }
      if (!core::layout::is_library_folder(folder)) {
        return std::unexpected(fmt::format(kNoLibraryHere, core::path_text(folder)));
      }
    }
    return switch_to(*app, folder, create);
  });
}

Step open_extra_copy_as_library(Call& call) {
  const std::filesystem::path folder = call.args.text(0);
  host::App* app = call.app;
  return BlockingStep([app, folder]() -> Outcome {
    // The index is checked first so that an unfinished copy is refused with its marker still in
    // place.
    if (!server::safekeeping::has_library_index(folder)) {
      return std::unexpected(std::string(kCopyNeverFinished));
    }
    // The marker goes before the switch. A second call on the same folder fails here, since there
    // is no marker left to retire.
    if (auto retired = server::safekeeping::retire_copy_marker(folder); !retired) {
      return std::unexpected(fmt::format(kCopyNotTurned, retired.error().message));
    }
    core::log::info(kLogTarget, "an extra copy opened as the library", {{"library", folder}});
    return switch_to(*app, folder, false);
  });
}

Step use_library_on_this_pc(Call& call) {
  host::AppState& state = state_of(call);
  std::filesystem::path folder;
  {
    // `failed` points into the shared state, which can be replaced once the lock is free, so the
    // path is copied out under the lock and the step works on the copy.
    std::lock_guard lock(state.library_mutex);
    const auto* failed = std::get_if<host::Failed>(&state.library);
    if (failed == nullptr) {
      return Outcome(std::unexpected(std::string(kNothingToMove)));
    }
    folder = failed->path;
  }
  host::App* app = call.app;
  return BlockingStep([app, folder]() -> Outcome {
    const auto opened = core::layout::open_library(folder);
    if (!opened) {
      return std::unexpected(
          fmt::format(kCouldntOpen, core::path_text(folder), opened.error().display()));
    }
    // The move comes before the switch because the library has to open with this PC's keys to be
    // served. A library whose keys already open here is refused, and its state stays Failed.
    const auto report = server::moved::move_library_here(*opened, server::server_config_defaults());
    if (!report) {
      return std::unexpected(report.error().message());
    }
    // The keys stay moved when the switch fails; the report is then dropped.
    const Outcome switched = switch_to(*app, folder, false);
    if (!switched) {
      return switched;
    }
    return json_text(*report);
  });
}

Step retry(Call& call) {
  host::App* app = call.app;
  // The drive search can stall on a failing drive, so the whole step runs on the blocking pool;
  // the library lock is held while it reads the state and searches, and released for the switch.
  return BlockingStep([app]() -> Outcome {
    host::AppState& state = *host::app_state(*app);
    std::filesystem::path folder;
    {
      std::lock_guard lock(state.library_mutex);
      // A failed library is tried again at its own path with no search. A waiting one is served
      // from the root that the search found, not the remembered one. With a library running, or
      // none at all, the answer is null and no switch is made, so a running server keeps its port.
      if (const auto* failed = std::get_if<host::Failed>(&state.library)) {
        folder = failed->path;
      } else if (const auto* waiting = std::get_if<host::Waiting>(&state.library)) {
        const auto search = core::drives::find_library_again(waiting->location);
        const auto* found = std::get_if<core::drives::Found>(&search);
        if (found == nullptr) {
          return std::unexpected(std::string(kDriveStillMissing));
        }
        folder = found->root;
      } else {
        return null_answer();
      }
    }
    return switch_to(*app, folder, false);
  });
}

Step disconnect_library(Call& call) {
  // With no served library the command ends here, before the pairing offer is cleared.
  auto served = GX_TRY(host::served_library(state_of(call)));
  // The offer goes even when the disconnect then fails.
  host::clear_pending_pairing(*call.app);
  return BlockingStep(
      [state = std::move(served)]() -> Outcome { return null_or(state.disconnect_library()); });
}

Step reconnect_library(Call& call) {
  // The served state is moved into the step, which can run after this function has returned.
  auto served = GX_TRY(host::served_library(state_of(call)));
  return BlockingStep(
      [state = std::move(served)]() -> Outcome { return null_or(state.reconnect_library()); });
}

Step index_backups(Call& call) {
  // A path is enough here, with no running server needed, so the backups of a failed library are
  // listed too. Without a path, as when the library's drive is awaited, the answer is an empty
  // list.
  const auto path = host::current_library_path(state_of(call));
  if (!path) {
    return Outcome(std::string("[]"));
  }
  return BlockingStep([path = *path]() -> Outcome {
    const auto places = host::open_library_backups(path);
    if (!places) {
      return std::unexpected(places.error());
    }
    auto files = index_backup::list_index_backups(*places);
    if (!files) {
      return std::unexpected(files.error().display());
    }
    core::json::OrderedJson list = core::json::OrderedJson::array();
    for (const auto& view : host::backup_summary(*std::move(files))) {
      list.push_back(index_backup::to_json(view));
    }
    return json_text(list);
  });
}

Step back_up_index_now(Call& call) {
  auto served = GX_TRY(host::served_library(state_of(call)));
  return BlockingStep([state = std::move(served)]() -> Outcome {
    const auto made = state.back_up_index_now();
    if (!made) {
      return std::unexpected(made.error().message());
    }
    return null_answer();
  });
}

Step restore_index(Call& call) {
  host::App* app = call.app;
  return BlockingStep(
      [app, name = call.args.text(0), location = call.args.location(1)]() -> Outcome {
        // The host starts the library again after the restore, so it needs the same server start
        // as a switch.
        const auto view =
            host::restore_index_and_restart(*app, name, location, command_server_start(*app));
        if (!view) {
          return std::unexpected(view.error());
        }
        return json_text(*view);
      });
}

Outcome update_status(Call& call) {
  return json_text(updates::update_status(*call.app));
}

Outcome install_update_now(Call& call) {
  return null_or(updates::install_update_now(*call.app));
}

Outcome set_auto_update(Call& call) {
  const std::filesystem::path folder = host::settings_folder(*call.app);
  if (auto saved = settings::save_auto_update(folder, call.args.boolean(0)); !saved) {
    return std::unexpected(fmt::format(kCouldntSaveSetting, saved.error().display()));
  }
  return null_answer();
}

Step open_folder(Call& call) {
  // The step keeps a pointer to the app's state, which must outlive it. The view of the device is
  // made inside the step, because it points into the captured value.
  host::AppState* state = &state_of(call);
  return BlockingStep(
      [state, which = call.args.text(0), device = call.args.optional_text(1)]() -> Outcome {
        return null_or(host::open_folder(
            *state, which, device ? std::optional<std::string_view>(*device) : std::nullopt));
      });
}

Step check_for_update(Call& call) {
  // Checked before a step is made, so a dev build gets its refusal without going to the blocking
  // pool.
  if (!host::is_release_build(*call.app)) {
    return Outcome(std::unexpected(std::string(kDevNoUpdates)));
  }
  return BlockingStep(
      [app = call.app]() -> Outcome { return json_text(GX_TRY(updates::check_for_update(*app))); });
}

namespace {

// Both account requests need the served library and the relay in use; their failures answer
// the relay's texts for the user.
template <typename Request>
Step account_request(Call& call, Request request) {
  // The library is checked before the relay, so a call that lacks both is told about the library.
  auto served = GX_TRY(host::served_library(state_of(call)));
  if (auto relay = served.require_relay(); !relay) {
    return Outcome(std::unexpected(relay.error().message));
  }
  // The request waits for the relay's answer: on the blocking pool.
  return BlockingStep([state = std::move(served), request = std::move(request)]() -> Outcome {
    auto answer = request(state);
    if (!answer) {
      return std::unexpected(server::relay::relay_error_text(answer.error()));
    }
    // The value's own type decides the JSON: the code request answers a string and the sign-up a
    // boolean.
    return json_text(core::json::OrderedJson(*std::move(answer)));
  });
}

}  // namespace

Step sign_up(Call& call) {
  return account_request(
      call, [email = call.args.text(0), code = call.args.text(1)](
                const server::ServerState& state) { return server::sign_up(state, email, code); });
}

Step ask_for_account_code(Call& call) {
  return account_request(call, [email = call.args.text(0)](const server::ServerState& state) {
    return server::ask_for_account_code(state, email);
  });
}

Outcome app_info(Call& call) {
  return json_text(autostart::app_info(host::build_facts(*call.app)).to_json());
}

Outcome set_start_with_windows(Call& call) {
  return null_or(
      autostart::set_start_with_windows(host::build_facts(*call.app), call.args.boolean(0)));
}

}  // namespace glimmerbox_desktop::commands
