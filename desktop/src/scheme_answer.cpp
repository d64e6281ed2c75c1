/*
 * Builds a WebKit response from a status, a content type and a body held in memory, and finishes
 * the request with it. Text answers take the same path with a fixed UTF-8 plain text type.
 */
#include "desktop/src/scheme_answer.h"

#include <webkit2/webkit2.h>

#include <string>

namespace glimmerbox_desktop::window {

void finish_with_bytes(WebKitURISchemeRequest* request, int status, std::string_view reason,
                       std::string_view content_type, std::string_view bytes) {
  // The bytes are the table's own or copied here: the stream never outlives them.
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  // A string_view need not end in a null, which WebKit's C functions rely on, hence the copies.
  const std::string reason_text(reason);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_text.c_str());
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The page's scripts read the type from the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The response takes over the headers, so they are not freed below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's own references; WebKit holds its own for as long as it reads
  // the body.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void finish_with_text(WebKitURISchemeRequest* request, int status, std::string_view reason,
                      std::string_view text) {
  finish_with_bytes(request, status, reason, "text/plain; charset=utf-8", text);
}

}  // namespace glimmerbox_desktop::window
