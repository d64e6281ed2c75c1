#pragma once
// An HTTPS server for tests, on 127.0.0.1 at a port of its own, with a certificate for 127.0.0.1
// and localhost made at start and written to a file that the test names in SSL_CERT_FILE. Each
// path follows a script: an answer with a status and body, a redirect, accepting and never
// answering, sending the head and then stalling the body, or a slow trickle. Every request's path
// and header fields are recorded. Every wait in it is bounded; the server stops with its object.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmerbox_test {

struct HttpsScript {
  enum class Mode {
    Answer,     // status, then body
    Redirect,   // status (302 unless set) with Location: location
    Silent,     // the request is read and never answered
    StallBody,  // the head with the body's full length, then nothing
    Trickle,    // the head, then one byte of the body every trickle_gap
  };
  Mode mode = Mode::Answer;
  unsigned status = 200;
  std::string body = {};
  std::string location = {};
  std::chrono::milliseconds trickle_gap{200};
};

struct SeenRequest {
  std::string path;
  // Field names in lower case, in the order they came.
  std::vector<std::pair<std::string, std::string>> headers;
};

class TestHttpsServer {
 public:
  // How long a stalled or silent answer holds its connection at most.
  static constexpr std::chrono::seconds kHoldLimit{60};

  TestHttpsServer();
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  // The script of a path (the request target, query included); unscripted paths answer 404.
  void script(std::string path, HttpsScript script);
  // "https://127.0.0.1:{port}{path}"
  [[nodiscard]] std::string url(std::string_view path) const;
  [[nodiscard]] std::uint16_t port() const;
  // The PEM file of the certificate, for SSL_CERT_FILE.
  [[nodiscard]] const std::filesystem::path& certificate_file() const;

  [[nodiscard]] std::vector<SeenRequest> requests() const;
  // How many requests asked for this path.
  [[nodiscard]] std::size_t requests_for(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox_test
