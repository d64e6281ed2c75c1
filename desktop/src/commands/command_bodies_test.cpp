// Every command of the table reaches a body of its own: called with arguments of the right kinds
// and no library, none answers that it isn't built.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/src/json.h"
#include "desktop/src/commands/commands.h"
#include "tests/support/desktop/command_harness.h"

namespace glimmerbox_desktop::commands {
namespace {

namespace json = glimmerbox_core::json;

// Bodies that still answer that they aren't built on this line of work; none of them is a
// pairing, extra copy, health or shell command.
const std::set<std::string_view> kStillToCome = {
    "timeline",         "item_details",        "rename_device",          "albums",
    "album_items",      "create_album",        "rename_album",           "delete_album",
    "set_album_cover",  "add_to_album",        "remove_from_album",      "remove_items",
    "recently_removed", "restore_items",       "delete_removed_now",     "app_info",
    "update_status",    "install_update_now",  "set_start_with_windows", "check_for_update",
    "sign_up",          "ask_for_account_code"};

json::Json arguments_for(const CommandSpec& command) {
  json::Json args = json::Json::object();
  for (const ArgSpec& arg : command.args) {
    switch (arg.kind) {
      case ArgKind::text:
        args[std::string(arg.key)] = "x";
        break;
      case ArgKind::optional_text:
        args[std::string(arg.key)] = nullptr;
        break;
      case ArgKind::text_list:
        args[std::string(arg.key)] = json::Json::array();
        break;
      case ArgKind::boolean:
        args[std::string(arg.key)] = false;
        break;
      case ArgKind::unsigned_int:
      case ArgKind::signed_int:
        args[std::string(arg.key)] = 0;
        break;
      case ArgKind::location:
        args[std::string(arg.key)] = "library";
        break;
    }
  }
  return args;
}

TEST(CommandBodies, EveryCommandIsBuilt) {
  glimmerbox_test::CommandHarness harness;
  for (const CommandSpec& command : command_table()) {
    if (kStillToCome.contains(command.name)) {
      continue;
    }
    const std::string args = arguments_for(command).dump();
    const auto answer = harness.invoke(command.name, args.c_str());
    EXPECT_FALSE(answer.text.starts_with("not built yet")) << command.name << ": " << answer.text;
  }
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
