#pragma once
// The operating system behind one seam. Everything else calls these functions, never a Linux API
// directly; results are plain values and OS errors with the path they happened at, which the
// core turns into its own errors. Every function is blocking, keeps no state between calls and
// may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
// $XDG_CONFIG_HOME/com.velmorrow.glimmerbox.desktop: settings.json.
[[nodiscard]] std::filesystem::path settings_dir();
// $XDG_DATA_HOME/Glimmerbox: the per-user key that protects key files.
[[nodiscard]] std::filesystem::path user_data_dir();
// $XDG_RUNTIME_DIR/Glimmerbox, else $XDG_CACHE_HOME/Glimmerbox: private temporary files.
[[nodiscard]] std::filesystem::path user_runtime_dir();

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
[[nodiscard]] OsResult<void> write_file_synced(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes);
[[nodiscard]] OsResult<void> write_file_synced(const std::filesystem::path& path,
                                               std::string_view bytes);

// Renames a file over the target, for files that are rewritten whole; returns once the new name
// has reached the disk.
[[nodiscard]] OsResult<void> replace_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// Flushes a file that something else wrote (SQLite, a copy) to the disk.
[[nodiscard]] OsResult<void> flush_file(const std::filesystem::path& path);

// Moves a file or folder within one file system, never replacing: an existing target fails
// with std::errc::file_exists and both stay as they were. Of two moves to the same new target
// exactly one succeeds. Returns once the move has reached the disk (the folders are flushed).
// A move between file systems fails.
[[nodiscard]] OsResult<void> move_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Writes the bytes at the offset, creating the file when missing and never truncating it, and
// flushes them to the disk before returning. No bytes creates the (empty) file.
[[nodiscard]] OsResult<void> write_file_at(const std::filesystem::path& path, std::uint64_t offset,
                                           std::span<const std::uint8_t> bytes);

// ---- Drives and volumes ----

// What a volume's own superblock says.
struct VolumeFacts {
  std::string filesystem;           // "ext4", "ntfs", "exfat" ...; empty when unknown
  std::optional<std::string> uuid;  // none for file systems without one
};

// One line of the mount table.
struct Mount {
  std::filesystem::path mount_point;
  std::string fs_type;  // the kernel's name: "ext4", "fuseblk", "fuse.sshfs", "tmpfs" ...
  std::string source;   // "/dev/sda1", "server:/export", "tmpfs" ...
  unsigned major = 0;
  unsigned minor = 0;
  // Set only by tests (see set_mount_table_hook): the volume's facts, in place of reading them
  // from its device.
  std::optional<VolumeFacts> volume;
};

// The mount table of this process, in the kernel's order (a later mount at the same place
// hides an earlier one), after the test hook when one is set. Without /proc the error is
// std::errc::not_supported.
[[nodiscard]] OsResult<std::vector<Mount>> mount_table();
// The lines of /proc/self/mountinfo, with the kernel's octal escapes undone.
[[nodiscard]] std::vector<Mount> parse_mountinfo(std::string_view text);

// Test seam: the hook gets the machine's mount table and answers the one that every drive
// function below sees, for what a test machine can't show (a drive that goes away, one volume
// at two mount points, another volume at the same place). An empty hook removes it.
using MountTableHook = std::function<std::vector<Mount>(std::vector<Mount>)>;
void set_mount_table_hook(MountTableHook hook);

struct DriveFacts {
  std::filesystem::path mount_point;
  bool network = false;
  // The kernel's name; for fuseblk the name the volume's superblock gives, empty when that
  // can't be read.
  std::string filesystem;
  std::optional<std::string> volume_id;  // as volume_guid_of
};

// The facts of the drive that holds the path.
[[nodiscard]] OsResult<DriveFacts> drive_facts(const std::filesystem::path& path);

// The mount point of the file system that holds the path (links resolved; the path need not
// exist to its end). An empty path is PlatformErrc::EmptyPath.
[[nodiscard]] OsResult<std::filesystem::path> volume_mount_point_of(
    const std::filesystem::path& path);

// The volume id of what is mounted at the mount point: "uuid:<the file system's UUID>", none
// when nothing is mounted there or the file system has no UUID (tmpfs, overlay ...).
[[nodiscard]] std::optional<std::string> volume_guid_of(const std::filesystem::path& mount_point);

// Every place where the volume is mounted now, in the mount table's order.
[[nodiscard]] OsResult<std::vector<std::filesystem::path>> volume_mount_points(
    std::string_view volume_id);

// Total bytes of the path's file system, and the bytes this user may still write there.
[[nodiscard]] OsResult<std::uint64_t> disk_size(const std::filesystem::path& path);
[[nodiscard]] OsResult<std::uint64_t> free_space(const std::filesystem::path& path);

// The cloud service that syncs the folder. No provider is detected on this system: always none.
[[nodiscard]] std::optional<std::string> in_cloud_sync_root(const std::filesystem::path& folder);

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

// This user's key, made on first use: 32 random bytes in a file of mode 0600, linked into place
// without replacing, so that of two processes making it at once both end up with the one that
// got there first. A key file that exists but doesn't hold exactly 32 bytes is
// PlatformErrc::UserKeyDamaged and is left alone.
[[nodiscard]] OsResult<UserKey> user_key();

// ---------------------------------------------------------------------------------------------
// Services for the desktop host: the network announcement, the PC's address for phones, starting
// at login, the one-copy rule, idle time, the firewall helper and small per-user text files.
// ---------------------------------------------------------------------------------------------
}  // namespace glimmerbox_core::platform

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace glimmerbox_core::platform {

// How long the announcement waits for Avahi before giving up on it.
inline constexpr std::chrono::seconds kMdnsAnswerTimeout{5};

// The computer's name made safe for DNS-SD: COMPUTERNAME, else HOSTNAME (when set and valid
// UTF-8), else the system's host name, else "this computer"; every character other than an ASCII
// letter or digit becomes "-", and leading and trailing "-" are dropped. May be empty.
[[nodiscard]] std::string device_name_for_mdns();
// The same from given names (none: not set), so that the whole chain can be tried.
[[nodiscard]] std::string device_name_for_mdns_from(std::optional<std::string_view> computer_name,
                                                    std::optional<std::string_view> host_name,
                                                    std::optional<std::string_view> system_name);
// "Glimmerbox on {}" with the device name, cut to its first 63 bytes.
[[nodiscard]] std::string mdns_instance_name();
[[nodiscard]] std::string mdns_instance_name_for(std::string_view device_name);

// What is handed to Avahi. The service is announced under Avahi's own host name and with the
// addresses Avahi knows for it, over IPv4 only.
struct MdnsValues {
  std::string instance_name;
  std::string service_type;
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // in announcement order
  bool operator==(const MdnsValues&) const = default;
};
[[nodiscard]] MdnsValues mdns_values(std::string_view library_id, std::uint16_t port,
                                     std::string_view device_name);

// The live announcement. Destroying it withdraws the announcement and stops the Avahi client.
class MdnsRegistration {
 public:
  class Session;
  explicit MdnsRegistration(std::unique_ptr<Session> session);
  MdnsRegistration(MdnsRegistration&&) noexcept;
  MdnsRegistration& operator=(MdnsRegistration&&) noexcept;
  ~MdnsRegistration();

 private:
  std::unique_ptr<Session> session_;
};

// Announces the phone API ("_glimmerbox._tcp", TXT id=<library id>, proto=1) on the local
// network. The error is a text for the log and the status: Avahi's own when it refuses at once
// (no daemon, for one), or that it didn't answer within kMdnsAnswerTimeout. Never waits longer.
[[nodiscard]] std::expected<MdnsRegistration, std::string> register_mdns(
    std::string_view library_id, std::uint16_t port);

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  [[nodiscard]] std::string to_string() const;  // dotted decimal
  bool operator==(const Ipv4Address&) const = default;
};

// This PC's address on the network that leads outward (the local end of a UDP socket connected
// toward a documentation address; nothing is sent), or none.
[[nodiscard]] std::optional<Ipv4Address> local_ipv4();

// Starting at login: the autostart entry $XDG_CONFIG_HOME/autostart/<value name>.desktop, whose
// Exec line is the command. A desktop session's startup settings may switch the entry off
// without removing it (X-GNOME-Autostart-enabled=false or Hidden=true).
struct RunValue {
  struct Present {
    std::string command;
    bool operator==(const Present&) const = default;
  };
  struct DisabledByUser {
    bool operator==(const DisabledByUser&) const = default;
  };
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  std::variant<Present, DisabledByUser, Absent> value;
  bool operator==(const RunValue&) const = default;
};

[[nodiscard]] std::filesystem::path autostart_file_path(std::string_view value_name);
// With a command: writes the entry crash-safely (temporary file, then rename), which also
// clears a switch-off. The command is an Exec command line: quoting its arguments by the desktop
// entry rules is the caller's. Without one: deletes the entry; a missing one is fine.
[[nodiscard]] OsResult<void> write_run_value(std::string_view value_name,
                                             std::optional<std::string_view> command);
// Never fails: an entry that can't be read reads as Absent.
[[nodiscard]] RunValue read_run_value(std::string_view value_name);

// One running copy per user: a Unix socket that the first copy listens on and a later copy
// connects to, sending "show".
struct AnotherCopyRunning {};

class FirstCopy;
using SingleInstanceClaim = std::variant<AnotherCopyRunning, FirstCopy>;

class FirstCopy {
 public:
  FirstCopy(FirstCopy&&) noexcept;
  FirstCopy& operator=(FirstCopy&&) = delete;
  FirstCopy(const FirstCopy&) = delete;
  ~FirstCopy();  // stops listening and removes the socket file, unless another copy took it over

  // Waits for a later copy's "show": true when one came, false when the time ran out (no time
  // limit without one). Other messages are ignored.
  [[nodiscard]] OsResult<bool> wait_for_show(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  FirstCopy(int listener, std::filesystem::path path, std::uint64_t inode);
  friend OsResult<SingleInstanceClaim> claim_single_instance(std::string_view identifier);

  int listener_;
  std::filesystem::path path_;
  std::uint64_t inode_;
};

// $XDG_RUNTIME_DIR/<identifier>.sock, else <identifier>.sock in user_runtime_dir().
[[nodiscard]] std::filesystem::path single_instance_socket_path(std::string_view identifier);
// A socket file that nobody answers (left by a copy that crashed) is removed and taken over.
[[nodiscard]] OsResult<SingleInstanceClaim> claim_single_instance(std::string_view identifier);

// The time since the user's last input: this system can't tell, so always none.
[[nodiscard]] std::optional<std::chrono::milliseconds> idle_time();

// Adding an inbound firewall rule for the phone port: true when added, false when the user
// declined. This system has no firewall rule to add, so the answer is always that text as the
// error, without running anything.
[[nodiscard]] std::expected<bool, std::string> netsh_firewall_rule(
    std::string_view rule_name, const std::filesystem::path& program, std::uint16_t port);

// A small text file (a key, say) without the white space around it; none when it is missing,
// unreadable, not UTF-8, or holds only white space.
[[nodiscard]] std::optional<std::string> read_trimmed_text(const std::filesystem::path& path);

// ---- Staying awake while phones upload ----

// Keeps the system from going to sleep for `duration` from now; a later call moves the end
// further out. Returns at once: logind's sleep inhibitor is taken and let go on a thread of its
// own, which keeps the one piece of state here. Without a system bus (or when logind refuses)
// nothing happens; the next try comes a minute later at the earliest.
void keep_awake_for(std::chrono::milliseconds duration);

}  // namespace glimmerbox_core::platform

template <>
struct std::is_error_code_enum<glimmerbox_core::platform::PlatformErrc> : std::true_type {};
