/*
 * Builds the hidden main window around a web view and answers the view's requests for the page.
 * make_main_window puts the scheme, the bridge, the signal handlers and the media hook in place
 * first and starts the load after them, so that the first request already meets them. After that
 * GTK and WebKit call in: serve_page looks the address up in the files table and
 * finish_page_answer sends the result, decide_policy holds the view to the page's origin, and a
 * close request hides the window. The handlers keep no state between calls; the table belongs to
 * the context's scheme registration.
 */
#include "desktop/src/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "core/src/log.h"

namespace glimmerbox_desktop::window {
namespace {

constexpr std::string_view kLogTarget = "glimmerbox_desktop::window";
constexpr std::string_view kNoSuchPage = "no such page";

bool is_own_page(std::string_view address) {
  return address.starts_with(kPageOrigin);
}

// Every answer of the page's scheme, a refusal included, carries the page's content security
// policy: whatever the scheme shows runs under it.
void finish_page_answer(WebKitURISchemeRequest* request, int status, const char* reason,
                        std::string_view content_type, std::string_view bytes) {
  // The bytes are the table's own or a constant's: the stream never outlives them.
  GBytes* data = g_bytes_new_static(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  // A string_view needn't end with a null character, and the C calls below need one.
  const std::string type(content_type);
  const std::string policy(embedded::content_security_policy());
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  // The response takes over the headers, so they are the one object not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's references: the response holds the stream, and the stream the
  // bytes, until the answer is sent.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto* files = static_cast<const embedded::FileTable*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  const std::string_view address = webkit_uri_scheme_request_get_uri(request);
  // Table keys have no leading slash: "/style/site.css" becomes "style/site.css", and "/" becomes
  // empty, which stands for the index page.
  while (path.starts_with('/'))
    path.remove_prefix(1);
  if (path.empty())
    path = kIndexPage;
  const embedded::EmbeddedFile* file =
      is_own_page(address) ? embedded::find_file(*files, path) : nullptr;
  if (file == nullptr) {
    finish_page_answer(request, 404, "Not Found", "text/plain; charset=utf-8", kNoSuchPage);
    return;
  }
  finish_page_answer(request, 200, "OK", embedded::content_type_for(file->path), file->bytes);
}

// Only the program's own page is ever shown, and no other window is opened: the bridge and the
// schemes only ever serve our page. Decided before any request is made.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the other kinds, such as decisions on responses, to WebKit's default. The cast
  // below holds only for these two kinds.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view address = uri != nullptr ? uri : "";
  // The type is tested as well as the address: a new window is refused even for the program's own
  // page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(address)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  glimmerbox_core::log::info(kLogTarget, "refused a navigation away from the window's page",
                             {{"address", address}});
  // Ignoring settles the decision, and TRUE keeps WebKit's default handler from deciding it again.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Null tells WebKit that no view was made for the request.
GtkWidget* no_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// The page's web process ended under it (a crash, the memory limit): the window would stay blank
// for good, so the page is loaded again and the log says why.
void page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory"
                                                                         : "it was ended";
  glimmerbox_core::log::warn(kLogTarget, "the window's page stopped; loading it again",
                             {{"why", why}});
  webkit_web_view_reload(view);
}

// Only logs: FALSE leaves the failed load to WebKit's own handling.
gboolean page_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  glimmerbox_core::log::warn(
      kLogTarget, "the window's page didn't load",
      {{"page", uri != nullptr ? uri : ""}, {"error", error != nullptr ? error->message : ""}});
  return FALSE;
}

// TRUE stops GTK's default, which would destroy the window and the page in it. Hidden, it can come
// back through show_window.
gboolean hide_on_close(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

// An icon that can't be decoded is left out, and the others are still set.
void set_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (const embedded::EmbeddedFile& file : embedded::icon_files()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file.bytes.data()),
                                file.bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        // The loader owns the pixbuf it returns; the extra reference keeps it past the loader's
        // release.
        icons = g_list_append(icons, g_object_ref(pixbuf));
      }
    } else {
      // A loader must be closed before it is released. Closing one that is closed already does
      // nothing.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  // The window takes its own references, so the list and its references are freed here.
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

std::string page_address(std::string_view page) {
  return std::string(kPageOrigin) + std::string(page);
}

MainWindow make_main_window(WindowOptions options) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options.data_folder.c_str(), "base-cache-directory",
      options.cache_folder.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The options end with this call but requests go on, so the scheme gets a table object of its
  // own, deleted when the registration goes.
  webkit_web_context_register_uri_scheme(
      context, kPageScheme.data(), &serve_page, new embedded::FileTable(options.files),
      [](gpointer files) { delete static_cast<embedded::FileTable*>(files); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme.data());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Installed before the view exists, so that the page's first script already finds the bridge.
  bridge::install_bridge(content, std::move(options.invoker));
  // Both properties can be set only while the view is constructed.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Connected before the load, so that the first navigation is decided here too.
  g_signal_connect(view, "decide-policy", G_CALLBACK(&decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(&no_new_window), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&page_process_ended), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(&page_load_failed), nullptr);
  if (options.install_media)
    options.install_media(context, view);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(window), kMainWindowLabel.data());
  gtk_window_set_title(window, kWindowTitle.data());
  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  set_icons(window);
  g_signal_connect(window, "delete-event", G_CALLBACK(&hide_on_close), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // show_window shows only the toplevel, so its child has to be visible beforehand.
  gtk_widget_show(GTK_WIDGET(view));
  // Realized but not shown: the page loads while the window is hidden.
  gtk_widget_realize(GTK_WIDGET(window));
  // GTK writes its size hints only when it maps the window: the hidden window has them from the
  // start, so that the system knows its limits before it is ever shown.
  gdk_window_set_geometry_hints(gtk_widget_get_window(GTK_WIDGET(window)), &geometry,
                                GDK_HINT_MIN_SIZE);

  webkit_web_view_load_uri(view, page_address(options.page).c_str());
  // The view holds its context from here on.
  g_object_unref(context);
  // Borrowed pointers: the window holds the view and the view the context, so don't count on them
  // once the window is destroyed.
  return {window, view, context};
}

// Showing does nothing to a window that is minimized but already visible; deiconify restores that
// one, and present then raises it and asks for the focus.
void show_window(GtkWindow* window) {
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

}  // namespace glimmerbox_desktop::window
