/*
 * Makes private copies of library files for other programs to open, and deletes them again.
 * copy_for_open_elsewhere goes down from the cache folder to the item's subfolder, checking the
 * folders on the way, then keeps a copy of equal size or has copy_into write a new one. After that
 * walk the copy is looked up and written through the open folder descriptor, so a folder swapped
 * after its check can't redirect a write. System errors travel up as std::error_code and become
 * text at the last step. tidy_open_elsewhere removes the whole folder, which ends the life of the
 * paths handed out earlier.
 */
#include "desktop/src/open_elsewhere.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/src/error.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"

namespace glimmerbox_desktop::open_elsewhere {
namespace {

namespace fs = std::filesystem;
using glimmerbox_core::path_text;

constexpr std::string_view kLogTarget = "glimmerbox_desktop::library_view";
constexpr std::string_view kCopiesFolderName = "open";
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr std::size_t kCopyBufferBytes = 1024 * 1024;

// Must run before any other call that may set errno, so callers build the error right after the
// failed call.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The moved-from object is left with -1, which the destructor skips, so the descriptor is closed
  // once.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the folder `name` in `parent`, making it first when missing. The open never follows a
// link, and the folder must be this user's; `private_only` also asks for no permission bits but
// the owner's.
std::expected<Fd, std::error_code> open_own_folder(int parent, const char* name,
                                                   bool private_only) {
  const bool made = ::mkdirat(parent, name, kPrivateFolderMode) == 0;
  // EEXIST says that something has the name, maybe a file or a link; the openat and fstat below
  // decide whether it can be used.
  if (!made && errno != EEXIST)
    return std::unexpected(last_error());
  Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(last_error());
  // A new folder gets its mode whatever the umask took away.
  if (made && ::fchmod(fd.get(), kPrivateFolderMode) != 0)
    return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(last_error());
  // The mask takes in the set-id and sticky bits too. An existing folder of 0755 differs from 0700
  // and is refused, not corrected.
  if (st.st_uid != ::geteuid() || (private_only && (st.st_mode & 07777) != kPrivateFolderMode)) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return fd;
}

// The item's subfolder, with the folder for copies and the cache folder above it made or
// checked on the way down.
std::expected<Fd, std::error_code> open_subfolder(const fs::path& cache,
                                                  const std::string& subfolder) {
  // The name must be one plain path component, or mkdirat and openat could leave the folder for
  // copies.
  if (subfolder.empty() || subfolder == "." || subfolder == ".." ||
      subfolder.find('/') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::error_code ec;
  fs::create_directories(cache.parent_path(), ec);
  if (ec)
    return std::unexpected(ec);
  // The cache folder may have wider permission bits, such as 0755; the two levels below it may
  // not.
  auto own = open_own_folder(AT_FDCWD, cache.c_str(), false);
  if (!own)
    return std::unexpected(own.error());
  auto copies = open_own_folder(own->get(), kCopiesFolderName.data(), true);
  if (!copies)
    return std::unexpected(copies.error());
  return open_own_folder(copies->get(), subfolder.c_str(), true);
}

// Process 4242 gets .part-4242-0, then .part-4242-1. The atomic counter keeps threads apart, but a
// file left by an earlier process with the same id can still clash, which copy_into handles by
// trying again.
std::string temporary_name() {
  static std::atomic<unsigned> counter{0};
  return fmt::format(".part-{}-{}", ::getpid(), counter.fetch_add(1));
}

// Writes the source's bytes to a new private file in the subfolder and renames it over `name`,
// which replaces whatever had that name (a link included) without following it.
std::expected<void, std::error_code> copy_into(const fs::path& source, int folder,
                                               const std::string& name) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0)
    return std::unexpected(last_error());
  std::string temp;
  std::optional<Fd> out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    temp = temporary_name();
    Fd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   kPrivateFileMode));
    if (fd.get() >= 0) {
      out.emplace(std::move(fd));
    } else if (errno != EEXIST) {
      return std::unexpected(last_error());
    }
  }
  if (!out)
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  // The error argument is built before the body runs, so unlinkat can't overwrite the errno it
  // came from.
  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlinkat(folder, temp.c_str(), 0);
    return std::unexpected(error);
  };
  std::vector<char> buffer(kCopyBufferBytes);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return fail(last_error());
    }
    if (got == 0)
      break;
    // write may take fewer bytes than asked: of 1048576 read, a put of 400000 leaves 648576 to
    // write from offset 400000.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out->get(), buffer.data() + done, got - done);
      if (put < 0) {
        if (errno == EINTR)
          continue;
        return fail(last_error());
      }
      done += put;
    }
  }
  // Both names lie in one folder, so the copy appears in one step: whoever opens `name` gets the
  // old file or the complete new one.
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
    return fail(last_error());
  return {};
}

}  // namespace

fs::path open_elsewhere_dir() {
  return glimmerbox_core::platform::user_cache_dir() / kCopiesFolderName;
}

std::string copy_failure_text(const std::error_code& error, const fs::path& folder) {
  if (error == std::errc::no_space_on_device || error == std::errc::file_too_large) {
    return fmt::format(
        "couldn't copy the file: there isn't enough free space for the copy in {}. Free some "
        "space on that disk and try again.",
        path_text(folder));
  }
  return fmt::format("couldn't copy the file: {}", error.message());
}

std::expected<fs::path, std::string> copy_for_open_elsewhere(const fs::path& source,
                                                             std::string_view asset_key) {
  const std::string name = source.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::string("the file has no name"));
  }
  const std::string subfolder(asset_key.substr(0, kSubfolderKeyLength));
  const fs::path subfolder_path = open_elsewhere_dir() / subfolder;
  auto folder = open_subfolder(glimmerbox_core::platform::user_cache_dir(), subfolder);
  if (!folder) {
    return std::unexpected(
        fmt::format("couldn't make {}: {}", path_text(subfolder_path), folder.error().message()));
  }
  struct stat source_stat {};
  // stat follows a link at the source, so the size compared below is that of the file whose bytes
  // would be copied.
  if (::stat(source.c_str(), &source_stat) != 0) {
    return std::unexpected(
        fmt::format("couldn't read {}: {}", path_text(source), last_error().message()));
  }
  const fs::path target = subfolder_path / name;
  struct stat target_stat {};
  // A link isn't followed here and isn't a regular file, so it never counts as a copy to reuse.
  if (::fstatat(folder->get(), name.c_str(), &target_stat, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(target_stat.st_mode) && target_stat.st_size == source_stat.st_size) {
    return target;
  }
  if (auto copied = copy_into(source, folder->get(), name); !copied) {
    return std::unexpected(copy_failure_text(copied.error(), open_elsewhere_dir()));
  }
  return target;
}

void tidy_open_elsewhere() {
  tidy_open_elsewhere([](const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return ec;
  });
}

void tidy_open_elsewhere(const Remover& remove_all) {
  const fs::path folder = open_elsewhere_dir();
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone is still removed. A
  // status that can't be read ends the call here too.
  if (!fs::exists(fs::symlink_status(folder, ec)))
    return;
  if (const std::error_code failed = remove_all(folder)) {
    glimmerbox_core::log::info(
        kLogTarget,
        fmt::format("some copies opened elsewhere are still in use: {}", failed.message()),
        {{"folder", folder}});
  }
}

}  // namespace glimmerbox_desktop::open_elsewhere
