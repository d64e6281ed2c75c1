#include "core/src/server/relay/relay_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <exception>
#include <variant>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/src/base/fd.h"
#include "core/src/json.h"
#include "core/src/log.h"
#include "core/src/server/relay/relay.h"
#include "core/src/server/relay/relay_control.h"
#include "core/src/server/relay/relay_frames.h"
#include "core/src/server/relay/relay_keys.h"
#include "core/src/server/relay/relay_tap.h"
#include "core/src/server/relay/relay_tunnel.h"

namespace glimmerbox_core::server::relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using TimePoint = std::chrono::steady_clock::time_point;
using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The close code by which the relay says another connection took this library's place.
constexpr std::uint16_t kReplacedCloseCode = 4000;
// Reads of the relay's messages start with this much room (Beast's default is far smaller).
constexpr std::size_t kReadReserve = 64 * 1024;

constexpr std::string_view kReplacedText =
    "replaced by another connection for this library (is another Glimmerbox running with it?)";
constexpr std::string_view kPeerClosedText = "the relay closed the connection";

// Wakes the one coroutine of the relay that waits for something to happen. Strand only.
class Wakeup {
 public:
  explicit Wakeup(const Strand& strand) : strand_(strand), timer_(strand) {}

  [[nodiscard]] const Strand& strand() const { return strand_; }

  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  // A notification that came while nobody waited, taken.
  bool take_pending() { return std::exchange(pending_, false); }
  // Until notified, or after `real_wait` when given.
  asio::awaitable<void> wait(std::optional<std::chrono::milliseconds> real_wait) {
    if (take_pending()) {
      co_return;
    }
    if (real_wait) {
      timer_.expires_after(*real_wait);
    } else {
      timer_.expires_at(TimePoint::max());
    }
    error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    pending_ = false;
  }

 private:
  Strand strand_;
  asio::steady_timer timer_;
  bool pending_ = false;
};

struct Task {
  Task(asio::io_context& io_in, RelayTaskItems items_in)
      : io(io_in),
        items(std::move(items_in)),
        router(std::make_shared<const http::Router>(std::move(items.router))),
        strand(asio::make_strand(io)),
        wakeup(std::make_shared<Wakeup>(strand)),
        tls(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)),
        live_requests(std::make_shared<std::atomic<std::size_t>>(0)) {}

  asio::io_context& io;
  RelayTaskItems items;
  // Shared with every request task, which keeps it until it has answered.
  std::shared_ptr<const http::Router> router;
  Strand strand;
  std::shared_ptr<Wakeup> wakeup;
  std::shared_ptr<asio::ssl::context> tls;
  // Request tasks of every session that haven't ended yet: the task ends only after them, so
  // that stopping the relay waits for them.
  std::shared_ptr<std::atomic<std::size_t>> live_requests;

  [[nodiscard]] const RelayTiming& timing() const { return items.control->timing; }
  [[nodiscard]] RelayControl& control() const { return *items.control; }

  // Wakes the task from any thread. It holds nothing of the runtime's, so that it may outlive
  // the runtime (it then does nothing): the Wakeup lives only as long as the task's coroutines,
  // which the runtime's io_context owns.
  [[nodiscard]] WakeRelay waker() const {
    return [weak = std::weak_ptr<Wakeup>(wakeup)] {
      if (const std::shared_ptr<Wakeup> alive = weak.lock()) {
        asio::post(alive->strand(), [weak] {
          if (auto woken = weak.lock()) {
            woken->notify();
          }
        });
      }
    };
  }
};

// Waits until notified or until the clock reaches `end` (reporting the wait when a test takes
// waits over); true once `end` has been reached.
asio::awaitable<bool> wait_until(Task& task, RelayWait kind, TimePoint end) {
  const RelayTiming& timing = task.timing();
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - timing.now()));
  };
  if (task.wakeup->take_pending() || left().count() == 0) {
    co_return left().count() == 0;
  }
  if (timing.on_wait) {
    timing.on_wait(kind, left(), task.waker());
    co_await task.wakeup->wait(std::nullopt);
  } else {
    co_await task.wakeup->wait(left());
  }
  co_return left().count() == 0;
}

std::string trimmed(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// ---- One attempt ----

struct Outcome {
  enum class Kind { Connected, Retry, Refused, End };
  Kind kind = Kind::Retry;
  std::string text;
  std::unique_ptr<SecureWs> secure;
  std::unique_ptr<PlainWs> plain;
};

Outcome retry(std::string text) {
  return Outcome{Outcome::Kind::Retry, std::move(text), nullptr, nullptr};
}
Outcome refused(std::string text) {
  return Outcome{Outcome::Kind::Refused, std::move(text), nullptr, nullptr};
}
Outcome unreachable(const error_code& error) {
  return retry(fmt::format("can't reach the relay: {}", error.message()));
}

// One attempt's connection, shared by the task and the coroutine that makes it: the task may
// give it up at any point (stop signal, time limit) without waiting for it.
struct Attempt {
  explicit Attempt(const Strand& strand) : resolver(strand) {}

  tcp::resolver resolver;
  std::unique_ptr<SecureWs> secure;
  std::unique_ptr<PlainWs> plain;
  std::optional<Outcome> outcome;
  bool given_up = false;
  std::weak_ptr<Wakeup> wakeup;

  // Strand only.
  void give_up() {
    given_up = true;
    resolver.cancel();
    error_code ignored;
    if (secure) {
      beast::get_lowest_layer(*secure).socket().close(ignored);
    }
    if (plain) {
      beast::get_lowest_layer(*plain).socket().close(ignored);
    }
  }
  void finish(Outcome result) {
    outcome = std::move(result);
    if (auto woken = wakeup.lock()) {
      woken->notify();
    }
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

Outcome refusal_of(unsigned status) {
  switch (status) {
    case 401:
      return refused(
          "the relay doesn't accept this library's relay secret (if it moved from another PC, "
          "sign in with the library's email address in Phones & library)");
    case 403:
      return refused(
          "the relay needs an account to register this library (sign up in Phones & library), "
          "or on the test relay a valid invite key");
    case 409:
      return refused("this account already holds the most libraries it may (3)");
    default:
      return retry(fmt::format("the relay answered HTTP {}", status));
  }
}

template <typename Ws>
asio::awaitable<std::optional<Outcome>> upgrade(Ws& ws, const RelayUrl& url,
                                                const Headers& headers) {
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) {
      request.insert(name, value);
    }
  }));
  websocket::response_type response;
  error_code error;
  co_await ws.async_handshake(response, url.authority, url.target,
                              asio::redirect_error(asio::use_awaitable, error));
  if (error == websocket::error::upgrade_declined) {
    co_return refusal_of(response.result_int());
  }
  if (error) {
    co_return unreachable(error);
  }
  co_return std::nullopt;
}

asio::awaitable<void> connect(std::shared_ptr<Attempt> attempt, RelayUrl url, Headers headers,
                              std::shared_ptr<asio::ssl::context> tls, Strand strand) {
  try {
    error_code error;
    tcp::resolver::results_type found = co_await attempt->resolver.async_resolve(
        url.host, url.port, asio::redirect_error(asio::use_awaitable, error));
    if (attempt->given_up) {
      co_return;
    }
    if (error) {
      attempt->finish(unreachable(error));
      co_return;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : found) {
      // Without TLS the secrets cross the wire as they are: only to this PC.
      if (url.secure || entry.endpoint().address().is_loopback()) {
        endpoints.push_back(entry.endpoint());
      }
    }
    if (endpoints.empty()) {
      attempt->finish(refused(fmt::format(
          "bad relay address: {} isn't on this PC, and ws:// is only for a relay on this PC",
          url.host)));
      co_return;
    }
    std::optional<Outcome> declined;
    if (url.secure) {
      attempt->secure = std::make_unique<SecureWs>(strand, *tls);
      SSL* ssl = attempt->secure->next_layer().native_handle();
      X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
      const bool named = url.host_is_ip
                             ? X509_VERIFY_PARAM_set1_ip_asc(check, url.host.c_str()) == 1
                             : (SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 &&
                                X509_VERIFY_PARAM_set1_host(check, url.host.c_str(), 0) == 1);
      if (!named) {
        attempt->finish(refused(fmt::format("bad relay address: can't check {}", url.host)));
        co_return;
      }
      co_await beast::get_lowest_layer(*attempt->secure)
          .async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
      // Asio opens the socket without close-on-exec: no program started from here may hold it.
      set_close_on_exec(beast::get_lowest_layer(*attempt->secure).socket().native_handle());
      if (attempt->given_up) {
        co_return;
      }
      if (!error) {
        co_await attempt->secure->next_layer().async_handshake(
            asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
      }
      if (attempt->given_up) {
        co_return;
      }
      if (error) {
        attempt->finish(unreachable(error));
        co_return;
      }
      declined = co_await upgrade(*attempt->secure, url, headers);
    } else {
      attempt->plain = std::make_unique<PlainWs>(strand);
      co_await beast::get_lowest_layer(*attempt->plain)
          .async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
      set_close_on_exec(beast::get_lowest_layer(*attempt->plain).socket().native_handle());
      if (attempt->given_up) {
        co_return;
      }
      if (error) {
        attempt->finish(unreachable(error));
        co_return;
      }
      declined = co_await upgrade(*attempt->plain, url, headers);
    }
    if (attempt->given_up) {
      co_return;
    }
    if (declined) {
      attempt->finish(*std::move(declined));
      co_return;
    }
    Outcome connected{
        Outcome::Kind::Connected, {}, std::move(attempt->secure), std::move(attempt->plain)};
    attempt->finish(std::move(connected));
  } catch (const std::exception& e) {
    attempt->finish(retry(fmt::format("can't reach the relay: {}", e.what())));
  }
}

// Steps 2 to 6 of an attempt: the request, then the connection within the time limit. Commands
// wait in their queue meanwhile; the stop signal gives the attempt up at once.
asio::awaitable<Outcome> attempt_connection(Task& task) {
  const RelayTaskItems& items = task.items;
  auto url = parse_relay_url(items.url);
  if (!url) {
    co_return refused(fmt::format("bad relay address: {}", url.error()));
  }
  Headers headers;
  std::string bearer = fmt::format("Bearer {}", items.secret);
  if (!is_header_value(bearer)) {
    co_return refused("failed to parse header value");
  }
  headers.emplace_back("authorization", std::move(bearer));
  if (items.invite_key) {
    std::string invite = trimmed(*items.invite_key);
    if (is_header_value(invite)) {
      headers.emplace_back("x-gx-invite", std::move(invite));
    }
  }
  if (std::optional<Account> account = load_account(items.account_key_path)) {
    if (is_header_value(account->token)) {
      headers.emplace_back("x-gx-account", std::move(account->token));
    }
  }

  auto attempt = std::make_shared<Attempt>(task.strand);
  attempt->wakeup = task.wakeup;
  asio::co_spawn(task.strand,
                 connect(attempt, *std::move(url), std::move(headers), task.tls, task.strand),
                 asio::detached);
  const TimePoint end = task.timing().now() + task.timing().attempt_limit;
  while (true) {
    if (task.control().stopping()) {
      attempt->give_up();
      co_return Outcome{Outcome::Kind::End, {}, nullptr, nullptr};
    }
    if (attempt->outcome) {
      co_return *std::move(attempt->outcome);
    }
    const bool reached = co_await wait_until(task, RelayWait::Attempt, end);
    if (reached && !attempt->outcome) {
      attempt->give_up();
      co_return unreachable(beast::error::timeout);
    }
  }
}

// ---- Tunnelled requests ----

// One session's tunnelled requests: the streams being collected and the tasks that answer them.
// Strand only (the task's strand), except what the request tasks hold themselves.
struct Tunnel : std::enable_shared_from_this<Tunnel> {
  explicit Tunnel(Task& task)
      : io(task.io),
        strand(task.strand),
        queue(std::make_shared<OutgoingQueue>(kOutgoingQueueSize, task.waker())),
        router(task.router),
        live_requests(task.live_requests),
        wake_task(task.waker()) {}

  asio::io_context& io;
  Strand strand;
  std::shared_ptr<OutgoingQueue> queue;
  std::shared_ptr<const http::Router> router;
  std::shared_ptr<std::atomic<std::size_t>> live_requests;
  WakeRelay wake_task;
  FrameSession frames;
  bool ended = false;

  // Starts a task that answers the request on a strand of its own; when it ends, the next
  // waiting request starts (while the session stands).
  void start(TunnelledRequest request) {
    live_requests->fetch_add(1);
    const std::uint64_t bytes = request.body.size();
    FrameSink sink = [queue = queue](std::string frame) { return queue->push(std::move(frame)); };
    auto done = [weak = weak_from_this(), strand = strand, live = live_requests, wake = wake_task,
                 bytes](std::exception_ptr failed) {
      if (failed) {
        log::error(kLogTarget, "a relayed request failed unexpectedly");
      }
      asio::post(strand, [weak, live, wake, bytes] {
        if (const std::shared_ptr<Tunnel> tunnel = weak.lock(); tunnel && !tunnel->ended) {
          if (std::optional<TunnelledRequest> next = tunnel->frames.on_request_done(bytes)) {
            tunnel->start(*std::move(next));
          }
        }
        live->fetch_sub(1);
        wake();
      });
    };
    asio::co_spawn(asio::make_strand(io),
                   answer_relayed_request(request.stream_id, std::move(request.head),
                                          std::move(request.body), std::move(sink), router),
                   std::move(done));
  }
};

// ---- The session ----

// Messages are taken from the connection one at a time: a relay that sends faster than the
// session handles them waits in its own socket, not in this desktop's memory.
constexpr std::size_t kInboxLimit = 1;

struct Inbox {
  struct Message {
    bool text = false;
    // The message, or for one over kReadMessageMax only its first kFrameHeaderSize bytes.
    std::string data;
    bool oversized = false;
  };
  std::deque<Message> messages;
  // Set when the reader has ended, with why the connection ended.
  bool reader_done = false;
  std::string end_text;
  // The reader waits here while the inbox is full; the session sets `closing` to end it.
  std::shared_ptr<Wakeup> room;
  bool closing = false;
};

template <typename Ws>
std::string end_text_of(const error_code& error, const Ws& ws) {
  if (error == websocket::error::closed) {
    const websocket::close_reason& reason = ws.reason();
    if (reason.code == websocket::close_code::none) {
      return std::string(kPeerClosedText);
    }
    if (reason.code == kReplacedCloseCode) {
      return std::string(kReplacedText);
    }
    return fmt::format("{} ({} {})", kPeerClosedText, reason.code,
                       std::string(reason.reason.data(), reason.reason.size()));
  }
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    return std::string(kPeerClosedText);
  }
  return fmt::format("relay connection error: {}", error.message());
}

template <typename Ws>
asio::awaitable<void> read_messages(Ws& ws, std::shared_ptr<Inbox> inbox,
                                    std::shared_ptr<Wakeup> wakeup) {
  beast::flat_buffer buffer;
  buffer.reserve(kReadReserve);
  while (true) {
    // A message is read piece by piece, so that one over the limit is skipped as it arrives (its
    // frame head kept) instead of ending the connection and every stream in flight with it.
    error_code error;
    bool oversized = false;
    std::string head;
    do {
      co_await ws.async_read_some(buffer, kReadReserve,
                                  asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        break;
      }
      if (!oversized && buffer.size() > kReadMessageMax) {
        oversized = true;
        head.assign(static_cast<const char*>(buffer.data().data()), kFrameHeaderSize);
      }
      if (oversized) {
        buffer.consume(buffer.size());
      }
    } while (!ws.is_message_done());
    if (error) {
      inbox->end_text = end_text_of(error, ws);
      inbox->reader_done = true;
      wakeup->notify();
      co_return;
    }
    if (oversized) {
      inbox->messages.push_back({ws.got_text(), std::move(head), true});
    } else {
      inbox->messages.push_back({ws.got_text(), beast::buffers_to_string(buffer.data()), false});
    }
    buffer.consume(buffer.size());
    wakeup->notify();
    while (inbox->messages.size() >= kInboxLimit && !inbox->closing) {
      co_await inbox->room->wait(std::nullopt);
    }
    if (inbox->closing) {
      inbox->reader_done = true;
      inbox->end_text = std::string(kPeerClosedText);
      wakeup->notify();
      co_return;
    }
  }
}

template <typename Ws>
asio::awaitable<std::optional<std::string>> write_binary(Ws& ws, const std::optional<FrameTap>& tap,
                                                         std::string_view frame) {
  if (tap) {
    record_frame(*tap, FrameDirection::ToRelay, frame);
  }
  ws.binary(true);
  error_code error;
  co_await ws.async_write(asio::buffer(frame.data(), frame.size()),
                          asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return fmt::format("sending to the relay failed: {}", error.message());
  }
  co_return std::nullopt;
}

template <typename Ws>
asio::awaitable<std::optional<std::string>> write_text(Ws& ws, std::string text) {
  ws.text(true);
  error_code error;
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return fmt::format("sending to the relay failed: {}", error.message());
  }
  co_return std::nullopt;
}

// What a session ended with: none when the task is to end, else the text to retry with.
using SessionEnd = std::optional<std::string>;

template <typename Ws>
asio::awaitable<SessionEnd> relay_session(Task& task, Ws& ws) {
  const RelayTiming& timing = task.timing();
  RelayControl& control = task.control();
  // No limit of the WebSocket's own: its 1009 close would end every stream; the reader enforces
  // kReadMessageMax per message instead.
  ws.read_message_max(0);
  // Bounds the closing handshake, whoever starts it; the keep-alive is ours.
  ws.set_option(
      websocket::stream_base::timeout{timing.close_limit, websocket::stream_base::none(), false});

  const std::optional<FrameTap> tap = open_frame_tap();
  auto tunnel = std::make_shared<Tunnel>(task);
  auto inbox = std::make_shared<Inbox>();
  inbox->room = std::make_shared<Wakeup>(task.strand);
  asio::co_spawn(task.strand, read_messages(ws, inbox, task.wakeup), asio::detached);
  TimePoint last_pong = timing.now();
  TimePoint next_tick = last_pong + timing.keep_alive_interval;
  std::optional<CodeReply> pending;
  SessionEnd result;

  while (true) {
    if (control.stopping()) {
      result.reset();
      break;
    }
    if (timing.now() >= next_tick) {
      next_tick += timing.keep_alive_interval;
      if (timing.now() - last_pong > timing.keep_alive_limit) {
        result = "the relay stopped answering the keep-alive";
        break;
      }
      if (auto failed = co_await write_text(ws, "ping")) {
        result = std::move(failed);
        break;
      }
      continue;
    }
    if (std::optional<RelayCommand> command = control.pop()) {
      if (auto* create = std::get_if<RelayCommand::CreateCode>(&command->value)) {
        json::Json message;
        message["type"] = "create_code";
        message["payload"] = std::move(create->payload);
        if (auto failed = co_await write_text(ws, json::dump_compact(message))) {
          create->reply.send(std::unexpected(*failed));
          result = std::move(failed);
          break;
        }
        // An earlier request still waiting goes unanswered: its waiter sees it dropped.
        pending = std::move(create->reply);
      } else if (std::holds_alternative<RelayCommand::WithdrawCode>(command->value)) {
        json::Json message;
        message["type"] = "withdraw_code";
        if (auto failed = co_await write_text(ws, json::dump_compact(message))) {
          result = std::move(failed);
          break;
        }
      } else {
        result = "connecting again with the account";
        break;
      }
      continue;
    }
    // One answer frame and one message per pass, so that neither direction waits for the other.
    bool wrote = false;
    if (std::optional<std::string> frame = tunnel->queue->pop()) {
      if (auto failed = co_await write_binary(ws, tap, *frame)) {
        result = std::move(failed);
        break;
      }
      wrote = true;
    }
    if (!inbox->messages.empty()) {
      Inbox::Message message = std::move(inbox->messages.front());
      inbox->messages.pop_front();
      inbox->room->notify();
      if (message.text) {
        if (message.oversized) {
          continue;
        }
        if (message.data == "pong") {
          last_pong = timing.now();
        } else if (!is_withdrawn_notice(message.data) && pending) {
          pending->send(parse_code_answer(message.data));
          pending.reset();
        }
        continue;
      }
      if (tap && !message.oversized) {
        record_frame(*tap, FrameDirection::FromRelay, message.data);
      }
      FrameActions actions = message.oversized ? tunnel->frames.on_oversized(message.data)
                                               : tunnel->frames.on_message(message.data);
      message.data.clear();
      // Written here rather than queued: the session alone drains the queue, so it must never
      // wait for room in it.
      std::optional<std::string> failed;
      for (const std::uint32_t id : actions.failures) {
        if ((failed = co_await write_binary(ws, tap, make_frame(id, kFailureFrame)))) {
          break;
        }
      }
      if (failed) {
        result = std::move(failed);
        break;
      }
      for (TunnelledRequest& request : actions.starts) {
        tunnel->start(std::move(request));
      }
      continue;
    }
    if (wrote) {
      continue;
    }
    if (inbox->reader_done) {
      result = inbox->end_text;
      break;
    }
    (void)co_await wait_until(task, RelayWait::KeepAlive, next_tick);
  }

  // Streams still arriving go without frames; tasks still answering find their sends refused.
  tunnel->ended = true;
  tunnel->queue->close();
  if (pending) {
    pending->send(std::unexpected(std::string("the relay connection ended")));
    pending.reset();
  }
  if (!inbox->reader_done) {
    error_code ignored;
    co_await ws.async_close(websocket::close_code::normal,
                            asio::redirect_error(asio::use_awaitable, ignored));
  }
  log::info(kLogTarget, "disconnected from the relay");
  // The reader must be done with the connection before it goes.
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  inbox->closing = true;
  inbox->room->notify();
  while (!inbox->reader_done) {
    co_await task.wakeup->wait(std::nullopt);
  }
  co_return result;
}

// ---- The task ----

// The wait after a failure: false when the task is to end.
asio::awaitable<bool> wait_between_attempts(Task& task, RelayWait kind,
                                            std::chrono::milliseconds wait) {
  RelayControl& control = task.control();
  const TimePoint end = task.timing().now() + wait;
  while (true) {
    if (control.stopping()) {
      co_return false;
    }
    while (std::optional<RelayCommand> command = control.pop()) {
      if (auto* create = std::get_if<RelayCommand::CreateCode>(&command->value)) {
        create->reply.send(std::unexpected(std::string("not connected to the relay right now")));
      } else if (std::holds_alternative<RelayCommand::Reconnect>(command->value)) {
        co_return true;
      }
    }
    if (co_await wait_until(task, kind, end)) {
      co_return true;
    }
  }
}

asio::awaitable<void> relay_connection_task(std::shared_ptr<Task> task) {
  try {
    RelayControl& control = task->control();
    const RelayTiming& timing = task->timing();
    std::chrono::milliseconds delay = timing.first_reconnect_delay;
    while (!control.stopping()) {
      relay_connecting(control);
      Outcome outcome = co_await attempt_connection(*task);
      if (outcome.kind == Outcome::Kind::End) {
        break;
      }
      if (outcome.kind == Outcome::Kind::Connected) {
        delay = timing.first_reconnect_delay;
        relay_connected(control);
        log::info(kLogTarget, "connected to the relay", {{"url", task->items.url}});
        SessionEnd ended;
        if (outcome.secure) {
          ended = co_await relay_session(*task, *outcome.secure);
        } else {
          ended = co_await relay_session(*task, *outcome.plain);
        }
        if (!ended) {
          break;
        }
        outcome = retry(*std::move(ended));
      }
      RelayWait kind = RelayWait::Reconnect;
      std::chrono::milliseconds wait = delay;
      relay_failed(control, outcome.text);
      if (outcome.kind == Outcome::Kind::Refused) {
        kind = RelayWait::Refused;
        wait = timing.refused_wait;
      } else {
        delay = std::min(delay * 2, timing.longest_reconnect_delay);
      }
      if (!co_await wait_between_attempts(*task, kind, wait)) {
        break;
      }
    }
  } catch (const std::exception& e) {
    log::error(kLogTarget, "the relay connection stopped", {{"error", e.what()}});
  }
  // Request tasks still running hold the router, and with it the server state: the task ends
  // after them.
  while (task->live_requests->load() > 0) {
    co_await task->wakeup->wait(std::nullopt);
  }
  // Nothing of the server's may outlive the task's end.
  task->router.reset();
}

}  // namespace

void spawn_relay_connection_task(http::Runtime& runtime, RelayTaskItems items) {
  auto task = std::make_shared<Task>(runtime.io(), std::move(items));
  error_code trust;
  task->tls->set_default_verify_paths(trust);
  if (trust) {
    log::warn(kLogTarget, "couldn't load the system's trusted certificates",
              {{"error", trust.message()}});
  }
  task->tls->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(task->tls->native_handle(), TLS1_2_VERSION);
  std::shared_ptr<RelayControl> control = task->items.control;
  {
    std::lock_guard lock(control->mutex);
    control->wake_task = task->waker();
  }
  const Strand strand = task->strand;
  asio::co_spawn(strand, relay_connection_task(std::move(task)),
                 [control](std::exception_ptr) { control->mark_ended(); });
}

}  // namespace glimmerbox_core::server::relay
