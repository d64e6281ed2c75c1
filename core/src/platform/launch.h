#pragma once
// Starting another program (a file opener, a file manager) without waiting for it.

#include <span>
#include <string>
#include <string_view>

#include "core/src/platform/files.h"

namespace glimmerbox_core::platform {

// Starts `program` with the arguments and returns as soon as it runs, without waiting for it to
// end. A name without '/' is looked up on PATH (as the shell does, but never through a shell: an
// argument is passed as it is, whatever it holds); a name with '/' is used as the path. The
// started program is not this process's child, so it never lingers as a zombie. A program that
// isn't found or can't be started fails with the operating system's error at the program's name
// (ENOENT when it isn't on PATH) and nothing is started.
[[nodiscard]] OsResult<void> launch_program(std::string_view program,
                                            std::span<const std::string> arguments);

// A program started as this process's child, to be waited for.
struct Child {
  int pid = -1;
};

// Starts `program` as launch_program does, but as this process's child, whose end the caller
// must wait for with wait_for_child.
[[nodiscard]] OsResult<Child> start_child(std::string_view program,
                                          std::span<const std::string> arguments);

// A child whose standard input and output are one end of a local stream socket; `channel` is
// the other end, this process's to write to, shut down for writing and read from. Writes to it
// are made with MSG_NOSIGNAL, so a child that ended early gives EPIPE, never SIGPIPE.
struct ConnectedChild {
  Child child;
  int channel = -1;
};

// Starts `program` as start_child does, connected to this process as above. The caller closes
// the channel and waits for the child.
[[nodiscard]] OsResult<ConnectedChild> start_connected_child(
    std::string_view program, std::span<const std::string> arguments);

// Waits for the child to end: its exit status, or 128 plus the signal that ended it.
[[nodiscard]] OsResult<int> wait_for_child(Child child);

// Replaces this process with the program at `path`, given `argv` as its whole argument list
// (argv[0] included), without a shell. Returns only when that fails.
[[nodiscard]] OsError replace_process(const std::filesystem::path& path,
                                      std::span<const std::string> argv);

}  // namespace glimmerbox_core::platform
