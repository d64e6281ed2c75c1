#include "tests/support/desktop/in_process_web_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
  static const bool ready = gtk_init_check(nullptr, nullptr);
  ASSERT_TRUE(ready) << "no display: run the test under tests/support/with-display";
}

InProcessWebView::InProcessWebView(glimmerbox_desktop::embedded::FileTable files,
                                   glimmerbox_desktop::bridge::CommandInvoker invoker,
                                   std::string page, std::optional<std::filesystem::path> folder) {
  init_gtk_for_test();
  const std::filesystem::path base = folder.value_or(folders_.path());
  window::WindowOptions options{files,
                                base / "data",
                                base / "cache",
                                std::move(invoker),
                                [](WebKitWebContext* context, WebKitWebView* view) {
                                  window::install_window_media(test_app(), context, view);
                                },
                                std::move(page)};
  window_ = window::make_main_window(std::move(options));
  g_signal_connect(
      window_.view, "resource-load-started",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer self) {
        static_cast<InProcessWebView*>(self)->requests_.emplace_back(
            webkit_uri_request_get_uri(request));
      }),
      this);
  g_signal_connect(window_.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       static_cast<InProcessWebView*>(self)->loaded_ = true;
                     }
                   }),
                   this);
  EXPECT_TRUE(wait_until([&] { return loaded_; })) << "the page didn't load";
}

InProcessWebView::~InProcessWebView() {
  if (window_.window != nullptr) {
    g_signal_handlers_disconnect_by_data(window_.view, this);
    gtk_widget_destroy(GTK_WIDGET(window_.window));
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool InProcessWebView::wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

std::string InProcessWebView::run(std::string_view body) {
  struct Outcome {
    bool done = false;
    std::string json;
    std::string error;
  } outcome;
  const std::string script(body);
  webkit_web_view_call_async_javascript_function(
      window_.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value == nullptr) {
          out->error = error != nullptr ? error->message : "no value";
          if (error != nullptr)
            g_error_free(error);
        } else {
          gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          out->json = json != nullptr ? json : "null";
          g_free(json);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  if (!wait_until([&] { return outcome.done; })) {
    ADD_FAILURE() << "the script didn't finish: " << body;
    return "";
  }
  if (!outcome.error.empty()) {
    ADD_FAILURE() << "the script failed: " << outcome.error << "\n" << body;
    return "";
  }
  return outcome.json;
}

}  // namespace glimmerbox_test
