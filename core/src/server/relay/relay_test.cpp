// The relay connection against the test relay on 127.0.0.1, with the relay's waits taken over
// by the test: a wait ends when the test says so, and the test's clock moves by what it asked.

#include "core/src/server/relay/relay.h"
#include "core/src/server/common/config.h"
#include "core/src/server/desktop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/src/base/fd.h"
#include "core/src/log.h"
#include "core/src/server/relay/relay_keys.h"
#include "core/src/server/safekeeping/health.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_relay.h"

namespace glimmerbox_core::server::relay {
namespace {

using namespace std::chrono_literals;
using glimmerbox_test::RelayConnection;
using glimmerbox_test::RelayScript;
using glimmerbox_test::TestRelay;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr auto kBound = glimmerbox_test::kTestRelayWait;

// The relay's waits, as it asked for them, and a clock that moves only when the test ends one.
class ManualWaits {
 public:
  struct Seen {
    RelayWait kind;
    std::chrono::milliseconds left;
    TimePoint end;
    WakeRelay wake;
  };
  // Which waits end as soon as they are asked for: told each wait and how many of its kind came
  // before it.
  using EndAtOnce = std::function<bool(RelayWait kind, std::size_t before)>;

  explicit ManualWaits(EndAtOnce end_at_once = {}) : end_at_once_(std::move(end_at_once)) {}

  RelayTiming timing() {
    RelayTiming timing;
    timing.clock = [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
    timing.on_wait = [this](RelayWait kind, std::chrono::milliseconds left, WakeRelay wake) {
      std::unique_lock lock(mutex_);
      const std::size_t before = std::ranges::count(seen_, kind, &Seen::kind);
      seen_.push_back(Seen{kind, left, now_ + left, wake});
      changed_.notify_all();
      if (end_at_once_ && end_at_once_(kind, before)) {
        now_ = std::max(now_, now_ + left);
        lock.unlock();
        wake();
      }
    };
    return timing;
  }

  // The n-th wait of this kind (from 0), once asked for; fails the test when it isn't in time.
  Seen wait_for(RelayWait kind, std::size_t n) {
    std::unique_lock lock(mutex_);
    const bool came = changed_.wait_for(lock, kBound, [&] {
      return static_cast<std::size_t>(std::ranges::count(seen_, kind, &Seen::kind)) > n;
    });
    EXPECT_TRUE(came) << "no wait " << n << " of kind " << wait_name(kind);
    if (!came) {
      return Seen{kind, {}, now_, [] {}};
    }
    std::size_t i = 0;
    for (const Seen& seen : seen_) {
      if (seen.kind == kind && i++ == n) {
        return seen;
      }
    }
    return Seen{kind, {}, now_, [] {}};
  }
  // The lefts of the waits of a kind so far.
  std::vector<std::chrono::milliseconds> lefts(RelayWait kind) {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const Seen& seen : seen_) {
      if (seen.kind == kind) {
        out.push_back(seen.left);
      }
    }
    return out;
  }
  // Ends the wait: the clock moves to its end.
  void end(const Seen& seen) {
    {
      std::lock_guard lock(mutex_);
      now_ = std::max(now_, seen.end);
    }
    seen.wake();
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  EndAtOnce end_at_once_;
  std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_{std::chrono::hours(1)};
  std::vector<Seen> seen_;
};

// A port of 127.0.0.1 on which nothing listens.
std::uint16_t closed_port() {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  return ntohs(address.sin_port);
}

ServerConfig config_with(std::string endpoint) {
  ServerConfig config;
  config.relay_endpoint = std::move(endpoint);
  return config;
}

std::ptrdiff_t warnings(const log::Capture& capture) {
  return std::ranges::count_if(capture.lines(), [](const std::string& line) {
    return line.starts_with("WARN glimmerbox_core::relay: relay ");
  });
}

// A served library whose relay points at the test relay, trusted through SSL_CERT_FILE.
class RelayTest : public ::testing::Test {
 protected:
  explicit RelayTest(ManualWaits::EndAtOnce end_at_once = {},
                     TestRelay::Options options = TestRelay::Options{})
      : relay_(std::move(options)), waits_(std::move(end_at_once)) {
    env_.set("SSL_CERT_FILE", relay_.certificate_file().c_str());
  }
  ~RelayTest() override {
    if (served_) {
      EXPECT_TRUE(stop_relay(served_->state(), std::chrono::steady_clock::now() + kBound));
    }
  }

  // Serves the library with this relay endpoint and starts its relay.
  void start(std::optional<std::string> endpoint = std::nullopt,
             std::optional<std::string> invite = "invite-1") {
    served_.emplace(config_with(endpoint.value_or(relay_.endpoint())));
    auto started = start_relay(state(), std::move(invite), waits_.timing());
    ASSERT_TRUE(started) << started.error().message();
  }
  const ServerState& state() { return served_->state(); }
  RelayStatus status() { return state().relay_status().value().value(); }
  RelayHandle handle() { return *state().relay->handle(); }

  TestRelay relay_;
  glimmerbox_test::ScopedEnv env_;
  ManualWaits waits_;
  std::optional<ServedLibrary> served_;
};

// ---- The relay's texts and addresses ----

TEST(RelayEndpoint, BecomesTheDesktopAndAccountAddresses) {
  const Uuid id = *parse_uuid_strict("0f8fad5b-d9cb-469f-a165-70867728950e");
  const std::string desktop = "/v1/desktop/0f8fad5b-d9cb-469f-a165-70867728950e";
  const struct {
    std::string endpoint;
    std::string url;
  } accepted[] = {
      {"https://relay.example.org", "wss://relay.example.org" + desktop},
      {"https://relay.example.org/", "wss://relay.example.org" + desktop},
      {"https://relay.example.org///", "wss://relay.example.org" + desktop},
      {"https://relay.example.org:8443", "wss://relay.example.org:8443" + desktop},
      {"https://", "wss://" + desktop},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080" + desktop},
      {"http://127.1.2.3", "ws://127.1.2.3" + desktop},
      {"http://localhost:9", "ws://localhost:9" + desktop},
      {"http://[::1]:9/", "ws://[::1]:9" + desktop},
      // The built-in relay.
      {std::string(kRelayEndpointDefault), "wss://relay.glimmerbox.app" + desktop},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(parse_relay_endpoint(c.endpoint, id), c.url);
  }
  const struct {
    std::string endpoint;
    std::string shown;
  } other_scheme[] = {
      {"HTTPS://relay.example.org/", "HTTPS://relay.example.org"},
      {"wss://relay.example.org", "wss://relay.example.org"},
      {"ftp://relay.example.org//", "ftp://relay.example.org"},
      {"relay.example.org", "relay.example.org"},
  };
  for (const auto& c : other_scheme) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(parse_relay_endpoint(c.endpoint, id),
              std::unexpected(CoreError::invalid_input(
                  "relay address must start with https:// or http://: " + c.shown)));
  }
  // Without TLS the secrets would cross the network in the clear.
  for (const std::string endpoint :
       {"http://example.org", "http://128.0.0.1", "http://127.0.0.1.example.org",
        "http://user@127.0.0.1", "http://[::2]", "http://127.0.0.256", "http://10.0.0.1:80"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(parse_relay_endpoint(endpoint, id),
              std::unexpected(CoreError::invalid_input(
                  "relay address must start with https:// (http:// is only for a relay on this "
                  "PC): " +
                  endpoint)));
  }
  EXPECT_EQ(relay_accounts_url("https://relay.example.org/"),
            "wss://relay.example.org/v1/accounts");
  EXPECT_EQ(relay_accounts_url("http://127.0.0.1:80"), "ws://127.0.0.1:80/v1/accounts");
  EXPECT_EQ(
      relay_accounts_url("ftp://x"),
      std::unexpected(RelayRequestError{"bad_request",
                                        "invalid input: relay address must start with https:// or "
                                        "http://: ftp://x"}));
}

TEST(RelayTexts, CodeAnswersAndNotices) {
  const struct {
    std::string text;
    CodeResult expected;
  } cases[] = {
      {"not json", std::unexpected(std::string("the relay's answer wasn't JSON"))},
      {R"({"type":"code","code":"123456","expires_at":"2026-12-27T10:00:00Z"})",
       CodeAnswer{"123456", "2026-12-27T10:00:00Z"}},
      {R"({"type":"code","code":"","expires_at":""})", CodeAnswer{"", ""}},
      {R"({"type":"code","code":"123456"})",
       std::unexpected(std::string("the relay's code answer is incomplete"))},
      {R"({"type":"code","code":1,"expires_at":"x"})",
       std::unexpected(std::string("the relay's code answer is incomplete"))},
      {R"({"type":"error","message":"too many codes"})",
       std::unexpected(std::string("too many codes"))},
      {R"({"type":"error","message":""})", std::unexpected(std::string())},
      {R"({"type":"error"})", std::unexpected(std::string("the relay refused"))},
      {R"({"type":"error","message":5})", std::unexpected(std::string("the relay refused"))},
      {R"({"type":"other"})", std::unexpected(std::string("unexpected answer from the relay"))},
      {R"({"code":"1"})", std::unexpected(std::string("unexpected answer from the relay"))},
      {R"({"type":7})", std::unexpected(std::string("unexpected answer from the relay"))},
      {R"(["code"])", std::unexpected(std::string("unexpected answer from the relay"))},
      {"pong", std::unexpected(std::string("the relay's answer wasn't JSON"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_code_answer(c.text), c.expected);
  }
  EXPECT_TRUE(is_withdrawn_notice(R"({"type":"withdrawn"})"));
  EXPECT_TRUE(is_withdrawn_notice(R"({"type":"withdrawn","code":"1"})"));
  EXPECT_FALSE(is_withdrawn_notice(R"({"type":"Withdrawn"})"));
  EXPECT_FALSE(is_withdrawn_notice(R"({"type":["withdrawn"]})"));
  EXPECT_FALSE(is_withdrawn_notice("withdrawn"));
}

// ---- Connecting ----

TEST_F(RelayTest, ConnectsOverTlsWithTheLibrarysCredentialsInOrder) {
  start();
  const auto connection = relay_.connection(1);
  ASSERT_TRUE(connection);
  const auto upgrade = connection->upgrade();
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->target, "/v1/desktop/" + uuid_text(state().library_id));
  const auto secret = ensure_relay_key(opened_library(state()));
  ASSERT_TRUE(secret);
  ASSERT_GE(upgrade->fields.size(), 2u);
  const auto& last = upgrade->fields.back();
  EXPECT_EQ(last.first, "x-gx-invite");
  EXPECT_EQ(last.second, "invite-1");
  const auto& bearer = upgrade->fields[upgrade->fields.size() - 2];
  EXPECT_EQ(bearer.first, "authorization");
  EXPECT_EQ(bearer.second, "Bearer " + *secret);
  EXPECT_EQ(upgrade->field("upgrade"), "websocket");
  (void)waits_.wait_for(RelayWait::KeepAlive, 0);
  const RelayStatus connected = status();
  EXPECT_EQ(connected.origin, relay_.endpoint());
  EXPECT_EQ(connected.state, "connected");
  EXPECT_EQ(connected.last_error, std::nullopt);
  EXPECT_TRUE(connected.connected_since);
  EXPECT_EQ(connected.down_since, std::nullopt);
  EXPECT_EQ(to_json(connected).dump(),
            fmt::format(R"({{"origin":"{}","state":"connected","last_error":null,)"
                        R"("connected_since":"{}","down_since":null}})",
                        relay_.endpoint(), *connected.connected_since));

  // A second start keeps the first connection.
  auto again = start_relay(state(), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status(), 409);
  EXPECT_EQ(again.error().message(), "the relay connection was already started");
  EXPECT_EQ(status().state, "connected");
  EXPECT_EQ(relay_.connections(), 1u);
}

TEST_F(RelayTest, ServesInPlainOnlyARelayOnThisPc) {
  start(relay_.plain_endpoint());
  const auto connection = relay_.connection(1);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->upgrade());
  (void)waits_.wait_for(RelayWait::KeepAlive, 0);
  EXPECT_EQ(status().state, "connected");

  ServedLibrary elsewhere(config_with("http://example.org"));
  auto refused = start_relay(elsewhere.state(), std::nullopt, waits_.timing());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "relay address must start with https:// (http:// is only for a relay on this PC): "
            "http://example.org");
  EXPECT_EQ(elsewhere.state().relay_status(), std::nullopt);
}

class UntrustedRelayTest : public RelayTest {
 protected:
  UntrustedRelayTest()
      : RelayTest([](RelayWait, std::size_t) { return false; },
                  TestRelay::Options{{"relay.invalid"}, false}) {}
};

TEST_F(UntrustedRelayTest, NoSecretGoesToACertificateForAnotherNameOrOneNotTrusted) {
  start();
  (void)waits_.wait_for(RelayWait::Reconnect, 0);
  EXPECT_TRUE(status().last_error.value_or("").starts_with("can't reach the relay: "))
      << status().last_error.value_or("");
  EXPECT_EQ(relay_.upgrades(), 0u);
  EXPECT_GE(relay_.connections(), 1u);

  // Trusted by nobody: the system's own store only.
  TestRelay stranger;
  env_.set("SSL_CERT_FILE", (relay_.certificate_file().parent_path() / "none.pem").c_str());
  ManualWaits waits;
  ServedLibrary other(config_with(stranger.endpoint()));
  ASSERT_TRUE(start_relay(other.state(), std::nullopt, waits.timing()));
  (void)waits.wait_for(RelayWait::Reconnect, 0);
  const RelayStatus failed = other.state().relay_status().value().value();
  EXPECT_TRUE(failed.last_error.value_or("").starts_with("can't reach the relay: "))
      << failed.last_error.value_or("");
  EXPECT_EQ(stranger.upgrades(), 0u);
  EXPECT_TRUE(stop_relay(other.state(), std::chrono::steady_clock::now() + kBound));
}

// ---- Waits between attempts ----

TEST_F(RelayTest, RefusalsWaitAMinuteAndAReconnectEndsTheWaitAtOnce) {
  const std::string unknown_secret =
      "the relay doesn't accept this library's relay secret (if it moved from another PC, sign "
      "in with the library's email address in Phones & library)";
  log::Capture capture;
  relay_.set_default_script(RelayScript{RelayScript::Mode::Refuse, 401});
  start();
  const auto first = waits_.wait_for(RelayWait::Refused, 0);
  EXPECT_EQ(first.left, 60s);
  EXPECT_EQ(status().last_error, unknown_secret);
  EXPECT_EQ(status().state, "connecting");
  // The same refusal again after the minute: still one warning.
  waits_.end(first);
  const auto second = waits_.wait_for(RelayWait::Refused, 1);
  EXPECT_EQ(second.left, 60s);
  EXPECT_EQ(status().last_error, unknown_secret);
  EXPECT_EQ(warnings(capture), 1);

  const struct {
    unsigned status;
    std::string text;
  } others[] = {
      {403,
       "the relay needs an account to register this library (sign up in Phones & library), or "
       "on the test relay a valid invite key"},
      {409, "this account already holds the most libraries it may (3)"},
  };
  for (std::size_t i = 0; i < std::size(others); ++i) {
    SCOPED_TRACE(others[i].status);
    relay_.set_default_script(RelayScript{RelayScript::Mode::Refuse, others[i].status});
    // Reconnect during the wait: the next attempt comes at once, without the wait ending.
    reconnect_relay(handle());
    const auto wait = waits_.wait_for(RelayWait::Refused, 2 + i);
    EXPECT_EQ(wait.left, 60s);
    EXPECT_EQ(status().last_error, others[i].text);
    EXPECT_EQ(warnings(capture), static_cast<std::ptrdiff_t>(2 + i));
  }
  EXPECT_EQ(relay_.connections(), 4u);
  EXPECT_TRUE(waits_.lefts(RelayWait::Reconnect).empty());
}

TEST_F(RelayTest, AnAddressWithoutAHostIsRefusedByTheAttempt) {
  start("https://");
  const auto wait = waits_.wait_for(RelayWait::Refused, 0);
  EXPECT_EQ(wait.left, 60s);
  EXPECT_EQ(status().last_error, "bad relay address: empty host");
  EXPECT_EQ(status().origin, "https://");
}

class BackOffTest : public RelayTest {
 protected:
  BackOffTest()
      : RelayTest([](RelayWait kind, std::size_t before) {
          return kind == RelayWait::Reconnect && before < 7;
        }) {}
};

TEST_F(BackOffTest, AnUnreachableRelayIsTriedAgainAfterDoublingWaits) {
  log::Capture capture;
  start("https://127.0.0.1:" + std::to_string(closed_port()));
  const auto eighth = waits_.wait_for(RelayWait::Reconnect, 7);
  EXPECT_EQ(waits_.lefts(RelayWait::Reconnect),
            (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  EXPECT_EQ(warnings(capture), 1);
  const RelayStatus down = status();
  EXPECT_EQ(down.last_error, "can't reach the relay: Connection refused");
  EXPECT_TRUE(down.down_since);
  EXPECT_EQ(down.connected_since, std::nullopt);
  (void)eighth;
}

TEST_F(RelayTest, OtherAnswersAreRetriedAndDownSinceKeepsTheFirstFailure) {
  relay_.script(RelayScript{RelayScript::Mode::Refuse, 502});
  relay_.script(RelayScript{RelayScript::Mode::Refuse, 503});
  start();
  const auto first = waits_.wait_for(RelayWait::Reconnect, 0);
  EXPECT_EQ(first.left, 1s);
  const RelayStatus after_first = status();
  EXPECT_EQ(after_first.last_error, "the relay answered HTTP 502");
  waits_.end(first);
  const auto second = waits_.wait_for(RelayWait::Reconnect, 1);
  EXPECT_EQ(second.left, 2s);
  const RelayStatus after_second = status();
  EXPECT_EQ(after_second.last_error, "the relay answered HTTP 503");
  EXPECT_EQ(after_second.down_since, after_first.down_since);

  // While waiting: a code request is answered at once, a withdrawal changes nothing, and the
  // time already waited counts.
  waits_.advance(500ms);
  EXPECT_EQ(request_pairing_code(handle(), json::Json::object()),
            std::unexpected(std::string("not connected to the relay right now")));
  withdraw_pairing_code(handle());
  const auto rest = waits_.wait_for(RelayWait::Reconnect, 2);
  EXPECT_EQ(rest.left, 1500ms);
  EXPECT_EQ(relay_.connections(), 2u);

  // An account saved during the wait goes with the next attempt; the invite key is the one
  // given at the start.
  const std::string token(64, 'e');
  ASSERT_TRUE(save_account(opened_library(state()), Account{"a@example.org", token}));
  waits_.end(rest);
  const auto third = relay_.connection(3);
  ASSERT_TRUE(third);
  const auto upgrade = third->upgrade();
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->field("x-gx-account"), token);
  EXPECT_EQ(upgrade->field("x-gx-invite"), "invite-1");
  EXPECT_EQ(upgrade->fields.back().first, "x-gx-account");
  EXPECT_EQ(relay_.connection(2)->upgrade()->field("x-gx-account"), std::nullopt);
  (void)waits_.wait_for(RelayWait::KeepAlive, 0);
  EXPECT_EQ(status().state, "connected");
  EXPECT_EQ(state().account_email(), "a@example.org");
}

// ---- The session ----

TEST_F(RelayTest, ASessionThatEndsIsFollowedByOneSecondAndSaysWhy) {
  const struct {
    std::function<void(RelayConnection&)> end;
    std::string text;
  } cases[] = {
      {[](RelayConnection& c) { c.close(4000, "replaced"); },
       "replaced by another connection for this library (is another Glimmerbox running with "
       "it?)"},
      {[](RelayConnection& c) { c.close(1000, ""); }, "the relay closed the connection (1000 )"},
      {[](RelayConnection& c) { c.close(1001, "going away"); },
       "the relay closed the connection (1001 going away)"},
      {[](RelayConnection& c) { c.drop(); }, "the relay closed the connection"},
      // After a sign-up the desktop connects again itself.
      {[this](RelayConnection&) { reconnect_relay(handle()); },
       "connecting again with the account"},
  };
  // The delay grows before the first session.
  relay_.script(RelayScript{RelayScript::Mode::Refuse, 502});
  relay_.script(RelayScript{RelayScript::Mode::Refuse, 502});
  start();
  waits_.end(waits_.wait_for(RelayWait::Reconnect, 0));
  waits_.end(waits_.wait_for(RelayWait::Reconnect, 1));
  // A session may wait for its keep-alive more than once (a message wakes it), so each session's
  // first wait is counted from the waits of the sessions before it, which all ended before their
  // reconnect wait.
  std::size_t keep_alives_before = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    const auto connection = relay_.connection(3 + i);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->upgrade());
    (void)waits_.wait_for(RelayWait::KeepAlive, keep_alives_before);
    cases[i].end(*connection);
    const auto wait = waits_.wait_for(RelayWait::Reconnect, 2 + i);
    EXPECT_EQ(wait.left, 1s);
    EXPECT_EQ(status().last_error, cases[i].text);
    EXPECT_EQ(status().state, "connected");
    keep_alives_before = waits_.lefts(RelayWait::KeepAlive).size();
    waits_.end(wait);
  }
}

TEST_F(RelayTest, WithoutPongsTheSessionEndsAtTheHundredAndTwentySecondTick) {
  relay_.set_default_script(RelayScript{RelayScript::Mode::Accept, 0, false});
  start();
  const auto connection = relay_.connection(1);
  ASSERT_TRUE(connection);
  (void)waits_.wait_for(RelayWait::KeepAlive, 0);
  // A pong in another form never counts (each wakes the session, which waits on).
  connection->send_text("Pong");
  (void)waits_.wait_for(RelayWait::KeepAlive, 1);
  connection->send_text("pong ");
  for (std::size_t tick = 0; tick < 4; ++tick) {  // 30, 60, 90, 120 s
    if (tick > 0) {
      ASSERT_TRUE(connection->wait_for_texts(tick));
    }
    const auto wait = waits_.wait_for(RelayWait::KeepAlive, 2 + tick);
    EXPECT_EQ(wait.left, 30s);
    waits_.end(wait);
  }
  (void)waits_.wait_for(RelayWait::Reconnect, 0);
  EXPECT_EQ(status().last_error, "the relay stopped answering the keep-alive");
  EXPECT_EQ(connection->texts(), (std::vector<std::string>{"ping", "ping", "ping"}));
}

TEST_F(RelayTest, APongAtEightySecondsKeepsTheSessionUntilTheHundredAndEightiethSecond) {
  relay_.set_default_script(RelayScript{RelayScript::Mode::Accept, 0, false});
  start();
  const auto connection = relay_.connection(1);
  ASSERT_TRUE(connection);
  waits_.end(waits_.wait_for(RelayWait::KeepAlive, 0));  // 30 s
  ASSERT_TRUE(connection->wait_for_texts(1));
  waits_.end(waits_.wait_for(RelayWait::KeepAlive, 1));  // 60 s
  ASSERT_TRUE(connection->wait_for_texts(2));
  (void)waits_.wait_for(RelayWait::KeepAlive, 2);
  waits_.advance(20s);  // 80 s
  connection->send_text("pong");
  const auto after_pong = waits_.wait_for(RelayWait::KeepAlive, 3);
  EXPECT_EQ(after_pong.left, 10s);
  waits_.end(after_pong);                         // 90 s
  for (std::size_t tick = 4; tick < 7; ++tick) {  // 120, 150, 180 s
    ASSERT_TRUE(connection->wait_for_texts(tick - 1));
    const auto wait = waits_.wait_for(RelayWait::KeepAlive, tick);
    EXPECT_EQ(wait.left, 30s);
    waits_.end(wait);
  }
  (void)waits_.wait_for(RelayWait::Reconnect, 0);
  EXPECT_EQ(status().last_error, "the relay stopped answering the keep-alive");
  EXPECT_EQ(connection->texts().size(), 5u);
}

// ---- Pairing codes ----

TEST_F(RelayTest, PairingCodesGoToTheRelayAndBack) {
  relay_.set_default_script(RelayScript{RelayScript::Mode::Accept, 0, true, std::nullopt});
  start();
  const auto connection = relay_.connection(1);
  ASSERT_TRUE(connection);
  (void)waits_.wait_for(RelayWait::KeepAlive, 0);
  json::Json payload;
  payload["t"] = "token";
  payload["a"] = json::Json::array({"127.0.0.1:1"});
  payload["gx"] = 2;

  // Answered.
  CodeResult answered;
  std::thread asking([&] { answered = request_pairing_code(handle(), payload); });
  ASSERT_TRUE(connection->wait_for_texts(1));
  EXPECT_EQ(connection->texts()[0],
            R"({"payload":{"a":["127.0.0.1:1"],"gx":2,"t":"token"},"type":"create_code"})");
  connection->send_text(R"({"type":"withdrawn"})");  // a notice, not the answer
  connection->send_text(std::string(glimmerbox_test::kTestCodeAnswer));
  asking.join();
  EXPECT_EQ(answered, (CodeAnswer{"482913", "2026-12-27T10:00:00Z"}));

  // Not answered: the code wait runs out.
  CodeResult late;
  std::thread waiting([&] { late = request_pairing_code(handle(), payload); });
  const auto code_wait = waits_.wait_for(RelayWait::Code, 1);
  EXPECT_EQ(code_wait.left, 15s);
  ASSERT_TRUE(connection->wait_for_texts(2));
  waits_.end(code_wait);
  waiting.join();
  EXPECT_EQ(late, std::unexpected(std::string("the relay didn't answer in time")));

  // Two requests before an answer: the first is dropped, the answer goes to the second; a
  // "pong" in another form is taken as the answer.
  CodeResult first, second;
  std::thread one([&] { first = request_pairing_code(handle(), payload); });
  ASSERT_TRUE(connection->wait_for_texts(3));
  std::thread two([&] { second = request_pairing_code(handle(), payload); });
  ASSERT_TRUE(connection->wait_for_texts(4));
  one.join();
  EXPECT_EQ(first, std::unexpected(std::string("the relay connection dropped the request")));
  connection->send_text("Pong");
  two.join();
  EXPECT_EQ(second, std::unexpected(std::string("the relay's answer wasn't JSON")));

  withdraw_pairing_code(handle());
  ASSERT_TRUE(connection->wait_for_texts(5));
  EXPECT_EQ(connection->texts()[4], R"({"type":"withdraw_code"})");

  // The session ends with a request pending.
  CodeResult ended;
  std::thread pending([&] { ended = request_pairing_code(handle(), payload); });
  ASSERT_TRUE(connection->wait_for_texts(6));
  connection->close(1000, "bye");
  pending.join();
  EXPECT_EQ(ended, std::unexpected(std::string("the relay connection ended")));
}

// ---- Attempts that don't end ----

TEST_F(RelayTest, AnAttemptThatGetsNoTlsAnswerEndsAtItsLimit) {
  relay_.set_default_script(RelayScript{RelayScript::Mode::SilentTls});
  start();
  ASSERT_TRUE(relay_.connection(1));
  const auto limit = waits_.wait_for(RelayWait::Attempt, 0);
  EXPECT_EQ(limit.left, 30s);
  waits_.end(limit);
  const auto retry = waits_.wait_for(RelayWait::Reconnect, 0);
  EXPECT_EQ(retry.left, 1s);
  EXPECT_EQ(status().last_error, "can't reach the relay: The socket was closed due to a timeout");
  // Stopping during the next attempt doesn't wait for it.
  waits_.end(retry);
  ASSERT_TRUE(relay_.connection(2));
  (void)waits_.wait_for(RelayWait::Attempt, 1);
  EXPECT_TRUE(stop_relay(state(), std::chrono::steady_clock::now() + kBound));
  served_.reset();
}

TEST_F(RelayTest, StoppingClosesTheSessionAndNothingKeepsTheStateAlive) {
  start();
  const auto connection = relay_.connection(1);
  ASSERT_TRUE(connection);
  (void)waits_.wait_for(RelayWait::KeepAlive, 0);
  std::weak_ptr<StoreCell> slot = state().slot;
  std::weak_ptr<const ServerConfig> config = state().config;
  log::Capture capture;
  EXPECT_TRUE(stop_relay(state(), std::chrono::steady_clock::now() + kBound));
  ASSERT_TRUE(connection->wait_closed());
  EXPECT_EQ(connection->close_received(), 1000);
  EXPECT_TRUE(capture.contains("INFO glimmerbox_core::relay: disconnected from the relay"));
  // Requests to a task that has ended.
  EXPECT_EQ(request_pairing_code(handle(), json::Json::object()),
            std::unexpected(std::string("the relay connection has stopped")));
  withdraw_pairing_code(handle());
  EXPECT_TRUE(capture.contains(
      "INFO glimmerbox_core::relay: couldn't ask the relay to withdraw the code; it expires by "
      "itself"));
  served_.reset();
  EXPECT_TRUE(slot.expired());
  EXPECT_TRUE(config.expired());
}

// ---- The relay's row of the health report ----

std::optional<HealthCheck> relay_row(const ServerState& state, UtcTime now) {
  const auto rows = health::health_report(state, now);
  EXPECT_TRUE(rows);
  for (const HealthCheck& row : rows.value_or(std::vector<HealthCheck>{})) {
    if (row.check == "relay")
      return row;
  }
  return std::nullopt;
}

UtcTime utc(std::string_view text) {
  const auto parsed = parse_rfc3339(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? UtcTime(parsed->seconds) + std::chrono::nanoseconds(parsed->nanos) : UtcTime{};
}

TEST_F(RelayTest, TheHealthRowIsANoteWhileTheRelayIsDownAnHourThenAct) {
  ServedLibrary unrelayed;
  EXPECT_FALSE(relay_row(unrelayed.state(), std::chrono::system_clock::now()));

  relay_.set_default_script(RelayScript{RelayScript::Mode::Refuse, 503});
  start();
  (void)waits_.wait_for(RelayWait::Reconnect, 0);
  const RelayStatus down = status();
  ASSERT_TRUE(down.down_since);
  const UtcTime since = utc(*down.down_since);
  const struct {
    std::chrono::seconds after;
    HealthLevel level;
  } cases[] = {{0s, HealthLevel::note}, {3600s, HealthLevel::note}, {3601s, HealthLevel::act}};
  for (const auto& c : cases) {
    const auto row = relay_row(state(), since + c.after);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->level, c.level);
    EXPECT_EQ(row->since, down.down_since);
    EXPECT_EQ(row->detail, "the relay answered HTTP 503");
  }
}

TEST_F(RelayTest, TheHealthRowIsGoodWhenConnected) {
  start();
  (void)waits_.wait_for(RelayWait::KeepAlive, 0);
  ASSERT_EQ(status().state, "connected");
  const auto row = relay_row(state(), std::chrono::system_clock::now() + 24h);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->level, HealthLevel::good);
  EXPECT_EQ(row->since, std::nullopt);
  EXPECT_EQ(row->detail, std::nullopt);
}

}  // namespace
}  // namespace glimmerbox_core::server::relay
