#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests of clients: one connection at a time, each
// request read whole (body by Content-Length or chunked coding) and handed to the test, which
// answers with the exact bytes to write. Every request is kept for the test to look at.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/base/fd.h"
#include "tests/support/http_client.h"

namespace glimmerbox_test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  HttpHeaders headers;
  // The body as sent, chunked coding removed.
  std::string body;
  bool chunked = false;
  // Which connection it came on, counting from 1.
  int connection = 0;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

class LoopbackHttpServer {
 public:
  struct Reply {
    // Written as they are; empty writes nothing (a server that never answers).
    std::string bytes;
    // Close the connection after writing.
    bool close = false;
  };
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  // Listens on a free port of 127.0.0.1 at once; the handler runs on the server's thread.
  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::vector<ReceivedRequest> requests() const;
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  void run();
  void serve(int fd, int connection);

  Handler handler_;
  glimmerbox_core::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  int current_fd_ = -1;  // guarded by mutex_, for waking a blocked read at the end
  std::thread thread_;
};

// A whole answer with Content-Length, headers as given.
[[nodiscard]] std::string http_reply(int status, const HttpHeaders& headers, std::string_view body);

}  // namespace glimmerbox_test
