#pragma once
// Files compiled into the program at build time (the window's front end, the icons): a table of
// paths and bytes. Nothing of them is read from disk at run time.

#include <span>
#include <string_view>

namespace glimmerbox_desktop::embedded {

struct EmbeddedFile {
  // Below the table's folder, with '/' separators: "index.html", "js/app.js".
  std::string_view path;
  std::string_view bytes;
};
using FileTable = std::span<const EmbeddedFile>;

// The window's front end: the files that ui/files.txt lists, under their keys without the
// leading '/' ("index.html", "fonts/Figtree-Variable.ttf").
[[nodiscard]] FileTable ui_files();
// ui/csp.txt alone, under "csp.txt".
[[nodiscard]] FileTable page_policy_files();
// The content security policy that every answer of the page's scheme carries: ui/csp.txt.
[[nodiscard]] std::string_view content_security_policy();
// desktop/icons/: glimmerbox-32.png, glimmerbox-128.png, glimmerbox-256.png.
[[nodiscard]] FileTable icon_files();

// The file at `path`, or null.
[[nodiscard]] const EmbeddedFile* find_file(FileTable files, std::string_view path);
// The content type for a path's extension; application/octet-stream for one not known.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace glimmerbox_desktop::embedded
