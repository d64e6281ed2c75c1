/*
 * Connects callers in the served library with the task that keeps the relay connection, and turns
 * the configured address into the URLs used for it. Both sides share one RelayControl: callers
 * queue commands and wake the task, which takes them with pop. A pairing code request also carries
 * a reply slot, on which the caller waits until a result is sent or the reply is dropped. The
 * queue and the stop and end flags are guarded by one mutex, the status by another, and each reply
 * slot by its own. Stopping only raises a flag; mark_ended is what tells waiters that the task is
 * over.
 */
#include "core/src/server/relay/relay.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/log.h"
#include "core/src/rfc3339.h"
#include "core/src/server/http/router.h"
#include "core/src/server/relay/relay_connection.h"
#include "core/src/server/relay/relay_control.h"
#include "core/src/server/relay/relay_keys.h"

namespace glimmerbox_core::server::relay {

namespace {

constexpr std::string_view kSecureScheme = "https://";
constexpr std::string_view kPlainScheme = "http://";
constexpr std::string_view kDesktopPath = "/v1/desktop/";
constexpr std::string_view kAccountsPath = "/v1/accounts";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // std::tolower is undefined for negative values, which a plain char may hold, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Four decimal parts of 0 to 255, the first 127.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || error != std::errc{} ||
        end != part.data() + part.size() || value > 255 || (parts == 0 && value != 127)) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) {
      return parts == 4;
    }
    host.remove_prefix(dot + 1);
  }
}

// Whether the host of "host[:port][/...]" is this PC: localhost, 127.0.0.0/8 or [::1].
bool names_this_pc(std::string_view rest) {
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host;
  if (authority.starts_with('[')) {
    // Without a closing bracket find gives npos, and adding 1 wraps to 0. The host is then empty
    // and fails the ends_with check below.
    host = authority.substr(0, authority.find(']') + 1);
    const std::string_view after = authority.substr(host.size());
    if (!host.ends_with(']') || !(after.empty() || after.starts_with(':'))) {
      return false;
    }
    // Only this spelling of the IPv6 loopback address counts; the same address written out in full
    // is refused.
    return host == "[::1]";
  }
  host = authority.substr(0, authority.find(':'));
  return equals_ignoring_case(host, "localhost") || is_loopback_ipv4(host);
}

// Waits on `changed` until `done` or the clock reaches `end`; true when done.
template <typename Done>
bool wait_until(const RelayTiming& timing, std::condition_variable& changed,
                std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point end,
                Done done) {
  // With on_wait set, time comes from timing.now(), which the condition variable can't follow. The
  // wait then has no timeout of its own, and whoever was given the on_wait callback must notify
  // once `end` is reached.
  if (timing.on_wait) {
    changed.wait(lock, [&] { return done() || timing.now() >= end; });
    // Asked again so that an answer arriving together with the deadline still counts as done.
    return done();
  }
  return changed.wait_until(lock, end, done);
}

}  // namespace

std::string_view wait_name(RelayWait wait) {
  switch (wait) {
    case RelayWait::Reconnect:
      return "reconnect";
    case RelayWait::Refused:
      return "refused";
    case RelayWait::Attempt:
      return "attempt";
    case RelayWait::KeepAlive:
      return "keep_alive";
    case RelayWait::Code:
      return "code";
  }
  return "unknown";
}

std::chrono::steady_clock::time_point RelayTiming::now() const {
  return clock ? clock() : std::chrono::steady_clock::now();
}

// ---- CodeReply ----

CodeReply& CodeReply::operator=(CodeReply&& other) noexcept {
  // The old slot is closed first, so its waiter learns that no answer will come. Without the self
  // check, assigning a reply to itself would close its own slot.
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

CodeReply::~CodeReply() {
  close();
}

void CodeReply::close() {
  if (!slot_) {
    return;
  }
  {
    std::lock_guard lock(slot_->mutex);
    // A result already stored wins; the slot is only marked closed when there is none.
    if (!slot_->result) {
      slot_->closed = true;
    }
    slot_->changed.notify_all();
  }
  // Outside the block above, because this may destroy the slot, and its mutex must be unlocked by
  // then.
  slot_.reset();
}

// Gives the waiter its result, at most once. The slot is let go afterwards, so a second send does
// nothing and the destructor doesn't mark the slot closed.
void CodeReply::send(CodeResult result) {
  if (!slot_) {
    return;
  }
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->result && !slot_->closed) {
      slot_->result = std::move(result);
    }
    slot_->changed.notify_all();
  }
  slot_.reset();
}

// ---- RelayControl ----

bool RelayControl::try_push(RelayCommand& command) {
  // Never waits for room. The command is moved from only on success, so after a false the caller
  // still has it.
  std::lock_guard lock(mutex);
  if (ended || stop || commands.size() >= kCommandQueueSize) {
    return false;
  }
  commands.push_back(std::move(command));
  wake_locked();
  return true;
}

std::optional<RelayCommand> RelayControl::pop() {
  std::lock_guard lock(mutex);
  if (commands.empty()) {
    return std::nullopt;
  }
  RelayCommand command = std::move(commands.front());
  commands.pop_front();
  // A place in the queue is free now, which request_pairing_code may be waiting for. Waiters with
  // different conditions share this variable, so all of them are woken.
  changed.notify_all();
  return command;
}

bool RelayControl::stopping() {
  std::lock_guard lock(mutex);
  return stop;
}

// May be called repeatedly, by stop_relay_task and by the last handle going away. Commands already
// queued stay there until they are popped or mark_ended clears them.
void RelayControl::fire_stop() {
  std::lock_guard lock(mutex);
  stop = true;
  wake_locked();
  changed.notify_all();
}

void RelayControl::mark_ended() {
  std::deque<RelayCommand> left;
  {
    std::lock_guard lock(mutex);
    ended = true;
    // Cleared under the lock that wake_locked's callers hold, so no later push or stop can call
    // into a task that has ended.
    wake_task = nullptr;
    // Moved out so that the commands are destroyed after the lock is released. Dropping a
    // CreateCode closes its slot, and its requester gets "the relay connection dropped the
    // request".
    left.swap(commands);
    changed.notify_all();
  }
  // Their reply channels close as they go, outside the lock.
}

// The caller must hold `mutex`. The callback runs under it too, so it must not call back into
// anything that locks this control.
void RelayControl::wake_locked() {
  if (wake_task) {
    wake_task();
  }
}

// ---- RelayHandle ----

struct RelayHandle::Owner {
  std::shared_ptr<RelayControl> control;
  // Copies of a handle share one Owner, so the stop fires when the last copy goes. The task is
  // given the control and not a handle, and so doesn't keep itself running.
  ~Owner() {
    if (control) {
      control->fire_stop();
    }
  }
};

RelayHandle::RelayHandle(std::shared_ptr<RelayControl> control)
    : owner_(std::make_shared<Owner>()) {
  owner_->control = std::move(control);
}

// An empty handle gives a null pointer. The functions below dereference the result unchecked, so
// they need a handle that was made from a control.
const std::shared_ptr<RelayControl>& RelayHandle::control() const {
  static const std::shared_ptr<RelayControl> none;
  return owner_ ? owner_->control : none;
}

// ---- Endpoint ----

CoreResult<std::string> parse_relay_endpoint(std::string_view endpoint, const Uuid& library_id) {
  // Trailing "/" go, but never the scheme's own: "https://" alone is an address without a host,
  // which the connection refuses.
  const auto without_slashes = [](std::string_view text) {
    while (text.ends_with('/')) {
      text.remove_suffix(1);
    }
    return text;
  };
  std::string base;
  if (endpoint.starts_with(kSecureScheme)) {
    base = fmt::format("wss://{}", without_slashes(endpoint.substr(kSecureScheme.size())));
  } else if (endpoint.starts_with(kPlainScheme)) {
    const std::string_view rest = without_slashes(endpoint.substr(kPlainScheme.size()));
    // Over ws:// the relay secret and the account token would cross the network in the clear.
    if (!names_this_pc(rest)) {
      return std::unexpected(CoreError::invalid_input(fmt::format(
          "relay address must start with https:// (http:// is only for a relay on this PC): {}{}",
          kPlainScheme, rest)));
    }
    base = fmt::format("ws://{}", rest);
  } else {
    endpoint = without_slashes(endpoint);
    return std::unexpected(CoreError::invalid_input(
        fmt::format("relay address must start with https:// or http://: {}", endpoint)));
  }
  return fmt::format("{}{}{}", base, kDesktopPath, uuid_text(library_id));
}

std::expected<std::string, RelayRequestError> relay_accounts_url(std::string_view endpoint) {
  // Any id would do here, since it is cut off again below; the call is made for its address
  // checks.
  const Uuid nil{};
  auto url = parse_relay_endpoint(endpoint, nil);
  if (!url) {
    return std::unexpected(RelayRequestError{"bad_request", url.error().display()});
  }
  // The tail to replace is known exactly: 12 characters of path and 36 of id, so the last 48 give
  // way to the accounts path. The ws or wss scheme stays as it is.
  const std::string desktop = fmt::format("{}{}", kDesktopPath, uuid_text(nil));
  url->replace(url->size() - desktop.size(), desktop.size(), kAccountsPath);
  return *std::move(url);
}

// ---- Starting, status and requests ----

CoreResult<RelayHandle> start_relay_task(http::Runtime& runtime, http::Router router,
                                         layout::LibraryLayout layout, std::string endpoint,
                                         std::optional<std::string> invite_key,
                                         RelayTiming timing) {
  std::string secret = GX_TRY(ensure_relay_key(layout));
  RelayStatus status;
  status.origin = endpoint;
  status.state = kStateConnecting;
  // The connection counts as down from the start, until relay_connected clears this.
  status.down_since = now_rfc3339();
  auto control = std::make_shared<RelayControl>(std::move(status), std::move(timing));
  // A bad address returns here, before any task has been spawned.
  std::string url = GX_TRY(parse_relay_endpoint(endpoint, layout.library_id));
  // Made while `control` is still held, as the next statement moves it into the task's items. The
  // caller must keep the returned handle, because dropping the last copy stops the task.
  RelayHandle handle(control);
  spawn_relay_connection_task(
      runtime, RelayTaskItems{std::move(url), std::move(secret), account_key_path(layout),
                              std::move(invite_key), std::move(router), std::move(control)});
  return handle;
}

void relay_connecting(RelayControl& control) {
  std::lock_guard lock(control.status_mutex);
  control.status.state = kStateConnecting;
  control.status.connected_since.reset();
  // An outage keeps its first time through repeated attempts. The last error is also left in
  // place, so it stays visible while connecting.
  if (!control.status.down_since) {
    control.status.down_since = now_rfc3339();
  }
}

void relay_connected(RelayControl& control) {
  std::lock_guard lock(control.status_mutex);
  control.status.state = kStateConnected;
  control.status.last_error.reset();
  control.status.connected_since = now_rfc3339();
  control.status.down_since.reset();
}

void relay_failed(RelayControl& control, std::string text) {
  std::lock_guard lock(control.status_mutex);
  // An error that repeats is logged once. relay_connected clears the last error, so the same text
  // is logged again after a connection in between.
  if (control.status.last_error != text) {
    log::warn(kLogTarget, "relay", {{"error", text}});
  }
  control.status.last_error = std::move(text);
}

RelayStatus relay_status_snapshot(const RelayHandle& handle) {
  RelayControl& control = *handle.control();
  std::lock_guard lock(control.status_mutex);
  return control.status;
}

CodeResult request_pairing_code(const RelayHandle& handle, json::Json payload) {
  const std::shared_ptr<RelayControl>& control = handle.control();
  const RelayTiming& timing = control->timing;
  auto slot = std::make_shared<CodeReplySlot>();
  // One deadline covers both waits below: time spent waiting for room in the queue is taken from
  // the time left for the answer.
  const auto end = timing.now() + timing.code_wait;
  if (timing.on_wait) {
    // The callback can run after this call has returned, so it holds weak pointers. It locks each
    // mutex before notifying; otherwise the wake could fall between a waiter's check and its sleep
    // and be lost.
    timing.on_wait(RelayWait::Code, timing.code_wait,
                   [weak_control = std::weak_ptr<RelayControl>(control),
                    weak_slot = std::weak_ptr<CodeReplySlot>(slot)] {
                     if (auto c = weak_control.lock()) {
                       std::lock_guard lock(c->mutex);
                       c->changed.notify_all();
                     }
                     if (auto s = weak_slot.lock()) {
                       std::lock_guard lock(s->mutex);
                       s->changed.notify_all();
                     }
                   });
  }
  {
    std::unique_lock lock(control->mutex);
    const bool room = wait_until(timing, control->changed, lock, end, [&] {
      return control->ended || control->stop || control->commands.size() < kCommandQueueSize;
    });
    // Tested before `room`, because the wait also counts as done when the task has stopped or
    // ended.
    if (control->ended || control->stop) {
      return std::unexpected(std::string("the relay connection has stopped"));
    }
    if (!room) {
      return std::unexpected(std::string("the relay didn't answer in time"));
    }
    // Pushed under the same lock that saw the free place, so the queue can't grow past its limit.
    // The reply shares the slot, so an answer that comes after a timeout still has somewhere to
    // go.
    control->commands.push_back(
        RelayCommand{RelayCommand::CreateCode{std::move(payload), CodeReply(slot)}});
    control->wake_locked();
  }
  // The control's lock is released by now; pop needs it, so the task couldn't take the command
  // while this call waits.
  std::unique_lock lock(slot->mutex);
  const bool answered =
      wait_until(timing, slot->changed, lock, end, [&] { return slot->result || slot->closed; });
  if (!answered) {
    return std::unexpected(std::string("the relay didn't answer in time"));
  }
  // Answered without a result means the slot was closed, as when mark_ended drops the queue. A
  // refusal by the relay is a stored result and is returned below.
  if (!slot->result) {
    return std::unexpected(std::string("the relay connection dropped the request"));
  }
  return *slot->result;
}

void withdraw_pairing_code(const RelayHandle& handle) {
  RelayCommand command{RelayCommand::WithdrawCode{}};
  // Refused when the queue is full or the task is stopping or has ended; the caller isn't told,
  // only the log.
  if (!handle.control()->try_push(command)) {
    log::info(kLogTarget, "couldn't ask the relay to withdraw the code; it expires by itself");
  }
}

void reconnect_relay(const RelayHandle& handle) {
  RelayCommand command{RelayCommand::Reconnect{}};
  (void)handle.control()->try_push(command);
}

void stop_relay_task(const RelayHandle& handle) {
  handle.control()->fire_stop();
}

bool wait_for_relay_task(const RelayHandle& handle,
                         std::chrono::steady_clock::time_point deadline) {
  // Doesn't ask the task to stop; call stop_relay_task first. The deadline is on the real steady
  // clock, whatever clock the timing has. False means the task hadn't ended by then.
  RelayControl& control = *handle.control();
  std::unique_lock lock(control.mutex);
  return control.changed.wait_until(lock, deadline, [&] { return control.ended; });
}

// ---- The relay's texts ----

CodeResult parse_code_answer(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(std::string("the relay's answer wasn't JSON"));
  }
  const json::Json& answer = *parsed;
  // Gives a pointer into `parsed`, or null when the answer isn't an object or lacks the name, so a
  // JSON array ends at the "unexpected answer" below.
  const auto member = [&](std::string_view name) -> const json::Json* {
    if (!answer.is_object()) {
      return nullptr;
    }
    const auto found = answer.find(name);
    return found == answer.end() ? nullptr : &*found;
  };
  const json::Json* type = member("type");
  if (type != nullptr && type->is_string()) {
    const auto& word = type->get_ref<const std::string&>();
    if (word == "error") {
      const json::Json* message = member("message");
      if (message != nullptr && message->is_string()) {
        return std::unexpected(message->get<std::string>());
      }
      return std::unexpected(std::string("the relay refused"));
    }
    if (word == "code") {
      const json::Json* code = member("code");
      const json::Json* expires_at = member("expires_at");
      // Both texts are required, but the expiry isn't checked to be a time. A code without
      // expires_at is reported as incomplete.
      if (code == nullptr || !code->is_string() || expires_at == nullptr ||
          !expires_at->is_string()) {
        return std::unexpected(std::string("the relay's code answer is incomplete"));
      }
      return CodeAnswer{code->get<std::string>(), expires_at->get<std::string>()};
    }
  }
  return std::unexpected(std::string("unexpected answer from the relay"));
}

bool is_withdrawn_notice(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    return false;
  }
  const auto type = parsed->find("type");
  // The type is checked to be a string before it is read, so a number there gives false and
  // doesn't throw.
  return type != parsed->end() && type->is_string() && type->get<std::string>() == "withdrawn";
}

json::OrderedJson to_json(const RelayStatus& status) {
  // The ordered form keeps the keys in the order written here, and all five are present even when
  // a value is absent.
  json::OrderedJson out;
  out["origin"] = status.origin;
  out["state"] = status.state;
  out["last_error"] = json::or_null(status.last_error);
  out["connected_since"] = json::or_null(status.connected_since);
  out["down_since"] = json::or_null(status.down_since);
  return out;
}

std::optional<std::string> load_account_email(const layout::LibraryLayout& layout) {
  std::optional<Account> account = load_library_account(layout);
  if (!account) {
    return std::nullopt;
  }
  return std::move(account->email);
}

}  // namespace glimmerbox_core::server::relay

namespace glimmerbox_core::server {

// Only the first handle is kept. A refused one is destroyed with the parameter, which stops its
// task if it was the last copy.
bool RelayCell::fill(RelayHandle handle) {
  std::lock_guard lock(mutex_);
  if (handle_) {
    return false;
  }
  handle_.emplace(std::move(handle));
  return true;
}

std::optional<RelayHandle> RelayCell::handle() const {
  // The copy shares ownership, so the task isn't stopped by the cell's destruction while a caller
  // still holds one.
  std::lock_guard lock(mutex_);
  return handle_;
}

}  // namespace glimmerbox_core::server
