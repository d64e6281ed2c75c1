/*
 * Opens the main window in the test's process and runs script in its page. The constructor builds
 * the window, hooks two web view signals and turns GTK's main loop until the first load has
 * finished. run() hands its script to run_async_script, which starts it and turns the same loop
 * until the callback has stored a result. Signals, callbacks and waits all take place on the
 * calling thread, so requests_, loaded_ and the script's result need no lock.
 */
#include "tests/support/desktop/in_process_web_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>

#include "desktop/src/window_media.h"

namespace glimmerbox_test {

namespace window = glimmerbox_desktop::window;

glimmerbox_desktop::host::App& test_app() {
  // Lives until the process ends, as the program's own does.
  static auto* app =
      new glimmerbox_desktop::host::App(glimmerbox_desktop::host::generate_context(), {});
  return *app;
}

void init_gtk_for_test() {
  // GTK is tried once and the result kept, so without a display each later call fails its test too
  // instead of trying again.
  static const bool ready = gtk_init_check(nullptr, nullptr);
  ASSERT_TRUE(ready) << "no display: run the test under tests/support/with-display";
}

InProcessWebView::InProcessWebView(glimmerbox_desktop::embedded::FileTable files,
                                   glimmerbox_desktop::bridge::CommandInvoker invoker,
                                   std::string page, std::optional<std::filesystem::path> folder,
                                   glimmerbox_desktop::host::App* app) {
  init_gtk_for_test();
  glimmerbox_desktop::host::App* media_app = app != nullptr ? app : &test_app();
  // Without a folder the data goes to folders_, a member declared before window_ and so removed
  // after it.
  const std::filesystem::path base = folder.value_or(folders_.path());
  window::WindowOptions options{files,
                                base / "data",
                                base / "cache",
                                std::move(invoker),
                                [media_app](WebKitWebContext* context, WebKitWebView* view) {
                                  window::install_window_media(*media_app, context, view);
                                },
                                std::move(page)};
  window_ = window::make_main_window(std::move(options));
  // Both handlers get this object as a raw pointer. The destructor disconnects them by that same
  // pointer, so a new handler should pass it too. The plus sign turns the lambda into the plain
  // function pointer that G_CALLBACK can cast.
  g_signal_connect(
      window_.view, "resource-load-started",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer self) {
        static_cast<InProcessWebView*>(self)->requests_.emplace_back(
            webkit_uri_request_get_uri(request));
      }),
      this);
  g_signal_connect(window_.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // loaded_ is never reset, so it tells about the first load and not about a
                     // later navigation.
                     if (event == WEBKIT_LOAD_FINISHED) {
                       static_cast<InProcessWebView*>(self)->loaded_ = true;
                     }
                   }),
                   this);
  EXPECT_TRUE(wait_until([&] { return loaded_; })) << "the page didn't load";
}

InProcessWebView::~InProcessWebView() {
  if (window_.window != nullptr) {
    // Disconnected before the widget is destroyed, so that signals sent during the teardown don't
    // reach an object that is going away.
    g_signal_handlers_disconnect_by_data(window_.view, this);
    gtk_widget_destroy(GTK_WIDGET(window_.window));
  }
  // Handles what is already pending, without blocking, while the members still exist.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool run_main_loop_until(const std::function<bool()>& done,
                         std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done is tested before the loop is turned, so a condition that already holds returns true
  // without handling any event. It runs between callbacks on this thread and can read what they
  // set.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

std::optional<ScriptOutcome> run_async_script(WebKitWebView* view, std::string_view body,
                                              std::chrono::steady_clock::duration limit) {
  struct Running {
    bool done = false;
    ScriptOutcome outcome;
  };
  // Shared with the callback, which may come after the limit has passed and this has returned.
  auto running = std::make_shared<Running>();
  // A string_view needn't end in a zero byte, so the text is copied to get a C string.
  const std::string script(body);
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        // Takes over the heap copy of the shared pointer made at the call below and frees it on
        // return, whichever branch runs.
        const std::unique_ptr<std::shared_ptr<Running>> held(
            static_cast<std::shared_ptr<Running>*>(data));
        Running& out = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        if (value == nullptr) {
          out.outcome.error = error != nullptr ? error->message : "no value";
          g_clear_error(&error);
        } else {
          // undefined has no JSON form and becomes "null". A script that returns the string a
          // gives the text "a" with its quotes, since the result is JSON.
          gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          out.outcome.json = json != nullptr ? json : "null";
          g_free(json);
          g_object_unref(value);
        }
        out.done = true;
      },
      new std::shared_ptr<Running>(running));
  if (!run_main_loop_until([&] { return running->done; }, limit)) {
    return std::nullopt;
  }
  return std::move(running->outcome);
}

bool InProcessWebView::wait_until(const std::function<bool()>& done) {
  return run_main_loop_until(done, kWaitLimit);
}

// Both failures are recorded without ending the test and give an empty string. That is never valid
// JSON, so it can't be mistaken for a script that returned nothing, which gives "null".
std::string InProcessWebView::run(std::string_view body) {
  const std::optional<ScriptOutcome> outcome = run_async_script(window_.view, body, kWaitLimit);
  if (!outcome) {
    ADD_FAILURE() << "the script didn't finish: " << body;
    return "";
  }
  if (outcome->error) {
    ADD_FAILURE() << "the script failed: " << *outcome->error << "\n" << body;
    return "";
  }
  return outcome->json;
}

}  // namespace glimmerbox_test
