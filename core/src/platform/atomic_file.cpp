/*
 * Replaces a file so that readers find either the old content or the new, never a part. The bytes
 * go to a temporary file beside the target, are synced and closed, and then renamed over it; last,
 * the folder is synced so that the rename itself is on disk.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/platform/files.h"

namespace glimmerbox_core::platform {

namespace {

// The default argument reads errno at the call, so call this before anything else that may change
// errno.
OsError os_error(const std::filesystem::path& path, int error = errno) {
  return OsError{path, std::error_code(error, std::generic_category())};
}

OsResult<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_error(path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

OsResult<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(OsError{folder, error});
  }
  std::filesystem::path temporary = target;
  // Appends to the whole name, a.desktop giving a.desktop.tmp. Staying in the same folder keeps
  // the rename within one file system.
  temporary += ".tmp";
  {
    UniqueFd file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.valid()) {
      return std::unexpected(os_error(temporary));
    }
    auto written = write_all(file.get(), bytes, temporary);
    if (written && ::fsync(file.get()) != 0) {
      written = std::unexpected(os_error(temporary));
    }
    // release gives up ownership first, so the destructor doesn't close the descriptor a second
    // time.
    if (written && ::close(file.release()) != 0) {
      written = std::unexpected(os_error(temporary));
    }
    if (!written) {
      ::unlink(temporary.c_str());
      return written;
    }
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    const OsError failed = os_error(target);
    ::unlink(temporary.c_str());
    return std::unexpected(failed);
  }
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() || ::fsync(directory.get()) != 0) {
    // The rename has already happened: the target holds the new content even though an error is
    // returned.
    return std::unexpected(os_error(folder));
  }
  return {};
}

}  // namespace glimmerbox_core::platform
