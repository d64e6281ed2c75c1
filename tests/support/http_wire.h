#pragma once
// The reading and writing that the test client and the test server share: a buffered reader
// over a socket that yields HTTP heads and bodies, and a writer that sends every byte.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tests/support/http_client.h"

namespace glimmerbox_test::http_wire {

// What went wrong with a read; `closed` when the peer ended or reset the connection (as opposed
// to a timeout or a malformed message).
struct ReadError {
  std::string text;
  bool closed = false;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

class SocketReader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}

  // Everything up to the first empty line, without it. Leading empty lines are skipped.
  [[nodiscard]] ReadResult<std::string> read_head(std::size_t limit);
  [[nodiscard]] ReadResult<std::string> read_exact(std::size_t size);
  // A body in chunked transfer coding, decoded; trailer fields are read and dropped.
  [[nodiscard]] ReadResult<std::string> read_chunked(std::size_t limit);
  // Everything until the peer closes the connection.
  [[nodiscard]] ReadResult<std::string> read_to_end(std::size_t limit);

  // Whether any byte came from the socket.
  [[nodiscard]] bool received_any() const { return received_any_; }
  // Whether bytes came that no read has taken yet.
  [[nodiscard]] bool has_unread() const { return !buffer_.empty(); }

 private:
  // Reads more into the buffer; false at the end of the connection.
  [[nodiscard]] ReadResult<bool> fill();
  [[nodiscard]] ReadResult<std::string> read_line(std::size_t limit);

  int fd_;
  std::string buffer_;
  bool received_any_ = false;
};

// Sends every byte; the error names what failed. Never raises SIGPIPE.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Sets the socket's receive and send deadlines.
void set_timeouts(int fd, std::chrono::milliseconds timeout);

// Splits a head into its first line and its fields ("name: value", white space around the
// value dropped). A field line without a colon is an error.
struct ParsedHead {
  std::string start_line;
  HttpHeaders headers;
};
[[nodiscard]] std::expected<ParsedHead, std::string> parse_head(std::string_view head);

// The value as an unsigned decimal, nothing for anything else.
[[nodiscard]] std::optional<std::size_t> parse_decimal(std::string_view text);

// Whether a comma-separated header value lists the token, any case.
[[nodiscard]] bool has_token(std::string_view value, std::string_view token);

}  // namespace glimmerbox_test::http_wire
