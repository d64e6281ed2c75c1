#pragma once
// The window's media: the scheme "glimmerbox", registered as secure with the web context. Until
// the library's media are served here, every request answers 404 "no such address".

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

#include <string_view>

#include "desktop/src/app.h"

namespace glimmerbox_desktop::window {

inline constexpr std::string_view kMediaScheme = "glimmerbox";

// Main thread, before the page loads.
void install_window_media(host::App& app, WebKitWebContext* context, WebKitWebView* view);

}  // namespace glimmerbox_desktop::window
