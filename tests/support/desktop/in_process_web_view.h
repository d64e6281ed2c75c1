#pragma once
// The real main window and web view in the test's own process, with pages of the test's own
// served under the page scheme and the real bridge to an invoker of the test's. The test runs
// script in the page and reads what it gave. Needs a display (tests/support/with-display); every
// call is made on the test's main thread, which runs GTK's main loop while it waits.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/app.h"
#include "desktop/src/bridge.h"
#include "desktop/src/embedded_files.h"
#include "desktop/src/main_window.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_test {

class InProcessWebView {
 public:
  // Far beyond what any page or script here needs; past it the test fails rather than hangs.
  static constexpr std::chrono::seconds kWaitLimit{60};
  static constexpr std::chrono::milliseconds kWakeInterval{50};

  // Loads `page` and waits until it has finished loading. The web view keeps its data and cache
  // in `folder` when given (a later view with the same folder finds the page's local storage),
  // else in a temporary folder of its own. Its media scheme answers from `app` (none: the
  // process's test_app()).
  InProcessWebView(glimmerbox_desktop::embedded::FileTable files,
                   glimmerbox_desktop::bridge::CommandInvoker invoker,
                   std::string page = "index.html",
                   std::optional<std::filesystem::path> folder = std::nullopt,
                   glimmerbox_desktop::host::App* app = nullptr);
  ~InProcessWebView();
  InProcessWebView(const InProcessWebView&) = delete;
  InProcessWebView& operator=(const InProcessWebView&) = delete;

  // Runs `body` as the body of an async function in the page and gives its result as JSON
  // text ("null" for none). A script that throws fails the test and gives "".
  std::string run(std::string_view body);

  // Runs the main loop until `done` holds; false when kWaitLimit passed first.
  bool wait_until(const std::function<bool()>& done);

  // Every address the view asked to load (resource loads), in order.
  [[nodiscard]] const std::vector<std::string>& requests() const { return requests_; }

  [[nodiscard]] const glimmerbox_desktop::window::MainWindow& window() const { return window_; }

 private:
  TempDir folders_;
  glimmerbox_desktop::window::MainWindow window_;
  std::vector<std::string> requests_;
  bool loaded_ = false;
};

// Runs GTK's main loop until `done` holds; false when `limit` passed first.
bool run_main_loop_until(const std::function<bool()>& done,
                         std::chrono::steady_clock::duration limit);

// What an async function run in a web view gave: its result as JSON text ("null" for none), or
// the text of what it threw.
struct ScriptOutcome {
  std::string json;
  std::optional<std::string> error;
};
// Runs `body` as the body of an async function in `view`, running the main loop until it has
// finished; none when `limit` passed first.
std::optional<ScriptOutcome> run_async_script(WebKitWebView* view, std::string_view body,
                                              std::chrono::steady_clock::duration limit);

// Initializes GTK once for the process; fails the test when there is no display.
void init_gtk_for_test();
// An application handle for in-process tests, made once for the process (the build's own
// context, no arguments); the window's media and commands take it.
[[nodiscard]] glimmerbox_desktop::host::App& test_app();

}  // namespace glimmerbox_test
