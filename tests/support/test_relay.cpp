/*
 * Runs a scripted websocket relay on loopback, one port with TLS and one without. A single thread
 * runs the coroutines: accept_loop pairs each socket with a script and a Shared, serve takes it
 * through handshake, upgrade and reading, and write_loop drains its outgoing queue. The test's
 * methods read recorded state under a mutex, wait on a condition variable for at most
 * kTestRelayWait, or post work to that thread. Binary tunnel frames are gathered by stream id, and
 * exchange turns one HTTP request into such frames and the gathered frames back into a response.
 */
#include "tests/support/test_relay.h"

#include "tests/support/test_certificate.h"

#include <deque>
#include <future>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace glimmerbox_test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Pem {
  std::string certificate;
  std::string key;
};

Pem make_certificate(const TestRelay::Options& options) {
  TestCertificate made =
      make_test_certificate("glimmerbox test relay", options.ip, options.dns_names);
  return Pem{std::move(made.certificate), std::move(made.key)};
}

// The caller holds lock, and done runs under it. The result is done's last value, so false means
// the time ran out with the condition still unmet.
bool wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                const std::function<bool()>& done) {
  return changed.wait_for(lock, kTestRelayWait, done);
}

// A tunnel frame: the stream id big-endian, the kind, the payload.
std::string tunnel_frame(std::uint32_t id, std::uint8_t kind, std::string_view payload = {}) {
  std::string frame;
  // For id 258 the loop yields the bytes 00 00 01 02. In what serve reads, kind 1 carries the
  // head, 2 a piece of the body, 3 ends the stream and 4 reports failure.
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((id >> shift) & 0xff));
  }
  frame.push_back(static_cast<char>(kind));
  frame.append(payload);
  return frame;
}

constexpr std::string_view kAccountsTarget = "/v1/accounts";

}  // namespace

// What a connection's coroutine and the test share. The relay's one thread runs the
// coroutine; the test reads under the mutex and acts by posting to that thread.
struct RelayConnection::Shared {
  struct Text {
    std::string text;
  };
  struct Close {
    std::uint16_t code;
    std::string reason;
  };
  struct Drop {};
  struct Binary {
    std::string bytes;
  };
  using Out = std::variant<Text, Close, Drop, Binary>;

  // Set by accept_loop before the test can get hold of this object, since post dereferences it. It
  // belongs to the relay, which must outlive whatever sends through it.
  asio::io_context* io = nullptr;
  // Guards the fields down to next_stream.
  std::mutex mutex;
  std::condition_variable changed;
  bool upgrade_done = false;  // the upgrade came, or never will
  std::optional<Upgrade> upgrade;
  std::vector<std::string> texts;
  bool closed = false;
  // Filled from the close reason when reading ended with a websocket close; a cut socket leaves it
  // empty.
  std::optional<std::uint16_t> close_code;
  std::vector<std::string> binary;
  std::map<std::uint32_t, TunnelAnswer> answers;
  // Streams whose end or failure frame has come; answers can also hold unfinished ones.
  std::set<std::uint32_t> answered;
  // Ids that exchange hands out; send_request takes the caller's id and doesn't advance it.
  std::uint32_t next_stream = 1;

  // Relay thread only.
  std::deque<Out> outgoing;
  // True while a write_loop runs, as a websocket stream allows one write at a time.
  bool writing = false;
  // Empty until the upgrade is accepted and again after the connection ends; meanwhile posted
  // messages just wait in outgoing.
  std::function<void()> start_writing;
  std::function<void()> cut;

  void post(Out out) {
    // Messages leave in the order they were posted. Capturing this is enough, as the relay's all
    // list keeps each accepted Shared until the relay goes.
    asio::post(*io, [this, out = std::move(out)]() mutable {
      outgoing.push_back(std::move(out));
      if (start_writing) {
        start_writing();
      }
    });
  }
  void note(const std::function<void()>& change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }
};

std::optional<std::string> RelayConnection::Upgrade::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (beast::iequals(key, beast::string_view(name.data(), name.size()))) {
      return value;
    }
  }
  return std::nullopt;
}

// Waits, but returns the same empty value whether time ran out or the connection ended without an
// upgrade.
std::optional<RelayConnection::Upgrade> RelayConnection::upgrade() {
  std::unique_lock lock(shared_->mutex);
  (void)wait_until(shared_->changed, lock, [&] { return shared_->upgrade_done; });
  return shared_->upgrade;
}

std::vector<std::string> RelayConnection::texts() {
  std::lock_guard lock(shared_->mutex);
  return shared_->texts;
}

bool RelayConnection::wait_for_texts(std::size_t count) {
  std::unique_lock lock(shared_->mutex);
  return wait_until(shared_->changed, lock, [&] { return shared_->texts.size() >= count; });
}

bool RelayConnection::wait_closed() {
  std::unique_lock lock(shared_->mutex);
  return wait_until(shared_->changed, lock, [&] { return shared_->closed; });
}

// Doesn't wait: before wait_closed has returned true, an empty result may only mean that the close
// is still to come.
std::optional<std::uint16_t> RelayConnection::close_received() {
  std::lock_guard lock(shared_->mutex);
  return shared_->close_code;
}

void RelayConnection::send_text(std::string text) {
  shared_->post(Shared::Text{std::move(text)});
}

void RelayConnection::send_binary(std::string message) {
  shared_->post(Shared::Binary{std::move(message)});
}

// Sends a head frame, the body in pieces, then an end frame: 10 bytes with piece_size 4 go as 4, 4
// and 2, and an empty body sends no piece. piece_size must be above zero, or the loop wouldn't
// advance.
void RelayConnection::send_request(std::uint32_t stream_id, std::string head_json,
                                   std::string_view body, std::size_t piece_size) {
  send_binary(tunnel_frame(stream_id, 1, head_json));
  for (std::size_t at = 0; at < body.size(); at += piece_size) {
    send_binary(tunnel_frame(stream_id, 2, body.substr(at, piece_size)));
  }
  send_binary(tunnel_frame(stream_id, 3));
}

std::optional<TunnelAnswer> RelayConnection::wait_for_answer(std::uint32_t stream_id) {
  std::unique_lock lock(shared_->mutex);
  if (!wait_until(shared_->changed, lock, [&] { return shared_->answered.contains(stream_id); })) {
    return std::nullopt;
  }
  // The id enters answered in the same locked step as its last frame, so the copy holds the whole
  // answer.
  return shared_->answers[stream_id];
}

bool RelayConnection::answered(std::uint32_t stream_id) {
  std::lock_guard lock(shared_->mutex);
  return shared_->answered.contains(stream_id);
}

std::vector<std::string> RelayConnection::binary_received() {
  std::lock_guard lock(shared_->mutex);
  return shared_->binary;
}

// Plays an HTTP client over the tunnel: builds the JSON head, sends the request on a new stream,
// waits for its end and checks the answer head before using it. Time-outs, failure frames and
// malformed heads come back as error text, not as exceptions.
std::expected<HttpResponse, std::string> RelayConnection::exchange(const HttpRequest& request,
                                                                   std::size_t piece_size) {
  std::uint32_t id = 0;
  {
    std::lock_guard lock(shared_->mutex);
    id = shared_->next_stream++;
  }
  nlohmann::json head;
  head["method"] = request.method;
  head["path"] = request.target;
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) {
    // A JSON object has one value per name, so of repeated headers the last one stays.
    headers[name] = value;
  }
  // With kContentLength framing and no such header given, an empty GET or HEAD goes without one,
  // while an empty POST gets a Content-Length of 0.
  const bool bodiless_read =
      request.body.empty() && (request.method == "GET" || request.method == "HEAD");
  if (request.framing == BodyFraming::kContentLength &&
      !find_header(request.headers, "content-length") && !bodiless_read) {
    headers["Content-Length"] = std::to_string(request.body.size());
  }
  head["headers"] = std::move(headers);
  send_request(id, head.dump(), request.body, piece_size);
  const std::optional<TunnelAnswer> answer = wait_for_answer(id);
  if (!answer) {
    return std::unexpected(fmt::format("no answer on stream {} in time", id));
  }
  if (answer->failed) {
    return std::unexpected(fmt::format("the desktop answered stream {} with a failure frame", id));
  }
  const nlohmann::json parsed = nlohmann::json::parse(answer->head, nullptr, false);
  // The unsigned tests also refuse negative and fractional numbers. Text that isn't JSON was
  // parsed to a discarded value, which fails the is_object test.
  if (!parsed.is_object() || !parsed.contains("status") || !parsed["status"].is_number_unsigned() ||
      !parsed.contains("length") || !parsed["length"].is_number_unsigned() ||
      !parsed.contains("headers") || !parsed["headers"].is_object()) {
    return std::unexpected(fmt::format("stream {}: a malformed answer head {}", id, answer->head));
  }
  // Catches lost or surplus body frames: a head announcing 10 bytes with 7 received is an error.
  if (parsed["length"].get<std::size_t>() != answer->body.size()) {
    return std::unexpected(fmt::format("stream {}: the head says {} bytes, {} came", id,
                                       parsed["length"].get<std::size_t>(), answer->body.size()));
  }
  HttpResponse response;
  response.status = parsed["status"].get<int>();
  for (const auto& [name, value] : parsed["headers"].items()) {
    if (!value.is_string()) {
      return std::unexpected(fmt::format("stream {}: header {} isn't text", id, name));
    }
    response.headers.emplace_back(name, value.get<std::string>());
  }
  response.body = answer->body;
  return response;
}

void RelayConnection::close(std::uint16_t code, std::string reason) {
  shared_->post(Shared::Close{code, std::move(reason)});
}

void RelayConnection::drop() {
  shared_->post(Shared::Drop{});
}

// The relay's thread, sockets and scripts. Members are built in declaration order, so io exists
// before the work guard and acceptors that need it.
struct TestRelay::Impl {
  explicit Impl(const Options& options)
      : pem(make_certificate(options)),
        tls(asio::ssl::context::tls_server),
        work(asio::make_work_guard(io)),
        tls_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        plain_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls.use_certificate_chain(asio::buffer(pem.certificate));
    tls.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
    certificate = folder / "relay-cert.pem";
    write_file(certificate, pem.certificate);
    asio::co_spawn(io, accept_loop(tls_acceptor, true), asio::detached);
    asio::co_spawn(io, accept_loop(plain_acceptor, false), asio::detached);
    // Signals the end of io.run(), because the destructor needs a wait with a time limit and join
    // has none.
    std::promise<void> done;
    ran = done.get_future();
    thread = std::thread([this, done = std::move(done)]() mutable {
      io.run();
      done.set_value();
    });
  }

  ~Impl() {
    // Everything it holds is cut, so that its coroutines end and the thread returns; should one
    // hang, the loop is stopped all the same.
    asio::post(io, [this] {
      // Runs on the relay's thread, so closing doesn't race with the coroutines that use these
      // sockets.
      error_code ignored;
      tls_acceptor.close(ignored);
      plain_acceptor.close(ignored);
      for (auto& shared : all) {
        if (shared->cut) {
          shared->cut();
        }
        shared->start_writing = nullptr;
      }
    });
    // The guard kept run() from returning while idle; without it, run() returns once the last
    // pending operation has ended.
    work.reset();
    if (ran.wait_for(kTestRelayWait) != std::future_status::ready) {
      io.stop();
    }
    thread.join();
  }

  // The next script, and whether it was a queued one.
  std::pair<RelayScript, bool> next_script() {
    std::lock_guard lock(mutex);
    if (!scripts.empty()) {
      // A queued script serves one connection and is moved out; default_script below is copied, so
      // it can serve many.
      RelayScript next = std::move(scripts.front());
      scripts.pop_front();
      return {std::move(next), true};
    }
    return {default_script, false};
  }

  AccountScript next_account_script() {
    std::lock_guard lock(mutex);
    if (!account_scripts.empty()) {
      AccountScript next = std::move(account_scripts.front());
      account_scripts.pop_front();
      return next;
    }
    return AccountScript{};
  }

  // An exchange at /v1/accounts: the request text, then the script's answer or silence, until
  // the desktop goes (or the relay stops).
  template <typename Ws>
  asio::awaitable<void> serve_account(std::shared_ptr<Ws> ws,
                                      http::request<http::string_body> request,
                                      std::function<void()> finish) {
    error_code error;
    co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      finish();
      co_return;
    }
    // Taken after the upgrade succeeded, so a failed one doesn't use up a script.
    const AccountScript script = next_account_script();
    beast::flat_buffer buffer;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
      std::lock_guard lock(mutex);
      account_texts.push_back(beast::buffers_to_string(buffer.data()));
      changed.notify_all();
    }
    if (!error && script.mode == AccountScript::Mode::Answer) {
      if (script.ping_and_binary_first) {
        co_await ws->async_ping({}, asio::redirect_error(asio::use_awaitable, error));
        ws->binary(true);
        const std::string bytes = "\x01\x02 not the answer";
        co_await ws->async_write(asio::buffer(bytes),
                                 asio::redirect_error(asio::use_awaitable, error));
      }
      ws->text(true);
      co_await ws->async_write(asio::buffer(script.answer),
                               asio::redirect_error(asio::use_awaitable, error));
    }
    // Until the desktop drops the connection.
    while (!error) {
      // Without this each message would be appended to the ones before.
      buffer.consume(buffer.size());
      co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    }
    finish();
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, bool secure) {
    while (true) {
      error_code error;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
      // Closing the acceptor in the destructor ends the wait with an error and so the loop.
      if (error) {
        co_return;
      }
      auto shared = std::make_shared<RelayConnection::Shared>();
      shared->io = &io;
      // Scripts are handed out in the order sockets are accepted, across both ports and before the
      // request is known.
      auto [script, queued] = next_script();
      {
        std::lock_guard lock(mutex);
        accepted.push_back(shared);
        changed.notify_all();
      }
      all.push_back(shared);
      if (secure) {
        auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
            beast::tcp_stream(std::move(socket)), tls);
        asio::co_spawn(io, serve(ws, shared, script, queued, true), asio::detached);
      } else {
        auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
        asio::co_spawn(io, serve(ws, shared, script, queued, false), asio::detached);
      }
    }
  }

  // Takes its arguments by value, so the coroutine's frame owns them across each suspension.
  // Whichever way it ends after the handshake began, finish records it, so waiting tests wake.
  template <typename Ws>
  asio::awaitable<void> serve(std::shared_ptr<Ws> ws,
                              std::shared_ptr<RelayConnection::Shared> shared, RelayScript script,
                              bool queued, bool secure) {
    // Closing the socket fails the pending read or write, which lets the coroutines run to their
    // end.
    shared->cut = [ws] {
      error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    };
    // Captures by reference, which holds because it is called while this coroutine's frame exists,
    // serve_account included as serve awaits it.
    const auto finish = [&](std::optional<std::uint16_t> code) {
      shared->note([&] {
        shared->upgrade_done = true;
        shared->closed = true;
        shared->close_code = code;
      });
      // start_writing holds shared itself, so clearing it breaks the cycle that would keep it
      // alive.
      shared->start_writing = nullptr;
    };
    // shared->cut still holds the stream after the return, which keeps the socket open.
    // upgrade_done is never set on this path, so upgrade() waits out its full limit.
    if (script.mode == RelayScript::Mode::SilentTls) {
      // Holds the connection and never answers, until the test relay stops.
      co_return;
    }
    error_code error;
    if constexpr (std::is_same_v<Ws, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>) {
      co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, error));
    }
    (void)secure;
    if (error) {
      finish(std::nullopt);
      co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(ws->next_layer(), buffer, request,
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      finish(std::nullopt);
      co_return;
    }
    if (std::string_view(request.target().data(), request.target().size()) == kAccountsTarget) {
      // Not a desktop connection: its script goes back for the connection it was meant for.
      if (queued) {
        std::lock_guard lock(mutex);
        // Back to the front, so that the next accepted connection gets it ahead of later scripts.
        scripts.push_front(script);
      }
      co_await serve_account(ws, std::move(request), [&] { finish(std::nullopt); });
      co_return;
    }
    RelayConnection::Upgrade upgrade;
    upgrade.target = std::string(request.target());
    for (const auto& field : request) {
      upgrade.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      std::lock_guard lock(mutex);
      ++upgrade_count;
    }
    // The test may see the upgrade, and post messages, before it is answered; they stay in
    // outgoing until start_writing is set.
    shared->note([&] {
      shared->upgrade = upgrade;
      shared->upgrade_done = true;
    });
    if (script.mode == RelayScript::Mode::Refuse) {
      http::response<http::string_body> response{static_cast<http::status>(script.refuse_status),
                                                 request.version()};
      response.body() = "refused by the test relay";
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(ws->next_layer(), response,
                                 asio::redirect_error(asio::use_awaitable, error));
      // Ends just the sending side, so the client sees the end of the answer and the read below
      // can wait for it to leave.
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_send, error);
      // Until the desktop goes, so that it reads the whole answer.
      char byte;
      co_await beast::get_lowest_layer(*ws).socket().async_read_some(
          asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, error));
      finish(std::nullopt);
      co_return;
    }
    co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      finish(std::nullopt);
      co_return;
    }
    // Can be called for each new message: writing is set before the coroutine is spawned, so a
    // second call doesn't start a second loop.
    shared->start_writing = [this, ws, shared] {
      if (!shared->writing) {
        shared->writing = true;
        asio::co_spawn(io, write_loop(ws, shared), asio::detached);
      }
    };
    // What the test posted while the upgrade was still being answered goes out now.
    if (!shared->outgoing.empty()) {
      shared->start_writing();
    }
    while (true) {
      buffer.consume(buffer.size());
      co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        std::optional<std::uint16_t> code;
        if (error == websocket::error::closed) {
          code = ws->reason().code;
        }
        finish(code);
        co_return;
      }
      if (!ws->got_text()) {
        std::string bytes = beast::buffers_to_string(buffer.data());
        shared->note([&] {
          // Four id bytes and the kind make the 5-byte header. 00 00 01 02 02 followed by hi is
          // stream 258, kind 2, and appends hi to that answer's body; shorter messages go just to
          // binary.
          if (bytes.size() >= 5) {
            std::uint32_t id = 0;
            for (int i = 0; i < 4; ++i) {
              id = (id << 8) | static_cast<unsigned char>(bytes[i]);
            }
            const auto kind = static_cast<std::uint8_t>(bytes[4]);
            TunnelAnswer& answer = shared->answers[id];
            answer.frames.emplace_back(kind, bytes.size() - 5);
            if (kind == 1) {
              answer.head = bytes.substr(5);
            } else if (kind == 2) {
              answer.body.append(bytes, 5);
            } else if (kind == 4) {
              answer.failed = true;
            }
            if (kind == 3 || kind == 4) {
              shared->answered.insert(id);
            }
          }
          shared->binary.push_back(std::move(bytes));
        });
        continue;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      shared->note([&] { shared->texts.push_back(text); });
      // This ping is a text message; Beast answers websocket ping frames by itself during reads.
      if (text == "ping" && script.answer_pings) {
        shared->outgoing.push_back(RelayConnection::Shared::Text{"pong"});
        shared->start_writing();
      }
      const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
      const bool create_code =
          message.is_object() && message.contains("type") && message["type"] == "create_code";
      if (create_code && script.code_answer) {
        const nlohmann::json answer = nlohmann::json::parse(*script.code_answer, nullptr, false);
        // The payload is stored before the code is sent, so a test can look it up as soon as the
        // desktop has the code. A code_answer without a text code is still sent, with nothing
        // stored.
        if (answer.is_object() && answer.contains("code") && answer["code"].is_string() &&
            message.contains("payload")) {
          std::lock_guard lock(mutex);
          // Dumped again from parsed JSON, so spacing and key order can differ from the text
          // received.
          payloads[answer["code"].get<std::string>()] = message["payload"].dump();
        }
        shared->outgoing.push_back(RelayConnection::Shared::Text{*script.code_answer});
        shared->start_writing();
      }
    }
  }

  template <typename Ws>
  asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws,
                                   std::shared_ptr<RelayConnection::Shared> shared) {
    while (!shared->outgoing.empty()) {
      // Moved into the coroutine's frame, where the bytes stay put until the asynchronous write is
      // done, while new messages may join the deque.
      RelayConnection::Shared::Out out = std::move(shared->outgoing.front());
      shared->outgoing.pop_front();
      error_code error;
      if (auto* text = std::get_if<RelayConnection::Shared::Text>(&out)) {
        ws->text(true);
        co_await ws->async_write(asio::buffer(text->text),
                                 asio::redirect_error(asio::use_awaitable, error));
      } else if (auto* binary = std::get_if<RelayConnection::Shared::Binary>(&out)) {
        ws->binary(true);
        co_await ws->async_write(asio::buffer(binary->bytes),
                                 asio::redirect_error(asio::use_awaitable, error));
      } else if (auto* close = std::get_if<RelayConnection::Shared::Close>(&out)) {
        websocket::close_reason reason;
        reason.code = close->code;
        reason.reason = close->reason;
        co_await ws->async_close(reason, asio::redirect_error(asio::use_awaitable, error));
      } else {
        beast::get_lowest_layer(*ws).socket().close(error);
      }
    }
    // No suspension lies between finding the queue empty and this line, so on one thread no
    // message can arrive unnoticed.
    shared->writing = false;
  }

  TempDir folder;
  std::filesystem::path certificate;
  Pem pem;
  asio::ssl::context tls;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor tls_acceptor;
  tcp::acceptor plain_acceptor;
  std::future<void> ran;
  std::thread thread;

  // Guards the fields down to payloads; each connection's own record has its own mutex in Shared.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<RelayScript> scripts;
  RelayScript default_script;
  std::vector<std::shared_ptr<RelayConnection::Shared>> accepted;
  std::size_t upgrade_count = 0;
  std::deque<AccountScript> account_scripts;
  std::vector<std::string> account_texts;
  std::map<std::string, std::string, std::less<>> payloads;
  // Relay thread only.
  std::vector<std::shared_ptr<RelayConnection::Shared>> all;
};

TestRelay::TestRelay() : TestRelay(Options{}) {}

TestRelay::TestRelay(Options options) : impl_(std::make_unique<Impl>(options)) {}

TestRelay::~TestRelay() = default;

std::string TestRelay::endpoint() const {
  return fmt::format("https://127.0.0.1:{}", tls_port());
}

std::string TestRelay::plain_endpoint() const {
  return fmt::format("http://127.0.0.1:{}", plain_port());
}

std::uint16_t TestRelay::tls_port() const {
  // Asks the socket, as the acceptor was bound to port 0 and the system chose the number.
  return impl_->tls_acceptor.local_endpoint().port();
}

std::uint16_t TestRelay::plain_port() const {
  return impl_->plain_acceptor.local_endpoint().port();
}

const std::filesystem::path& TestRelay::certificate_file() const {
  return impl_->certificate;
}

void TestRelay::script(RelayScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

void TestRelay::set_default_script(RelayScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_script = std::move(script);
}

// n counts from 1, so connection(1) is the first accepted, whether or not it ever upgraded; 0
// isn't valid. Each call wraps the same Shared in a new object, and a time-out gives nullptr.
std::shared_ptr<RelayConnection> TestRelay::connection(std::size_t n) {
  std::unique_lock lock(impl_->mutex);
  if (!wait_until(impl_->changed, lock, [&] { return impl_->accepted.size() >= n; })) {
    return nullptr;
  }
  return std::make_shared<RelayConnection>(impl_->accepted[n - 1]);
}

void TestRelay::script_accounts(AccountScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_scripts.push_back(std::move(script));
}

std::vector<std::string> TestRelay::account_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_texts;
}

bool TestRelay::wait_for_account_requests(std::size_t count) {
  std::unique_lock lock(impl_->mutex);
  return wait_until(impl_->changed, lock, [&] { return impl_->account_texts.size() >= count; });
}

std::optional<std::string> TestRelay::payload_for_code(std::string_view code) const {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->payloads.find(code);
  if (found == impl_->payloads.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Includes sockets that failed the handshake or asked for accounts, which upgrades() leaves out.
std::size_t TestRelay::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted.size();
}

std::size_t TestRelay::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrade_count;
}

}  // namespace glimmerbox_test
