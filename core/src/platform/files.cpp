// Paths, the flushed write and the never-replacing move.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <vector>

#include "core/src/base/fd.h"
#include "core/src/base/try.h"
#include "core/src/platform/files.h"

namespace glimmerbox_core::platform {

namespace {

// The switch has no default, so a code outside the enumeration drops to the final return instead
// of leaving the function without a value.
class PlatformCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "glimmerbox platform"; }
  std::string message(int code) const override {
    switch (static_cast<PlatformErrc>(code)) {
      case PlatformErrc::EmptyPath:
        return "cannot make an empty path absolute";
      case PlatformErrc::UserKeyDamaged:
        return "the key file is damaged: it doesn't hold a key of 32 bytes";
    }
    return "unknown platform error";
  }
};

// Has to run before another system call gets a chance to overwrite errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

OsError errno_at(const std::filesystem::path& path) {
  return OsError{path, last_error()};
}

// Both hooks are process-wide and may be set while other threads do file work, hence the atomics.
// Null means no hook.
std::atomic<FileCallHook> file_call_hook{nullptr};
std::atomic<ReadCallHook> read_call_hook{nullptr};

// Large enough that a copy is a few system calls per MiB, small enough for any thread's heap.
constexpr std::size_t kCopyBufferBytes = 1024 * 1024;

// True when the test hook fails the call about to be made; errno then holds its error, so that
// the caller's usual error path reports it.
bool refused_by_hook(FileCall call, const std::filesystem::path& path) {
  // The hook is loaded once into a local. Loading it again for the call could yield null if
  // another thread cleared it after the test.
  if (const FileCallHook hook = file_call_hook.load()) {
    if (const std::optional<int> error = hook(call, path)) {
      errno = *error;
      return true;
    }
  }
  return false;
}

// As refused_by_hook, for the calls that read.
bool read_refused_by_hook(ReadCall call, const std::filesystem::path& path) {
  if (const ReadCallHook hook = read_call_hook.load()) {
    if (const std::optional<int> error = hook(call, path)) {
      errno = *error;
      return true;
    }
  }
  return false;
}

// A link shows up here only if the mode was read without following it. Sockets, FIFOs and devices
// end up as Other.
EntryType entry_type_of(mode_t mode) {
  if (S_ISREG(mode)) {
    return EntryType::File;
  }
  if (S_ISDIR(mode)) {
    return EntryType::Folder;
  }
  if (S_ISLNK(mode)) {
    return EntryType::Link;
  }
  return EntryType::Other;
}

// DT_UNKNOWN also lands in Other, though it means that the file system didn't say. list_folder
// asks again with fstatat in that case.
EntryType entry_type_of_dirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryType::File;
    case DT_DIR:
      return EntryType::Folder;
    case DT_LNK:
      return EntryType::Link;
    default:
      return EntryType::Other;
  }
}

// Flushes a folder, so that names made or removed in it are on the disk.
OsResult<void> sync_folder(const std::filesystem::path& folder) {
  if (refused_by_hook(FileCall::FlushFolder, folder)) {
    return std::unexpected(errno_at(folder));
  }
  // A read-only descriptor is enough for fsync, and a folder can't be opened for writing anyway.
  // O_DIRECTORY makes the open fail if the name is something else.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return std::unexpected(errno_at(folder));
  }
  return {};
}

// A bare name has an empty parent, which open() would refuse: "a.jpg" gives ".", while "/x/a.jpg"
// gives "/x".
std::filesystem::path folder_of(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Answers like a system call, 0 or -1 with errno set, on the hook's path as well, so move_file can
// treat both alike. A taken target name gives EEXIST instead of being replaced.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (refused_by_hook(FileCall::Rename, to)) {
    return -1;
  }
  // glibc 2.36 has renameat2(), but the system call keeps the build independent of that.
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

// Writes all bytes from the offset on, flushes them to the disk and closes the file, checking
// the close too.
OsResult<void> write_all_and_flush(UniqueFd fd, const std::filesystem::path& path, off_t offset,
                                   std::span<const std::uint8_t> bytes) {
  // With no bytes there is no write for the hook to fail, but the flush and the close below still
  // take place.
  if (!bytes.empty() && refused_by_hook(FileCall::Write, path)) {
    return std::unexpected(errno_at(path));
  }
  std::size_t done = 0;
  // pwrite may take only part of the bytes. With offset 100 and 10 bytes, a first call that takes
  // 4 is followed by one for the other 6 at 104.
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done,
                               offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno_at(path));
    }
    done += static_cast<std::size_t>(n);
  }
  // The order matters: fsync needs the descriptor open, and the close can still report a write
  // error that some file systems, such as NFS, hold back until then.
  if (refused_by_hook(FileCall::FlushFile, path) || ::fsync(fd.get()) != 0 || fd.close() != 0) {
    return std::unexpected(errno_at(path));
  }
  return {};
}

// A refusal to change a mode from a file system that can't keep it (see files.h).
bool keeps_no_modes(int error) {
  // Errors outside these three, such as EIO, still make the caller fail.
  return error == EPERM || error == EROFS || error == EOPNOTSUPP;
}

// Sets the mode exactly: the umask may have narrowed the one asked for at creation.
OsResult<void> give_mode(int fd, const std::filesystem::path& path, unsigned mode) {
  // fchmod isn't subject to the umask. It also covers a file that existed before, for which open()
  // ignores its mode argument.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 && !keeps_no_modes(errno)) {
    return std::unexpected(errno_at(path));
  }
  return {};
}

}  // namespace

// Error codes compare their categories by address, so there must be a single instance. The local
// static is built on the first call, and the language makes that safe across threads.
const std::error_category& platform_category() {
  static const PlatformCategory category;
  return category;
}

std::error_code make_error_code(PlatformErrc code) {
  return {static_cast<int>(code), platform_category()};
}

// Normalising works on the text alone: "/a/link/../b" becomes "/a/b" even if link leads elsewhere.
// The path need not exist.
OsResult<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  if (path.empty()) {
    return std::unexpected(OsError{path, PlatformErrc::EmptyPath});
  }
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) {
    return std::unexpected(OsError{path, error});
  }
  absolute = absolute.lexically_normal();
  // Drops a final separator, so that one folder has one spelling: "/a/b/" becomes "/a/b". The root
  // has no relative path and stays "/".
  if (!absolute.has_filename() && absolute.has_relative_path()) {
    absolute = absolute.parent_path();
  }
  return absolute;
}

// Compares whole components, so "/a/bc" isn't below "/a/b", as a test on the string's start would
// claim. "/a/b/c/d" below "/a/b" gives "c/d"; equal paths give an empty path, which differs from
// no value. Neither path is normalised or looked up on the disk.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& base) {
  auto p = path.begin();
  for (const auto& component : base) {
    if (component.empty()) {
      continue;  // a final separator
    }
    if (p == path.end() || *p != component) {
      return std::nullopt;
    }
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) {
    // A final separator shows up as an empty component; appending it would put a separator at the
    // end of the result.
    if (!p->empty()) {
      rest /= *p;
    }
  }
  return rest;
}

OsResult<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // The reads below ask for one byte past the limit.
  max_bytes = std::min(max_bytes, std::numeric_limits<std::size_t>::max() - 1);
  // Non-blocking, so that a FIFO in the file's place can't hold the caller; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return std::unexpected(errno_at(path));
  }
  // Asks the open descriptor rather than the path, so the type checked is that of the very file
  // read below, even if the name is given to another one meanwhile.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(errno_at(path));
  }
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(OsError{path, std::make_error_code(std::errc::is_a_directory)});
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(OsError{path, std::make_error_code(std::errc::invalid_argument)});
  }
  std::string content;
  // The size is a hint: the file may grow or shrink while it is read. One byte more than the
  // limit tells a file that is too large from one that is exactly at it.
  content.resize(
      std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), max_bytes) +
      1);
  // With a limit of 10, a file of 4 bytes gets a buffer of 5: the first read can bring 4 and the
  // next finds the end. A file of 25 gets 11, and once these are full it is refused without
  // reading the rest.
  std::size_t done = 0;
  while (true) {
    // A full buffer means either too much content or a size that was too low. A file that reports
    // size 0 but has content, as those in /proc do, grows through 1, 2, 4, 8 and 11 bytes under a
    // limit of 10.
    if (done == content.size()) {
      if (content.size() > max_bytes) {
        return std::unexpected(OsError{path, std::make_error_code(std::errc::file_too_large)});
      }
      content.resize(std::min(content.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno_at(path));
    }
    if (n == 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  return content;
}

// An existing file is emptied at the open, so a later failure leaves it with partial content. The
// file itself is flushed but not the folder that names it; replace_file flushes the folder of the
// name it gives.
OsResult<void> write_file_synced(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes) {
  if (refused_by_hook(FileCall::CreateFile, path)) {
    return std::unexpected(errno_at(path));
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
  if (!fd.valid()) {
    return std::unexpected(errno_at(path));
  }
  GX_TRY(give_mode(fd.get(), path, kPrivateFileMode));
  return write_all_and_flush(std::move(fd), path, 0, bytes);
}

OsResult<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_synced(
      path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// rename() swaps the target in one step, so readers see either the old file or the new one. An
// error from the folder flush comes after that step: the target has then been replaced already.
OsResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (refused_by_hook(FileCall::Replace, to) || ::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(errno_at(to));
  }
  return sync_folder(folder_of(to));
}

OsResult<void> copy_file_flushed(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  // The source is opened before the target is touched, so a missing or unreadable source doesn't
  // empty an existing target.
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) {
    return std::unexpected(errno_at(from));
  }
  if (refused_by_hook(FileCall::CreateFile, to)) {
    return std::unexpected(errno_at(to));
  }
  UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
  if (!target.valid()) {
    return std::unexpected(errno_at(to));
  }
  GX_TRY(give_mode(target.get(), to, kPrivateFileMode));
  // The hook is asked once for the whole copy, not per block, and also when the source turns out
  // to be empty.
  if (refused_by_hook(FileCall::Write, to)) {
    return std::unexpected(errno_at(to));
  }
  std::vector<std::uint8_t> buffer(kCopyBufferBytes);
  while (true) {
    const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno_at(from));
    }
    if (got == 0) {
      break;
    }
    std::size_t done = 0;
    // write() may take less than the block that was read; the rest has to go out before the next
    // read overwrites the buffer.
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t put =
          ::write(target.get(), buffer.data() + done, static_cast<std::size_t>(got) - done);
      if (put < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(errno_at(to));
      }
      done += static_cast<std::size_t>(put);
    }
  }
  if (refused_by_hook(FileCall::FlushFile, to) || ::fsync(target.get()) != 0 ||
      target.close() != 0) {
    return std::unexpected(errno_at(to));
  }
  return {};
}

OsResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
  if (read_refused_by_hook(ReadCall::ListFolder, folder)) {
    return std::unexpected(errno_at(folder));
  }
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    return std::unexpected(errno_at(folder));
  }
  std::vector<FolderEntry> entries;
  // readdir() returns null both at the end and on failure, and only a changed errno tells them
  // apart. It is therefore cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    bool is_folder = entry->d_type == DT_DIR;
    EntryType type = entry_type_of_dirent(entry->d_type);
    // The file system gave no type, so the entry itself is looked at, without following a link. If
    // that fails the entry stays in the list as Other.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat own {};
      if (::fstatat(::dirfd(listing), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
        type = entry_type_of(own.st_mode);
      }
    }
    // is_folder follows links while type doesn't: a link to a folder is listed with type Link and
    // is_folder true, a dangling link with is_folder false.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_folder =
          ::fstatat(::dirfd(listing), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back(FolderEntry{std::string(name), is_folder, type});
    // A failed fstatat above, for a dangling link for example, leaves errno set and would
    // otherwise pass for a readdir failure at the end of the listing.
    errno = 0;
  }
  // Saved first, because closedir() may change errno.
  const int error = errno;
  ::closedir(listing);
  if (error != 0) {
    return std::unexpected(OsError{folder, std::error_code(error, std::generic_category())});
  }
  return entries;
}

// True for two hard links to one regular file, and for a path compared with itself. Inode numbers
// are unique only within a file system, so the device has to match too. lstat keeps a symbolic
// link from counting as the file it leads to.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {};
  struct stat second {};
  return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 &&
         S_ISREG(first.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// A file that is already gone is not an error: the result is false, and true means that this call
// removed it.
OsResult<bool> remove_file(const std::filesystem::path& path) {
  if (refused_by_hook(FileCall::Unlink, path) || ::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    return std::unexpected(errno_at(path));
  }
  return true;
}

OsResult<void> flush_file(const std::filesystem::path& path) {
  if (refused_by_hook(FileCall::FlushFile, path)) {
    return std::unexpected(errno_at(path));
  }
  // fsync flushes the file's data whichever descriptor wrote it, so opening it again for reading
  // is enough.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return std::unexpected(errno_at(path));
  }
  return {};
}

// Tries a rename that refuses a taken name, then a link followed by an unlink. The steps split at
// the moment the file has its new name: errors before it mean that nothing moved, while later ones
// are collected in after_move and the remaining steps still run.
std::expected<void, MoveError> move_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  const auto not_moved = [](OsError error) { return std::unexpected(MoveError{std::move(error)}); };
  // The first failure once the file lies at the target: the move is reported as made, with it.
  std::optional<OsError> after_move;
  // The old name still to be removed: the file was linked under the new one.
  bool linked = false;
  if (rename_noreplace(from, to) != 0) {
    // Kept because is_same_file and lstat below may overwrite errno, and the error reported is the
    // one from the rename.
    const int rename_errno = errno;
    // Some file systems (older FUSE ones among them) can't rename without replacing. A file can
    // still be moved without replacing by linking it under the new name, which fails when the
    // name is taken, and removing the old one; a folder can't.
    struct stat info {};
    // EINVAL is the answer of a file system that doesn't know the flag, ENOSYS that of a kernel
    // without the call. Other errors, such as EACCES or EXDEV, aren't worth a try with a link.
    const bool lacks_noreplace = rename_errno == EINVAL || rename_errno == ENOSYS;
    if (rename_errno == EEXIST && is_same_file(from, to)) {
      // An earlier move of this file linked it under the new name and stopped before it removed
      // the old one: the file is at its target, and this move ends that one.
      linked = true;
    } else if (!lacks_noreplace || ::lstat(from.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
      return not_moved(OsError{to, std::error_code(rename_errno, std::generic_category())});
    } else if (refused_by_hook(FileCall::Link, to) || ::link(from.c_str(), to.c_str()) != 0) {
      // The same remains as above, found by the link.
      if (errno != EEXIST || !is_same_file(from, to)) {
        return not_moved(errno_at(to));
      }
      linked = true;
    } else {
      linked = true;
    }
  }
  // After a plain rename the old name is gone already, and linked is false. If the unlink fails,
  // both names lead to the file, and a repeated move ends through the EEXIST case above.
  if (linked && (refused_by_hook(FileCall::Unlink, from) || ::unlink(from.c_str()) != 0)) {
    after_move = errno_at(from);
  }
  // The target's folder is flushed even after a failure above: its new name is the one that
  // callers record.
  const auto target_folder = folder_of(to);
  if (auto flushed = sync_folder(target_folder); !flushed && !after_move) {
    after_move = std::move(flushed).error();
  }
  // A move within one folder changes a single folder, which was flushed above. Otherwise the old
  // name's removal needs a flush of its own.
  if (const auto source_folder = folder_of(from); source_folder != target_folder) {
    if (auto flushed = sync_folder(source_folder); !flushed && !after_move) {
      after_move = std::move(flushed).error();
    }
  }
  if (after_move) {
    // The true marks that the file is at its target despite the error, unlike the errors from
    // not_moved.
    return std::unexpected(MoveError{*std::move(after_move), true});
  }
  return {};
}

OsResult<WritableFile> WritableFile::open_existing(std::filesystem::path path) {
  // There is no O_CREAT, so a missing file is an error, and no O_TRUNC, so bytes outside the
  // ranges written stay as they are.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(errno_at(path));
  }
  return WritableFile(std::move(path), std::move(fd));
}

OsResult<void> WritableFile::write_at(std::uint64_t offset,
                                      std::span<const std::uint8_t> bytes) const {
  // Compares by subtraction because offset plus size could wrap around. At 5 below the largest
  // off_t, 5 bytes pass and 6 are refused. The first test keeps the subtraction itself from
  // wrapping.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      bytes.size() > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
    return std::unexpected(OsError{path_, std::make_error_code(std::errc::file_too_large)});
  }
  if (bytes.empty()) {
    return {};
  }
  if (refused_by_hook(FileCall::Write, path_)) {
    return std::unexpected(errno_at(path_));
  }
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes sets no errno and makes no progress; without this case the loop could run
    // forever.
    if (n <= 0) {
      return std::unexpected(n < 0 ? errno_at(path_)
                                   : OsError{path_, std::make_error_code(std::errc::io_error)});
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Separate from write_at, so that many writes can share one flush. Until it succeeds, bytes
// written may exist only in memory.
OsResult<void> WritableFile::flush() const {
  if (refused_by_hook(FileCall::FlushFile, path_) || ::fsync(fd_.get()) != 0) {
    return std::unexpected(errno_at(path_));
  }
  return {};
}

OsResult<void> write_file_at(const std::filesystem::path& path, std::uint64_t offset,
                             std::span<const std::uint8_t> bytes) {
  // Checked before the open, so that a refused range doesn't leave a new, empty file behind. It
  // also makes the cast to off_t below exact.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      bytes.size() > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
    return std::unexpected(OsError{path, std::make_error_code(std::errc::file_too_large)});
  }
  // Opened without creating first, so that the folder is flushed only when the name is new.
  bool created = false;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) {
    if (refused_by_hook(FileCall::CreateFile, path)) {
      return std::unexpected(errno_at(path));
    }
    // Without O_EXCL the open also accepts a file that another writer has made meanwhile; the
    // folder is then flushed once more than needed, which does no harm.
    created = true;
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  }
  if (!fd.valid()) {
    return std::unexpected(errno_at(path));
  }
  // The content goes to the disk before the folder entry does. Existing bytes outside the range
  // are kept, as neither open truncates.
  GX_TRY(write_all_and_flush(std::move(fd), path, static_cast<off_t>(offset), bytes));
  if (created) {
    return sync_folder(folder_of(path));
  }
  return {};
}

OsResult<void> make_folders_flushed(const std::filesystem::path& folder, FolderAccess access) {
  // The missing folders, deepest first.
  std::vector<std::filesystem::path> missing;
  // Climbs until a folder exists. For "/x/a/b" with only "/x" there, missing holds "/x/a/b" and
  // then "/x/a". A final separator is dropped first, since "/x/a/" would otherwise name the same
  // folder twice. A relative path ends when its parent becomes empty.
  for (auto path = folder.has_filename() ? folder : folder.parent_path(); !path.empty();
       path = path.parent_path()) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(OsError{path, std::make_error_code(std::errc::not_a_directory)});
      }
      break;
    }
    if (errno != ENOENT) {
      return std::unexpected(errno_at(path));
    }
    missing.push_back(path);
    if (!path.has_relative_path()) {
      break;  // a root that doesn't exist
    }
  }
  // Walked backwards, since a folder can be made only once its parent is there.
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    // The umask narrows both modes here; for private folders the chmod below sets the exact one,
    // while 0777 is meant to be narrowed.
    const ::mode_t mode = access == FolderAccess::Private ? kPrivateFolderMode : 0777;
    if (refused_by_hook(FileCall::MakeFolder, *made) || ::mkdir(made->c_str(), mode) != 0) {
      // Made meanwhile by another writer, whose flush may not have happened yet: it is flushed
      // here too.
      if (errno != EEXIST) {
        return std::unexpected(errno_at(*made));
      }
      struct stat info {};
      if (::stat(made->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::unexpected(OsError{*made, std::make_error_code(std::errc::not_a_directory)});
      }
    } else if (access == FolderAccess::Private && ::chmod(made->c_str(), kPrivateFolderMode) != 0 &&
               !keeps_no_modes(errno)) {
      return std::unexpected(errno_at(*made));
    }
    // Flushes the parent, which holds the new name, before going one level deeper.
    GX_TRY(sync_folder(folder_of(*made)));
  }
  return {};
}

void set_file_call_hook(FileCallHook hook) {
  file_call_hook.store(hook);
}

void set_read_call_hook(ReadCallHook hook) {
  read_call_hook.store(hook);
}

OsResult<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  if (read_refused_by_hook(ReadCall::OpenFile, path)) {
    return std::unexpected(errno_at(path));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(errno_at(path));
  }
  return fd;
}

OsResult<ReadingFile> ReadingFile::open(std::filesystem::path path) {
  // The path is needed for the open and its error, so it is moved into the object only afterwards.
  UniqueFd fd = GX_TRY(open_for_reading(path));
  return ReadingFile(std::move(path), std::move(fd));
}

// Fills the span unless the file ends first, so a count below the span's size means the end of the
// file, and 0 for a span that isn't empty means nothing was left. A short read by the system alone
// doesn't end the loop.
OsResult<std::size_t> ReadingFile::read(std::span<std::uint8_t> bytes) {
  if (read_refused_by_hook(ReadCall::Read, path_)) {
    return std::unexpected(errno_at(path_));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno_at(path_));
    }
    if (n == 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

OsResult<AppendingFile> AppendingFile::open(std::filesystem::path path) {
  if (refused_by_hook(FileCall::CreateFile, path)) {
    return std::unexpected(errno_at(path));
  }
  // O_APPEND puts each write at the file's current end, whoever extended it last. The mode counts
  // only if the file is new, and the umask may narrow it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(errno_at(path));
  }
  return AppendingFile(std::move(path), std::move(fd));
}

OsResult<void> AppendingFile::append(std::span<const std::uint8_t> bytes) const {
  if (bytes.empty()) {
    return {};
  }
  if (refused_by_hook(FileCall::Write, path_)) {
    return std::unexpected(errno_at(path_));
  }
  // If a later write fails, the part already taken stays in the file.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::unexpected(n < 0 ? errno_at(path_)
                                   : OsError{path_, std::make_error_code(std::errc::io_error)});
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

OsResult<WritingFile> WritingFile::create(std::filesystem::path path) {
  if (refused_by_hook(FileCall::CreateFile, path)) {
    return std::unexpected(errno_at(path));
  }
  // An existing file is emptied and keeps its mode; 0666, narrowed by the umask, applies to a new
  // one.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    return std::unexpected(errno_at(path));
  }
  return WritingFile(std::move(path), std::move(fd));
}

OsResult<void> WritingFile::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return {};
  }
  if (refused_by_hook(FileCall::Write, path_)) {
    return std::unexpected(errno_at(path_));
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::unexpected(n < 0 ? errno_at(path_)
                                   : OsError{path_, std::make_error_code(std::errc::io_error)});
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Ends the writing: what write() took counts as stored only when this succeeds.
OsResult<void> WritingFile::finish() {
  if (refused_by_hook(FileCall::FlushFile, path_) || ::fsync(fd_.get()) != 0) {
    return std::unexpected(errno_at(path_));
  }
  // Only pages already on the disk can be dropped, which is why this comes after the flush.
  if (refused_by_hook(FileCall::DropCache, path_)) {
    return std::unexpected(errno_at(path_));
  }
  // posix_fadvise returns its error instead of setting errno, so errno_at would report a wrong
  // one. Offset 0 with length 0 covers the whole file.
  if (const int advised = ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_DONTNEED); advised != 0) {
    return std::unexpected(OsError{path_, std::error_code(advised, std::generic_category())});
  }
  if (fd_.close() != 0) {
    return std::unexpected(errno_at(path_));
  }
  return {};
}

// Makes one level only, so the parent must exist. A folder that is already there is accepted with
// its mode unchanged, also through a link, as stat follows it.
OsResult<void> make_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0) {
    if (errno != EEXIST) {
      return std::unexpected(errno_at(folder));
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
      return std::unexpected(errno_at(folder));
    }
    if (!S_ISDIR(info.st_mode)) {
      return std::unexpected(OsError{folder, std::make_error_code(std::errc::not_a_directory)});
    }
    return {};
  }
  if (::chmod(folder.c_str(), kPrivateFolderMode) != 0 && !keeps_no_modes(errno)) {
    return std::unexpected(errno_at(folder));
  }
  return {};
}

OsResult<void> make_private_file(const std::filesystem::path& path) {
  // O_EXCL refuses a name that is taken, even by a dangling link, so the file is certain to be a
  // new one, private from its creation on.
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
  if (!fd.valid()) {
    return std::unexpected(errno_at(path));
  }
  GX_TRY(give_mode(fd.get(), path, kPrivateFileMode));
  if (fd.close() != 0) {
    return std::unexpected(errno_at(path));
  }
  return {};
}

OsResult<void> set_private_mode(const std::filesystem::path& path) {
  // A link is refused rather than followed, and O_NONBLOCK keeps the open from waiting on a FIFO.
  // The mode is then changed through the descriptor, so it hits the file that was opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    return std::unexpected(errno_at(path));
  }
  return give_mode(fd.get(), path, kPrivateFileMode);
}

// Returns the former mode if access for group and others was really taken away, so that a caller
// can put it back. No value means that no change took hold: not a folder, private already, or a
// file system without modes.
OsResult<std::optional<unsigned>> make_folder_private(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOTDIR || errno == ELOOP) {
      return std::nullopt;
    }
    return std::unexpected(errno_at(folder));
  }
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) {
    return std::unexpected(errno_at(folder));
  }
  // Mode 0755 has 055 for group and others, so it becomes 0700 and 0755 is returned; 0700 is left
  // alone. The mask 07777 keeps the setuid, setgid and sticky bits in the value, and these survive
  // the change.
  const unsigned was = before.st_mode & 07777;
  if ((was & 077) == 0) {
    return std::nullopt;
  }
  if (::fchmod(fd.get(), static_cast<mode_t>(was & ~077u)) != 0) {
    if (keeps_no_modes(errno)) {
      return std::nullopt;
    }
    return std::unexpected(errno_at(folder));
  }
  // Some file systems take the change without keeping it.
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) {
    return std::unexpected(errno_at(folder));
  }
  if ((after.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return was;
}

}  // namespace glimmerbox_core::platform
