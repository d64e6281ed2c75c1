/*
 * Turns a request into wire bytes, sends them over one loopback TCP socket and reads back a single
 * answer. send() frames the request, checks whether the open socket can still be used, connects if
 * it can't and hands the pieces to exchange(), which writes them and parses the reply. send_raw()
 * skips the framing and the reuse. They share socket_, whose validity is the only record of an
 * open connection, so a failed exchange closes it and leaves no half-read answer for the next
 * request.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "tests/support/http_wire.h"

namespace glimmerbox_test {

namespace {

// Bodies larger than this are a broken server, not an answer.
constexpr std::size_t kMaxBodyBytes = 256 * 1024 * 1024;

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return find_header(headers, name).has_value();
}

// "HTTP/1.1 200 OK" into status and reason.
std::expected<std::pair<int, std::string>, std::string> parse_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    return std::unexpected(fmt::format("malformed status line \"{}\"", line));
  }
  const auto code = http_wire::parse_decimal(line.substr(9, 3));
  if (!code || *code < 100 || *code > 999 || (line.size() > 12 && line[12] != ' ')) {
    return std::unexpected(fmt::format("malformed status line \"{}\"", line));
  }
  return std::pair{static_cast<int>(*code),
                   std::string(line.size() > 13 ? line.substr(13) : std::string_view{})};
}

}  // namespace

struct HttpClient::Attempt {
  std::expected<HttpResponse, std::string> result;
  // The connection was found closed before any byte of the answer came: nothing was answered,
  // so the request may go again on a fresh connection.
  bool closed_unanswered = false;
};

namespace {

// What goes before and after the body on the wire: the head with its framing, and the end of a
// chunked body. The body itself is written from the request as it stands, never copied.
struct Framing {
  std::string before;
  std::string after;
};

// Copies method, target and headers without checking them, so a test can send malformed ones. A
// missing Host goes first, ahead of the request's own headers.
Framing framing_of(const HttpRequest& request, std::uint16_t port) {
  Framing out;
  out.before = fmt::format("{} {} HTTP/1.1\r\n", request.method, request.target);
  if (!has_header(request.headers, "host")) {
    out.before += fmt::format("Host: 127.0.0.1:{}\r\n", port);
  }
  for (const auto& [name, value] : request.headers) {
    out.before += fmt::format("{}: {}\r\n", name, value);
  }
  switch (request.framing) {
    case BodyFraming::kContentLength: {
      const bool bodiless_read =
          request.body.empty() && (request.method == "GET" || request.method == "HEAD");
      // An empty PUT or POST still announces "Content-Length: 0"; only an empty GET or HEAD goes
      // without. A header given by the test wins, even if its number differs from the body size.
      if (!has_header(request.headers, "content-length") && !bodiless_read) {
        out.before += fmt::format("Content-Length: {}\r\n", request.body.size());
      }
      out.before += "\r\n";
      break;
    }
    case BodyFraming::kNone:
      out.before += "\r\n";
      break;
    case BodyFraming::kChunked:
      if (!has_header(request.headers, "transfer-encoding")) {
        out.before += "Transfer-Encoding: chunked\r\n";
      }
      out.before += "\r\n";
      // The whole body travels as one chunk with its size in hex: 12 bytes give "c", the body, a
      // line end, then the closing "0" chunk. An empty body must skip this step, because a chunk
      // of size zero already ends the body.
      if (!request.body.empty()) {
        out.before += fmt::format("{:x}\r\n", request.body.size());
        out.after = "\r\n";
      }
      out.after += "0\r\n\r\n";
      break;
  }
  return out;
}

// Writes the parts in order as one stream, in as few calls as the socket takes them.
std::expected<void, std::string> write_all(int fd, std::array<std::string_view, 3> parts) {
  std::size_t first = 0;
  while (true) {
    // Skips parts that are empty or fully sent; once none is left the write is done. This is also
    // how the loop ends after a partial send.
    while (first < parts.size() && parts[first].empty()) {
      ++first;
    }
    if (first == parts.size()) {
      return {};
    }
    std::array<iovec, 3> pieces{};
    std::size_t count = 0;
    for (std::size_t i = first; i < parts.size(); ++i) {
      pieces[count++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // could end the test process.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return std::unexpected("send timed out");
      }
      return std::unexpected(fmt::format("send failed: {}", std::strerror(errno)));
    }
    // A send may stop anywhere, so the count is taken off the parts in order. With parts of 100,
    // 50 and 5 bytes and 120 sent, the first becomes empty, the second keeps 30 and the third
    // stays whole.
    auto left = static_cast<std::size_t>(sent);
    for (std::size_t i = first; i < parts.size() && left > 0; ++i) {
      const std::size_t taken = std::min(left, parts[i].size());
      parts[i].remove_prefix(taken);
      left -= taken;
    }
  }
}

}  // namespace

// Joins the same pieces that send() writes separately, so both give identical bytes for the same
// request and port.
std::string request_bytes(const HttpRequest& request, std::uint16_t port) {
  const Framing framing = framing_of(request, port);
  return framing.before + request.body + framing.after;
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout) {}

std::expected<void, std::string> HttpClient::connect() {
  socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_.valid()) {
    return std::unexpected(fmt::format("socket failed: {}", std::strerror(errno)));
  }
  http_wire::set_timeouts(socket_.get(), timeout_);
  const int one = 1;
  ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved before the reset, since closing the descriptor may change errno.
    const int error = errno;
    socket_.reset();
    return std::unexpected(
        fmt::format("couldn't connect to 127.0.0.1:{}: {}", port_, std::strerror(error)));
  }
  // Counted only after a successful connect, so refused attempts don't show up.
  ++connections_opened_;
  return {};
}

// Expects an open socket. A poll without waiting that reports nothing means the connection is idle
// and usable. Otherwise one byte is peeked: data is an error, end of stream or a socket error
// gives false, and EAGAIN means there was nothing to read after all.
std::expected<bool, std::string> HttpClient::connection_alive() {
  pollfd poll_fd{socket_.get(), POLLIN, 0};
  if (::poll(&poll_fd, 1, 0) == 0) {
    return true;
  }
  char byte = 0;
  const ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) {
    return std::unexpected("the server sent bytes after its last answer");
  }
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

HttpClient::Attempt HttpClient::exchange(std::array<std::string_view, 3> parts,
                                         bool head_only_reply) {
  // A server may answer early and close while the body is still going out (a refusal by the
  // length header): the answer is still read, and only when there is none does the write
  // failure stand.
  const auto written = write_all(socket_.get(), parts);
  http_wire::SocketReader reader(socket_.get());
  // Shared exit for read failures. The attempt counts as unanswered only if the connection closed
  // and the reader got no byte at all, so a timeout or a cut-off answer is not sent again. An
  // earlier write error is put in front of the read error.
  const auto fail = [&](const http_wire::ReadError& error) {
    const bool unanswered = !reader.received_any() && error.closed;
    std::string text = written ? error.text : fmt::format("{}; {}", written.error(), error.text);
    socket_.reset();
    return Attempt{std::unexpected(std::move(text)), unanswered};
  };

  HttpResponse response;
  // Runs once per head, with one reader throughout so that bytes buffered past an interim head are
  // kept. A 101 ends the loop as a final answer.
  while (true) {
    auto head = reader.read_head(kMaxHeadBytes);
    if (!head) {
      return fail(head.error());
    }
    auto parsed = http_wire::parse_head(*head);
    if (!parsed) {
      socket_.reset();
      return Attempt{std::unexpected(parsed.error())};
    }
    auto status = parse_status_line(parsed->start_line);
    if (!status) {
      socket_.reset();
      return Attempt{std::unexpected(status.error())};
    }
    response.status = status->first;
    response.reason = std::move(status->second);
    response.headers = std::move(parsed->headers);
    // Interim answers (100 Continue) come before the real one.
    if (response.status >= 200 || response.status == 101) {
      break;
    }
  }

  bool ends_with_connection = false;
  const auto transfer_encoding = response.header("transfer-encoding");
  const auto content_length = response.header("content-length");
  // The order of these branches matters: an answer without a body may still carry a length header,
  // and waiting for those bytes would run into the deadline. Chunked coding is tested before
  // Content-Length and so wins when both are present.
  if (head_only_reply || response.status == 204 || response.status == 304 ||
      response.status < 200) {
    // No body.
  } else if (transfer_encoding && http_wire::has_token(*transfer_encoding, "chunked")) {
    auto body = reader.read_chunked(kMaxBodyBytes);
    if (!body) {
      return fail(body.error());
    }
    response.body = *std::move(body);
  } else if (content_length) {
    const auto size = http_wire::parse_decimal(*content_length);
    if (!size || *size > kMaxBodyBytes) {
      socket_.reset();
      return Attempt{std::unexpected(fmt::format("bad Content-Length \"{}\"", *content_length))};
    }
    auto body = reader.read_exact(*size);
    if (!body) {
      return fail(body.error());
    }
    response.body = *std::move(body);
  } else {
    auto body = reader.read_to_end(kMaxBodyBytes);
    if (!body) {
      return fail(body.error());
    }
    response.body = *std::move(body);
    ends_with_connection = true;
  }

  // Leftover bytes would be taken for the start of the next answer, so they make this one fail.
  if (reader.has_unread()) {
    socket_.reset();
    return Attempt{std::unexpected("the server sent more bytes than its answer holds")};
  }
  const auto connection = response.header("connection");
  if (ends_with_connection || (connection && http_wire::has_token(*connection, "close"))) {
    socket_.reset();
  }
  return Attempt{std::move(response)};
}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) {
  const Framing framing = framing_of(request, port_);
  // These are views into framing and request, which both outlive the exchanges below.
  const std::array<std::string_view, 3> bytes = {framing.before, request.body, framing.after};
  const bool head_only = request.method == "HEAD";
  bool reused = false;
  if (socket_.valid()) {
    auto alive = connection_alive();
    if (!alive || !*alive) {
      socket_.reset();
    }
    // Passes on the stray-bytes error, after the socket has been closed above. Otherwise it
    // records whether the old connection is kept, which decides if a second try is allowed.
    reused = GX_TRY(std::move(alive));
  }
  if (!socket_.valid()) {
    GX_TRY(connect());
  }
  auto attempt = exchange(bytes, head_only);
  // A fresh connection that closes without answering is reported at once; only a reused one gets
  // the second try.
  if (!attempt.result && attempt.closed_unanswered && reused) {
    // The server closed the idle connection as the request went out.
    GX_TRY(connect());
    // exchange() takes the views by value, so bytes is untouched by the first try and the request
    // goes out whole again. This result stands, whatever it is.
    attempt = exchange(bytes, head_only);
  }
  return std::move(attempt.result);
}

std::expected<HttpResponse, std::string> HttpClient::send_raw(std::string_view bytes,
                                                              bool head_only_reply) {
  // Drops any open connection first, so leftovers of earlier requests can't affect the raw bytes.
  // There is no second try here.
  socket_.reset();
  GX_TRY(connect());
  return std::move(exchange({bytes, {}, {}}, head_only_reply).result);
}

}  // namespace glimmerbox_test
