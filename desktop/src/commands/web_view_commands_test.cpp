// Pairing and firewall commands invoked by a page of the test's own in the real web view, through
// the page's bridge and the program's dispatcher, on a served test library.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/src/bridge.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/embedded_files.h"
#include "tests/support/desktop/command_harness.h"
#include "tests/support/desktop/in_process_web_view.h"
#include "tests/support/test_library.h"

namespace glimmerbox_desktop::commands {
namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=utf-8></head><body><p>pairing</p></body></html>";
const embedded::EmbeddedFile kFiles[] = {{"index.html", kPage}};

TEST(PairingInTheWebView, TheQrCodeShowsAndTheFirewallRuleIsRefused) {
  glimmerbox_test::init_gtk_for_test();
  glimmerbox_test::CommandHarness harness;
  glimmerbox_test::TestLibrary library;
  harness.serve(library.root());
  glimmerbox_test::InProcessWebView view(
      kFiles, [&harness](std::string name, std::optional<nlohmann::json> args,
                         bridge::Responder responder) {
        invoke_from_page(harness.app(), std::move(name), std::move(args), std::move(responder));
      });

  // The QR code as the page shows it: a Base64 SVG picture.
  EXPECT_EQ(view.run("const offer = await glimmerbox.invoke('start_pairing', {});"
                     "const img = new Image();"
                     "const loaded = new Promise((resolve) => {"
                     "  img.onload = () => resolve(img.naturalWidth >= 256);"
                     "  img.onerror = () => resolve('error'); });"
                     "img.src = 'data:image/svg+xml;base64,' + btoa(offer.qr_svg);"
                     "document.body.append(img);"
                     "return [offer.seconds_left, await loaded];"),
            "[600,true]");
  EXPECT_EQ(view.run("try { await glimmerbox.invoke('allow_through_firewall'); return 'added'; }"
                     "catch (e) { return [typeof e, e]; }"),
            R"(["string","The rule wasn't added: this system has no firewall rule to add"])");
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
