#include "core/src/server/common/config.h"

#include <algorithm>
#include <cstdlib>

#include "core/src/base/utf8.h"
#include "core/src/platform/files.h"

namespace glimmerbox_core::server {

// Set by the build from its project version; constant-initialised, so it holds before any
// static constructor reads it.
constinit const std::string_view kAppVersion = GLIMMERBOX_VERSION;

namespace {

bool is_off(std::string_view value) {
  return std::equal(value.begin(), value.end(), kRelayOff.begin(), kRelayOff.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

}  // namespace

std::optional<std::string> relay_endpoint_from(std::optional<std::string_view> variable) {
  if (!variable || !utf8::is_valid(*variable)) {
    return std::string(kRelayEndpointDefault);
  }
  // Before trimming: " off" is an address (which the relay then refuses), not the switch.
  if (is_off(*variable)) {
    return std::nullopt;
  }
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  std::string_view value = *variable;
  const std::size_t first = value.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) {
    return std::string(kRelayEndpointDefault);
  }
  value = value.substr(first, value.find_last_not_of(kWhiteSpace) - first + 1);
  return std::string(value);
}

ServerConfig server_config_defaults() {
  ServerConfig config;
  config.phone_logs_dir = platform::phone_logs_dir();
  config.index_backups_dir = platform::index_backups_dir();
  const char* relay = std::getenv(std::string(kRelayEnvVar).c_str());
  config.relay_endpoint =
      relay_endpoint_from(relay != nullptr ? std::optional<std::string_view>(relay) : std::nullopt);
  return config;
}

}  // namespace glimmerbox_core::server
