#include "core/src/server/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/sanitizers.h"

namespace glimmerbox_core::server::http {
namespace {

using namespace std::chrono_literals;

// Generous: no test waits this long unless the server failed to answer or to close.
constexpr int kClientTimeoutSeconds = 5;

struct Answer {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// A blocking client that speaks raw bytes, so that any head at all can be sent, and reads answers
// with its own small parser rather than the server's.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{kClientTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The client sends nothing more: the server reads the end of the connection.
  void stop_sending() { ::shutdown(fd_, SHUT_WR); }

  // Exactly n bytes, or fewer when the connection ends or the wait times out.
  std::string read_exactly(std::size_t n) {
    while (buffer_.size() < n && receive()) {
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, out.size());
    return out;
  }

  // The next answer; nothing when the connection ended or stalled first.
  std::optional<Answer> read_answer(bool with_body = true) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) {
        return std::nullopt;
      }
    }
    Answer answer;
    std::string_view head(buffer_.data(), end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    if (status_line.substr(0, 9) != "HTTP/1.1 ") {
      return std::nullopt;
    }
    answer.status = static_cast<unsigned>(std::stoul(std::string(status_line.substr(9, 3))));
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      const std::size_t colon = line.find(':');
      answer.headers.add(std::string(line.substr(0, colon)),
                         std::string(line.substr(line.find_first_not_of(' ', colon + 1))));
      head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    }
    buffer_.erase(0, end + 4);
    const auto length = answer.headers.find("content-length");
    if (!length) {
      return std::nullopt;
    }
    if (with_body) {
      const std::size_t size = std::stoul(std::string(*length));
      answer.body = read_exactly(size);
      if (answer.body.size() != size) {
        return std::nullopt;
      }
    }
    return answer;
  }

  // True when something to read (or the end of the connection) comes within the time.
  bool readable_within(std::chrono::milliseconds time) {
    if (!buffer_.empty()) {
      return true;
    }
    pollfd fd{fd_, POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(time.count())) > 0;
  }

  // True when the server has closed the connection (and sent nothing more).
  bool closed_by_server() {
    if (!buffer_.empty()) {
      return false;
    }
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool receive() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::string_view extra_fields = {}) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n{}", method,
                     target, extra_fields, body.size(), body);
}

Handler answer(std::string text) {
  return [text](Request& request) -> Task<Response> {
    std::string body = text;
    for (const auto& [name, value] : request.params.values()) {
      body += fmt::format(" {}={}", name, value);
    }
    co_return Response::text(200, body);
  };
}

// Reads the body under the request's limit and answers it; a refused body is a 413.
Task<Response> echo(Request& request) {
  std::expected<std::string, BodyError> body = co_await request.read_body();
  if (!body) {
    co_return Response::text(body.error().kind == BodyError::Kind::TooLarge ? 413 : 400,
                             body.error().message);
  }
  co_return Response::text(200, *body);
}

class ServerTest : public ::testing::Test {
 protected:
  void start(Router router, ServerOptions options = {}) {
    options.address = "127.0.0.1";
    auto started = Server::start(runtime_, std::move(router), std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    server_ = std::move(*started);
  }
  std::uint16_t port() const { return server_->port(); }

  Runtime runtime_{{.io_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RoutesByMethodAndPatternOverOneConnection) {
  Router router;
  router.route("GET", "/v2/info", answer("info"))
      .route("PUT", "/v2/uploads/{upload_id}/chunks/{index}", answer("chunk"))
      .route("GET", "/v2/uploads/{upload_id}", answer("upload"))
      .route("GET", "/v2/uploads/list", answer("list"))
      .route("GET", "/v2/verifications/{id}", answer("verification get"))
      .route("PUT", "/v2/verifications/{id}", answer("verification put"))
      .fallback(
          [](Request&) -> Task<Response> { co_return Response::text(404, "no such endpoint"); });
  start(std::move(router));

  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
    std::string allow = {};
  };
  const std::vector<Case> cases = {
      {"GET", "/v2/info", 200, "info"},
      {"GET", "/v2/info?x=1", 200, "info"},
      {"PUT", "/v2/uploads/u-1/chunks/7", 200, "chunk upload_id=u-1 index=7"},
      {"GET", "/v2/uploads/u-1", 200, "upload upload_id=u-1"},
      {"GET", "/v2/uploads/list", 200, "list"},
      {"GET", "/v2/verifications/v9", 200, "verification get id=v9"},
      {"PUT", "/v2/verifications/v9", 200, "verification put id=v9"},
      {"POST", "/v2/verifications/v9", 405, "method not allowed", "GET, PUT"},
      {"get", "/v2/info", 405, "method not allowed", "GET"},
      {"GET", "/v2/nothing", 404, "no such endpoint"},
      {"GET", "/v2/info/", 404, "no such endpoint"},
      {"PUT", "/v2/uploads//chunks/7", 404, "no such endpoint"},
      {"PUT", "/v2/uploads/u-1/chunks/7/more", 404, "no such endpoint"},
  };
  RawClient client(port());
  for (const Case& c : cases) {
    client.send(request(c.method, c.target));
    const std::optional<Answer> got = client.read_answer();
    ASSERT_TRUE(got.has_value()) << c.method << " " << c.target;
    EXPECT_EQ(got->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got->body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(got->headers.find("allow").value_or(""), c.allow) << c.method << " " << c.target;
  }
}

TEST_F(ServerTest, BodyLimitsOfRouteAndRouter) {
  Router router;
  router.route("POST", "/pair", echo, 8).route("POST", "/info", echo).body_limit(16);
  start(std::move(router));

  const std::vector<std::tuple<std::string, std::size_t, unsigned>> cases = {
      {"/pair", 8, 200}, {"/pair", 9, 413}, {"/info", 16, 200}, {"/info", 17, 413}};
  for (const auto& [path, size, status] : cases) {
    RawClient client(port());
    const std::string body(size, 'b');
    client.send(request("POST", path, body));
    const std::optional<Answer> got = client.read_answer();
    ASSERT_TRUE(got.has_value()) << path << " " << size;
    EXPECT_EQ(got->status, status) << path << " " << size;
    if (status == 200) {
      EXPECT_EQ(got->body, body);
    }
    // What the handler left unread is discarded and the connection goes on, unless it is more
    // than the router would ever read.
    if (size > 16) {
      EXPECT_TRUE(client.closed_by_server()) << path << " " << size;
      continue;
    }
    client.send(request("POST", "/info", "next"));
    const std::optional<Answer> next = client.read_answer();
    ASSERT_TRUE(next.has_value()) << path << " " << size;
    EXPECT_EQ(next->body, "next");
  }

  // A declared length over the limit is refused before a byte of it is sent; as its body would
  // be longer than anything the router reads, the connection closes.
  RawClient client(port());
  client.send("POST /pair HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
  const std::optional<Answer> got = client.read_answer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 413);
  EXPECT_EQ(got->headers.find("connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(ServerTest, ABodyReadInPiecesIsWholeOrFailsWhenCutOff) {
  // What the handler read, piece by piece into a small buffer, or how the read failed.
  struct Outcome {
    std::optional<std::uint64_t> declared;
    std::string bytes;
    std::optional<BodyError::Kind> failure;
  };
  auto outcome = std::make_shared<std::promise<Outcome>>();
  Router router;
  router.route("PUT", "/piece", [&outcome](Request& request) -> Task<Response> {
    Outcome out{request.body().remaining_length(), {}, std::nullopt};
    std::array<std::uint8_t, 7> piece{};
    for (;;) {
      const auto n = co_await request.body().read_some(piece);
      if (!n) {
        out.failure = n.error().kind;
        break;
      }
      if (*n == 0) {
        break;
      }
      out.bytes.append(reinterpret_cast<const char*>(piece.data()), *n);
    }
    outcome->set_value(out);
    co_return Response::text(200, "read");
  });
  start(std::move(router));

  const std::string body(100, 'p');
  {
    RawClient client(port());
    client.send(request("PUT", "/piece", body));
    ASSERT_TRUE(client.read_answer().has_value());
    const Outcome whole = outcome->get_future().get();
    EXPECT_EQ(whole.declared, 100u);
    EXPECT_EQ(whole.bytes, body);
    EXPECT_FALSE(whole.failure.has_value());
  }
  outcome = std::make_shared<std::promise<Outcome>>();
  {
    RawClient client(port());
    client.send("PUT /piece HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + body.substr(0, 40));
    client.stop_sending();
    const Outcome cut = outcome->get_future().get();
    EXPECT_EQ(cut.bytes.size(), 40u);
    EXPECT_EQ(cut.failure, BodyError::Kind::Failed);
  }
}

// Middleware in the manner of a sealing layer: it judges the head first, may drain the body and
// answer itself, answers the framing faults it finds in the head, reads and replaces the body,
// and rewrites the handler's answer.
struct Gate {
  std::promise<void> head_seen;
  std::atomic<bool> signalled = false;
};

Middleware sealing_like(Gate& gate) {
  return [&gate](Request& request, const Handler& next) -> Task<Response> {
    if (!gate.signalled.exchange(true)) {
      gate.head_seen.set_value();
    }
    const Headers& headers = request.head.headers;
    if (headers.contains("x-refuse")) {
      co_await request.body().drain(64);
      co_return Response::text(403, "refused");
    }
    if (headers.contains("transfer-encoding") || !headers.contains("content-length")) {
      co_return Response::text(411, "length required");
    }
    if (!parse_content_length(*headers.find("content-length"))) {
      co_return Response::text(400, "Content-Length is not a number");
    }
    std::expected<std::string, BodyError> body =
        co_await request.body().read_all(request.body_limit);
    if (!body) {
      co_return body.error().kind == BodyError::Kind::TooLarge
          ? Response::text(413, "request body too large")
          : Response::text(400, "couldn't read the body: " + body.error().message);
    }
    std::string opened = *body;
    for (char& c : opened) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    request.body().replace(std::move(opened));
    Response response = co_await next(request);
    response.headers.set("X-Sealed", "yes");
    co_return response;
  };
}

TEST_F(ServerTest, MiddlewareJudgesTheHeadBeforeTheBodyArrivesAndDrains) {
  Gate gate;
  Router router;
  router.route("PUT", "/v2/assets/{key}", echo).wrap_routes(sealing_like(gate));
  start(std::move(router));

  RawClient client(port());
  client.send("PUT /v2/assets/a HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
  // The body is sent only once the middleware has run on the head alone.
  ASSERT_EQ(gate.head_seen.get_future().wait_for(std::chrono::seconds(kClientTimeoutSeconds)),
            std::future_status::ready);
  client.send("hello");
  std::optional<Answer> got = client.read_answer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "HELLO");
  EXPECT_EQ(got->headers.find("x-sealed"), "yes");

  // Drained whole (10 bytes) or in part (64 of 100, the rest discarded by the connection): either
  // way the next request on the connection starts at the right byte.
  for (const std::size_t size : {10, 100}) {
    client.send(request("PUT", "/v2/assets/a", std::string(size, 'd'), "X-Refuse: 1\r\n"));
    got = client.read_answer();
    ASSERT_TRUE(got.has_value()) << size;
    EXPECT_EQ(got->status, 403);
    client.send(request("PUT", "/v2/assets/a", "again"));
    got = client.read_answer();
    ASSERT_TRUE(got.has_value()) << size;
    EXPECT_EQ(got->body, "AGAIN");
  }
}

TEST_F(ServerTest, HeadsBeyondTheFramingReachTheMiddleware) {
  Gate gate;
  Router router;
  router.route("PUT", "/v2/assets/{key}", echo).wrap_routes(sealing_like(gate));
  start(std::move(router));

  struct Case {
    std::string name, fields, body;
    unsigned status;
    std::string answer;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"plus sign", "Content-Length: +5\r\n", "hello", 200, "HELLO", false},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 411,
       "length required", true},
      {"chunked with length", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", 411, "length required", true},
      {"not a number", "Content-Length: 5x\r\n", "hello", 400, "Content-Length is not a number",
       true},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", 400,
       "couldn't read the body: the request gives no body length this server reads", true},
  };
  for (const Case& c : cases) {
    RawClient client(port());
    client.send(fmt::format("PUT /v2/assets/a HTTP/1.1\r\n{}\r\n{}", c.fields, c.body));
    const std::optional<Answer> got = client.read_answer();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->status, c.status) << c.name;
    EXPECT_EQ(got->body, c.answer) << c.name;
    if (c.closes) {
      EXPECT_EQ(got->headers.find("connection"), "close") << c.name;
      EXPECT_TRUE(client.closed_by_server()) << c.name;
    } else {
      client.send(request("PUT", "/v2/assets/a", "next"));
      const std::optional<Answer> next = client.read_answer();
      ASSERT_TRUE(next.has_value()) << c.name;
      EXPECT_EQ(next->body, "NEXT") << c.name;
    }
  }
}

TEST_F(ServerTest, RefusesMalformedAndOversizedHeadsAndCloses) {
  Router router;
  router.route("GET", "/", answer("root"));
  start(std::move(router));

  // A head of exactly the limit is read; one byte more is not.
  const auto head_of_size = [](std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  struct Case {
    std::string name, bytes;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"head at the limit", head_of_size(16 * 1024), 200},
      {"head over the limit", head_of_size(16 * 1024 + 1), 431},
      {"endless head", "GET / HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p'), 431},
      {"no version", "GET /\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"folded field", "GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", 400},
      {"bare line feed", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
      // No CR LF CR LF will ever end these: refused at once, not held until the idle timeout.
      {"bare line feeds only", "GET / HTTP/1.1\n\n", 400},
      {"field ended by a bare line feed", "GET / HTTP/1.1\r\nHost: x\n\n", 400},
  };
  for (const Case& c : cases) {
    RawClient client(port());
    client.send(c.bytes);
    const std::optional<Answer> got = client.read_answer();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
  }
}

TEST_F(ServerTest, KeepsConnectionsAliveAndDiscardsUnreadBodies) {
  Router router;
  router.route("POST", "/ignore", answer("ignored"))
      .route("POST", "/echo", echo)
      .route("HEAD", "/echo", answer("header only"))
      .route("GET", "/throw", [](Request&) -> Task<Response> {
        throw std::runtime_error("broken handler");
        co_return Response{};
      });
  std::vector<std::string> reports;
  std::mutex reports_mutex;
  ServerOptions options;
  options.report = [&](ReportLevel, std::string_view message) {
    std::lock_guard lock(reports_mutex);
    reports.emplace_back(message);
  };
  start(std::move(router), std::move(options));

  // Sent at once: the body the first handler leaves unread must not be taken for a head, and the
  // answer to HEAD has no body that could be taken for the next answer.
  RawClient client(port());
  client.send(request("POST", "/ignore", "GET /ignore HTTP/1.1\r\n\r\n") +
              request("HEAD", "/echo") + request("POST", "/echo", "second"));
  std::optional<Answer> got = client.read_answer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "ignored");
  got = client.read_answer(false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->headers.find("content-length"), "11");
  got = client.read_answer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "second");
  EXPECT_FALSE(got->headers.contains("connection"));

  const std::vector<std::pair<std::string, std::string>> closing = {
      {"asked to close", "POST /echo HTTP/1.1\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
      {"HTTP/1.0", "POST /echo HTTP/1.0\r\nContent-Length: 1\r\n\r\nx"},
      {"handler threw", "GET /throw HTTP/1.1\r\n\r\n"},
  };
  for (const auto& [name, bytes] : closing) {
    RawClient closing_client(port());
    closing_client.send(bytes);
    got = closing_client.read_answer();
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(got->status, name == "handler threw" ? 500u : 200u) << name;
    EXPECT_TRUE(closing_client.closed_by_server()) << name;
  }
  std::lock_guard lock(reports_mutex);
  EXPECT_EQ(reports, std::vector<std::string>{"a handler of GET /throw threw: broken handler"});
}

TEST_F(ServerTest, SendsTheInterimAnswerOnlyWhenTheBodyIsRead) {
  Router router;
  router.route("PUT", "/echo", echo).route("PUT", "/small", echo, 4);
  start(std::move(router));

  RawClient client(port());
  client.send("PUT /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(client.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("body");
  std::optional<Answer> got = client.read_answer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "body");

  // Refused on its declared length: no interim answer, so the client may never send the body,
  // and the connection can't go on.
  client.send("PUT /small HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  got = client.read_answer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 413);
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(ServerTest, ClosesConnectionsIdleForTheTimeout) {
  Router router;
  router.route("GET", "/", answer("root"));
  ServerOptions options;
  options.idle_timeout = 100ms;
  start(std::move(router), std::move(options));

  RawClient silent(port());
  EXPECT_TRUE(silent.closed_by_server());
  RawClient stalled(port());
  stalled.send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(stalled.closed_by_server());
}

// Waits, within the clients' generous bound, until the condition holds; true when it did.
bool eventually(const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kClientTimeoutSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(ServerTest, AnswersAHeadThatTricklesPastItsDeadlineWith408) {
  Router router;
  router.route("GET", "/", answer("root"));
  ServerOptions options;
  options.head_deadline = 2s;  // the idle timeout stays at its minute
  start(std::move(router), std::move(options));

  RawClient client(port());
  client.send(request("GET", "/"));
  ASSERT_TRUE(client.read_answer().has_value());
  // Waiting between requests, however long, is the idle timeout's: the head's deadline counts
  // from its first byte.
  std::this_thread::sleep_for(3s);

  // One byte a second, each of which would restart the idle timeout.
  const std::string head = "GET / HTTP/1.1\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n";
  const auto first_byte = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < 10 && !client.readable_within(sent == 0 ? 0ms : 1s); ++sent) {
    client.send(head.substr(sent, 1));
  }
  const std::optional<Answer> got = client.read_answer();
  const auto took = std::chrono::steady_clock::now() - first_byte;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 408);
  EXPECT_EQ(got->headers.find("connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 5s);
}

TEST_F(ServerTest, AnswersABodyThatFallsBelowTheMinimumRateWith408) {
  Router router;
  router.route("PUT", "/echo", echo);
  ServerOptions options;
  options.body_min_rate = 100;
  options.body_rate_window = 1s;
  start(std::move(router), std::move(options));

  // 800 bytes over two seconds, longer than a window, but each 100 bytes well within one.
  RawClient steady(port());
  const std::string body(800, 'b');
  steady.send("PUT /echo HTTP/1.1\r\nContent-Length: 800\r\n\r\n");
  for (std::size_t at = 0; at < body.size(); at += 100) {
    std::this_thread::sleep_for(250ms);
    steady.send(body.substr(at, 100));
  }
  std::optional<Answer> got = steady.read_answer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, body);

  // A byte every quarter of a second: 4 bytes in the window that needs 100.
  RawClient trickle(port());
  trickle.send("PUT /echo HTTP/1.1\r\nContent-Length: 800\r\n\r\n");
  const auto head_sent = std::chrono::steady_clock::now();
  for (int sent = 0; sent < 40 && !trickle.readable_within(250ms); ++sent) {
    trickle.send("b");
  }
  got = trickle.read_answer();
  const auto took = std::chrono::steady_clock::now() - head_sent;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 408);
  EXPECT_EQ(got->body, "request body came too slowly");
  EXPECT_TRUE(trickle.closed_by_server());
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
}

TEST_F(ServerTest, AtTheCapTheConnectionWaitingLongestMakesRoom) {
  Router router;
  router.route("GET", "/", answer("root"));
  ServerOptions options;
  options.max_connections = 2;
  start(std::move(router), std::move(options));
  const auto counts_are = [this](std::size_t held, std::size_t idle) {
    return [this, held, idle] {
      const ConnectionCounts counts = server_->connection_counts();
      return counts.held == held && counts.idle == idle;
    };
  };
  const auto served = [](RawClient& client) {
    client.send(request("GET", "/"));
    const std::optional<Answer> got = client.read_answer();
    return got && got->status == 200;
  };

  // a waits between keep-alive requests, b has sent nothing yet: both idle, a the longer.
  RawClient a(port());
  ASSERT_TRUE(served(a));
  ASSERT_TRUE(eventually(counts_are(1, 1)));
  RawClient b(port());
  ASSERT_TRUE(eventually(counts_are(2, 2)));
  RawClient c(port());
  EXPECT_TRUE(a.closed_by_server());
  ASSERT_TRUE(served(c));
  ASSERT_TRUE(eventually(counts_are(2, 2)));

  // b, the older connection, was idle the shorter time once it was served: c makes room.
  ASSERT_TRUE(served(b));
  ASSERT_TRUE(eventually(counts_are(2, 2)));
  RawClient d(port());
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(served(b));
  EXPECT_TRUE(served(d));
  // Both wait for their next request again before their heads begin, so that the counts below
  // tell which of them the server has seen start.
  ASSERT_TRUE(eventually(counts_are(2, 2)));

  // With none idle, the connection longest on an unfinished head makes room: b's began first.
  b.send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(eventually(counts_are(2, 1)));
  d.send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(eventually(counts_are(2, 0)));
  RawClient e(port());
  EXPECT_TRUE(b.closed_by_server());
  d.send("\r\n");
  const std::optional<Answer> got = d.read_answer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(served(e));
}

// Half-sent heads, each renewed as soon as the server closes it, from many more connections than
// the cap: every request a phone sends in the meantime is answered.
TEST_F(ServerTest, HalfSentHeadsKeptRenewedDontKeepAPhoneOut) {
  Router router;
  router.route("GET", "/", answer("root"));
  start(std::move(router));
  constexpr std::size_t kHeads = 300;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> renewed{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<RawClient>> heads;
    for (std::size_t i = 0; i < kHeads; ++i) {
      heads.push_back(std::make_unique<RawClient>(port()));
      heads.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    while (!done) {
      for (auto& head : heads) {
        if (head->readable_within(0ms)) {
          head = std::make_unique<RawClient>(port());
          head->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
          ++renewed;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // Once the flood fills the cap.
  EXPECT_TRUE(eventually([&] { return renewed > 0; }));
  std::size_t answered = 0;
  constexpr std::size_t kTries = 25;
  for (std::size_t i = 0; i < kTries; ++i) {
    RawClient phone(port());
    phone.send(request("GET", "/"));
    const std::optional<Answer> got = phone.read_answer();
    answered += got && got->status == 200 ? 1 : 0;
    std::this_thread::sleep_for(20ms);
  }
  done = true;
  flood.join();
  EXPECT_EQ(answered, kTries);
  EXPECT_GT(renewed.load(), kHeads - kMaxConnections);
}

// Reports kept for the test to read, with a wait for the next.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<ReportLevel, std::string>> seen;

  void add(ReportLevel level, std::string_view message) {
    std::lock_guard lock(mutex);
    seen.emplace_back(level, message);
    changed.notify_all();
  }
  bool wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(kClientTimeoutSeconds),
                            [&] { return seen.size() >= count; });
  }
};

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count - 1;  // the listing's own
}

TEST_F(ServerTest, TheListenerAndItsConnectionsCloseOnExec) {
  Router router;
  router.route("GET", "/", answer("root"));
  start(std::move(router));
  RawClient client(port());
  client.send(request("GET", "/"));
  ASSERT_TRUE(client.read_answer().has_value());

  // The server's own sockets are those bound to its port; the test's client is bound elsewhere.
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().native());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port()) {
      continue;
    }
    ++seen;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(seen, 2u);  // the listener and the accepted connection
}

TEST_F(ServerTest, AcceptsThatFailBackOffAndAreReportedOncePerRun) {
  if (glimmerbox_test::kSanitized) {
    GTEST_SKIP() << "uses up the descriptors that the sanitizers' runtime needs";
  }
  constexpr int kConnections = 16;
  Router router;
  router.route("GET", "/", answer("root"));
  Reports reports;
  ServerOptions options;
  options.report = [&](ReportLevel level, std::string_view message) {
    reports.add(level, message);
  };
  start(std::move(router), std::move(options));

  // The connections come from a child, whose descriptors don't count against this process's.
  int go[2], ready[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    if (::read(go[0], &byte, 1) != 1) {
      ::_exit(1);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kConnections; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(1);
      }
    }
    if (::write(ready[1], "r", 1) != 1) {
      ::_exit(1);
    }
    ::close(go[1]);
    while (::read(go[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(ready[1]);

  // Room for two accepted connections; the rest wait in the backlog while accepts fail.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = open_descriptors() + 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto failing_from = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  pollfd connected{ready[0], POLLIN, 0};
  const bool child_connected = ::poll(&connected, 1, kClientTimeoutSeconds * 1000) == 1;
  const bool failing = reports.wait_for_count(1);
  // Long enough for several failed tries, however they are spaced.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // In milliseconds.
  const double failing_for =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - failing_from)
          .count();
  const bool recovered = reports.wait_for_count(2);
  ::close(go[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(child_connected);
  ASSERT_TRUE(failing);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::lock_guard lock(reports.mutex);
  ASSERT_EQ(reports.seen.size(), 2u);
  EXPECT_EQ(reports.seen[0].first, ReportLevel::Trouble);
  EXPECT_EQ(reports.seen[0].second, "couldn't accept connections: Too many open files");
  EXPECT_EQ(reports.seen[1].first, ReportLevel::Recovered);
  unsigned failures = 0;
  ASSERT_EQ(std::sscanf(reports.seen[1].second.c_str(),
                        "accepting connections again after %u failed tries", &failures),
            1)
      << reports.seen[1].second;
  // Tried again more than once, but with pauses that double from 10 ms up to a second: a
  // fixed pause would have made a hundred tries in that time.
  RecordProperty("failed_tries", static_cast<int>(failures));
  RecordProperty("failing_ms", static_cast<int>(failing_for));
  EXPECT_GE(failures, 2u);
  EXPECT_LE(failures, 2 + std::log2(1 + failing_for / 10) + failing_for / 1000) << failing_for;

  RawClient client(port());
  client.send(request("GET", "/"));
  const std::optional<Answer> got = client.read_answer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "root");
}

TEST_F(ServerTest, ShutdownLetsARequestFinishAndClosesIdleConnectionsAtOnce) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router router;
  router.route("GET", "/fast", answer("fast"))
      .route("GET", "/slow", [&](Request&) -> Task<Response> {
        entered.set_value();
        auto wait = [released] { released.wait(); };
        co_await run_blocking(runtime_.blocking(), std::move(wait));
        co_return Response::text(200, "slow");
      });
  ServerOptions options;
  options.shutdown_grace = 30s;  // far beyond any wait of this test
  start(std::move(router), std::move(options));

  RawClient idle(port());
  idle.send(request("GET", "/fast"));
  ASSERT_TRUE(idle.read_answer().has_value());
  RawClient busy(port());
  busy.send(request("GET", "/slow"));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(kClientTimeoutSeconds)),
            std::future_status::ready);

  std::thread stopper([&] { server_->stop(); });
  // Closed while the other request is still held: not at the end of the grace.
  EXPECT_TRUE(idle.closed_by_server());
  RawClient late(port());
  EXPECT_TRUE(!late.connected() || late.closed_by_server());

  release.set_value();
  const std::optional<Answer> got = busy.read_answer();
  stopper.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "slow");
  EXPECT_EQ(got->headers.find("connection"), "close");
  EXPECT_TRUE(busy.closed_by_server());
}

TEST_F(ServerTest, ShutdownClosesStalledConnectionsWhenTheGraceEnds) {
  Router router;
  router.route("PUT", "/echo", echo);
  ServerOptions options;
  options.shutdown_grace = 200ms;
  start(std::move(router), std::move(options));

  RawClient in_head(port());
  in_head.send("PUT /echo HTTP/1.1\r\nContent-");
  RawClient in_body(port());
  in_body.send("PUT /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part");
  // Both connections are registered and busy before the stop begins.
  RawClient probe(port());
  probe.send("PUT /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(probe.read_answer().has_value());

  const auto started = std::chrono::steady_clock::now();
  server_->stop();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(in_head.closed_by_server());
  const std::optional<Answer> partial = in_body.read_answer();
  EXPECT_FALSE(partial.has_value());
}

// Binding claims the port before anything can be served: a second bind on it fails, a client that
// connects meanwhile waits in the listen queue and is answered once serving starts, and a bound
// server dropped without serving frees the port at once.
TEST_F(ServerTest, BindClaimsThePortAndServeStartsAnsweringWhoWaited) {
  ServerOptions options;
  options.address = "127.0.0.1";
  auto bound = Server::bind(runtime_, options);
  ASSERT_TRUE(bound.has_value()) << bound.error().message;
  const std::uint16_t port = (*bound)->port();
  ServerOptions same = options;
  same.port = port;
  const auto second = Server::bind(runtime_, same);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("couldn't listen on 127.0.0.1:"), std::string::npos);

  RawClient early(port);
  ASSERT_TRUE(early.connected());
  early.send(request("GET", "/v2/info"));
  Router router;
  router.route("GET", "/v2/info", answer("info"));
  (*bound)->serve(std::move(router));
  const std::optional<Answer> got = early.read_answer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "info");
  (*bound)->stop();

  auto unserved = Server::bind(runtime_, same);
  ASSERT_TRUE(unserved.has_value()) << unserved.error().message;
  unserved->reset();
  auto again = Server::bind(runtime_, same);
  EXPECT_TRUE(again.has_value()) << again.error().message;
}

}  // namespace
}  // namespace glimmerbox_core::server::http
