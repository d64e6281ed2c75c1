/*
 * Looks up embedded files by exact path and picks content types by a path's ending. The security
 * policy goes through the same lookup once, and later calls share its result.
 */
#include "desktop/src/embedded_files.h"

#include <algorithm>
#include <utility>

namespace glimmerbox_desktop::embedded {

const EmbeddedFile* find_file(FileTable files, std::string_view path) {
  const auto found =
      std::ranges::find_if(files, [&](const EmbeddedFile& file) { return file.path == path; });
  // The pointer goes into the table's own storage, not the by-value span, so it lives as long as
  // the table.
  return found == files.end() ? nullptr : &*found;
}

std::string_view content_security_policy() {
  // Runs on the first call alone; a missing csp.txt leaves the policy empty for the whole run.
  static const std::string_view policy = [] {
    const EmbeddedFile* file = find_file(page_policy_files(), "csp.txt");
    return file != nullptr ? file->bytes : std::string_view();
  }();
  return policy;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot in a folder name doesn't count: "a.b/readme" falls through to the default, while
  // "js/App.JS" gives ".JS", which matches ".js" once lowered.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = path.substr(dot);
    for (const auto& [ending, type] : kTypes) {
      if (std::ranges::equal(extension, ending, [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
          })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace glimmerbox_desktop::embedded
