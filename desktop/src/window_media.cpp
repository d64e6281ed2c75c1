#include <utility>

#include "desktop/src/window_media.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/src/log.h"
#include "desktop/src/media.h"

namespace glimmerbox_desktop::window {

namespace {

constexpr std::string_view kLogTarget = "glimmerbox_desktop::media";
constexpr std::string_view kLoopback = "127.0.0.1";

// The application's one listener, started with its first window.
struct WindowMediaListener {
  std::mutex mutex;
  bool started = false;
  std::unique_ptr<media::MediaListener> listener;
};

std::shared_ptr<WindowMediaListener> listener_slot(host::App& app) {
  app.state().manage(std::make_shared<WindowMediaListener>());
  return app.state().get<WindowMediaListener>();
}

// The path of a scheme address as the view sent it: after the authority, up to the query.
std::string path_of_uri(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::optional<std::string> first_range(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) {
    return std::nullopt;
  }
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (g_ascii_strcasecmp(name, "Range") == 0) {
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

}  // namespace glimmerbox_desktop::window

// A file body as the input stream the view reads. Each read goes through media::read_body_piece
// on GIO's worker threads (the stream can't be polled), so a file that fails or ends early once
// the answer has begun is logged once and reaches the view as an error, which ends the body
// early instead of passing for a whole one.
struct GxFileBodyStreamState {
  glimmerbox_desktop::media::FileBody body;
  std::uint64_t offset = 0;
  // The first failure's text; later reads give it again without another WARN line.
  std::optional<std::string> failure;
};

struct GxFileBodyStream {
  GInputStream parent;
  GxFileBodyStreamState* state;
};

struct GxFileBodyStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(GxFileBodyStream, gx_file_body_stream, G_TYPE_INPUT_STREAM)

namespace {

GxFileBodyStreamState& stream_state(GInputStream* stream) {
  return *reinterpret_cast<GxFileBodyStream*>(stream)->state;
}

gssize file_body_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                      GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) {
    return -1;
  }
  GxFileBodyStreamState& state = stream_state(stream);
  if (!state.failure) {
    const std::size_t want =
        std::min<std::size_t>(count, glimmerbox_desktop::media::kStreamPieceBytes);
    auto read = glimmerbox_desktop::media::read_body_piece(
        state.body, state.offset, std::span<char>(static_cast<char*>(buffer), want));
    if (read) {
      state.offset += *read;
      return static_cast<gssize>(*read);
    }
    state.failure = read.error();
  }
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, state.failure->c_str());
  return -1;
}

gboolean file_body_close(GInputStream* stream, GCancellable*, GError**) {
  stream_state(stream).body.fd.reset();
  return TRUE;
}

void file_body_finalize(GObject* object) {
  delete reinterpret_cast<GxFileBodyStream*>(object)->state;
  G_OBJECT_CLASS(gx_file_body_stream_parent_class)->finalize(object);
}

}  // namespace

static void gx_file_body_stream_class_init(GxFileBodyStreamClass* type) {
  G_OBJECT_CLASS(type)->finalize = file_body_finalize;
  G_INPUT_STREAM_CLASS(type)->read_fn = file_body_read;
  G_INPUT_STREAM_CLASS(type)->close_fn = file_body_close;
}

static void gx_file_body_stream_init(GxFileBodyStream* stream) {
  stream->state = new GxFileBodyStreamState();
}

namespace glimmerbox_desktop::window {

GInputStream* file_body_stream(media::FileBody body) {
  auto* stream =
      static_cast<GxFileBodyStream*>(g_object_new(gx_file_body_stream_get_type(), nullptr));
  stream->state->body = std::move(body);
  return G_INPUT_STREAM(stream);
}

namespace {

// Hands the answer to the view. Main thread.
void finish(WebKitURISchemeRequest* request, media::MediaAnswer& answer) {
  GInputStream* stream = nullptr;
  GBytes* bytes = nullptr;
  const auto length = static_cast<gint64>(answer.body_length());
  if (auto* file = std::get_if<media::FileBody>(&answer.body)) {
    // The view reads the file as the page takes it; the stream closes the descriptor.
    stream = file_body_stream(std::move(*file));
  } else {
    const std::string& text = std::get<std::string>(answer.body);
    bytes = g_bytes_new(text.data(), text.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  const std::string reason(media::reason_phrase(answer.status));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  if (bytes != nullptr) {
    g_bytes_unref(bytes);
  }
}

// The scheme's handler: the answer is worked out on the blocking pool and handed over on the
// main thread; nothing else runs on the view's thread.
void window_protocol_handler(WebKitURISchemeRequest* request, gpointer data) {
  host::App* app = static_cast<host::App*>(data);
  media::MediaRequest asked{path_of_uri(webkit_uri_scheme_request_get_uri(request)),
                            first_range(request)};
  g_object_ref(request);
  boost::asio::post(app->window_runtime().blocking(), [app, request, asked = std::move(asked)] {
    auto answer = std::make_shared<media::MediaAnswer>(media::window_protocol(*app, asked));
    app->run_on_main_thread([request, answer] {
      finish(request, *answer);
      g_object_unref(request);
    });
  });
}

// Gives the listener its credential when the listener asks, and nothing to anyone else.
gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
  const auto* listener = static_cast<const media::MediaListener*>(data);
  const char* host = webkit_authentication_request_get_host(request);
  const bool ours = webkit_authentication_request_is_for_proxy(request) && host != nullptr &&
                    kLoopback == host &&
                    webkit_authentication_request_get_port(request) == listener->port();
  if (!ours) {
    webkit_authentication_request_cancel(request);
    return TRUE;
  }
  const std::string user(listener->user());
  WebKitCredential* credential = webkit_credential_new(user.c_str(), listener->secret().c_str(),
                                                       WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
  webkit_authentication_request_authenticate(request, credential);
  webkit_credential_free(credential);
  return TRUE;
}

media::MediaListener* started_listener(host::App& app) {
  const std::shared_ptr<WindowMediaListener> slot = listener_slot(app);
  std::lock_guard lock(slot->mutex);
  if (!slot->started) {
    slot->started = true;
    host::App* handle = &app;
    auto listener = media::MediaListener::start(app.window_runtime(),
                                                [handle](const media::MediaRequest& request) {
                                                  return media::window_protocol(*handle, request);
                                                });
    if (listener) {
      slot->listener = *std::move(listener);
    } else {
      glimmerbox_core::log::warn(kLogTarget, "couldn't start the media listener; videos won't play",
                                 {{"error", listener.error()}});
    }
  }
  return slot->listener.get();
}

}  // namespace

void install_window_media(host::App& app, WebKitWebContext* context, WebKitWebView* view) {
  webkit_web_context_register_uri_scheme(context, kMediaScheme.data(), window_protocol_handler,
                                         &app, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kMediaScheme.data());
  media::MediaListener* listener = started_listener(app);
  if (listener == nullptr) {
    return;
  }
  // The listener is the view's only HTTP proxy, for every host: the view reaches nothing else.
  const std::string proxy = listener->proxy_uri();
  const char* const no_ignored_hosts[] = {nullptr};
  WebKitNetworkProxySettings* settings =
      webkit_network_proxy_settings_new(proxy.c_str(), no_ignored_hosts);
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
      settings);
  webkit_network_proxy_settings_free(settings);
  g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), listener);
}

media::MediaListener* window_media_listener(host::App& app) {
  const std::shared_ptr<WindowMediaListener> slot = listener_slot(app);
  std::lock_guard lock(slot->mutex);
  return slot->listener.get();
}

}  // namespace glimmerbox_desktop::window
