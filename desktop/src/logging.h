#pragma once
// The desktop program's log: desktop.log in the per-user log folder, appended to, each line
// written at once and never coloured; standard output (coloured unless NO_COLOR holds a non-empty
// value) when the folder can't be made or the file can't be opened.
//
// Two steps, because only the copy of the program that goes on running may move a large log
// aside: a second copy that renamed it would leave the running copy writing into a file that the
// next start replaces. `main` calls init_logging first, and move_large_log_aside once the
// single-instance claim shows that this copy goes on (it is the first, or the claim failed).

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace glimmerbox_desktop::host {

inline constexpr std::string_view kLogFileName = "desktop.log";
inline constexpr std::string_view kOldLogFileName = "desktop.old.log";
// A desktop.log of more than this is moved aside at start; one of exactly this size stays.
inline constexpr std::uintmax_t kLogRotationBytes = 10 * 1024 * 1024;

// Installs the process-wide log writer: appending to desktop.log in platform::logs_dir(), made
// with its parents when missing, else standard output. Never fails.
void init_logging();

// When init_logging chose the file and desktop.log was larger than kLogRotationBytes as it found
// it (before the lines written since): renames it to desktop.old.log (replacing an older one) and
// sends later lines to a fresh desktop.log. Failures are ignored: the lines then go on where they
// went. Does nothing when the lines go to standard output.
void move_large_log_aside();

}  // namespace glimmerbox_desktop::host
