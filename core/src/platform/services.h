#pragma once
// Services for the desktop host behind the platform seam (see files.h): the network
// announcement, the PC's address for phones, starting at login, the one-copy rule, idle time, the
// firewall helper, small per-user text files, the limit on open descriptors and staying awake
// while phones upload.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/base/fd.h"
#include "core/src/platform/files.h"

namespace glimmerbox_core::platform {

// How long the announcement waits for Avahi before giving up on it.
inline constexpr std::chrono::seconds kMdnsAnswerTimeout{5};

// The computer's name: COMPUTERNAME, else HOSTNAME (each when set and valid UTF-8), else the
// system's host name when it has one; none when none of them gives a name.
[[nodiscard]] std::optional<std::string> computer_name();
// The same from given names (none: not set), so that the whole chain can be tried.
[[nodiscard]] std::optional<std::string> computer_name_from(
    std::optional<std::string_view> computer_name, std::optional<std::string_view> host_name,
    std::optional<std::string_view> system_name);

// The computer's name (computer_name) made safe for DNS-SD, "this computer" when there is none;
// every character other than an ASCII letter or digit becomes "-", and leading and trailing "-" are
// dropped. May be empty.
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
  FirstCopy(UniqueFd listener, std::filesystem::path path, std::uint64_t inode);
  friend OsResult<SingleInstanceClaim> claim_single_instance(std::string_view identifier);

  UniqueFd listener_;  // invalid once moved from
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

// ---- Open file descriptors ----

// Raises this process's soft limit on open file descriptors to its hard limit (to the most the
// kernel gives one process when the hard limit is unlimited), so that connections, the index and
// files being checked don't run out of them at an inherited 1,024; gives the soft limit now in
// force. Call it first thing, before any thread starts.
[[nodiscard]] OsResult<std::uint64_t> raise_descriptor_limit();
// The soft limit on open file descriptors in force.
[[nodiscard]] std::uint64_t descriptor_limit();

// ---- Staying awake while phones upload ----

// Keeps the system from going to sleep for `duration` from now; a later call moves the end
// further out. Returns at once: logind's sleep inhibitor is taken and let go on a thread of its
// own, which keeps the one piece of state here. Without a system bus (or when logind refuses)
// nothing happens; the next try comes a minute later at the earliest.
void keep_awake_for(std::chrono::milliseconds duration);

}  // namespace glimmerbox_core::platform
