#pragma once
// A small blocking HTTP/1.1 client for tests, over one TCP connection to 127.0.0.1.
//
// It sends a request exactly as the test writes it (any method, target and headers, malformed
// ones included; with or without Content-Length, or chunked), or bytes of the test's own making,
// and reads one answer: status, headers (looked up case-insensitively) and the body by
// Content-Length, chunked transfer coding or the end of the connection. Every read and write
// has a deadline, so a server that never answers fails the test instead of hanging it.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/base/fd.h"

namespace glimmerbox_test {

// Header fields in the order sent or received; names keep the case they were written in.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive equality, for header names and tokens.
[[nodiscard]] bool equals_ignoring_case(std::string_view a, std::string_view b);

// The first field of that name, any case.
[[nodiscard]] std::optional<std::string> find_header(const HttpHeaders& headers,
                                                     std::string_view name);

// How a request's body goes on the wire.
enum class BodyFraming {
  // A Content-Length header with the body's size is added unless the headers already carry one;
  // a GET or HEAD without a body gets none, as HTTP clients send them.
  kContentLength,
  // The body follows the head as it is; no length header is added.
  kNone,
  // "Transfer-Encoding: chunked" is added and the body goes out in chunked coding.
  kChunked,
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  // Sent as given, in this order; "Host" is added when missing.
  HttpHeaders headers;
  std::string body;
  BodyFraming framing = BodyFraming::kContentLength;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{15'000};
  // The most a response head may take; a longer one is a broken server.
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = kDefaultTimeout);

  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads its answer. An open connection is reused unless the server
  // closed it; when a reused connection turns out closed before any byte of the answer came,
  // the request goes once more on a fresh one. The connection is closed after an answer that
  // says "Connection: close" or that ended with the connection. The error is a sentence on what
  // failed (connect, write, no answer in time, malformed answer).
  [[nodiscard]] std::expected<HttpResponse, std::string> send(const HttpRequest& request);

  // Writes the bytes as they are, on a fresh connection, and reads one answer. `head_only_reply`
  // is for requests whose answer has no body (HEAD).
  [[nodiscard]] std::expected<HttpResponse, std::string> send_raw(std::string_view bytes,
                                                                  bool head_only_reply = false);

  void close() { socket_.reset(); }
  [[nodiscard]] bool connected() const { return socket_.valid(); }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // How many TCP connections this client has opened, for tests of connection reuse.
  [[nodiscard]] int connections_opened() const { return connections_opened_; }

 private:
  [[nodiscard]] std::expected<void, std::string> connect();
  // Whether the open connection still looks usable: not closed by the server, no stray bytes.
  [[nodiscard]] std::expected<bool, std::string> connection_alive();

  struct Attempt;
  // Writes the parts one after the other (head, body, end of a chunked body) and reads the answer.
  [[nodiscard]] Attempt exchange(std::array<std::string_view, 3> parts, bool head_only_reply);

  std::uint16_t port_;
  std::chrono::milliseconds timeout_;
  glimmerbox_core::UniqueFd socket_;
  int connections_opened_ = 0;
};

// The bytes of a request as send() writes them (Host added, framing applied), for tests that
// change a detail and send the rest with send_raw.
[[nodiscard]] std::string request_bytes(const HttpRequest& request, std::uint16_t port);

}  // namespace glimmerbox_test
