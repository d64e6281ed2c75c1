#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/src/base/try.h"
#include "core/src/platform/files.h"
#include "core/src/platform/services.h"
#include "core/src/platform/services_internal.h"

namespace glimmerbox_core::platform {

namespace {

constexpr std::string_view kShowMessage = "show";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kLockSuffix = ".lock";
constexpr int kListenBacklog = 8;
// A later copy or a stray client that stops halfway must not hold either side for long.
constexpr timeval kPeerTimeout{.tv_sec = 2, .tv_usec = 0};

OsError os_error(const std::filesystem::path& path, int error = errno) {
  return OsError{path, std::error_code(error, std::generic_category())};
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// The socket's folder: $XDG_RUNTIME_DIR is the session's own; the fallback is made here, only
// for this user, and must stay so (anyone who can write there could pose as the first copy).
OsResult<void> ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) {
      return std::unexpected(OsError{folder.parent_path(), error});
    }
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error(folder));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(os_error(folder));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(os_error(folder, EPERM));
  }
  return {};
}

OsResult<void> send_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_error(path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// The session's runtime folder when $XDG_RUNTIME_DIR names one.
std::optional<std::filesystem::path> session_runtime_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path single_instance_socket_path(std::string_view identifier) {
  const std::string name = std::string(identifier) + std::string(kSocketSuffix);
  return session_runtime_dir().value_or(user_runtime_dir()) / name;
}

OsResult<SingleInstanceClaim> claim_single_instance(std::string_view identifier) {
  const std::filesystem::path path = single_instance_socket_path(identifier);
  const std::optional<sockaddr_un> address = socket_address(path);
  if (!address) {
    return std::unexpected(os_error(path, ENAMETOOLONG));
  }
  if (!session_runtime_dir()) {
    GX_TRY(ensure_private_folder(path.parent_path()));
  }

  // Two copies starting together must not both take over a stale socket file: the check and
  // the take-over happen under a lock that only claims hold.
  std::filesystem::path lock_path = path;
  lock_path += kLockSuffix;
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    return std::unexpected(os_error(lock_path));
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return std::unexpected(os_error(lock_path));
    }
  }

  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.valid()) {
    return std::unexpected(os_error(path));
  }
  // Bounds connecting too: a first copy that stopped accepting fills its backlog.
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &kPeerTimeout, sizeof kPeerTimeout);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    GX_TRY(send_all(client.get(), kShowMessage, path));
    return SingleInstanceClaim(AnotherCopyRunning{});
  }
  if (errno == ECONNREFUSED) {
    // Nobody listens: a copy that ended without cleaning up left its socket file.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(os_error(path));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(os_error(path));
  }

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) {
    return std::unexpected(os_error(path));
  }
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(os_error(path));
  }
  struct stat info {};
  if (::listen(listener.get(), kListenBacklog) != 0 || ::stat(path.c_str(), &info) != 0) {
    const OsError failed = os_error(path);
    ::unlink(path.c_str());
    return std::unexpected(failed);
  }
  return SingleInstanceClaim(FirstCopy(std::move(listener), path, info.st_ino));
}

FirstCopy::FirstCopy(UniqueFd listener, std::filesystem::path path, std::uint64_t inode)
    : listener_(std::move(listener)), path_(std::move(path)), inode_(inode) {}

FirstCopy::FirstCopy(FirstCopy&& other) noexcept = default;

FirstCopy::~FirstCopy() {
  if (!listener_.valid()) {
    return;
  }
  listener_.reset();
  // Only our own socket file: a copy that replaced it after us keeps its own.
  struct stat info {};
  if (::stat(path_.c_str(), &info) == 0 && info.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

OsResult<bool> FirstCopy::wait_for_show(std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline =
      std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  while (true) {
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    pollfd waiting{.fd = listener_.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&waiting, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_error(path_));
    }
    if (ready == 0) {
      return false;
    }
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) {
        continue;
      }
      return std::unexpected(os_error(path_));
    }
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &kPeerTimeout, sizeof kPeerTimeout);
    // The whole message, up to the peer closing; one byte more than "show" tells it apart.
    std::string message;
    char buffer[8];
    while (message.size() <= kShowMessage.size()) {
      const ssize_t got = ::recv(peer.get(), buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      message.append(buffer, static_cast<std::size_t>(got));
    }
    if (message == kShowMessage) {
      return true;
    }
  }
}

}  // namespace glimmerbox_core::platform
