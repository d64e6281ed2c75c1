#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/src/platform/services.h"
#include "core/src/platform/services_internal.h"

namespace glimmerbox_core::platform {

namespace {

// Connecting a UDP socket only picks the route and the local address; nothing is sent. A
// documentation address is routed by the default route like any public one.
constexpr const char* kOutwardProbeAddress = "192.0.2.1";
constexpr std::uint16_t kOutwardProbePort = 80;

constexpr std::string_view kNoFirewallRule = "this system has no firewall rule to add";

}  // namespace

std::string Ipv4Address::to_string() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}

std::optional<Ipv4Address> local_ipv4() {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    return std::nullopt;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(kOutwardProbePort);
  if (::inet_pton(AF_INET, kOutwardProbeAddress, &probe.sin_addr) != 1 ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.ss_family != AF_INET) {
    return std::nullopt;
  }
  const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(local);
  if (ipv4.sin_addr.s_addr == htonl(INADDR_ANY)) {
    return std::nullopt;
  }
  Ipv4Address address;
  std::memcpy(address.octets.data(), &ipv4.sin_addr.s_addr, address.octets.size());
  return address;
}

std::optional<std::chrono::milliseconds> idle_time() {
  // A desktop session has no common interface for the last input time.
  return std::nullopt;
}

std::expected<bool, std::string> netsh_firewall_rule(std::string_view, const std::filesystem::path&,
                                                     std::uint16_t) {
  return std::unexpected(std::string(kNoFirewallRule));
}

}  // namespace glimmerbox_core::platform
