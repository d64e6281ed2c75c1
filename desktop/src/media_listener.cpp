/*
 * Runs a loopback HTTP proxy endpoint that answers GET and HEAD for one media host itself and
 * forwards nothing. start draws a secret, opens the acceptor on a free port and spawns
 * accept_loop, which spawns a serve_connection for each client it admits. A connection reads
 * requests in turn, checks credential, method and target in that order, runs the serve callback as
 * a blocking job and sends the result with write_answer. The coroutines hold Shared by shared
 * pointer, while MediaListener has to lock its own reference first. Once the loop runs, the
 * acceptor is touched only on the strand, and the observer only under its mutex.
 */
#include <utility>

#include "desktop/src/media_listener.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/src/base/fd.h"
#include "core/src/crypto.h"
#include "core/src/server/http/runtime.h"

namespace glimmerbox_desktop::media {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using glimmerbox_core::server::http::run_blocking;
using glimmerbox_core::server::http::Runtime;

namespace {

// After an answer that closes the connection, what the client still sends is read and dropped for
// at most this long: closing with unread bytes would reset the connection and could lose the
// answer on the client's side.
constexpr std::chrono::seconds kLingerTime{2};
// These four texts are the bodies of the 407, 405, 431 and 400 answers, which are made here
// without asking the serve callback.
constexpr std::string_view kAuthRequired = "proxy authentication required";
constexpr std::string_view kMethodRefused = "only GET and HEAD are answered";
constexpr std::string_view kHeadTooLarge = "the request head is too large";
constexpr std::string_view kBadRequest = "malformed request";

// Folds ASCII letters only, which is enough for schemes, host names and header names. The sizes
// are compared first because std::equal reads as many characters from b as a has.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return low(x) == low(y);
         });
}

// The path of an absolute-form target on the media host, without its query; none for any other
// target.
std::optional<std::string> media_path(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  // A client talking to a proxy sends the full address as its target. A target that is only a path
  // fails here and gets a 404.
  if (target.size() < kScheme.size() ||
      !equals_ignoring_case(target.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  target.remove_prefix(kScheme.size());
  // The authority ends at the first of these marks or at the end of the target. The default port
  // may be spelled out: kMediaHost followed by ":80/thumb/ab?v=2" gives the path "/thumb/ab". Any
  // other port stays in the authority and fails the comparison.
  const std::size_t slash = target.find_first_of("/?#");
  std::string_view authority = target.substr(0, slash);
  if (authority.ends_with(":80")) {
    authority.remove_suffix(3);
  }
  if (!equals_ignoring_case(authority, kMediaHost)) {
    return std::nullopt;
  }
  // No path was given, or a query or fragment follows the host directly. The root path names no
  // media, so route_media answers it with a 404.
  if (slash == std::string_view::npos || target[slash] != '/') {
    return std::string("/");
  }
  std::string_view path = target.substr(slash);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

// Names and values are written as they stand; protocol_response has already refused control
// characters in those of file answers. The length is passed in because the answer's own headers
// don't carry it, and the empty line at the end closes the head.
std::string head_of(const MediaAnswer& answer, std::uint64_t length, bool close) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reason_phrase(answer.status));
  for (const auto& [name, value] : answer.headers) {
    head += fmt::format("{}: {}\r\n", name, value);
  }
  head += fmt::format("Content-Length: {}\r\n", length);
  if (close) {
    head += "Connection: close\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

// State common to the accept loop and the connections. Members are built in the order they are
// declared, so runtime must stay before strand, and strand before acceptor, which is constructed
// from it.
struct MediaListener::Shared {
  Shared(Runtime& runtime, ServeMedia serve, std::function<void(const ListenerEvent&)> observe,
         std::string authorization)
      : runtime(runtime),
        strand(asio::make_strand(runtime.io())),
        acceptor(strand),
        serve(std::move(serve)),
        observe(std::move(observe)),
        authorization(std::move(authorization)) {}

  Runtime& runtime;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  ServeMedia serve;
  // Guards observe, which can be replaced from outside while connections are calling it.
  std::mutex observer_mutex;
  std::function<void(const ListenerEvent&)> observe;
  const std::string authorization;
  // Atomic because connections run outside the strand: accept_loop counts up, and each connection
  // counts down when it ends.
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> stopped{false};

  // The length check comes first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time doesn't depend on where the two differ, unlike that of an ordinary
  // comparison.
  bool authorized(std::string_view given) const {
    return given.size() == authorization.size() &&
           CRYPTO_memcmp(given.data(), authorization.data(), given.size()) == 0;
  }
};

namespace {

using Shared = MediaListener::Shared;

// Gives back a connection's place whichever co_return ends the coroutine. It doesn't count up
// itself; accept_loop has done so before the spawn.
struct ConnectionCount {
  explicit ConnectionCount(Shared& shared) : shared(shared) {}
  ~ConnectionCount() { --shared.connections; }
  Shared& shared;
};

// Ends the sending side first, so the client sees the end of the answer, then drains what still
// arrives until the client closes or the time is up. If the shutdown fails, the loop is skipped
// and the socket closed at once.
asio::awaitable<void> linger_and_close(beast::tcp_stream& stream) {
  error_code error;
  stream.socket().shutdown(tcp::socket::shutdown_send, error);
  std::vector<char> sink(64 * 1024);
  // Set once, outside the loop, so it limits the whole drain; renewing it for each read would let
  // a client that keeps sending hold the connection open.
  stream.expires_after(kLingerTime);
  while (!error) {
    co_await stream.async_read_some(asio::buffer(sink),
                                    asio::redirect_error(asio::use_awaitable, error));
  }
  stream.socket().close(error);
}

// Writes the answer; false when the connection must end (a write failed or the body was cut).
asio::awaitable<bool> write_answer(Shared& shared, beast::tcp_stream& stream, MediaAnswer& answer,
                                   bool head_only, bool close) {
  error_code error;
  // The length is that of the full body even for HEAD, where no body follows, so the client learns
  // the size it would get.
  const std::string head = head_of(answer, answer.body_length(), close);
  stream.expires_after(kIdleTimeout);
  if (head_only || !answer.has_file_body()) {
    static const std::string kNone;
    // A HEAD answer for a file has no string to take, and std::get would throw, so an empty one
    // stands in. It is static so that the reference has something lasting to bind to.
    const std::string& bytes = answer.has_file_body() ? kNone : std::get<std::string>(answer.body);
    // Head and text go out in a single write operation. For HEAD the second buffer is empty.
    const std::array<asio::const_buffer, 2> parts = {
        asio::buffer(head), head_only ? asio::const_buffer() : asio::buffer(bytes)};
    co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
  }
  co_await asio::async_write(stream, asio::buffer(head),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return false;
  }
  const FileBody& body = std::get<FileBody>(answer.body);
  // One buffer serves the whole file and is no larger than needed: 300 bytes for a 300-byte file,
  // kStreamPieceBytes for a large one.
  std::vector<char> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(kStreamPieceBytes, body.length)));
  // A file of 2.5 MiB goes out in pieces of 1, 1 and 0.5 MiB. An empty file skips the loop and
  // counts as fully sent.
  for (std::uint64_t offset = 0; offset < body.length;) {
    // The job borrows the body and the buffer by reference, so neither may change or go away
    // before the co_await below is done.
    auto job = [&body, &piece, offset] { return read_body_piece(body, offset, piece); };
    auto read = co_await run_blocking(shared.runtime.blocking(), std::move(job));
    // Three ways to fail: the job didn't run through, the read failed, or it gave no bytes
    // although the length isn't reached. Without the last test the offset would stand still and
    // the loop never end.
    if (!read || !*read || **read == 0) {
      // Cut short: the reader sees the connection end before the length it was promised.
      co_return false;
    }
    // Renewed for each piece, so the limit applies to a stalled reader and not to the total time a
    // long video takes.
    stream.expires_after(kIdleTimeout);
    co_await asio::async_write(stream, asio::buffer(piece.data(), **read),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      co_return false;
    }
    offset += **read;
  }
  co_return true;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Shared> shared, tcp::socket socket) {
  ConnectionCount count(*shared);
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may take in the start of the next request as well; those
  // bytes must still be there on the next turn.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  for (;;) {
    // A parser takes a single message, so each request gets a new one. With empty_body, a request
    // that carries a body is an error and ends in the 400 below.
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    stream.expires_after(kIdleTimeout);
    error_code error;
    co_await bhttp::async_read(stream, buffer, parser,
                               asio::redirect_error(asio::use_awaitable, error));
    if (error == bhttp::error::header_limit || error == bhttp::error::buffer_overflow) {
      MediaAnswer answer = error_answer(431, kHeadTooLarge);
      co_await write_answer(*shared, stream, answer, false, true);
      co_await linger_and_close(stream);
      co_return;
    }
    // The client has left or stayed silent too long, so there is nobody to answer and the
    // connection just ends.
    if (error == bhttp::error::end_of_stream || error == beast::error::timeout ||
        error == asio::error::operation_aborted || error == asio::error::connection_reset ||
        error == asio::error::eof) {
      co_return;
    }
    // After a malformed request it is unknown where the next one would begin, so the connection is
    // closed after the answer.
    if (error) {
      MediaAnswer answer = error_answer(400, kBadRequest);
      co_await write_answer(*shared, stream, answer, false, true);
      co_await linger_and_close(stream);
      co_return;
    }
    // stop doesn't close connections that are already open; each one notices the flag here, after
    // reading its next request, and ends without an answer.
    if (shared->stopped) {
      co_return;
    }
    const auto& request = parser.get();
    const bhttp::verb method = request.method();
    // CONNECT is refused like other methods, but its client may go on sending bytes meant for a
    // tunnel, which mustn't be read as requests.
    bool close = !request.keep_alive() || method == bhttp::verb::connect;
    std::optional<std::string> range;
    if (const auto field = request.find(bhttp::field::range); field != request.end()) {
      range = std::string(field->value());
    }
    const std::string target(request.target());
    MediaAnswer answer;
    const auto credential = request.find(bhttp::field::proxy_authorization);
    // Checked before method and target, so a request without the credential learns nothing but the
    // 407. The connection isn't closed on that account, and the client can repeat the request on
    // it with the credential.
    if (credential == request.end() ||
        !shared->authorized(
            std::string_view(credential->value().data(), credential->value().size()))) {
      answer = error_answer(407, kAuthRequired);
      answer.headers.emplace_back("Proxy-Authenticate", std::string(kProxyAuthenticate));
    } else if (method != bhttp::verb::get && method != bhttp::verb::head) {
      answer = error_answer(405, kMethodRefused);
      answer.headers.emplace_back("Allow", "GET, HEAD");
    } else if (const std::optional<std::string> path = media_path(target); !path) {
      answer = error_answer(404, kNoSuchAddress);
    } else {
      // The range is copied, not moved, because the observer below still reports it.
      MediaRequest media{*path, range};
      // Serving opens and reads files, so it runs as a blocking job and not on the I/O threads.
      // The job holds its own reference to Shared, which keeps the callback alive while it runs.
      auto job = [shared, media = std::move(media)] { return shared->serve(media); };
      auto served = co_await run_blocking(shared->runtime.blocking(), std::move(job));
      answer = served ? *std::move(served) : error_answer(500, served.error().message);
    }
    {
      // The observer is called before the answer is written, so it also sees answers whose sending
      // then fails. It runs with the mutex held: calling MediaListener::observe from inside it
      // would deadlock.
      std::lock_guard lock(shared->observer_mutex);
      if (shared->observe) {
        std::optional<std::string> content_range;
        for (const auto& [name, value] : answer.headers) {
          if (equals_ignoring_case(name, "Content-Range")) {
            content_range = value;
          }
        }
        shared->observe(ListenerEvent{std::string(request.method_string()), target, range,
                                      answer.status, answer.has_file_body(),
                                      std::move(content_range)});
      }
    }
    const bool head_only = method == bhttp::verb::head;
    const bool whole = co_await write_answer(*shared, stream, answer, head_only, close);
    // The client was promised more bytes than it got, so the connection can't carry another
    // answer, and there is no complete answer for a linger to protect.
    if (!whole) {
      error_code ignored;
      stream.socket().close(ignored);
      co_return;
    }
    if (close) {
      co_await linger_and_close(stream);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared) {
  for (;;) {
    error_code error;
    // The new socket is bound to the runtime's context instead of the acceptor's strand, so
    // connections don't have to take turns with accepting or with each other.
    tcp::socket socket = co_await shared->acceptor.async_accept(
        shared->runtime.io(), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted || shared->stopped || !shared->acceptor.is_open()) {
      co_return;
    }
    if (error) {
      continue;
    }
    // Over the limit the client is accepted and closed at once, without an HTTP answer; leaving it
    // unaccepted would keep it waiting in the queue.
    if (shared->connections.load() >= kMaxConnections) {
      socket.close(error);
      continue;
    }
    // A file answer goes out as its head and then its pieces: without this, each small answer
    // would wait out the reader's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), error);
    glimmerbox_core::set_close_on_exec(socket.native_handle());
    // Counted before the spawn, not inside the coroutine, which may start later: otherwise several
    // sockets could pass the limit check first.
    ++shared->connections;
    asio::co_spawn(shared->runtime.io(), serve_connection(shared, std::move(socket)),
                   asio::detached);
  }
}

std::string encoded(std::string_view bytes) {
  // Each group of three bytes, the last one rounded up, takes four characters, and EVP_EncodeBlock
  // also writes a closing NUL. Five bytes need 4 * 2 + 1 = 9 places; the call returns 8, and the
  // resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
  return encoded(bytes);
}

// The single byte 0xff encodes as "/w==" and comes out as "_w": the padding is dropped and the two
// characters with a meaning in addresses are replaced.
std::string base64url(std::string_view bytes) {
  std::string out = encoded(bytes);
  while (!out.empty() && out.back() == '=') {
    out.pop_back();
  }
  for (char& c : out) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

std::expected<std::unique_ptr<MediaListener>, std::string> MediaListener::start(
    Runtime& runtime, ServeMedia serve, std::function<void(const ListenerEvent&)> observe) {
  std::array<std::uint8_t, kSecretBytes> random{};
  if (auto drawn = glimmerbox_core::crypto::random_bytes(random); !drawn) {
    return std::unexpected(std::string("the operating system's random number generator failed"));
  }
  std::string secret =
      base64url(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  // The raw bytes are no longer needed once encoded. An ordinary memset could be optimised away
  // here, which OPENSSL_cleanse prevents.
  OPENSSL_cleanse(random.data(), random.size());
  // The full header value is built once, so authorized can compare whole values without decoding
  // what the client sent. The encoded secret can't contain a ':', so the user name ends clearly at
  // the first one.
  const std::string authorization = "Basic " + base64(fmt::format("{}:{}", kProxyUser, secret));
  auto shared =
      std::make_shared<Shared>(runtime, std::move(serve), std::move(observe), authorization);
  error_code error;
  // Port 0 lets the system pick a free port; the actual one is read back after listening. The
  // steps that follow each run only if no earlier one failed, so the error reported is the first.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  shared->acceptor.open(endpoint.protocol(), error);
  // Asio opens it without close-on-exec: the web content process and every program started from
  // here would hold the listener.
  if (!error && !glimmerbox_core::set_close_on_exec(shared->acceptor.native_handle()))
    error = error_code(errno, asio::error::get_system_category());
  if (!error)
    shared->acceptor.bind(endpoint, error);
  if (!error)
    shared->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return std::unexpected(fmt::format("couldn't listen on 127.0.0.1: {}", error.message()));
  }
  const std::uint16_t port = shared->acceptor.local_endpoint(error).port();
  // Spawned on the strand, where stop later posts the close, so accepting and closing can't
  // overlap.
  asio::co_spawn(shared->strand, accept_loop(shared), asio::detached);
  return std::unique_ptr<MediaListener>(
      new MediaListener(shared, port, std::move(secret), authorization));
}

MediaListener::MediaListener(const std::shared_ptr<Shared>& shared, std::uint16_t port,
                             std::string secret, std::string authorization)
    : shared_(shared),
      port_(port),
      secret_(std::move(secret)),
      authorization_(std::move(authorization)) {}

MediaListener::~MediaListener() {
  stop();
}

// Replaces the observer for connections already open too, as they look it up for each answer. Does
// nothing once Shared is gone.
void MediaListener::observe(std::function<void(const ListenerEvent&)> observe) {
  if (const std::shared_ptr<Shared> shared = shared_.lock()) {
    std::lock_guard lock(shared->observer_mutex);
    shared->observe = std::move(observe);
  }
}

std::string MediaListener::proxy_uri() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::string MediaListener::authorization() const {
  return authorization_;
}

void MediaListener::stop() {
  // Gone already when the runtime has stopped: nothing is left to close.
  const std::shared_ptr<Shared> shared = shared_.lock();
  // The exchange lets only the first caller through, so calling stop and then destroying the
  // listener posts a single close.
  if (!shared || shared->stopped.exchange(true)) {
    return;
  }
  // Posted because an acceptor mustn't be used from two threads at once. Closing it ends the
  // pending accept with operation_aborted, on which accept_loop returns. stop doesn't wait for
  // that; the captured reference keeps the acceptor alive until then.
  asio::post(shared->strand, [shared] {
    error_code ignored;
    shared->acceptor.close(ignored);
  });
}

}  // namespace glimmerbox_desktop::media
