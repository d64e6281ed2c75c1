// The window's commands as the page reaches them: the real web view and its bridge, with the
// program's own invoke_command behind it.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/src/json.h"
#include "desktop/src/commands/commands.h"
#include "tests/support/desktop/command_harness.h"
#include "tests/support/desktop/in_process_web_view.h"

namespace glimmerbox_desktop::commands {
namespace {

namespace json = glimmerbox_core::json;
using glimmerbox_test::InProcessWebView;

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=utf-8></head><body>commands</body></html>";
const embedded::EmbeddedFile kFiles[] = {{"index.html", kPage}};

class WebViewCommands : public ::testing::Test {
 protected:
  // What the page's call gave: {"ok": the answer's JSON text as the page wrote it back} or
  // {"error": the rejection, "plain": whether it was a plain string}.
  json::Json outcome_of(std::string_view call) {
    const std::string text =
        view_.run(std::string("try { return {ok: JSON.stringify(await ") + std::string(call) +
                  ")}; } catch (e) { return {error: String(e), plain: typeof e === 'string'}; }");
    return json::parse(text).value_or(json::Json());
  }

  glimmerbox_test::CommandHarness harness_;
  InProcessWebView view_{
      kFiles,
      [this](std::string name, std::optional<nlohmann::json> args, bridge::Responder responder) {
        invoke_from_page(harness_.app(), std::move(name), std::move(args), std::move(responder));
      }};
};

TEST_F(WebViewCommands, StatusResolvesWithTheRecordAndFailuresRejectWithPlainTexts) {
  // The page reads the record's keys in the order they were written.
  EXPECT_EQ(
      outcome_of("glimmerbox.invoke('status')"),
      (json::Json{{"ok",
                   R"({"state":"no_library","error":null,"library_path":null,"library_id":null,)"
                   R"("library_available":null,"library_link":null,"drive":null,"copy_at":null,)"
                   R"("free_bytes":null,"phone_url":null,"mdns_name":null,"mdns_error":null,)"
                   R"("phone_logs_dir":null,"relay":null,"devices":[],"index_backups":null,)"
                   R"("library_seq":null,"total_bytes":null,"active_uploads":[],)"
                   R"("freed_items":null,"pc_previews":null,"free_up_problems":[],)"
                   R"("extra_copy":null,"account_email":null,"other_pc":false})"}}));
  EXPECT_EQ(outcome_of("glimmerbox.invoke('Status')"),
            (json::Json{{"error", "Command Status not found"}, {"plain", true}}));
  EXPECT_EQ(outcome_of("glimmerbox.invoke('timeline', {since: 'x'})"),
            (json::Json{{"error",
                         "invalid args `since` for command `timeline`: invalid type: string "
                         "\"x\", expected an integer from -9223372036854775808 to "
                         "9223372036854775807"},
                        {"plain", true}}));
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
