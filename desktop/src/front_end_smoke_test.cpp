// The real front end in the real web view: the embedded page under the page scheme with its
// policy, the real bridge to the commands and the window's media, on a family library made as
// the browser tests' is. What Chromium can't show: the modules loading from the page scheme, the
// policy header's effect, the bridge and local storage on that scheme.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/app_state.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/embedded_files.h"
#include "desktop/src/main_window.h"
#include "desktop/src/server_host.h"
#include "tests/support/desktop/in_process_web_view.h"
#include "tests/support/desktop/x11_windows.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_desktop::window {
namespace {

namespace fs = std::filesystem;

// Frames the page draws before the window's picture is taken.
constexpr int kFramesBeforePicture = 60;
using glimmerbox_test::InProcessWebView;
using nlohmann::json;

bridge::CommandInvoker real_commands() {
  return [](std::string name, std::optional<json> args, bridge::Responder responder) {
    commands::invoke_from_page(glimmerbox_test::test_app(), std::move(name), std::move(args),
                               std::move(responder));
  };
}

// What the page reports as going wrong, from its start: console.error calls, uncaught errors
// (a module that fails to load or to run among them) and unhandled rejections. WebKitGTK has no
// signal for console messages, so a user script wraps them and posts each through a script
// message handler of its own.
class PageProblems {
 public:
  static constexpr const char* kHandler = "gxPageProblems";

  explicit PageProblems(WebKitWebView* view)
      : manager_(webkit_web_view_get_user_content_manager(view)) {
    static constexpr const char* kWatcher = R"(
      (() => {
        const report = (text) => window.webkit.messageHandlers.gxPageProblems.postMessage(String(text));
        const error = console.error.bind(console);
        console.error = (...parts) => { report(parts.map(String).join(" ")); error(...parts); };
        window.addEventListener("error", (e) => report(e.message || `couldn't load ${e.target?.src ?? e.target?.href ?? "a resource"}`), true);
        window.addEventListener("unhandledrejection", (e) => report(`unhandled rejection: ${e.reason}`));
      })();)";
    WebKitUserScript* script =
        webkit_user_script_new(kWatcher, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, script);
    webkit_user_script_unref(script);
    handler_ = g_signal_connect(
        manager_, "script-message-received::gxPageProblems",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
          gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
          static_cast<PageProblems*>(self)->seen_.emplace_back(text != nullptr ? text : "");
          g_free(text);
        }),
        this);
    EXPECT_TRUE(webkit_user_content_manager_register_script_message_handler(manager_, kHandler));
  }
  ~PageProblems() {
    webkit_user_content_manager_unregister_script_message_handler(manager_, kHandler);
    g_signal_handler_disconnect(manager_, handler_);
  }
  PageProblems(const PageProblems&) = delete;
  PageProblems& operator=(const PageProblems&) = delete;

  [[nodiscard]] const std::vector<std::string>& seen() const { return seen_; }

 private:
  WebKitUserContentManager* manager_;
  gulong handler_ = 0;
  std::vector<std::string> seen_;
};

// Loads the page again and waits until it has finished loading.
void reload(InProcessWebView& view) {
  bool reloaded = false;
  const gulong handler =
      g_signal_connect(view.window().view, "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                         if (event == WEBKIT_LOAD_FINISHED)
                           *static_cast<bool*>(done) = true;
                       }),
                       &reloaded);
  webkit_web_view_reload(view.window().view);
  EXPECT_TRUE(view.wait_until([&] { return reloaded; }));
  g_signal_handler_disconnect(view.window().view, handler);
  EXPECT_TRUE(
      view.wait_until([&] { return view.run("return document.readyState;") == "\"complete\""; }));
}

// The page's text at a selector, "" while there is none.
std::string text_at(InProcessWebView& view, std::string_view selector) {
  const json text = json::parse(
      view.run(fmt::format("return document.querySelector('{}')?.innerText ?? '';", selector)),
      nullptr, false);
  return text.is_string() ? text.get<std::string>() : "";
}

TEST(FrontEndSmokeTest, TheEmbeddedPageRunsInTheRealWebViewOnTheRealCommands) {
  glimmerbox_test::UserDirs dirs;
  glimmerbox_test::TempDir folder;
  const fs::path library = folder / "library";
  // A library of the family made through the real code, its keys in this test's data folder.
  ASSERT_EQ(
      std::system(fmt::format("'{}' --library '{}' --scenario family > '{}'", GLIMMERBOX_GX_FIXTURE,
                              library.string(), (folder / "manifest.json").string())
                      .c_str()),
      0);
  std::ifstream manifest_file(folder / "manifest.json");
  const json manifest = json::parse(manifest_file, nullptr, false);
  ASSERT_TRUE(manifest.is_object());

  host::App& app = glimmerbox_test::test_app();
  auto state = std::make_shared<host::AppState>(
      host::settings_folder(app),
      host::serve_folder(library,
                         [](const fs::path& root, bool create) {
                           host::ServerHostOptions options;
                           options.port = 0;
                           return host::start_server(root, create, options);
                         }),
      std::nullopt, false);
  ASSERT_TRUE(std::holds_alternative<host::Running>(state->library));
  ASSERT_TRUE(app.state().manage(state));

  {
    InProcessWebView view(embedded::ui_files(), real_commands(), "index.html", folder / "webview");
    // Watched from its start: the page is loaded again with the watcher in place.
    PageProblems problems(view.window().view);
    reload(view);
    // Every module comes from the page scheme, and the window was built from them.
    EXPECT_EQ(
        view.run("const names = ['main', 'app', 'api', 'library', 'timeline', 'viewer', "
                 "'albums', 'removing', 'phones', 'setup', 'signup', 'pickers', 'ui'];"
                 "for (const name of names) await import(`./${name}.js`);"
                 "return [names.length, document.querySelectorAll('.shell .side-nav').length];"),
        "[13,1]");
    ASSERT_TRUE(view.wait_until([&] { return text_at(view, ".status-title") == "All safe"; }))
        << text_at(view, "body");
    const std::string items =
        fmt::format("{} items in the library", manifest["counts"]["items"].get<int>());
    EXPECT_TRUE(view.wait_until([&] { return text_at(view, ".status-text .muted") == items; }))
        << text_at(view, ".status-text");
    EXPECT_EQ(problems.seen(), std::vector<std::string>{});
    // The watcher itself hears the page (else its silence above would prove nothing).
    view.run("console.error('a probe of the watcher'); return 1;");
    EXPECT_TRUE(view.wait_until([&] { return !problems.seen().empty(); }));
    EXPECT_EQ(problems.seen(), std::vector<std::string>{"a probe of the watcher"});
    // The policy header holds: an inline script added to the page never runs.
    EXPECT_EQ(view.run("window.__inline = null; const s = document.createElement('script');"
                       "s.textContent = 'window.__inline = 1'; document.body.append(s);"
                       "await new Promise((r) => setTimeout(r, 0)); return window.__inline;"),
              "null");
    // A look chosen in the page is stored on the page scheme.
    EXPECT_EQ(view.run("const { applyTheme } = await import('./ui.js'); applyTheme('dark');"
                       "return localStorage.getItem('glimmerbox.theme');"),
              "\"dark\"");

    show_window(view.window().window);
    glimmerbox_test::X11Windows x11;
    const auto window = x11.wait_for(::getpid(), kWindowTitle);
    ASSERT_TRUE(window);
    // The window paints while this thread runs the main loop: the page's frames, until the web
    // view's drawing has reached the window (the X11 helper's own wait doesn't run the loop).
    ASSERT_TRUE(view.wait_until([&] { return x11.is_mapped(*window); }));
    for (int frame = 0; frame < kFramesBeforePicture; ++frame) {
      view.run("await new Promise((r) => requestAnimationFrame(r)); return 1;");
    }
    // The timeline's first thumbnail came through the window's media and decoded.
    EXPECT_TRUE(view.wait_until([&] {
      return view.run(
                 "const img = document.querySelector('.tile img');"
                 "return img !== null && img.complete && img.naturalWidth > 0;") == "true";
    })) << view.run("return document.querySelector('.tile img')?.src ?? 'no tile';");
    const fs::path shots(GLIMMERBOX_SCREENSHOT_DIR);
    fs::create_directories(shots);
    EXPECT_TRUE(x11.save_screen_png(shots / "webkit-window.png.new"));
    fs::rename(shots / "webkit-window.png.new", shots / "webkit-window.png");

    // The H.264 video, opened from its tile, gets a picture from the file the host serves: the
    // real page's player through the host's media listener.
    ASSERT_TRUE(manifest["items"].contains("video_h264"));
    const std::string key = manifest["items"]["video_h264"]["asset_key"].get<std::string>();
    EXPECT_EQ(view.run(fmt::format(
                  "const scroller = document.querySelector('.timeline-scroll');"
                  "const frame = () => new Promise((r) => requestAnimationFrame(r));"
                  "for (let y = 0; y <= scroller.scrollHeight; y += scroller.clientHeight) {{"
                  "  scroller.scrollTop = y; await frame(); await frame();"
                  "  const tile = document.querySelector('.tile[data-key=\"{}\"]');"
                  "  if (tile) {{ tile.click(); return true; }}"
                  "}}"
                  "return false;",
                  key)),
              "true");
    // Half-way in, so that a frame is decoded whatever the player preloads.
    ASSERT_TRUE(view.wait_until([&] {
      return view.run(
                 "const v = document.querySelector('video.v-video');"
                 "if (v === null || v.readyState < 1) return false;"
                 "if (!v.seeking && v.currentTime === 0) v.currentTime = v.duration / 2;"
                 "return true;") == "true";
    })) << text_at(view, ".v-media");
    EXPECT_TRUE(view.wait_until([&] {
      return view.run("return document.querySelector('video.v-video')?.readyState >= 2;") == "true";
    })) << text_at(view, ".v-media");

    // Loaded again (to the end of its modules), the page starts in the look it stored, and
    // reports nothing wrong on the way.
    const std::size_t before = problems.seen().size();
    reload(view);
    EXPECT_EQ(view.run("return document.documentElement.getAttribute('data-theme');"), "\"dark\"");
    EXPECT_TRUE(view.wait_until([&] { return text_at(view, ".status-title") == "All safe"; }));
    EXPECT_EQ(std::vector<std::string>(problems.seen().begin() + before, problems.seen().end()),
              std::vector<std::string>{});
  }

  std::lock_guard lock(state->library_mutex);
  state->library = host::NoLibrary{};
}

}  // namespace
}  // namespace glimmerbox_desktop::window
