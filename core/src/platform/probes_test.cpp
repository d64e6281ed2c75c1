// The firewall's port lists and rule walk, and the probes that this system can't answer.

#include "core/src/platform/probes.h"

#include <gtest/gtest.h>

namespace glimmerbox_core::platform {
namespace {

// Each row pairs a list with one port. "65536" is tried with port 0 because that is what it would
// wrap to in 16 bits, and "4782a" with 4782 because a parser that stops at the first bad character
// would accept it.
TEST(Probes, PortListsMatchAsTheFirewallReadsThem) {
  const struct {
    std::string_view ports;
    std::uint16_t port;
    bool matches;
  } cases[] = {
      {"80, 443,47821", 47821, true},
      {"RPC-EPMap", 135, false},
      {"65536", 0, false},
      {"*", 47821, true},
      {"47000-48000", 47821, true},
      {"47000 - 48000", 48000, true},
      {"47000-48000", 48001, false},
      {"+47821", 47821, true},
      {"80,,443", 443, true},
      {"", 0, false},
      {"4782a", 4782, false},
      {"48000-47000", 47821, false},
  };
  // The trace puts the list's text into a failure message, as the rows share one expectation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ports);
    EXPECT_EQ(split_commas(c.ports, c.port), c.matches);
  }
}

TEST(Probes, TheRuleWalkKeepsTheFirewallsOrderOfRules) {
  constexpr std::uint16_t kPort = 47821;
  const std::string program = "/opt/glimmerbox/gx-serve";
  // Enabled, not blocking everything and not allowing by default: the only combination that lets
  // the walk reach the rules.
  const FirewallProfileState on{true, false, false};
  // The base rule takes part for kPort: it covers the public profile used below, names no program,
  // and 47821 lies within 47000-48000. Each variant changes only what its case is about.
  const auto rule = [](std::int32_t action) {
    return FirewallRule{true,  kDirectionInbound, kProfilePublic | kProfilePrivate,
                        "",    kProtocolTcp,      "47000-48000",
                        action};
  };
  // Port 9 and protocol 17 would both rule this one out if they were looked at, so an allows
  // verdict shows that the path alone decides; its capitals show that case is ignored.
  FirewallRule for_program = rule(kActionAllow);
  for_program.application = "/OPT/glimmerbox/gx-serve";
  for_program.local_ports = "9";
  for_program.protocol = 17;
  FirewallRule udp = rule(kActionAllow);
  udp.protocol = 17;
  FirewallRule other_profile = rule(kActionBlock);
  other_profile.profiles = kProfileDomain;
  FirewallRule other_program = rule(kActionBlock);
  other_program.application = "/usr/bin/other";
  // A block rule whose enabled field is none must be skipped; were it counted, its row would give
  // blocks instead of no_rule.
  FirewallRule unreadable = rule(kActionBlock);
  unreadable.enabled.reset();
  // The state rows also pin the order of the settings: with the firewall off, block-all and a
  // block rule are both present and the verdict is still allows; with block-all on, the allowing
  // default and the allow rule don't help.
  const struct {
    std::string_view name;
    FirewallProfileState state;
    std::vector<FirewallRule> rules;
    FirewallVerdict verdict;
  } cases[] = {
      {"rule for the program's path", on, {for_program}, FirewallVerdict::allows},
      {"tcp port range", on, {rule(kActionAllow)}, FirewallVerdict::allows},
      {"udp passed over", on, {udp}, FirewallVerdict::no_rule},
      {"block after allows",
       on,
       {rule(kActionAllow), for_program, rule(kActionBlock)},
       FirewallVerdict::blocks},
      {"block before allows",
       on,
       {rule(kActionBlock), rule(kActionAllow)},
       FirewallVerdict::blocks},
      {"other profile, other program, unreadable rule passed over",
       on,
       {other_profile, other_program, unreadable},
       FirewallVerdict::no_rule},
      {"firewall off", {false, true, false}, {rule(kActionBlock)}, FirewallVerdict::allows},
      {"block all", {true, true, true}, {rule(kActionAllow)}, FirewallVerdict::blocks},
      {"default allows", {true, false, true}, {}, FirewallVerdict::allows},
      {"state unreadable", {std::nullopt, false, false}, {}, FirewallVerdict::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firewall_walk(c.state, c.rules, NetworkCategory::public_network, program, kPort),
              c.verdict);
  }
  // Rules that couldn't be listed give unknown, unlike an empty list, which would give no_rule.
  EXPECT_EQ(firewall_walk(on, std::nullopt, NetworkCategory::public_network, program, kPort),
            FirewallVerdict::unknown);
  // The domain-only block rule that was passed over for the public network takes part once the
  // category is domain.
  EXPECT_EQ(firewall_walk(on, std::vector{other_profile}, NetworkCategory::domain, program, kPort),
            FirewallVerdict::blocks);
}

TEST(Probes, ThisSystemCantTellTheNetworkFirewallOrSleep) {
  EXPECT_EQ(network_of_address(Ipv4Address{{127, 0, 0, 1}}), std::nullopt);
  EXPECT_EQ(firewall_verdict(NetworkCategory::private_network, "/proc/self/exe", 47821),
            FirewallVerdict::unknown);
  EXPECT_EQ(sleep_timeout(), std::nullopt);
  // The bits don't follow the category numbers: 0, 1 and 2 map to 4, 2 and 1, so a shift by the
  // category would be wrong.
  EXPECT_EQ(profile_bit(NetworkCategory::public_network), kProfilePublic);
  EXPECT_EQ(profile_bit(NetworkCategory::private_network), kProfilePrivate);
  EXPECT_EQ(profile_bit(NetworkCategory::domain), kProfileDomain);
}

}  // namespace
}  // namespace glimmerbox_core::platform
