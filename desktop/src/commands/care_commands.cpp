/*
 * Each command looks up the served library first, so that a missing one is answered without a pool
 * thread, and then returns a BlockingStep for the slow part. The step keeps the state it was given
 * and turns an error into its message text and a success into JSON. choose_extra_copy builds its
 * own step around the folder dialog; the others go through on_served.
 */
#include "desktop/src/commands/care_commands.h"

#include <utility>

#include "core/src/base/try.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/safekeeping/health.h"
#include "desktop/src/app_state.h"
#include "desktop/src/autostart.h"
#include "desktop/src/commands/folder_dialog.h"
#include "desktop/src/shell.h"

namespace glimmerbox_desktop::commands {

namespace core = glimmerbox_core;
namespace server = glimmerbox_core::server;
using server::ServerState;

namespace {

// The served library's state for a command, or the text of why none is served.
std::expected<ServerState, std::string> served(Call& call) {
  return host::served_library(*host::app_state(*call.app));
}

// One blocking operation on the served library, answered null.
template <typename Operation>
Step on_served(Call& call, Operation operation) {
  auto state = GX_TRY(served(call));
  // The step runs later on another thread, so it owns the state and a copy of the operation
  // instead of referring to the Call.
  return BlockingStep(
      [state = std::move(state), operation]() -> Outcome { return operation(state); });
}

Outcome null_or_message(const std::expected<void, server::ApiError>& done) {
  if (!done) {
    return std::unexpected(done.error().message());
  }
  return null_answer();
}

}  // namespace

Step choose_extra_copy(Call& call) {
  // Without a library no dialog opens.
  auto state = GX_TRY(served(call));
  // The state taken before the dialog is the one the copy starts on, whatever happens meanwhile.
  return BlockingStep([app = call.app, state = std::move(state)]() -> Outcome {
    const FolderChoice choice = pick_folder(*app, kExtraCopyTitle);
    if (!choice) {
      return std::unexpected(choice.error());
    }
    // The choice has two layers: the outer one fails when the dialog does, the inner one is empty
    // on a cancel, which answers false and starts nothing.
    if (!*choice) {
      return json_text(core::json::OrderedJson(false));
    }
    if (auto started = state.start_extra_copy(**choice); !started) {
      return std::unexpected(started.error().message());
    }
    return json_text(core::json::OrderedJson(true));
  });
}

Step stop_extra_copy(Call& call) {
  return on_served(
      call, [](const ServerState& state) { return null_or_message(state.stop_extra_copy()); });
}

Step eject_extra_copy(Call& call) {
  // Answers null even when no copy is kept.
  return on_served(call, [](const ServerState& state) -> Outcome {
    state.eject_extra_copy();
    return null_answer();
  });
}

Step extra_copy_now(Call& call) {
  return on_served(call, [](const ServerState& state) -> Outcome {
    state.extra_copy_now();
    return null_answer();
  });
}

Step put_back_from_extra_copy(Call& call) {
  return on_served(call, [](const ServerState& state) -> Outcome {
    const auto put_back = state.put_back_from_extra_copy();
    if (!put_back) {
      return std::unexpected(put_back.error().message());
    }
    // One damaged file restored gives {"put_back":1,"not_possible":0}; having nothing to put back
    // is a success with zeros.
    return json_text(server::safekeeping::to_json(*put_back));
  });
}

Step health(Call& call) {
  // Copied out of the Call, a local of first_step that is gone by the time the step runs.
  host::App* app = call.app;
  return on_served(call, [app](const ServerState& state) -> Outcome {
    auto rows = state.health();
    if (!rows) {
      return std::unexpected(rows.error().message());
    }
    // Added only after the library's own report succeeded, so a failed report isn't answered with
    // this row alone.
    if (auto autostart = autostart::autostart_check(host::build_facts(*app))) {
      rows->push_back(*std::move(autostart));
    }
    return json_text(server::health::to_json(*rows));
  });
}

}  // namespace glimmerbox_desktop::commands
