#pragma once
// The standing relay connection: the relay endpoint and the WebSocket addresses made from it,
// the status the window shows, the handle that the server state keeps, and the requests that
// other code puts to the running connection task (relay_connection.h runs it).
//
// Every wait of the relay is bounded and chosen from one RelayTiming, so that tests can take the
// waits over and see exactly what the relay asked for.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/error.h"
#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server {

namespace http {
class Router;
class Runtime;
}  // namespace http

// The standing relay connection as the window shows it.
struct RelayStatus {
  std::string origin;
  std::string state;
  std::optional<std::string> last_error;
  std::optional<std::string> connected_since;
  std::optional<std::string> down_since;
  bool operator==(const RelayStatus&) const = default;
};

// Why a request that needs the relay can't be made: a code text and a message text.
struct RelayRequestError {
  std::string code;
  std::string message;
  bool operator==(const RelayRequestError&) const = default;
};

namespace relay {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::relay";

inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";

// ---- Timing ----

// After consecutive failures the waits double from the first to the longest.
inline constexpr std::chrono::milliseconds kFirstReconnectDelay = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kLongestReconnectDelay = std::chrono::seconds(60);
// After the relay refused the library (or its address): the relay won't change its mind soon.
inline constexpr std::chrono::milliseconds kRefusedWait = std::chrono::seconds(60);
// TCP, TLS and the upgrade together: an address that takes TCP and never answers must not hold
// an attempt (and with it stopping the server) for ever.
inline constexpr std::chrono::milliseconds kAttemptLimit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kKeepAliveInterval = std::chrono::seconds(30);
// A session whose last "pong" is more than this old at a keep-alive tick has died.
inline constexpr std::chrono::milliseconds kKeepAliveLimit = std::chrono::seconds(95);
// How long a pairing-code request waits for room in the queue and then for the relay's answer.
inline constexpr std::chrono::milliseconds kCodeWait = std::chrono::seconds(15);
// Connecting, TLS, sending and the first text of an answer of a one-shot account request.
inline constexpr std::chrono::milliseconds kAccountRequestLimit = std::chrono::seconds(30);
// The closing handshake of a session; a relay that doesn't answer a close frame is cut off.
inline constexpr std::chrono::milliseconds kCloseLimit = std::chrono::seconds(2);
// Commands that may wait for the task.
inline constexpr std::size_t kCommandQueueSize = 8;
// The largest message taken from the relay: a tunnelled body piece of up to 64 MiB behind its
// 5-byte frame head. A larger binary message fails only its own stream: its bytes are read and
// skipped, never held; a larger text message is skipped.
inline constexpr std::uint64_t kReadMessageMax = 64ull * 1024 * 1024 + 5;

// What a wait of the relay is for.
enum class RelayWait {
  Reconnect,  // after a failed attempt or an ended session
  Refused,    // after the relay refused the library
  Attempt,    // the time limit of one attempt
  KeepAlive,  // until the session's next keep-alive tick
  Code,       // a pairing-code request waiting for room and then for the relay's answer
};

[[nodiscard]] std::string_view wait_name(RelayWait wait);

using RelayClock = std::function<std::chrono::steady_clock::time_point()>;
// Ends a wait that a test took over: the relay looks at the clock again. Any thread, any time;
// a call after the wait is over does nothing.
using WakeRelay = std::function<void()>;

// The durations and the clock of the relay. The defaults are the constants above.
struct RelayTiming {
  std::chrono::milliseconds first_reconnect_delay = kFirstReconnectDelay;
  std::chrono::milliseconds longest_reconnect_delay = kLongestReconnectDelay;
  std::chrono::milliseconds refused_wait = kRefusedWait;
  std::chrono::milliseconds attempt_limit = kAttemptLimit;
  std::chrono::milliseconds keep_alive_interval = kKeepAliveInterval;
  std::chrono::milliseconds keep_alive_limit = kKeepAliveLimit;
  std::chrono::milliseconds code_wait = kCodeWait;
  std::chrono::milliseconds close_limit = kCloseLimit;
  std::chrono::milliseconds account_request_limit = kAccountRequestLimit;
  // The monotonic clock that every wait and the keep-alive are measured by; the steady clock
  // when empty.
  RelayClock clock;
  // For tests: told of each wait as the relay arms it (again after anything that woke it early,
  // with what is left). When set, no timer of its own ends a wait: the relay looks at `clock`
  // again only when woken, and a wait is over once the clock has reached its end. Called on the
  // thread that waits, which must not be blocked by it.
  std::function<void(RelayWait wait, std::chrono::milliseconds left, WakeRelay wake)> on_wait;

  [[nodiscard]] std::chrono::steady_clock::time_point now() const;
};

// ---- Commands ----

struct CodeAnswer {
  std::string code;
  std::string expires_at;
  bool operator==(const CodeAnswer&) const = default;
};

using CodeResult = std::expected<CodeAnswer, std::string>;

// One answer to a pairing-code request, at most. The waiter sees the channel closed when the
// sending end goes unanswered.
class CodeReplySlot;

// The sending end of a CodeReplySlot; closes it when it goes unanswered.
class CodeReply {
 public:
  explicit CodeReply(std::shared_ptr<CodeReplySlot> slot) : slot_(std::move(slot)) {}
  CodeReply(CodeReply&&) noexcept = default;
  CodeReply& operator=(CodeReply&& other) noexcept;
  CodeReply(const CodeReply&) = delete;
  CodeReply& operator=(const CodeReply&) = delete;
  ~CodeReply();

  // Gives the answer; a waiter that went away doesn't mind.
  void send(CodeResult result);

 private:
  void close();

  std::shared_ptr<CodeReplySlot> slot_;
};

struct RelayCommand {
  struct CreateCode {
    json::Json payload;
    CodeReply reply;
  };
  struct WithdrawCode {};
  struct Reconnect {};
  std::variant<CreateCode, WithdrawCode, Reconnect> value;
};

// ---- Handle ----

// What the connection task and its handles share: the status cell, the command queue and the
// stop signal. It holds nothing of the server's, so that the state that keeps a handle is kept
// alive by nothing of the relay's.
class RelayControl;

// The running relay task's handle, kept in the server state's relay cell. Copies share the task;
// when the last copy goes the task is told to stop. It holds no router, state or task: the
// server state holds the handle.
class RelayHandle {
 public:
  RelayHandle() = default;
  explicit RelayHandle(std::shared_ptr<RelayControl> control);

  [[nodiscard]] const std::shared_ptr<RelayControl>& control() const;

 private:
  struct Owner;
  std::shared_ptr<Owner> owner_;
};

// ---- Endpoint ----

// The desktop connection URL "{ws base}/v1/desktop/{library id}" of the endpoint: trailing "/"
// dropped, "https://" becoming "wss://" and "http://" (only for a relay on this PC: localhost,
// 127.0.0.0/8 or [::1]) "ws://". Anything else is InvalidInput.
[[nodiscard]] CoreResult<std::string> parse_relay_endpoint(std::string_view endpoint,
                                                           const Uuid& library_id);
// "{ws base}/v1/accounts"; a bad endpoint is bad_request with the display text of its error.
[[nodiscard]] std::expected<std::string, RelayRequestError> relay_accounts_url(
    std::string_view endpoint);

// ---- Starting, status and requests ----

// Makes or reads the library's relay secret, builds the desktop URL and starts the connection
// task on the runtime's io threads, serving requests that come through the relay with `router`.
// The task's first attempt starts at once. A failure starts nothing (a relay secret made stays).
[[nodiscard]] CoreResult<RelayHandle> start_relay_task(http::Runtime& runtime, http::Router router,
                                                       layout::LibraryLayout layout,
                                                       std::string endpoint,
                                                       std::optional<std::string> invite_key,
                                                       RelayTiming timing = {});

// Status transitions, each under the status mutex.
void relay_connecting(RelayControl& control);
void relay_connected(RelayControl& control);
// Records a failure text; logged WARN "relay" only when it differs from the last one.
void relay_failed(RelayControl& control, std::string text);

[[nodiscard]] RelayStatus relay_status_snapshot(const RelayHandle& handle);

// Asks the relay for a pairing code carrying the payload. Blocking, for at most the timing's code
// wait for room in the queue and again for the answer.
[[nodiscard]] CodeResult request_pairing_code(const RelayHandle& handle, json::Json payload);
// Asks the relay to withdraw the pairing code; returns at once (a full queue is logged).
void withdraw_pairing_code(const RelayHandle& handle);
// Has the task connect again (after a sign-up); returns at once, silently dropped when full.
void reconnect_relay(const RelayHandle& handle);

// Tells the task to stop for good (a standing session closes first); returns at once.
void stop_relay_task(const RelayHandle& handle);
// Waits until the task has ended or `deadline` has passed; true when it has ended. Blocking.
[[nodiscard]] bool wait_for_relay_task(const RelayHandle& handle,
                                       std::chrono::steady_clock::time_point deadline);

// ---- The relay's texts ----

[[nodiscard]] CodeResult parse_code_answer(std::string_view text);
[[nodiscard]] bool is_withdrawn_notice(std::string_view text);

// {"origin", "state", "last_error", "connected_since", "down_since"}, empty ones null.
[[nodiscard]] json::OrderedJson to_json(const RelayStatus& status);

// The e-mail address of the relay account saved for the library, when one is.
[[nodiscard]] std::optional<std::string> load_account_email(const layout::LibraryLayout& layout);

}  // namespace relay

// The server state's relay cell holds this.
using relay::RelayHandle;

// The relay task's handle: empty until the relay is started, then never replaced or emptied.
class RelayCell {
 public:
  // Keeps the handle and answers true when the cell was empty; otherwise drops it and answers
  // false. Takes the cell's mutex.
  [[nodiscard]] bool fill(RelayHandle handle);
  // A copy of the handle, when there is one. Takes the cell's mutex.
  [[nodiscard]] std::optional<RelayHandle> handle() const;

 private:
  mutable std::mutex mutex_;
  std::optional<RelayHandle> handle_;
};

}  // namespace glimmerbox_core::server
