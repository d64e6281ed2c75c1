/*
 * Works out from a firewall's settings and rule list whether a program's port can be reached,
 * using only the values passed in. firewall_walk lets the profile's settings decide first and
 * turns to the rules only when they leave the matter open. For a rule that names no program, the
 * port list goes through split_commas, which hands each trimmed piece to piece_matches. The probes
 * at the end ignore their arguments and give fixed answers.
 */
#include "core/src/platform/probes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ranges>

namespace glimmerbox_core::platform {
namespace {

std::string_view trimmed(std::string_view text) {
  // The cast matters because std::isspace is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return text;
}

// Decimal digits with an optional leading "+", 0 to 65535.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  // all_of is true for empty text, hence the separate check; "4782a" fails here instead of being
  // read as 4782.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing into 32 bits lets 65536 be seen as too large; cast straight to 16 bits it would become
  // 0. Longer numbers come back as a from_chars error.
  if (error != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool piece_matches(std::string_view piece, std::uint16_t port) {
  if (piece == "*")
    return true;
  // The split is at the first dash and both ends count. "47000 - 48000" includes 48000, while
  // "48000-47000" can match nothing and "80-" fails on its empty end.
  if (const std::size_t dash = piece.find('-'); dash != std::string_view::npos) {
    const auto low = port_number(trimmed(piece.substr(0, dash)));
    const auto high = port_number(trimmed(piece.substr(dash + 1)));
    return low && high && *low <= port && port <= *high;
  }
  const auto number = port_number(piece);
  return number && *number == port;
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return out;
}

}  // namespace

std::uint32_t profile_bit(NetworkCategory category) {
  switch (category) {
    case NetworkCategory::private_network:
      return kProfilePrivate;
    case NetworkCategory::domain:
      return kProfileDomain;
    case NetworkCategory::public_network:
      break;
  }
  return kProfilePublic;
}

bool split_commas(std::string_view ports, std::uint16_t port) {
  // An empty piece, as in "80,,443", matches no port and doesn't stop the search.
  for (const auto piece : std::views::split(ports, ',')) {
    if (piece_matches(trimmed(std::string_view(piece.begin(), piece.end())), port))
      return true;
  }
  return false;
}

FirewallVerdict firewall_walk(const FirewallProfileState& state,
                              const std::optional<std::vector<FirewallRule>>& rules,
                              NetworkCategory category, std::string_view program_path,
                              std::uint16_t port) {
  // The order of these checks is part of the result: a setting that couldn't be read gives unknown
  // only if no earlier setting has decided, so a disabled firewall allows whatever the others
  // hold.
  if (!state.enabled)
    return FirewallVerdict::unknown;
  if (!*state.enabled)
    return FirewallVerdict::allows;
  if (!state.block_all_inbound)
    return FirewallVerdict::unknown;
  if (*state.block_all_inbound)
    return FirewallVerdict::blocks;
  if (!state.default_inbound_allows)
    return FirewallVerdict::unknown;
  if (*state.default_inbound_allows)
    return FirewallVerdict::allows;
  if (!rules)
    return FirewallVerdict::unknown;
  const std::uint32_t bit = profile_bit(category);
  const std::string program = lowercased(program_path);
  bool allowed = false;
  for (const FirewallRule& rule : *rules) {
    if (!rule.enabled || !rule.direction || !rule.profiles)
      continue;
    if (!*rule.enabled || *rule.direction != kDirectionInbound || (*rule.profiles & bit) == 0) {
      continue;
    }
    const std::string application = lowercased(rule.application.value_or(""));
    // A rule naming a program is matched by path alone, ignoring case; its protocol and ports
    // aren't looked at. A missing path counts as empty.
    if (!application.empty()) {
      if (application != program)
        continue;
    } else {
      if (!rule.protocol || (*rule.protocol != kProtocolTcp && *rule.protocol != kProtocolAny)) {
        continue;
      }
      if (!split_commas(rule.local_ports.value_or(""), port))
        continue;
    }
    // A block ends the walk, but an allow is only remembered, since a later block must still win.
    // A missing action equals neither value, so that rule changes nothing.
    if (rule.action == kActionBlock)
      return FirewallVerdict::blocks;
    if (rule.action == kActionAllow)
      allowed = true;
  }
  return allowed ? FirewallVerdict::allows : FirewallVerdict::no_rule;
}

std::optional<NetworkInfo> network_of_address(const Ipv4Address& /*address*/) {
  return std::nullopt;
}

FirewallVerdict firewall_verdict(NetworkCategory /*category*/, std::string_view /*program_path*/,
                                 std::uint16_t /*port*/) {
  return FirewallVerdict::unknown;
}

std::optional<std::uint32_t> sleep_timeout() {
  return std::nullopt;
}

}  // namespace glimmerbox_core::platform
