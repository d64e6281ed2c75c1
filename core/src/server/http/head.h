#pragma once
// Reading a request head off the bytes received so far, and what the head says about the framing
// of the body and the connection. Written here rather than taken from Beast's parser, because that
// parser refuses some heads (a Content-Length with a "+", Transfer-Encoding beside Content-Length)
// that the route's own middleware must see and answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/src/server/http/message.h"

namespace glimmerbox_core::server::http {

// Heads longer than this (request line, fields and the blank line that ends them) get 431.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;

struct HeadParse {
  enum class Outcome { Incomplete, Complete, TooLarge, Malformed };
  Outcome outcome = Outcome::Incomplete;
  // When Complete: the head, and how many bytes of the input it took.
  RequestHead head;
  std::size_t size = 0;
};

// Parses the head at the front of data (empty lines before it are skipped). Incomplete until the
// blank line that ends it has arrived; TooLarge as soon as max_bytes have come without it;
// Malformed as soon as a line ends in a bare line feed.
[[nodiscard]] HeadParse parse_request_head(std::string_view data,
                                           std::size_t max_bytes = kMaxHeadBytes);

struct Framing {
  // The body's length; nothing when the head gives no length this server can read
  // (Transfer-Encoding, or a Content-Length that isn't one decimal number).
  std::optional<std::uint64_t> length;
  // HTTP/1.1 without "Connection: close".
  bool keep_alive = false;
  // "Expect: 100-continue" on HTTP/1.1: the client waits for an interim answer before the body.
  bool expect_continue = false;
};

[[nodiscard]] Framing framing_of(const RequestHead& head);

}  // namespace glimmerbox_core::server::http
