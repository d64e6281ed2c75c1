#include "desktop/src/main.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/src/platform/files.h"
#include "core/src/platform/services.h"
#include "desktop/src/app.h"
#include "desktop/src/app_state.h"
#include "tests/support/env.h"
#include "tests/support/http_client.h"
#include "tests/support/test_library.h"

namespace glimmerbox_desktop::host {
namespace {

namespace core = glimmerbox_core;

// A free port in place of the phone port.
ServerHostOptions free_port() {
  ServerHostOptions options;
  options.port = 0;
  return options;
}

constexpr std::string_view kDevIdentifier = "com.velmorrow.glimmerbox.desktop.dev";

// Release or dev is the identifier compared byte for byte, asked of the handle; a dev build
// keeps its settings apart.
TEST(AppContext, TheIdentifierMakesTheBuildAndItsSettingsFolder) {
  glimmerbox_test::UserDirs dirs;
  const AppContext context = generate_context();
  EXPECT_EQ(context.identifier, kReleaseIdentifier);
  EXPECT_EQ(context.product_name, "Glimmerbox");
  EXPECT_EQ(context.version, "0.1.2");

  struct Case {
    std::string_view identifier;
    bool release;
  };
  for (const Case& c : {Case{kReleaseIdentifier, true}, Case{kDevIdentifier, false},
                        Case{"Com.velmorrow.glimmerbox.desktop", false},
                        Case{"com.velmorrow.glimmerbox.desktop ", false}}) {
    const App app(generate_context(c.identifier), {});
    EXPECT_EQ(is_release_build(app), c.release) << c.identifier;
    EXPECT_EQ(settings_folder(app), core::platform::config_dir() / c.identifier);
  }
}

TEST(AppContext, IsBuiltOnAThreadWithALargeStack) {
  std::size_t stack = 0;
  std::thread::id builder;
  auto built = build_context_on_large_stack([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    builder = std::this_thread::get_id();
    return generate_context(kDevIdentifier);
  });
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->identifier, kDevIdentifier);
  EXPECT_GE(stack, kContextStackBytes);
  EXPECT_NE(builder, std::this_thread::get_id());
}

TEST(AppHandle, KnowsItsOwnPathUnlessTheFileWasDeleted) {
  EXPECT_EQ(own_path_from_link("/usr/bin/glimmerbox"),
            std::filesystem::path("/usr/bin/glimmerbox"));
  EXPECT_EQ(own_path_from_link("/usr/bin/glimmerbox (deleted)"), std::nullopt);
  EXPECT_EQ(own_path_from_link(""), std::nullopt);
  EXPECT_EQ(read_own_path(), std::filesystem::read_symlink("/proc/self/exe"));
}

// Work posted from any thread runs on the thread that runs the loop, and the loop ends with the
// code it was asked to end with.
TEST(AppHandle, RunsWorkOnTheMainLoopUntilAskedToExit) {
  App app(generate_context(kDevIdentifier), {"glimmerbox", "--autostart"});
  EXPECT_EQ(app.args(), (std::vector<std::string>{"glimmerbox", "--autostart"}));
  std::thread::id ran_on;
  std::thread poster;
  const int code = app.run([&] {
    poster = std::thread([&] {
      app.run_on_main_thread([&] {
        ran_on = std::this_thread::get_id();
        app.exit(3);
      });
    });
  });
  poster.join();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // The window side's runtime runs its io work on threads of that name.
  std::promise<std::string> name;
  boost::asio::post(app.window_runtime().io(), [&] {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  });
  EXPECT_EQ(name.get_future().get(), kWindowRuntimeThreadName);
}

// Each later copy of the program shows the main window once, on the main loop. Without a main
// window showing does nothing.
TEST(OneCopyListener, EachLaterCopyShowsTheMainWindow) {
  glimmerbox_test::UserDirs dirs;
  const std::string identifier = "com.velmorrow.glimmerbox.desktop.one-copy-test";
  // A session always has its runtime folder; the one-copy socket lies in it.
  std::filesystem::create_directories(std::getenv("XDG_RUNTIME_DIR"));
  auto claim = core::platform::claim_single_instance(identifier);
  ASSERT_TRUE(claim);
  ASSERT_TRUE(std::holds_alternative<core::platform::FirstCopy>(*claim));

  // As in the program, the handle outlives the listener, which is never joined.
  App* app = new App(generate_context(identifier), {});
  show_main_window(*app);
  int shown = 0;
  app->add_window(std::string(kMainWindowLabel), [&] {
    if (++shown == 2) {
      app->exit(0);
    }
  });
  std::thread(one_copy_listener, std::ref(*app),
              std::move(std::get<core::platform::FirstCopy>(*claim)))
      .detach();
  const int code = app->run([&] {
    for (int copy = 0; copy < 2; ++copy) {
      auto later = core::platform::claim_single_instance(identifier);
      ASSERT_TRUE(later);
      EXPECT_TRUE(std::holds_alternative<core::platform::AnotherCopyRunning>(*later));
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shown, 2);
}

// The end of the loop stops the served library and waits for it.
TEST(RunEvent, TheEndOfTheLoopStopsTheServedLibrary) {
  glimmerbox_test::UserDirs dirs;
  glimmerbox_test::TestLibrary library;
  App app(generate_context(kDevIdentifier), {});
  on_run_event(app, RunEvent::Exit);

  auto handle = start_server(library.root(), false, free_port());
  ASSERT_TRUE(handle) << handle.error();
  const std::uint16_t port = handle->info().port;
  auto state = std::make_shared<AppState>(settings_folder(app), Running{*std::move(handle)},
                                          std::nullopt, false);
  ASSERT_TRUE(app.state().manage(state));
  on_run_event(app, RunEvent::Exit);
  EXPECT_TRUE(std::holds_alternative<NoLibrary>(state->library));
  glimmerbox_test::HttpClient client(port);
  glimmerbox_test::HttpRequest request;
  request.target = "/v2/server";
  EXPECT_FALSE(client.send(request));
}

}  // namespace
}  // namespace glimmerbox_desktop::host
