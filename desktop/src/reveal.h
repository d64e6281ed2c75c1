#pragma once
// Showing a file in its folder: the session's file manager through its D-Bus ShowItems call,
// else xdg-open on the folder that holds the file. Neither waits for the file manager itself.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace glimmerbox_desktop::reveal {

// How long the ShowItems call may take. A file manager that hasn't answered by then got the
// call all the same, so running out of time counts as done.
inline constexpr std::chrono::milliseconds kShowItemsTimeout{2000};

// The file reaches the file manager whole, as a file:// URI (or as its folder's path to
// xdg-open, as one argument, never through a shell). Blocking; any thread. Errors are the
// window's texts.
[[nodiscard]] std::expected<void, std::string> reveal_in_explorer(
    const std::filesystem::path& path, std::chrono::milliseconds timeout = kShowItemsTimeout);

}  // namespace glimmerbox_desktop::reveal
