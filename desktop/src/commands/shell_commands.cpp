/*
 * Runs desktop work that may take time in blocking steps and answers the window with JSON text or
 * an error string. Opening and showing a file share one lookup, which must succeed before a path
 * is used; GX_TRY passes a failed lookup straight out as the answer. Arguments are captured before
 * the step is returned, so the step never touches the Call.
 */
#include "desktop/src/commands/shell_commands.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/src/base/try.h"
#include "core/src/error.h"
#include "core/src/platform/launch.h"
#include "core/src/platform/services.h"
#include "core/src/server/common/config.h"
#include "desktop/src/app_state.h"
#include "desktop/src/open_elsewhere.h"
#include "desktop/src/reveal.h"

namespace glimmerbox_desktop::commands {

namespace core = glimmerbox_core;
namespace server = glimmerbox_core::server;

std::expected<server::browse::ServedFile, std::string> item_file(host::App& app,
                                                                 std::string_view asset_key,
                                                                 std::uint64_t n) {
  auto state = GX_TRY(host::served_library(*host::app_state(app)));
  auto found = state.item_file(asset_key, n);
  if (!found) {
    return std::unexpected(found.error().message());
  }
  // A lookup can succeed and still find nothing: the outer value carries a failure, the inner one
  // is empty when the item or its n-th file isn't there.
  if (!*found) {
    return std::unexpected(std::string(kFileNotInLibrary));
  }
  return **std::move(found);
}

Step open_elsewhere(Call& call) {
  return BlockingStep(
      [app = call.app, key = call.args.text(0), n = call.args.unsigned_int(1)]() -> Outcome {
        const auto file = GX_TRY(item_file(*app, key, n));
        // Only a key the library holds gets here, so it names a subfolder safely.
        const auto copy = GX_TRY(open_elsewhere::copy_for_open_elsewhere(file.path, key));
        // The path stays one array element, so a file name with a space is still a single
        // argument.
        const std::array<std::string, 1> arguments = {core::path_text(copy)};
        if (auto launched = core::platform::launch_program(kFileOpener, arguments); !launched) {
          return std::unexpected(fmt::format(kCouldntOpenFile, core::path_text(copy),
                                             launched.error().error.message()));
        }
        return null_answer();
      });
}

Step show_in_folder(Call& call) {
  return BlockingStep(
      [app = call.app, key = call.args.text(0), n = call.args.unsigned_int(1)]() -> Outcome {
        const auto file = GX_TRY(item_file(*app, key, n));
        GX_TRY(reveal::reveal_in_explorer(file.path));
        return null_answer();
      });
}

Step allow_through_firewall(Call& call) {
  std::string product = call.app->context().product_name;
  // Looked up before any step is made, so a program that doesn't know its path is answered at once
  // and no rule is tried.
  const std::optional<std::filesystem::path> program = call.app->own_path();
  if (!program) {
    return Outcome(std::unexpected(std::string(kUnknownProgram)));
  }
  return BlockingStep([product = std::move(product), program = *program]() -> Outcome {
    const auto added = core::platform::netsh_firewall_rule(product, program, server::kPhonePort);
    if (!added) {
      return std::unexpected(fmt::format(kRuleNotAdded, added.error()));
    }
    return json_text(core::json::OrderedJson(*added));
  });
}

}  // namespace glimmerbox_desktop::commands
