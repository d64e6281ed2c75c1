#pragma once
// Answers to a URI scheme request: a status, a content type and bytes. Main thread.

#include <string_view>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace glimmerbox_desktop::window {

void finish_with_bytes(WebKitURISchemeRequest* request, int status, std::string_view reason,
                       std::string_view content_type, std::string_view bytes);
// A text/plain answer, for errors.
void finish_with_text(WebKitURISchemeRequest* request, int status, std::string_view reason,
                      std::string_view text);

}  // namespace glimmerbox_desktop::window
