// Every command of the table reaches a body of its own: called with arguments of the right kinds
// and no library, none answers that it isn't built.

#include <gtest/gtest.h>

#include <string>

#include "core/src/json.h"
#include "desktop/src/commands/commands.h"
#include "tests/support/desktop/command_harness.h"

namespace glimmerbox_desktop::commands {
namespace {

namespace json = glimmerbox_core::json;

json::Json arguments_for(const CommandSpec& command) {
  json::Json args = json::Json::object();
  for (const ArgSpec& arg : command.args) {
    switch (arg.kind) {
      case ArgKind::text:
        args[std::string(arg.key)] = "x";
        break;
      case ArgKind::optional_text:
      case ArgKind::optional_unsigned:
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
    const std::string args = arguments_for(command).dump();
    const auto answer = harness.invoke(command.name, args.c_str());
    EXPECT_FALSE(answer.text.starts_with("not built yet")) << command.name << ": " << answer.text;
  }
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
