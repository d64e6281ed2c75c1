#include "core/src/server/http/server.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/src/server/http/head.h"

namespace glimmerbox_core::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Reads from the socket are at most this large; the connection's buffer is reserved to it.
constexpr std::size_t kReadChunk = 64 * 1024;
// After the last answer on a connection that closes, what the client still sends is read and
// thrown away for at most this long: closing with unread bytes would reset the connection, and
// the client could lose the answer before reading it.
constexpr std::chrono::seconds kLingerTime(2);
// How long a shutdown waits for the io threads to carry out its last closes.
constexpr std::chrono::seconds kCloseWait(1);
// The pause after a failed accept (say, out of file descriptors) before the next one.
constexpr std::chrono::milliseconds kAcceptRetryPause(100);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class Connection;

}  // namespace

struct Server::Shared {
  Shared(asio::io_context& io, Router router, ServerOptions options)
      : io(io),
        router(std::move(router)),
        options(std::move(options)),
        acceptor(asio::make_strand(io)) {}

  asio::io_context& io;
  const Router router;
  const ServerOptions options;
  // Used on its own strand only.
  tcp::acceptor acceptor;

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex. Connections register here while they live; the server keeps no strong
  // reference to them, so a connection ends with its coroutine.
  bool stopping = false;
  bool accepting = false;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections;

  void report(std::string_view message) const {
    if (options.report) {
      options.report(message);
    }
  }
};

namespace {

std::string describe(const error_code& error) {
  return error.message();
}

class SocketBody;

// One accepted connection. Everything here runs on the connection's strand: its coroutine, and
// the shutdown calls the server posts to it.
class Connection {
 public:
  Connection(std::shared_ptr<Server::Shared> shared, tcp::socket socket)
      : shared_(std::move(shared)), stream_(std::move(socket)) {
    buffer_.reserve(kReadChunk);
  }

  ~Connection() {
    std::lock_guard lock(shared_->mutex);
    shared_->connections.erase(this);
    shared_->changed.notify_all();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return stream_.get_executor(); }

  asio::awaitable<void> run();

  // The server stops: an idle connection closes now, a busy one after its answer.
  void begin_shutdown() {
    stopping_ = true;
    if (waiting_for_head_) {
      stream_.close();
    }
  }
  // The shutdown's grace is over.
  void force_close() {
    stopping_ = true;
    broken_ = true;
    stream_.close();
  }

  // For the body: makes sure some received bytes are buffered; gives the failure's text when
  // none can be had.
  asio::awaitable<std::optional<std::string>> fill();
  // Takes up to max bytes from the front of the buffer.
  std::string_view take(std::uint64_t max) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, buffer_.size()));
    taken_ = std::string_view(static_cast<const char*>(buffer_.data().data()), n);
    return taken_;
  }
  void consume_taken() { buffer_.consume(taken_.size()); }
  asio::awaitable<std::optional<std::string>> send_continue();

 private:
  asio::awaitable<bool> read_head(HeadParse& parse);
  asio::awaitable<void> write(Response& response, bool close, bool without_body);
  asio::awaitable<void> answer_and_close(unsigned status, std::string text);
  // Ends the connection after its last answer. When the client may still be sending (a body not
  // read, bytes after the head), what it sends is read and thrown away for a while first.
  asio::awaitable<void> close_after_answer(bool client_may_send);

  std::shared_ptr<Server::Shared> shared_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string_view taken_;
  // Waiting for the first byte of a request: nothing would be lost by closing now.
  bool waiting_for_head_ = false;
  bool stopping_ = false;
  // A read or write failed, or the socket was closed: no further byte will move.
  bool broken_ = false;
};

// The body of the request being served, read from the connection on demand.
class SocketBody final : public BodySource {
 public:
  SocketBody(Connection& connection, const Framing& framing)
      : connection_(connection),
        delimited_(framing.length.has_value()),
        remaining_(framing.length.value_or(0)),
        expect_continue_(framing.expect_continue) {}

  Task<std::expected<std::string, BodyError>> read_all(std::uint64_t limit) override {
    if (replacement_) {
      co_return co_await replacement_->read_all(limit);
    }
    if (!delimited_) {
      co_return std::unexpected(
          BodyError{BodyError::Kind::Failed, "the request gives no body length this server reads"});
    }
    if (remaining_ > limit) {
      co_return std::unexpected(BodyError{
          BodyError::Kind::TooLarge,
          fmt::format("the body of {} bytes is over the limit of {} bytes", remaining_, limit)});
    }
    std::string body;
    // Grown as bytes arrive: a declared length alone reserves no memory.
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kReadChunk)));
    if (std::optional<std::string> failure = co_await prepare()) {
      co_return std::unexpected(BodyError{BodyError::Kind::Failed, std::move(*failure)});
    }
    while (remaining_ > 0) {
      if (std::optional<std::string> failure = co_await connection_.fill()) {
        co_return std::unexpected(BodyError{BodyError::Kind::Failed, std::move(*failure)});
      }
      const std::string_view bytes = connection_.take(remaining_);
      body.append(bytes);
      remaining_ -= bytes.size();
      connection_.consume_taken();
    }
    co_return body;
  }

  Task<void> drain(std::uint64_t max) override {
    if (replacement_) {
      co_await replacement_->drain(max);
      co_return;
    }
    std::uint64_t left = std::min(max, remaining_);
    if (!delimited_ || left == 0 || co_await prepare()) {
      co_return;
    }
    while (left > 0) {
      if (co_await connection_.fill()) {
        co_return;
      }
      const std::size_t n = connection_.take(left).size();
      connection_.consume_taken();
      left -= n;
      remaining_ -= n;
    }
  }

  void replace(std::string bytes) override {
    if (replacement_) {
      replacement_->replace(std::move(bytes));
    } else {
      replacement_.emplace(std::move(bytes));
    }
  }

  // Received-body bytes not yet read (0 when the body can't be delimited).
  [[nodiscard]] std::uint64_t remaining() const { return remaining_; }
  [[nodiscard]] bool delimited() const { return delimited_; }
  // The client asked to be told before it sends the body, and never was: it may not send it.
  [[nodiscard]] bool continue_withheld() const { return expect_continue_ && !continue_sent_; }

 private:
  // Before the first byte of the body is read.
  Task<std::optional<std::string>> prepare() {
    if (!expect_continue_ || continue_sent_ || remaining_ == 0) {
      co_return std::nullopt;
    }
    continue_sent_ = true;
    co_return co_await connection_.send_continue();
  }

  Connection& connection_;
  const bool delimited_;
  std::uint64_t remaining_;
  const bool expect_continue_;
  bool continue_sent_ = false;
  std::optional<MemoryBody> replacement_;
};

asio::awaitable<std::optional<std::string>> Connection::fill() {
  if (buffer_.size() > 0) {
    co_return std::nullopt;
  }
  if (broken_) {
    co_return std::string("the connection is closed");
  }
  error_code error;
  stream_.expires_after(shared_->options.idle_timeout);
  const std::size_t n = co_await stream_.async_read_some(
      buffer_.prepare(kReadChunk), asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    broken_ = true;
    co_return error == asio::error::eof ? "the connection ended before the body did"
                                        : describe(error);
  }
  buffer_.commit(n);
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Connection::send_continue() {
  if (broken_) {
    co_return std::string("the connection is closed");
  }
  error_code error;
  stream_.expires_after(shared_->options.idle_timeout);
  co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    broken_ = true;
    co_return describe(error);
  }
  co_return std::nullopt;
}

asio::awaitable<bool> Connection::read_head(HeadParse& parse) {
  while (true) {
    const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    parse = parse_request_head(data);
    if (parse.outcome != HeadParse::Outcome::Incomplete) {
      co_return true;
    }
    waiting_for_head_ = buffer_.size() == 0;
    if (waiting_for_head_ && stopping_) {
      co_return false;
    }
    error_code error;
    stream_.expires_after(shared_->options.idle_timeout);
    const std::size_t n = co_await stream_.async_read_some(
        buffer_.prepare(kReadChunk), asio::redirect_error(asio::use_awaitable, error));
    waiting_for_head_ = false;
    if (error) {
      broken_ = true;
      co_return false;
    }
    buffer_.commit(n);
  }
}

asio::awaitable<void> Connection::write(Response& response, bool close, bool without_body) {
  namespace bhttp = beast::http;
  bhttp::response<bhttp::string_body> message;
  message.version(11);
  message.result(response.status);
  for (const Headers::Field& field : response.headers) {
    // The connection's framing is the server's: these come from what it actually sends.
    if (equals_ignoring_case(field.name, "content-length") ||
        equals_ignoring_case(field.name, "transfer-encoding") ||
        equals_ignoring_case(field.name, "connection")) {
      continue;
    }
    message.insert(field.name, field.value);
  }
  if (close) {
    message.set(bhttp::field::connection, "close");
  }
  message.content_length(response.body.size());
  if (!without_body) {
    message.body() = std::move(response.body);
  }
  bhttp::serializer<false, bhttp::string_body> serializer(message);
  while (!serializer.is_done()) {
    // The deadline is for progress, not for the whole answer: a large answer to a slow phone
    // may take longer than the idle timeout.
    stream_.expires_after(shared_->options.idle_timeout);
    error_code error;
    co_await bhttp::async_write_some(stream_, serializer,
                                     asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      broken_ = true;
      co_return;
    }
  }
}

asio::awaitable<void> Connection::answer_and_close(unsigned status, std::string text) {
  Response response = Response::text(status, std::move(text));
  co_await write(response, true, false);
  co_await close_after_answer(true);
}

asio::awaitable<void> Connection::close_after_answer(bool client_may_send) {
  error_code error;
  if (!broken_) {
    stream_.socket().shutdown(tcp::socket::shutdown_send, error);
  }
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  while (client_may_send && !error && !broken_) {
    stream_.expires_at(deadline);
    buffer_.clear();
    co_await stream_.async_read_some(buffer_.prepare(kReadChunk),
                                     asio::redirect_error(asio::use_awaitable, error));
  }
  stream_.close();
}

asio::awaitable<void> Connection::run() {
  while (true) {
    HeadParse parse;
    if (!co_await read_head(parse)) {
      break;
    }
    if (parse.outcome == HeadParse::Outcome::TooLarge) {
      co_await answer_and_close(431, "request head too large");
      co_return;
    }
    if (parse.outcome == HeadParse::Outcome::Malformed) {
      co_await answer_and_close(400, "malformed request head");
      co_return;
    }
    buffer_.consume(parse.size);
    const Framing framing = framing_of(parse.head);
    const bool head_method = parse.head.method == "HEAD";

    SocketBody body(*this, framing);
    Request request(std::move(parse.head), body);
    Response response;
    bool failed = false;
    try {
      response = co_await shared_->router.handle(request);
    } catch (const std::exception& error) {
      failed = true;
      shared_->report(fmt::format("a handler of {} {} threw: {}", request.head.method,
                                  request.head.path, error.what()));
    } catch (...) {
      failed = true;
      shared_->report(
          fmt::format("a handler of {} {} threw", request.head.method, request.head.path));
    }
    if (failed) {
      response = Response{500, {}, {}};
    }
    const auto handler_close = response.headers.find("connection");
    const std::uint64_t unread = body.remaining();
    const bool close = failed || stopping_ || broken_ || !framing.keep_alive || !body.delimited() ||
                       (handler_close && list_has_token(*handler_close, "close")) ||
                       (unread > 0 && body.continue_withheld()) ||
                       unread > shared_->router.body_limit();
    co_await write(response, close, head_method);
    if (close || broken_) {
      co_await close_after_answer(unread > 0 || !body.delimited() || buffer_.size() > 0);
      co_return;
    }
    // What the handler left of the body goes before the next request's head.
    co_await body.drain(unread);
    if (broken_ || body.remaining() > 0 || stopping_) {
      co_await close_after_answer(body.remaining() > 0 || buffer_.size() > 0);
      co_return;
    }
  }
  stream_.close();
}

asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
  co_await connection->run();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Shared> shared) {
  while (true) {
    error_code error;
    tcp::socket socket =
        co_await shared->acceptor.async_accept(asio::any_io_executor(asio::make_strand(shared->io)),
                                               asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted || !shared->acceptor.is_open()) {
      break;
    }
    if (error) {
      shared->report(fmt::format("couldn't accept a connection: {}", describe(error)));
      asio::steady_timer pause(shared->acceptor.get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    auto connection = std::make_shared<Connection>(shared, std::move(socket));
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopping) {
        continue;
      }
      shared->connections.emplace(connection.get(), connection);
    }
    const asio::any_io_executor executor = connection->executor();
    asio::co_spawn(executor, serve(std::move(connection)), asio::detached);
  }
  std::lock_guard lock(shared->mutex);
  shared->accepting = false;
  shared->changed.notify_all();
}

}  // namespace

std::expected<std::unique_ptr<Server>, ServerError> Server::start(Runtime& runtime, Router router,
                                                                  ServerOptions options) {
  error_code error;
  const asio::ip::address address = asio::ip::make_address(options.address, error);
  if (error) {
    return std::unexpected(ServerError{fmt::format("not an IP address: {}", options.address)});
  }
  const tcp::endpoint endpoint(address, options.port);
  auto shared = std::make_shared<Shared>(runtime.io(), std::move(router), std::move(options));
  tcp::acceptor& acceptor = shared->acceptor;
  if (acceptor.open(endpoint.protocol(), error) ||
      acceptor.set_option(tcp::acceptor::reuse_address(true), error) ||
      acceptor.bind(endpoint, error) ||
      acceptor.listen(asio::socket_base::max_listen_connections, error)) {
    return std::unexpected(ServerError{fmt::format(
        "couldn't listen on {}:{}: {}", address.to_string(), endpoint.port(), describe(error))});
  }
  const std::uint16_t port = acceptor.local_endpoint(error).port();
  if (error) {
    return std::unexpected(
        ServerError{fmt::format("couldn't read the bound port: {}", describe(error))});
  }
  shared->accepting = true;
  asio::co_spawn(acceptor.get_executor(), accept_loop(shared), asio::detached);
  return std::unique_ptr<Server>(new Server(runtime, std::move(shared), port));
}

Server::Server(Runtime& runtime, std::shared_ptr<Shared> shared, std::uint16_t port)
    : runtime_(runtime), shared_(std::move(shared)), port_(port) {}

Server::~Server() {
  stop();
}

void Server::stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  assert(!runtime_.io().get_executor().running_in_this_thread());

  // Posts fn(connection) to every registered connection's strand; gives how many. No strong
  // reference is kept here once posted, or a connection could not end and unregister.
  const auto post_to_connections = [this](auto fn) {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(shared_->mutex);
      for (const auto& [key, weak] : shared_->connections) {
        if (std::shared_ptr<Connection> connection = weak.lock()) {
          open.push_back(std::move(connection));
        }
      }
    }
    for (std::shared_ptr<Connection>& connection : open) {
      const asio::any_io_executor executor = connection->executor();
      asio::post(executor, [connection = std::move(connection), fn]() { fn(*connection); });
    }
    return open.size();
  };

  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  asio::post(shared_->acceptor.get_executor(), [shared = shared_] {
    error_code ignored;
    shared->acceptor.close(ignored);
  });
  post_to_connections([](Connection& connection) { connection.begin_shutdown(); });

  std::unique_lock lock(shared_->mutex);
  const auto done = [this] { return shared_->connections.empty() && !shared_->accepting; };
  if (shared_->changed.wait_for(lock, shared_->options.shutdown_grace, done)) {
    return;
  }
  lock.unlock();

  // Past the grace: every connection still open is closed, and the closes are waited for so that
  // no socket is open when this returns. A handler still running keeps its connection object
  // until it returns; it finds its socket closed.
  struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
  };
  auto pending = std::make_shared<Pending>();
  // Held while counting, so that no close is counted down before it is counted.
  std::unique_lock pending_lock(pending->mutex);
  pending->count = post_to_connections([pending](Connection& connection) {
    connection.force_close();
    std::lock_guard lock(pending->mutex);
    --pending->count;
    pending->changed.notify_all();
  });
  pending->changed.wait_for(pending_lock, kCloseWait, [&] { return pending->count == 0; });
}

}  // namespace glimmerbox_core::server::http
