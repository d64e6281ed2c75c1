#pragma once
// What the health report asks the system about phones reaching this PC: the network an address
// belongs to, whether the firewall lets the program's port in, and how soon the PC sleeps. No
// probe fails: what the system can't tell is none or unknown.
//
// This system has no network category, no firewall policy to read and no power plan with a
// sleep-after time, so the three probes answer none, unknown and none. The firewall's rule walk
// is kept as plain code over the firewall's state and its rules, for a system that has them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/platform/services.h"

namespace glimmerbox_core::platform {

// Numbered as the system's network categories, which also index the firewall profile bits.
enum class NetworkCategory : std::uint8_t { public_network = 0, private_network = 1, domain = 2 };

struct NetworkInfo {
  // Empty when the system gives no name.
  std::string name;
  NetworkCategory category = NetworkCategory::public_network;
  bool operator==(const NetworkInfo&) const = default;
};

enum class FirewallVerdict : std::uint8_t { allows = 0, blocks = 1, no_rule = 2, unknown = 255 };

// The firewall profile bit of a network category.
inline constexpr std::uint32_t kProfileDomain = 1;
inline constexpr std::uint32_t kProfilePrivate = 2;
inline constexpr std::uint32_t kProfilePublic = 4;
[[nodiscard]] std::uint32_t profile_bit(NetworkCategory category);

// Rule fields as the firewall numbers them.
inline constexpr std::int32_t kDirectionInbound = 1;
inline constexpr std::int32_t kProtocolTcp = 6;
inline constexpr std::int32_t kProtocolAny = 256;
inline constexpr std::int32_t kActionBlock = 0;
inline constexpr std::int32_t kActionAllow = 1;

// One firewall rule as read; a field that couldn't be read is none.
struct FirewallRule {
  std::optional<bool> enabled;
  std::optional<std::int32_t> direction;
  std::optional<std::uint32_t> profiles;
  std::optional<std::string> application;
  std::optional<std::int32_t> protocol;
  std::optional<std::string> local_ports;
  std::optional<std::int32_t> action;
};

// The firewall's settings for one profile; none where a setting couldn't be read.
struct FirewallProfileState {
  std::optional<bool> enabled;
  std::optional<bool> block_all_inbound;
  std::optional<bool> default_inbound_allows;
};

// Whether a firewall port list ("80, 443", "47000-48000", "*", "+47821") includes the port.
[[nodiscard]] bool split_commas(std::string_view ports, std::uint16_t port);

// The verdict for the program at `program_path` listening on `port`, from the profile's state
// and its rules (none when the rules couldn't be listed): off allows, block-all blocks, a default
// of allow allows; else one block rule that takes part blocks, an allow rule allows, and nothing
// that takes part gives no_rule.
[[nodiscard]] FirewallVerdict firewall_walk(const FirewallProfileState& state,
                                            const std::optional<std::vector<FirewallRule>>& rules,
                                            NetworkCategory category, std::string_view program_path,
                                            std::uint16_t port);

// The network of the adapter that holds the address: always none here.
[[nodiscard]] std::optional<NetworkInfo> network_of_address(const Ipv4Address& address);
// Always unknown here.
[[nodiscard]] FirewallVerdict firewall_verdict(NetworkCategory category,
                                               std::string_view program_path, std::uint16_t port);
// Seconds until the PC sleeps, none when unknown or never: always none here.
[[nodiscard]] std::optional<std::uint32_t> sleep_timeout();

}  // namespace glimmerbox_core::platform
