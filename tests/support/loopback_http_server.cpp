/*
 * Accepts connections on a background thread and serves them in turn: each request is read through
 * a SocketReader, recorded, passed to the handler and answered with the bytes it returns. The
 * constructor listens before it starts the thread, so clients can connect once it returns. The
 * destructor sets stopping_, shuts down the sockets the thread may be blocked on, then joins it.
 * The test's thread and the server's share the recorded requests and current_fd_ under mutex_.
 */
#include "tests/support/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include <fmt/core.h>

#include "tests/support/http_wire.h"

namespace glimmerbox_test {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 256 * 1024 * 1024;
// An idle connection is dropped after this wait, which lets the next one be accepted.
constexpr std::chrono::milliseconds kReadTimeout{15'000};

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // sin_port stays 0, which makes bind choose a port; getsockname then writes the chosen one back
  // here.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener_.valid() ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the loopback test server couldn't listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, so that a failure above throws with no thread left to join.
  thread_ = std::thread([this] { run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Set before the shutdowns, so that the woken thread sees it and leaves its loops.
  stopping_ = true;
  // Shutting a socket down wakes a thread blocked in accept or recv on it.
  ::shutdown(listener_.get(), SHUT_RDWR);
  {
    // run() resets current_fd_ under this lock before it closes the connection, so the number
    // can't belong to another descriptor by now.
    std::lock_guard lock(mutex_);
    if (current_fd_ >= 0) {
      ::shutdown(current_fd_, SHUT_RDWR);
    }
  }
  thread_.join();
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::run() {
  while (!stopping_) {
    glimmerbox_core::UniqueFd connection(
        ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      continue;
    }
    {
      // The destructor may have run its shutdowns between accept and here, when current_fd_ was
      // still -1. Without this second check the thread would go on to serve a connection that
      // nothing wakes.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
      current_fd_ = connection.get();
    }
    serve(connection.get(), ++connections_);
    std::lock_guard lock(mutex_);
    current_fd_ = -1;
  }
}

// Each return ends the connection, which run() then closes; a malformed request gets no answer and
// isn't recorded. One reader serves the whole connection, as it may already hold the start of the
// next request.
void LoopbackHttpServer::serve(int fd, int connection) {
  http_wire::set_timeouts(fd, kReadTimeout);
  http_wire::SocketReader reader(fd);
  while (!stopping_) {
    auto head = reader.read_head(kMaxHead);
    if (!head) {
      return;
    }
    auto parsed = http_wire::parse_head(*head);
    if (!parsed) {
      return;
    }
    ReceivedRequest request;
    request.connection = connection;
    const std::string& line = parsed->start_line;
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
    // characters between them.
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    if (first == std::string::npos || last == first) {
      return;
    }
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, last - first - 1);
    request.headers = std::move(parsed->headers);
    const auto transfer_encoding = request.header("transfer-encoding");
    const auto content_length = request.header("content-length");
    // Chunked coding takes precedence over Content-Length; with neither, the body stays empty.
    if (transfer_encoding && http_wire::has_token(*transfer_encoding, "chunked")) {
      request.chunked = true;
      auto body = reader.read_chunked(kMaxBody);
      if (!body) {
        return;
      }
      request.body = *std::move(body);
    } else if (content_length) {
      const auto size = http_wire::parse_decimal(*content_length);
      if (!size || *size > kMaxBody) {
        return;
      }
      auto body = reader.read_exact(*size);
      if (!body) {
        return;
      }
      request.body = *std::move(body);
    }
    {
      // Recorded before the answer goes out, so a client that has its answer finds the request in
      // requests(). The lock ends before the handler runs, so the handler may call requests() too.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const Reply reply = handler_(request);
    if (!reply.bytes.empty() && !http_wire::write_all(fd, reply.bytes)) {
      return;
    }
    if (reply.close) {
      return;
    }
  }
}

// Content-Length is added from the body's size in bytes, so `headers` shouldn't carry one.
std::string http_reply(int status, const HttpHeaders& headers, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\n", status);
  for (const auto& [name, value] : headers) {
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  return out;
}

}  // namespace glimmerbox_test
