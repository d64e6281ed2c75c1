#pragma once
// The window's media in the web view, by two ways that both answer by media::window_protocol:
// the scheme "glimmerbox" (registered as secure with the web context; pictures), and the media
// listener on 127.0.0.1 set as the web view's only HTTP proxy for http://glimmerbox.localhost/
// (the web view's media player loads nothing from a registered scheme, so videos go that way).
// The view hands the listener its per-run credential only when the listener itself asks.

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GInputStream GInputStream;

#include <string_view>

#include "desktop/src/app.h"
#include "desktop/src/media_listener.h"

namespace glimmerbox_desktop::window {

inline constexpr std::string_view kMediaScheme = "glimmerbox";

// Main thread, before the page loads. The listener is started on the window runtime with the
// first call and kept for the life of the application handle.
void install_window_media(host::App& app, WebKitWebContext* context, WebKitWebView* view);

// The stream the scheme hands the view for a file body: it reads the file as the view takes it,
// and a read that fails once the answer has begun gives the view an error (and one WARN line)
// rather than a body that merely ends. Owned by the caller (g_object_unref).
[[nodiscard]] GInputStream* file_body_stream(media::FileBody body);

// The application's media listener; null before install_window_media started it (or when it
// couldn't listen, which was logged).
[[nodiscard]] media::MediaListener* window_media_listener(host::App& app);

}  // namespace glimmerbox_desktop::window
