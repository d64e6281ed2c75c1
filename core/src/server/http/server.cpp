#include "core/src/server/http/server.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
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

#include "core/src/base/fd.h"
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
// After a failed accept (say, out of file descriptors) the next waits this long, twice as long
// after each further failure up to kAcceptPauseMax: a failure that lasts costs a try a second
// rather than a spinning loop, and a short one is over within milliseconds.
constexpr std::chrono::milliseconds kAcceptPauseFirst(10);
constexpr std::chrono::milliseconds kAcceptPauseMax(1000);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class Connection;

}  // namespace

struct Server::Shared {
  Shared(asio::io_context& io, ServerOptions options)
      : io(io),
        options(std::move(options)),
        acceptor(asio::make_strand(io)),
        accept_pause(acceptor.get_executor()) {}

  asio::io_context& io;
  // Set once by serve(), before the first accept; only read after that.
  Router router;
  const ServerOptions options;
  // Both used on the acceptor's strand only.
  tcp::acceptor acceptor;
  asio::steady_timer accept_pause;

  // A registered connection.
  struct Held {
    std::weak_ptr<Connection> connection;
    // While it is idle: when it became so, in the order of idle_order.
    std::optional<std::uint64_t> idle_since;
    // While a head has come in part: when its first bytes did, in the order of idle_order.
    std::optional<std::uint64_t> head_since;
    // The peer's address, for its share of the cap.
    asio::ip::address address;
    // Chosen to make room for a new connection: it is closing and no longer counts as held.
    bool evicted = false;
  };

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex. Connections register here while they live; the server keeps no strong
  // reference to them, so a connection ends with its coroutine.
  bool stopping = false;
  bool accepting = false;
  std::unordered_map<const Connection*, Held> connections;
  std::uint64_t idle_order = 0;
  std::size_t evicted = 0;

  // Requires mutex.
  [[nodiscard]] std::size_t held() const { return connections.size() - evicted; }

  void report(ReportLevel level, std::string_view message) const {
    if (options.report) {
      options.report(level, message);
    }
  }
};

namespace {

std::string describe(const error_code& error) {
  return error.message();
}

class SocketBody;

// How reading a request head ended.
enum class HeadRead { Read, Closed, TooSlow };

// One accepted connection. Everything here runs on the connection's strand: its coroutine, its
// deadline's handler, and the shutdown and eviction calls the server posts to it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Shared> shared, tcp::socket socket)
      : shared_(std::move(shared)), stream_(std::move(socket)), deadline_(stream_.get_executor()) {
    buffer_.reserve(kReadChunk);
  }

  ~Connection() {
    std::lock_guard lock(shared_->mutex);
    if (const auto it = shared_->connections.find(this); it != shared_->connections.end()) {
      if (it->second.evicted) {
        --shared_->evicted;
      }
      shared_->connections.erase(it);
    }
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
  // Chosen, while idle or on an unfinished head, to make room for a new connection. Should a
  // request's first bytes (or the rest of its head) have come since, mark_busy() (or
  // mark_head_done()) refuses them and the connection closes all the same.
  void evict() { stream_.close(); }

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
  asio::awaitable<HeadRead> read_head(HeadParse& parse);
  // The connection waits for a request with no byte of it received: it may be closed to make
  // room for a new one.
  void mark_idle();
  // A request's first bytes came, beginning its head. False when the connection was chosen to
  // make room first: it must close without serving them.
  [[nodiscard]] bool mark_busy();
  // A head has come in part: the connection may be closed to make room while it stays so.
  void mark_head_started();
  // The head is whole (or refused). False when the connection was chosen to make room while it
  // waited for the rest: it must close without serving it.
  [[nodiscard]] bool mark_head_done();
  // Until disarmed, the read in progress is given up when the time comes (deadline_passed_ then
  // tells so); unlike the stream's own timeout this leaves the socket open for an answer.
  void arm_deadline(std::chrono::steady_clock::time_point at);
  void disarm_deadline();
  asio::awaitable<void> write(Response& response, bool close, bool without_body);
  asio::awaitable<void> answer_and_close(unsigned status, std::string text);
  // Ends the connection after its last answer. When the client may still be sending (a body not
  // read, bytes after the head), what it sends is read and thrown away for a while first.
  asio::awaitable<void> close_after_answer(bool client_may_send);

  std::shared_ptr<Server::Shared> shared_;
  beast::tcp_stream stream_;
  asio::steady_timer deadline_;
  std::uint64_t deadline_tick_ = 0;
  bool deadline_passed_ = false;
  beast::flat_buffer buffer_;
  std::string_view taken_;
  // Waiting for the first byte of a request: nothing would be lost by closing now.
  bool waiting_for_head_ = false;
  bool stopping_ = false;
  // A read or write failed, or the socket was closed: no further byte will move.
  bool broken_ = false;
  // The request's head or body came too slowly: it is answered 408 and the connection closes.
  bool too_slow_ = false;
  // For the body being read: by when the bytes counted so far must reach the minimum rate's
  // amount. None until the body's first read from the socket.
  std::optional<std::chrono::steady_clock::time_point> body_window_end_;
  std::uint64_t body_window_bytes_ = 0;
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

  Task<std::expected<std::size_t, BodyError>> read_some(std::span<std::uint8_t> out) override {
    if (replacement_) {
      co_return co_await replacement_->read_some(out);
    }
    if (!delimited_) {
      co_return std::unexpected(
          BodyError{BodyError::Kind::Failed, "the request gives no body length this server reads"});
    }
    if (remaining_ == 0 || out.empty()) {
      co_return 0;
    }
    if (std::optional<std::string> failure = co_await prepare()) {
      co_return std::unexpected(BodyError{BodyError::Kind::Failed, std::move(*failure)});
    }
    if (std::optional<std::string> failure = co_await connection_.fill()) {
      co_return std::unexpected(BodyError{BodyError::Kind::Failed, std::move(*failure)});
    }
    const std::string_view bytes =
        connection_.take(std::min<std::uint64_t>(remaining_, out.size()));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(out.data()));
    remaining_ -= bytes.size();
    connection_.consume_taken();
    co_return bytes.size();
  }

  [[nodiscard]] std::optional<std::uint64_t> remaining_length() const override {
    if (replacement_) {
      return replacement_->remaining_length();
    }
    return delimited_ ? std::optional<std::uint64_t>(remaining_) : std::nullopt;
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

void Connection::mark_idle() {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->connections.find(this);
  if (it != shared_->connections.end() && !it->second.evicted && !it->second.idle_since) {
    it->second.idle_since = ++shared_->idle_order;
  }
}

bool Connection::mark_busy() {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->connections.find(this);
  if (it == shared_->connections.end()) {
    return true;
  }
  it->second.idle_since.reset();
  // The bytes that end the wait begin a head: its place in the order is taken in the same step,
  // so that a connection is never, however late its coroutine runs on, neither idle nor on a head
  // while another's head that began after it is ranked before it.
  if (!it->second.evicted && !it->second.head_since) {
    it->second.head_since = ++shared_->idle_order;
  }
  return !it->second.evicted;
}

void Connection::mark_head_started() {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->connections.find(this);
  if (it != shared_->connections.end() && !it->second.evicted && !it->second.head_since) {
    it->second.head_since = ++shared_->idle_order;
  }
}

bool Connection::mark_head_done() {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->connections.find(this);
  if (it == shared_->connections.end()) {
    return true;
  }
  it->second.head_since.reset();
  return !it->second.evicted;
}

void Connection::arm_deadline(std::chrono::steady_clock::time_point at) {
  deadline_passed_ = false;
  const std::uint64_t tick = ++deadline_tick_;
  deadline_.expires_at(at);
  // A handler that comes after the read it was armed for (or after the connection) finds
  // another tick (or nothing) and leaves things be.
  deadline_.async_wait([weak = weak_from_this(), tick](const error_code& error) {
    if (error) {
      return;
    }
    const std::shared_ptr<Connection> self = weak.lock();
    if (!self || self->deadline_tick_ != tick) {
      return;
    }
    self->deadline_passed_ = true;
    error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
}

void Connection::disarm_deadline() {
  ++deadline_tick_;
  deadline_.cancel();
}

asio::awaitable<std::optional<std::string>> Connection::fill() {
  if (buffer_.size() > 0) {
    co_return std::nullopt;
  }
  if (too_slow_) {
    co_return std::string("the body came too slowly");
  }
  if (broken_) {
    co_return std::string("the connection is closed");
  }
  const ServerOptions& options = shared_->options;
  if (!body_window_end_) {
    body_window_end_ = std::chrono::steady_clock::now() + options.body_rate_window;
    body_window_bytes_ = 0;
  }
  error_code error;
  stream_.expires_after(options.idle_timeout);
  arm_deadline(*body_window_end_);
  const std::size_t n = co_await stream_.async_read_some(
      buffer_.prepare(kReadChunk), asio::redirect_error(asio::use_awaitable, error));
  disarm_deadline();
  if (error && deadline_passed_) {
    too_slow_ = true;
    co_return std::string("the body came too slowly");
  }
  if (error) {
    broken_ = true;
    co_return error == asio::error::eof ? "the connection ended before the body did"
                                        : describe(error);
  }
  buffer_.commit(n);
  body_window_bytes_ += n;
  if (body_window_bytes_ >= options.body_min_rate) {
    body_window_end_ = std::chrono::steady_clock::now() + options.body_rate_window;
    body_window_bytes_ = 0;
  }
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

asio::awaitable<HeadRead> Connection::read_head(HeadParse& parse) {
  // Set at the head's first byte.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (true) {
    const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    parse = parse_request_head(data);
    if (parse.outcome != HeadParse::Outcome::Incomplete) {
      if (!mark_head_done()) {
        broken_ = true;
        co_return HeadRead::Closed;
      }
      co_return HeadRead::Read;
    }
    waiting_for_head_ = buffer_.size() == 0;
    if (waiting_for_head_) {
      if (stopping_) {
        co_return HeadRead::Closed;
      }
      mark_idle();
    } else if (!deadline) {
      deadline = std::chrono::steady_clock::now() + shared_->options.head_deadline;
      mark_head_started();
    }
    error_code error;
    stream_.expires_after(shared_->options.idle_timeout);
    deadline_passed_ = false;
    if (deadline) {
      arm_deadline(*deadline);
    }
    const std::size_t n = co_await stream_.async_read_some(
        buffer_.prepare(kReadChunk), asio::redirect_error(asio::use_awaitable, error));
    disarm_deadline();
    const bool was_idle = waiting_for_head_;
    waiting_for_head_ = false;
    if (error && deadline_passed_) {
      too_slow_ = true;
      co_return HeadRead::TooSlow;
    }
    if (error || (was_idle && !mark_busy())) {
      broken_ = true;
      co_return HeadRead::Closed;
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
    const HeadRead head_read = co_await read_head(parse);
    if (head_read == HeadRead::Closed) {
      break;
    }
    if (head_read == HeadRead::TooSlow) {
      co_await answer_and_close(408, "request head came too slowly");
      co_return;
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

    body_window_end_.reset();
    SocketBody body(*this, framing);
    Request request(std::move(parse.head), body);
    Response response;
    bool failed = false;
    try {
      response = co_await shared_->router.handle(request);
    } catch (const std::exception& error) {
      failed = true;
      shared_->report(ReportLevel::Trouble,
                      fmt::format("a handler of {} {} threw: {}", request.head.method,
                                  request.head.path, error.what()));
    } catch (...) {
      failed = true;
      shared_->report(ReportLevel::Trouble, fmt::format("a handler of {} {} threw",
                                                        request.head.method, request.head.path));
    }
    if (failed) {
      response = Response{500, {}, {}, {}};
    }
    // Whatever the handler made of a body that came too slowly, the client is told that.
    if (too_slow_) {
      response = Response::text(408, "request body came too slowly");
    }
    const auto handler_close = response.headers.find("connection");
    const std::uint64_t unread = body.remaining();
    const bool close =
        failed || stopping_ || broken_ || too_slow_ || !framing.keep_alive || !body.delimited() ||
        (handler_close && list_has_token(*handler_close, "close")) ||
        (unread > 0 && body.continue_withheld()) || unread > shared_->router.body_limit();
    co_await write(response, close, head_method);
    // Written: its body and what it held go before the connection waits for anything else.
    response = Response{};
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

// The connection to close to make room for a new one from `newcomer`, or the map's end when none
// may be closed. Requires the shared mutex.
auto choose_to_evict(Server::Shared& shared, const asio::ip::address& newcomer) {
  std::map<asio::ip::address, std::size_t> held_by;
  for (const auto& [key, held] : shared.connections) {
    if (!held.evicted) {
      ++held_by[held.address];
    }
  }
  const std::size_t share =
      std::max<std::size_t>(1, shared.options.max_connections / kAddressShareOfCap);
  const auto over_share = [&](const asio::ip::address& address) {
    return held_by[address] > share;
  };
  const bool newcomer_over = held_by[newcomer] >= share;
  // Lower ranks go first: beyond its share before within it, then the one that has waited
  // longest, idle or on its head. A connection just accepted is idle until its first bytes are
  // read; were idle ones always taken first, a client renewing many half-sent heads would close
  // each new phone's connection in that moment.
  using Rank = std::tuple<bool, std::uint64_t>;
  std::optional<Rank> best;
  auto chosen = shared.connections.end();
  for (auto it = shared.connections.begin(); it != shared.connections.end(); ++it) {
    const Server::Shared::Held& held = it->second;
    if (held.evicted || (!held.idle_since && !held.head_since) ||
        (newcomer_over && held.address != newcomer)) {
      continue;
    }
    const Rank rank{!over_share(held.address),
                    held.idle_since ? *held.idle_since : *held.head_since};
    if (!best || rank < *best) {
      best = rank;
      chosen = it;
    }
  }
  return chosen;
}

// Registers and serves an accepted connection. At the cap, another is closed to make room (see
// ServerOptions::max_connections); with none that may be, the new one is closed at once (by
// going out of scope).
void admit(const std::shared_ptr<Server::Shared>& shared, tcp::socket socket) {
  error_code ignored;
  const asio::ip::address address = socket.remote_endpoint(ignored).address();
  auto connection = std::make_shared<Connection>(shared, std::move(socket));
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->stopping) {
      return;
    }
    if (shared->held() >= shared->options.max_connections) {
      const auto chosen = choose_to_evict(*shared, address);
      if (chosen == shared->connections.end()) {
        return;
      }
      chosen->second.idle_since.reset();
      chosen->second.head_since.reset();
      chosen->second.evicted = true;
      ++shared->evicted;
      // Nothing when it is ending anyway (its destructor waits for the mutex).
      evicted = chosen->second.connection.lock();
    }
    // Idle until its first byte comes.
    shared->connections.emplace(
        connection.get(),
        Server::Shared::Held{connection, ++shared->idle_order, std::nullopt, address, false});
  }
  if (evicted) {
    const asio::any_io_executor executor = evicted->executor();
    asio::post(executor, [evicted = std::move(evicted)] { evicted->evict(); });
  }
  const asio::any_io_executor executor = connection->executor();
  asio::co_spawn(executor, serve(std::move(connection)), asio::detached);
}

// Asio opens its sockets without close-on-exec; a program started from here must not keep the
// listening port after this one ends. Answers the error as Asio's own steps do.
error_code mark_close_on_exec(tcp::acceptor& acceptor, error_code& error) {
  if (!set_close_on_exec(acceptor.native_handle())) {
    error = error_code(errno, asio::error::get_system_category());
  }
  return error;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Shared> shared) {
  // Failed accepts since the last one that succeeded, and the pause before the next try.
  std::uint64_t failures = 0;
  std::chrono::milliseconds pause = kAcceptPauseFirst;
  while (true) {
    error_code error;
    tcp::socket socket =
        co_await shared->acceptor.async_accept(asio::any_io_executor(asio::make_strand(shared->io)),
                                               asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted || !shared->acceptor.is_open()) {
      break;
    }
    if (error) {
      // Once for the whole run of failures, not for each.
      if (failures++ == 0) {
        shared->report(ReportLevel::Trouble,
                       fmt::format("couldn't accept connections: {}", describe(error)));
      }
      shared->accept_pause.expires_after(pause);
      co_await shared->accept_pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      pause = std::min(pause * 2, kAcceptPauseMax);
      continue;
    }
    if (failures > 0) {
      shared->report(ReportLevel::Recovered,
                     fmt::format("accepting connections again after {} failed tries", failures));
      failures = 0;
      pause = kAcceptPauseFirst;
    }
    // Between accept and here a program started on another thread could take the socket along;
    // the launcher closes every descriptor above the standard three in what it starts.
    set_close_on_exec(socket.native_handle());
    admit(shared, std::move(socket));
  }
  std::lock_guard lock(shared->mutex);
  shared->accepting = false;
  shared->changed.notify_all();
}

}  // namespace

std::expected<std::unique_ptr<Server>, ServerError> Server::start(Runtime& runtime, Router router,
                                                                  ServerOptions options) {
  auto server = bind(runtime, std::move(options));
  if (server) {
    (*server)->serve(std::move(router));
  }
  return server;
}

std::expected<std::unique_ptr<Server>, ServerError> Server::bind(Runtime& runtime,
                                                                 ServerOptions options) {
  error_code error;
  const asio::ip::address address = asio::ip::make_address(options.address, error);
  if (error) {
    std::string message = fmt::format("not an IP address: {}", options.address);
    return std::unexpected(ServerError{message, message});
  }
  const tcp::endpoint endpoint(address, options.port);
  auto shared = std::make_shared<Shared>(runtime.io(), std::move(options));
  tcp::acceptor& acceptor = shared->acceptor;
  if (acceptor.open(endpoint.protocol(), error) || mark_close_on_exec(acceptor, error) ||
      acceptor.set_option(tcp::acceptor::reuse_address(true), error) ||
      acceptor.bind(endpoint, error) ||
      acceptor.listen(asio::socket_base::max_listen_connections, error)) {
    return std::unexpected(
        ServerError{fmt::format("couldn't listen on {}:{}: {}", address.to_string(),
                                endpoint.port(), describe(error)),
                    describe(error)});
  }
  const std::uint16_t port = acceptor.local_endpoint(error).port();
  if (error) {
    return std::unexpected(ServerError{
        fmt::format("couldn't read the bound port: {}", describe(error)), describe(error)});
  }
  return std::unique_ptr<Server>(new Server(runtime, std::move(shared), port));
}

void Server::serve(Router router) {
  assert(!serving_ && !stopped_);
  serving_ = true;
  shared_->router = std::move(router);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->accepting = true;
  }
  asio::co_spawn(shared_->acceptor.get_executor(), accept_loop(shared_), asio::detached);
}

Server::Server(Runtime& runtime, std::shared_ptr<Shared> shared, std::uint16_t port)
    : runtime_(runtime), shared_(std::move(shared)), port_(port) {}

ConnectionCounts Server::connection_counts() const {
  std::lock_guard lock(shared_->mutex);
  ConnectionCounts counts;
  counts.held = shared_->held();
  for (const auto& [key, held] : shared_->connections) {
    counts.idle += held.idle_since ? 1 : 0;
  }
  return counts;
}

std::size_t max_connections_for(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxConnections, descriptor_limit / 2));
}

Server::~Server() {
  stop();
}

void Server::stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  assert(!runtime_.io().get_executor().running_in_this_thread());
  if (!serving_) {
    // Nothing uses the acceptor yet, so it is closed here: the port is free when this returns.
    error_code ignored;
    shared_->acceptor.close(ignored);
    return;
  }

  // Posts fn(connection) to every registered connection's strand; gives how many. No strong
  // reference is kept here once posted, or a connection could not end and unregister.
  const auto post_to_connections = [this](auto fn) {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(shared_->mutex);
      for (const auto& [key, held] : shared_->connections) {
        if (std::shared_ptr<Connection> connection = held.connection.lock()) {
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
    shared->accept_pause.cancel();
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
