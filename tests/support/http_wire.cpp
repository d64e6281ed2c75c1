/*
 * Turns a socket's byte stream into HTTP heads and bodies, and sends bytes back. All socket reads
 * go through fill(), which appends to one buffer; the read functions cut their result off its
 * front, so bytes that arrive past the end of one message stay for the next read. A caller takes
 * the head first, splits it with parse_head, then picks the body read its fields call for.
 * Failures come back as values rather than exceptions.
 */
#include "tests/support/http_wire.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "core/src/base/try.h"

namespace glimmerbox_test {

// Folds only A to Z, so the result doesn't depend on the locale; all other bytes must match
// exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// When a field is repeated the first one wins; later values are not joined to it.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace glimmerbox_test

namespace glimmerbox_test::http_wire {

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;
// Bounds chunk size lines and trailer lines; heads have the limit their caller passes.
constexpr std::size_t kMaxLine = 8 * 1024;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// Appends what one successful recv gives, which may be less or more than the caller needs, so
// callers loop and check the buffer again. At the end of the connection the buffer keeps what it
// held.
ReadResult<bool> SocketReader::fill() {
  char block[kReadBlock];
  while (true) {
    const ssize_t got = ::recv(fd_, block, sizeof block, 0);
    if (got > 0) {
      received_any_ = true;
      buffer_.append(block, static_cast<std::size_t>(got));
      return true;
    }
    if (got == 0) {
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    // An expired SO_RCVTIMEO shows up as EAGAIN. The peer hasn't closed anything, so `closed`
    // stays false.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(ReadError{"no answer in time (receive timeout)", false});
    }
    // Evaluated before the message is built, because the calls that build it may change errno.
    const bool reset = errno == ECONNRESET || errno == EPIPE;
    return std::unexpected(
        ReadError{fmt::format("receive failed: {}", std::strerror(errno)), reset});
  }
}

ReadResult<std::string> SocketReader::read_head(std::size_t limit) {
  // Empty lines before a message are tolerated, as HTTP/1.1 readers do.
  while (true) {
    // Done again after each fill(), since an empty line may arrive late. Left in place,
    // "\r\n\r\nGET ..." would match the search below at 0 and give an empty head.
    while (buffer_.starts_with("\r\n")) {
      buffer_.erase(0, 2);
    }
    const auto end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The head loses its last line's CRLF too, which is the form parse_head expects.
      std::string head = buffer_.substr(0, end);
      buffer_.erase(0, end + 4);
      return head;
    }
    // Checked only while the end is missing: it bounds how long to go on buffering, and a head
    // already complete in the buffer is returned whatever its length.
    if (buffer_.size() > limit) {
      return std::unexpected(ReadError{fmt::format("head longer than {} bytes", limit), false});
    }
    if (!GX_TRY(fill())) {
      return std::unexpected(ReadError{buffer_.empty() ? "connection closed before an answer"
                                                       : "connection closed inside the head",
                                       true});
    }
  }
}

// A size of 0 returns at once without touching the socket, and bytes beyond `size` stay buffered.
ReadResult<std::string> SocketReader::read_exact(std::size_t size) {
  while (buffer_.size() < size) {
    if (!GX_TRY(fill())) {
      return std::unexpected(ReadError{
          fmt::format("connection closed after {} of {} body bytes", buffer_.size(), size), true});
    }
  }
  std::string body = buffer_.substr(0, size);
  buffer_.erase(0, size);
  return body;
}

ReadResult<std::string> SocketReader::read_line(std::size_t limit) {
  while (true) {
    const auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (buffer_.size() > limit) {
      return std::unexpected(ReadError{"line too long", false});
    }
    if (!GX_TRY(fill())) {
      return std::unexpected(ReadError{"connection closed inside a line", true});
    }
  }
}

// For "4;x=1\r\nWiki\r\n0\r\n\r\n" the size line gives 4, read_exact takes the 6 bytes "Wiki\r\n",
// 4 of them go to the body, the 0 ends the chunks and the empty line ends the message.
ReadResult<std::string> SocketReader::read_chunked(std::size_t limit) {
  std::string body;
  while (true) {
    const std::string line = GX_TRY(read_line(kMaxLine));
    std::string_view size_text = line;
    // Without a ';' find gives npos and substr keeps the whole line.
    size_text = trim(size_text.substr(0, size_text.find(';')));
    std::size_t size = 0;
    const auto [end, error] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    // from_chars stops at the first character that isn't a hex digit, so "1g" parses as 1 with
    // `end` short of the text's end; a size too large for size_t sets `error`.
    if (size_text.empty() || error != std::errc{} || end != size_text.data() + size_text.size()) {
      return std::unexpected(ReadError{fmt::format("bad chunk size line \"{}\"", line), false});
    }
    if (size == 0) {
      break;
    }
    // Subtracts rather than adds, because body.size() + size could wrap for a huge size. The
    // subtraction itself can't, as this check keeps the body within the limit for every chunk.
    if (size > limit - body.size()) {
      return std::unexpected(ReadError{"chunked body too long", false});
    }
    const std::string data = GX_TRY(read_exact(size + 2));
    if (!data.ends_with("\r\n")) {
      return std::unexpected(ReadError{"chunk not followed by CRLF", false});
    }
    body.append(data, 0, size);
  }
  // Reads through the empty line that ends the trailer, so that the next message starts at the
  // front of the buffer.
  while (true) {
    if (GX_TRY(read_line(kMaxLine)).empty()) {
      return body;
    }
  }
}

ReadResult<std::string> SocketReader::read_to_end(std::size_t limit) {
  while (true) {
    // Tested after every fill() that added bytes, so a body over the limit is refused even if the
    // peer closes right after it.
    if (buffer_.size() > limit) {
      return std::unexpected(ReadError{"body too long", false});
    }
    if (!GX_TRY(fill())) {
      return std::exchange(buffer_, {});
    }
  }
}

// send may take only part of the bytes; the view shrinks by what was taken and the loop sends the
// rest. An empty view succeeds without a call.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return std::unexpected("send timed out");
      }
      return std::unexpected(fmt::format("send failed: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// 1500 ms becomes 1 s and 500000 µs. A timeout of zero means waiting without a deadline, as the
// socket options define it.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Expects the head without its final CRLF, as read_head gives it: a trailing CRLF would leave an
// empty last line, which is an error here. Only the first colon splits, so "X: b:c" gives "X" and
// "b:c". A head of one line has no fields.
std::expected<ParsedHead, std::string> parse_head(std::string_view head) {
  ParsedHead parsed;
  auto line_end = head.find("\r\n");
  parsed.start_line = std::string(head.substr(0, line_end));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return std::unexpected(fmt::format("malformed header line \"{}\"", line));
    }
    parsed.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trim(line.substr(colon + 1))));
  }
  return parsed;
}

// "42" gives 42, while "", "+4", " 4", "4x" and a number too large for size_t give nothing, so a
// caller never gets a partly parsed value.
std::optional<std::size_t> parse_decimal(std::string_view text) {
  std::size_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Compares whole elements: "gzip, Chunked" lists "chunked", but "xchunked" doesn't.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (equals_ignoring_case(trim(value.substr(0, comma)), token)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace glimmerbox_test::http_wire
