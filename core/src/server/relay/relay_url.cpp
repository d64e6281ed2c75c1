// The WebSocket address of the relay connection, taken apart for connecting.

#include "core/src/server/relay/relay_connection.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace glimmerbox_core::server::relay {

// Takes the address apart from left to right: the scheme picks the default port, the first slash
// ends the authority, and a bracket or the first colon divides host from port. Each check returns
// its own message at once, so a caller gets a filled RelayUrl or an error. A port in the address
// replaces the default after it has parsed.
std::expected<RelayUrl, std::string> parse_relay_url(std::string_view url) {
  RelayUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    rest = url.substr(6);
    out.port = "443";
  } else if (url.starts_with("ws://")) {
    out.secure = false;
    rest = url.substr(5);
    out.port = "80";
  } else {
    return std::unexpected(std::string("the address isn't a WebSocket address"));
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  out.authority = std::string(authority);
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(std::string("invalid IPv6 address"));
    }
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        return std::unexpected(std::string("invalid port"));
      }
      port = after.substr(1);
    }
  } else {
    // An IPv6 address needs its brackets: "::1" without them splits at its first colon and fails
    // as an empty host.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
  }
  if (host.empty()) {
    return std::unexpected(std::string("empty host"));
  }
  // The cast matters where char is signed: bytes above 0x7f would be negative there and count as
  // control characters. A query straight after the host is refused here through its '?'.
  if (std::any_of(host.begin(), host.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f || c == '@' || c == '/' || c == '?' || c == '#';
      })) {
    return std::unexpected(std::string("invalid host"));
  }
  // The second test catches "host:", where the port is empty but its colon is there.
  if (!port.empty() || authority.ends_with(':')) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || error != std::errc{} || end != port.data() + port.size() || number == 0 ||
        number > 65535) {
      return std::unexpected(std::string("invalid port"));
    }
    out.port = std::string(port);
  }
  out.host = std::string(host);
  // With an error code, a host name is an ordinary outcome and not an exception.
  boost::system::error_code not_ip;
  (void)boost::asio::ip::make_address(out.host, not_ip);
  out.host_is_ip = !not_ip;
  return out;
}

}  // namespace glimmerbox_core::server::relay
