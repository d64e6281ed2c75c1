/*
 * Tests the outward address lookup, its dotted-decimal text and the fixed answers for the firewall
 * rule and idle time. The lookup depends on the machine's network, so its test skips when there is
 * no address and otherwise proves the address by binding to it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "core/src/platform/services.h"

namespace glimmerbox_core::platform {
namespace {

TEST(LocalIpv4, IsAnAddressOfThisMachineOrNone) {
  const std::optional<Ipv4Address> address = local_ipv4();
  if (!address) {
    GTEST_SKIP() << "this machine has no outward IPv4 route";
  }
  EXPECT_NE(*address, Ipv4Address{});
  // Only a local address can be bound to.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  // The port stays 0, which lets the kernel pick a free one.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, address->to_string().c_str(), &local.sin_addr), 1);
  EXPECT_EQ(::bind(probe, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
      << address->to_string() << ": " << std::strerror(errno);
  ::close(probe);
}

TEST(LocalIpv4, WritesDottedDecimal) {
  EXPECT_EQ((Ipv4Address{{192, 168, 1, 20}}).to_string(), "192.168.1.20");
  EXPECT_EQ((Ipv4Address{{10, 0, 255, 7}}).to_string(), "10.0.255.7");
}

TEST(Unavailable, FirewallRuleAndIdleTime) {
  const auto rule = netsh_firewall_rule("Glimmerbox phones", "/usr/bin/glimmerbox", 47821);
  ASSERT_FALSE(rule.has_value());
  EXPECT_EQ(rule.error(), "this system has no firewall rule to add");
  EXPECT_EQ(idle_time(), std::nullopt);
}

}  // namespace
}  // namespace glimmerbox_core::platform
