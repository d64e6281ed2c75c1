#include "desktop/src/window_media.h"

#include <webkit2/webkit2.h>

#include "desktop/src/scheme_answer.h"

namespace glimmerbox_desktop::window {

void install_window_media(host::App&, WebKitWebContext* context, WebKitWebView*) {
  webkit_web_context_register_uri_scheme(
      context, kMediaScheme.data(),
      [](WebKitURISchemeRequest* request, gpointer) {
        finish_with_text(request, 404, "Not Found", "no such address");
      },
      nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kMediaScheme.data());
}

}  // namespace glimmerbox_desktop::window
