#pragma once
// The media listener: the window's media over HTTP on 127.0.0.1, for the web view's media player,
// which loads nothing from a registered scheme. It is the web view's only HTTP proxy and answers
// only http://glimmerbox.localhost/ in absolute form, GET and HEAD, by the media function. Every
// request must carry this run's credential (user kProxyUser, a random secret that never leaves
// the process); without it the answer is 407 and nothing is looked up. Other users of the PC can
// reach the port but can't use it.
//
// Connections are kept alive; at most kMaxConnections at once, each closed after kIdleTimeout
// without a request. The blocking work runs on the runtime's blocking pool; a whole file goes out
// in pieces of at most kStreamPieceBytes as the reader takes them. The listener stops with its
// runtime, or earlier by stop().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/media.h"

namespace glimmerbox_core::server::http {
class Runtime;
}

namespace glimmerbox_desktop::media {

inline constexpr std::string_view kProxyUser = "glimmerbox";
inline constexpr std::string_view kMediaHost = "glimmerbox.localhost";
inline constexpr std::string_view kProxyAuthenticate = "Basic realm=\"Glimmerbox\"";
// The secret's random bytes, written as base64url.
inline constexpr std::size_t kSecretBytes = 32;
// A request head beyond this answers 431 and closes the connection.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::chrono::seconds kIdleTimeout{60};

// One answered request, for a test's log of what the player asked.
struct ListenerEvent {
  std::string method;
  std::string target;
  std::optional<std::string> range;
  int status = 0;
  bool file_body = false;
  // The answer's Content-Range, or none.
  std::optional<std::string> content_range;
};

using ServeMedia = std::function<MediaAnswer(const MediaRequest&)>;

class MediaListener {
 public:
  // Listens on 127.0.0.1, port 0, on the runtime. `observe` (optional) hears of every answer.
  [[nodiscard]] static std::expected<std::unique_ptr<MediaListener>, std::string> start(
      glimmerbox_core::server::http::Runtime& runtime, ServeMedia serve,
      std::function<void(const ListenerEvent&)> observe = {});
  ~MediaListener();
  MediaListener(const MediaListener&) = delete;
  MediaListener& operator=(const MediaListener&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string_view user() const { return kProxyUser; }
  [[nodiscard]] const std::string& secret() const { return secret_; }
  // "http://127.0.0.1:{port}"
  [[nodiscard]] std::string proxy_uri() const;
  // The Proxy-Authorization value that the listener takes.
  [[nodiscard]] std::string authorization() const;

  // From now on `observe` (none: nobody) hears of every answer. Any thread.
  void observe(std::function<void(const ListenerEvent&)> observe);

  // Stops accepting; an open connection ends at its next request. Any thread; idempotent.
  void stop();

  struct Shared;

 private:
  MediaListener(const std::shared_ptr<Shared>& shared, std::uint16_t port, std::string secret,
                std::string authorization);
  // Owned by the listener's own tasks, which the runtime ends when it stops.
  std::weak_ptr<Shared> shared_;
  std::uint16_t port_;
  std::string secret_;
  std::string authorization_;
};

// Standard base64 with padding, and base64url without it.
[[nodiscard]] std::string base64(std::string_view bytes);
[[nodiscard]] std::string base64url(std::string_view bytes);

}  // namespace glimmerbox_desktop::media
