#pragma once
// The relay connection task: one standing WebSocket connection to the relay (over TLS, or in
// plain to a relay on this PC), made again after every failure with growing waits, and the
// session that runs it while it stands (keep-alive, pairing codes, the relay's notices). Kept
// behind this header so that only its own source includes Beast and Asio's TLS.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/src/server/http/router.h"
#include "core/src/server/http/runtime.h"

namespace glimmerbox_core::server::relay {

class RelayControl;

// A WebSocket address taken apart for connecting.
struct RelayUrl {
  bool secure = true;
  std::string host;       // without brackets
  std::string port;       // decimal
  std::string authority;  // as written, for the Host field
  std::string target;
  bool host_is_ip = false;
};

// "wss://host[:port]/path" or "ws://..."; the error says what is wrong with it.
[[nodiscard]] std::expected<RelayUrl, std::string> parse_relay_url(std::string_view url);

// What the task owns for its whole life.
struct RelayTaskItems {
  // "wss://..." or "ws://..." with the path /v1/desktop/{library id}.
  std::string url;
  // 64 lowercase hex characters, sent as the bearer token.
  std::string secret;
  // Read again before every attempt.
  std::filesystem::path account_key_path;
  // Read once at start.
  std::optional<std::string> invite_key;
  // Kept for the requests the relay tunnels; let go before the task reports its end, so that
  // nothing of the relay keeps the server state alive once it has ended.
  http::Router router;
  std::shared_ptr<RelayControl> control;
};

// Starts the task on the runtime's io threads, its first attempt at once. It ends on the stop
// signal (an attempt in flight is given up at once, a standing session closes first), and then
// marks the control ended.
void spawn_relay_connection_task(http::Runtime& runtime, RelayTaskItems items);

}  // namespace glimmerbox_core::server::relay
