#pragma once
// The operating system behind one seam: files.h (errors, per-user folders, files, the per-user
// key), drives.h (mounts, volumes, space) and services.h (what the desktop host asks of the
// system). Everything else calls these functions, never a Linux API directly; results are plain
// values and OS errors with the path they happened at, which the core turns into its own errors.
// Every function is blocking and may be called from any thread. Two keep the name of the Windows
// call that the program's design names, volume_guid_of and netsh_firewall_rule: they are the
// Linux forms of those calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/src/base/fd.h"

namespace glimmerbox_core::platform {

struct OsError {
  std::filesystem::path path;
  std::error_code error;
};

template <typename T>
using OsResult = std::expected<T, OsError>;

// Failures that the operating system has no error number for.
enum class PlatformErrc {
  EmptyPath = 1,   // "cannot make an empty path absolute"
  UserKeyDamaged,  // the per-user key file exists but isn't a key
};
[[nodiscard]] const std::error_category& platform_category();
[[nodiscard]] std::error_code make_error_code(PlatformErrc code);

// ---- Per-user folders ----

// Per-user folders. Each follows its XDG variable when that holds an absolute path, else the
// usual place under the home folder. None of them is created here.
// $XDG_STATE_HOME/Glimmerbox: logs, index backups, phone logs, the relay invite key.
[[nodiscard]] std::filesystem::path user_state_dir();
[[nodiscard]] std::filesystem::path logs_dir();
[[nodiscard]] std::filesystem::path index_backups_dir();
[[nodiscard]] std::filesystem::path phone_logs_dir();
[[nodiscard]] std::filesystem::path relay_invite_key_path();
// $XDG_CONFIG_HOME: the per-user configuration folder (the login autostart entries lie in it).
[[nodiscard]] std::filesystem::path config_dir();
// $XDG_CONFIG_HOME/<identifier>: settings.json of the build with that application identifier.
[[nodiscard]] std::filesystem::path settings_dir(std::string_view identifier);
// $XDG_DATA_HOME/Glimmerbox: the per-user key that protects key files.
[[nodiscard]] std::filesystem::path user_data_dir();
// $XDG_RUNTIME_DIR/Glimmerbox, else $XDG_CACHE_HOME/Glimmerbox: private temporary files.
[[nodiscard]] std::filesystem::path user_runtime_dir();
// $XDG_CACHE_HOME/Glimmerbox: large private files that may be deleted at any time (copies opened
// in other programs), on a disk rather than in the runtime folder's memory.
[[nodiscard]] std::filesystem::path user_cache_dir();

// ---- Paths and files ----

// The rest of `path` below `base` (empty when they are the same) when `path` is `base` or lies
// under it, compared whole component by whole component; nothing otherwise. Final separators
// don't count.
[[nodiscard]] std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                              const std::filesystem::path& base);

// The full-path rule: a relative path is joined to the current folder, "." and ".." are
// resolved by name and a final separator is dropped; links are not resolved. An empty path is
// PlatformErrc::EmptyPath.
[[nodiscard]] OsResult<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// The whole content of a regular file (anything else is refused without waiting on it). A file
// larger than max_bytes is std::errc::file_too_large and is not read.
[[nodiscard]] OsResult<std::string> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes);

// Creates or truncates the file, writes all bytes and flushes them to the disk before
// returning. A failure may leave a partly written file.
// The file is private (kPrivateFileMode) whatever the umask: every file written this way is one
// of the program's own.
[[nodiscard]] OsResult<void> write_file_synced(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes);
[[nodiscard]] OsResult<void> write_file_synced(const std::filesystem::path& path,
                                               std::string_view bytes);

// Writes "<target>.tmp" (creating the target's folder and its parents), flushes it, renames it
// over the target and flushes the folder, so that a crash leaves either the old file or the new
// one. A failure before the rename leaves the target as it was. New files follow the umask.
[[nodiscard]] OsResult<void> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view bytes);

// Renames a file over the target, for files that are rewritten whole; returns once the new name
// has reached the disk.
[[nodiscard]] OsResult<void> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// Copies a file to `to`, made (or emptied) and kept private to this user, and returns once the
// copy's bytes are on the disk. Its name in the folder is not flushed: copy to a temporary name,
// then move or replace. A failure may leave a part of the copy at `to`.
[[nodiscard]] OsResult<void> copy_file_flushed(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// What a name in a folder is itself, a link not followed.
enum class EntryType { File, Folder, Link, Other };

// A name in a folder, whether it is a folder (links followed), and what it is (links not
// followed), as a listing gives it.
struct FolderEntry {
  std::string name;
  bool is_folder = false;
  EntryType type = EntryType::Other;
};

// The names in a folder but "." and "..", in no particular order: one system call per block of
// names rather than a path built and parsed for each, for folders of many thousand files. A
// reading call (ReadCall::ListFolder) of the test seam below.
[[nodiscard]] OsResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

// Whether two names are one regular file (hard links of it): what a never-replacing move by
// link leaves when it stops before removing the old name.
[[nodiscard]] bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes a file (never a folder): true when it was there, false when there was none. The
// folder is not flushed, so after a crash the file may be back: callers treat a file they meant
// to remove as one that may still be there.
[[nodiscard]] OsResult<bool> remove_file(const std::filesystem::path& path);

// Flushes a file that something else wrote (SQLite, a copy) to the disk.
[[nodiscard]] OsResult<void> flush_file(const std::filesystem::path& path);

// A move that failed. `moved` is set when the file lies at the target all the same: the rename
// was made, but a step after it failed (flushing a folder, or removing the old name where the
// file was linked under the new one), so that the new name may not have reached the disk yet,
// or the file still has its old name too. The error is that step's, at the path it failed at.
struct MoveError : OsError {
  bool moved = false;
};

// Moves a file or folder within one file system, never replacing: an existing target fails
// with std::errc::file_exists and both stay as they were. Of two moves to the same new target
// exactly one succeeds. Returns once the move has reached the disk (the folders are flushed).
// A move between file systems fails. A failure after the file reached its target is reported
// with MoveError::moved set; only a move that didn't happen leaves it unset. A target that is
// the source file itself under a second name (a move by link that stopped before removing the
// old name) isn't taken: the move finishes by removing the old name.
[[nodiscard]] std::expected<void, MoveError> move_file(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Writes the bytes at the offset, creating the file when missing and never truncating it, and
// flushes them to the disk before returning, together with the file's name in its folder when
// this call created it. No bytes creates the (empty) file.
[[nodiscard]] OsResult<void> write_file_at(const std::filesystem::path& path, std::uint64_t offset,
                                           std::span<const std::uint8_t> bytes);

// An existing file held open for positional writes that are flushed together, as a file is
// written piece by piece: each write and the flush are file calls (Write, FlushFile) that the
// test hook sees. Nothing written is sure to be on the disk before flush() returns.
class WritableFile {
 public:
  [[nodiscard]] static OsResult<WritableFile> open_existing(std::filesystem::path path);

  [[nodiscard]] OsResult<void> write_at(std::uint64_t offset,
                                        std::span<const std::uint8_t> bytes) const;
  [[nodiscard]] OsResult<void> flush() const;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  WritableFile(std::filesystem::path path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// Creates the folder with every missing parent, each one's name flushed to the disk in its own
// parent before returning, so that a file moved in afterwards can't lose its path in a power
// cut. Existing folders are left as they are; a component that exists but isn't a folder is
// std::errc::not_a_directory. New folders follow the umask, or with Private are this user's alone
// (kPrivateFolderMode).
enum class FolderAccess { FollowUmask, Private };
[[nodiscard]] OsResult<void> make_folders_flushed(const std::filesystem::path& folder,
                                                  FolderAccess access = FolderAccess::FollowUmask);

// ---- Test seam: the calls that change the disk ----

// The changing calls that the functions above make, each reported with its path: the file
// created, written or flushed, the folder flushed or made, the new name of a rename or link,
// the name unlinked.
enum class FileCall {
  CreateFile,
  Write,
  FlushFile,
  FlushFolder,
  MakeFolder,
  Rename,   // the never-replacing move's
  Replace,  // replace_file's rename over the target
  Link,
  Unlink,
  DropCache,  // WritingFile's drop of the file's pages from the page cache
};

// For tests only: told of each call just before it is made, on the thread that makes it. An
// answer of an error number makes the call fail with that error instead, as the system would;
// none lets it go on. So a test can record the calls in their order, or fail (or stop at) the
// n-th. None unless a test installs one; installing none removes it.
using FileCallHook = std::optional<int> (*)(FileCall call, const std::filesystem::path& path);
void set_file_call_hook(FileCallHook hook);

// ---- Test seam: the calls that read ----

// Opening a file to read it (open_for_reading, ReadingFile::open), listing a folder (list_folder)
// and each read of a ReadingFile. Tests run with rights to read everything; this lets one make a
// file or folder answer as one the user may not read does, or a drive fail under a read.
enum class ReadCall { OpenFile, ListFolder, Read };

// For tests only, as FileCallHook: an error number makes the call fail with it.
using ReadCallHook = std::optional<int> (*)(ReadCall call, const std::filesystem::path& path);
void set_read_call_hook(ReadCallHook hook);

// Opens a file for reading only; a reading call (ReadCall::OpenFile) of the test seam.
[[nodiscard]] OsResult<UniqueFd> open_for_reading(const std::filesystem::path& path);

// ---- Files read and written piece by piece ----

// A file open for reading from its start, one piece after another (hashing, copying). Opening it
// is a reading call (ReadCall::OpenFile) of the test seam, and so is each read (ReadCall::Read).
class ReadingFile {
 public:
  [[nodiscard]] static OsResult<ReadingFile> open(std::filesystem::path path);

  // Fills `bytes` as far as the file goes and gives how many it read: fewer only at the end of
  // the file, 0 once there.
  [[nodiscard]] OsResult<std::size_t> read(std::span<std::uint8_t> bytes);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  ReadingFile(std::filesystem::path path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// A file made (or emptied when it exists) and written from its start, one piece after another,
// then flushed and closed. Creating it, each write, the flush and the drop of its cached pages are
// changing calls of the test seam (CreateFile, Write, FlushFile, DropCache). New files follow the
// umask. A file that goes without finish() is closed unflushed.
class WritingFile {
 public:
  [[nodiscard]] static OsResult<WritingFile> create(std::filesystem::path path);

  // Writes all the bytes after those written before.
  [[nodiscard]] OsResult<void> write(std::span<const std::uint8_t> bytes);
  // Flushes the bytes to the disk, then drops the file's pages from the page cache, so that the
  // next read of the file comes from the drive itself rather than from memory (Linux answers a
  // read of bytes just written from memory, which proves nothing about the drive), and closes
  // the file, checking the close too. A page that can't be dropped (another process holds it)
  // is no failure: dropping is advice to the kernel.
  [[nodiscard]] OsResult<void> finish();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  WritingFile(std::filesystem::path path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// A file held open for appending, as a diagnostic record grows: made with mode 0600 when missing
// (an existing file keeps its content and its mode), every write going to its end. Nothing is
// flushed: a record of this kind may lose its last writes in a power cut.
class AppendingFile {
 public:
  [[nodiscard]] static OsResult<AppendingFile> open(std::filesystem::path path);

  // Appends all the bytes in one write.
  [[nodiscard]] OsResult<void> append(std::span<const std::uint8_t> bytes) const;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  AppendingFile(std::filesystem::path path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// ---- Private files and folders ----

// What only this user may open: the library's metadata folder and everything the program makes
// in it, and the index backups kept on this PC. The library's photos and their folders follow the
// umask instead, as the user's other files do.
inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates the folder with mode 0700 whatever the umask; its parent must exist. A folder that is
// there already is fine and keeps its mode; anything else in its place is
// std::errc::not_a_directory.
[[nodiscard]] OsResult<void> make_private_folder(const std::filesystem::path& folder);

// Creates a new, empty file of mode 0600 whatever the umask, for a writer that fills it itself
// (SQLite). An existing file is std::errc::file_exists.
[[nodiscard]] OsResult<void> make_private_file(const std::filesystem::path& path);

// Gives a file that something else made (SQLite, a copy) mode 0600.
[[nodiscard]] OsResult<void> set_private_mode(const std::filesystem::path& path);

// Takes the group's and others' rights away from an existing folder (mode 0700). Gives the mode
// it had when that changed it; none when it was private already, when it is not a folder (a link
// is left alone) or when its mode can't be changed here.
[[nodiscard]] OsResult<std::optional<unsigned>> make_folder_private(
    const std::filesystem::path& folder);

// File systems that keep no Unix modes (FAT, exFAT, NTFS mounted without them) give every file
// and folder the mode of their mount options and refuse to change it, as a read-only mount
// does: for the functions above that is no failure, the mode just stays what the mount gives.

// ---- The per-user key ----

inline constexpr std::size_t kUserKeySize = 32;

// The key that protects this user's key files. Overwritten with zeros when it goes.
class UserKey {
 public:
  explicit UserKey(std::span<const std::uint8_t, kUserKeySize> bytes);
  ~UserKey();
  UserKey(UserKey&& other) noexcept;
  UserKey& operator=(UserKey&& other) noexcept;
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;

  [[nodiscard]] std::span<const std::uint8_t, kUserKeySize> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kUserKeySize> bytes_;
};

// $XDG_DATA_HOME/Glimmerbox/user.key
[[nodiscard]] std::filesystem::path user_key_path();

// A key file or folder that other accounts had rights to (read, write or enter), as found.
struct LooseUserKey {
  unsigned file_mode = 0;
  unsigned folder_mode = 0;
  std::error_code error;  // set when taking their rights away failed: they still have them
};

struct UserKeyFound {
  UserKey key;
  // Set when the key file or its folder was open to other accounts; their rights are taken
  // away (0600 and 0700) unless `error` says otherwise. The caller tells the user.
  std::optional<LooseUserKey> loosened;
};

// This user's key, made on first use: 32 random bytes in a file of mode 0600 in a folder of mode
// 0700, linked into place without replacing, so that of two processes making it at once both
// end up with the one that got there first. A key file that exists but doesn't hold exactly 32
// bytes is PlatformErrc::UserKeyDamaged and is left alone.
[[nodiscard]] OsResult<UserKeyFound> user_key();

}  // namespace glimmerbox_core::platform

template <>
struct std::is_error_code_enum<glimmerbox_core::platform::PlatformErrc> : std::true_type {};
