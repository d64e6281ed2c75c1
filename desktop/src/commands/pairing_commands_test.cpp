// The pairing commands through the dispatcher, on a served test library, with the simulated phone
// pairing over loopback HTTP, the test relay for offers by code and a clock of the test's own.

#include "desktop/src/commands/pairing_commands.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/src/json.h"
#include "core/src/platform/services.h"
#include "core/src/server/desktop.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/phone_api/qr_svg.h"
#include "core/src/server/relay/relay.h"
#include "core/src/server/state.h"
#include "core/src/uuid.h"
#include "desktop/src/app_state.h"
#include "desktop/src/pairing.h"
#include "tests/support/desktop/command_harness.h"
#include "tests/support/env.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/test_library.h"
#include "tests/support/test_relay.h"

namespace glimmerbox_desktop::commands {
namespace {

namespace core = glimmerbox_core;
namespace server = glimmerbox_core::server;
namespace json = glimmerbox_core::json;
using namespace std::chrono_literals;
using glimmerbox_test::CommandAnswer;
using glimmerbox_test::CommandHarness;
using glimmerbox_test::PairOptions;
using glimmerbox_test::SimulatedPhone;
using glimmerbox_test::TestLibrary;
using glimmerbox_test::TestRelay;
using SteadyTime = std::chrono::steady_clock::time_point;

CommandAnswer ok(std::string text) {
  return {true, std::move(text)};
}
CommandAnswer failure(std::string text) {
  return {false, std::move(text)};
}

// Builds the expected text with the same serializer the command uses, so tests compare whole
// answers, absent fields included. The defaults fit an offer no phone has used.
std::string status_json(std::string_view state, std::uint64_t seconds,
                        std::optional<std::string> device = std::nullopt,
                        std::optional<std::string> name = std::nullopt, bool pending = false) {
  pairing::PairingStatus status;
  status.state = state;
  status.seconds_left = seconds;
  status.device_id = std::move(device);
  status.name = std::move(name);
  status.pending = pending;
  return json::dump_compact(pairing::to_json(status));
}
const std::string kNone = status_json("none", 0);

// A monotonic clock that moves only when the test moves it.
class ManualClock {
 public:
  // Locked because the commands read the clock from the blocking pool while the test thread moves
  // it.
  SteadyTime now() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  // Jumps to an absolute time, which lets a test place itself at an exact distance from an offer's
  // expiry.
  void set(SteadyTime to) {
    std::lock_guard lock(mutex_);
    now_ = to;
  }

 private:
  std::mutex mutex_;
  SteadyTime now_{std::chrono::hours(5)};
};

class PairingCommands : public ::testing::Test {
 protected:
  PairingCommands() {
    // The lambda holds its own shared_ptr to the clock. Members are destroyed in reverse order, so
    // clock_ goes before harness_, and the registered clock must stay valid until the harness is
    // gone.
    harness_.app().state().manage(std::make_shared<pairing::PairingClock>(
        pairing::PairingClock{[clock = clock_] { return clock->now(); }}));
  }

  void serve() { harness_.serve(library_.root()); }
  // Needs serve() first: the state and the port come from the running server.
  server::ServerState state() { return harness_.served_info().state; }
  std::uint16_t port() { return harness_.served_info().port; }
  std::optional<host::PendingPairing> offer() { return pairing::pending_pairing(harness_.app()); }
  // Plants an offer without going through a command, so it works with no library open. Its token
  // is unknown to any library and its expiry is the present moment, which is enough for tests that
  // ask whether an offer is kept or dropped.
  void set_offer(std::string token, bool by_code) {
    std::lock_guard lock(harness_.state().pending_pairing_mutex);
    harness_.state().pending_pairing =
        host::PendingPairing{std::move(token), clock_->now(), by_code};
  }
  // The pairing payload of a token as this PC gives it, worked out from its parts.
  std::string payload_for(std::string_view token, std::optional<std::string> relay = {}) {
    std::vector<std::string> addresses;
    // With no IPv4 address the list stays empty, as it does in the payload the command draws.
    if (const auto address = core::platform::local_ipv4()) {
      addresses.push_back(fmt::format("{}:{}", address->to_string(), port()));
    }
    const server::ServerState served = state();
    return server::pairing_qr_text(served.library_id, served.public_key_hex(), token, addresses,
                                   relay ? std::optional<std::string_view>(*relay) : std::nullopt);
  }
  // The phone pairs with the pending offer's token, over 127.0.0.1.
  void pair_with(SimulatedPhone& phone, std::string_view token) {
    // The outer result fails when the exchange itself fails; a missing reply inside it means the
    // server answered but refused. The assertions leave only this helper, so the calling test goes
    // on after a failure.
    auto paired = phone.pair(payload_for(token), options());
    ASSERT_TRUE(paired) << paired.error();
    ASSERT_TRUE(paired->reply) << paired->body;
  }
  PairOptions options() {
    return glimmerbox_test::with<PairOptions>([&](PairOptions& o) { o.port = port(); });
  }
  // Counts the library's pairing tokens, so a test can tell whether a refused command had already
  // made one. A failed query gives -1, which no real count can be.
  std::int64_t token_rows() {
    auto count = server::with_store(
        state(), [](server::store::Store& store) -> std::expected<std::int64_t, server::ApiError> {
          return GX_TRY(store.conn().query_int64("SELECT COUNT(*) FROM pairing_tokens"));
        });
    return count.value_or(-1);
  }
  // Changes the store directly, bypassing the server's own functions, to set up rows those
  // functions wouldn't write.
  void run_sql(const std::string& sql) {
    auto done = server::with_store(
        state(), [&](server::store::Store& store) -> std::expected<void, server::ApiError> {
          GX_TRY(store.conn().execute(sql));
          return {};
        });
    ASSERT_TRUE(done) << sql;
  }
  // Starts a QR offer and returns the raw answer. A failure is recorded but doesn't stop the test,
  // and the text returned is then the error message.
  std::string start(const char* args = "{}") {
    const CommandAnswer answer = harness_.invoke("start_pairing", args);
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.text;
  }

  CommandHarness harness_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestLibrary library_;
};

TEST_F(PairingCommands, TheOfferRunsOutByTheClock) {
  EXPECT_EQ(harness_.invoke("pairing_status"), ok(kNone)) << "no offer needs no library";
  // With an offer pending the status needs the library, so the same command that just answered now
  // fails.
  set_offer("0123456789abcdef0123456789abcdef", false);
  EXPECT_EQ(harness_.invoke("pairing_status"), failure("the library isn't open"));
  EXPECT_TRUE(offer()) << "a failure keeps the offer";

  serve();
  start();
  const SteadyTime started = clock_->now();
  // The expiry is measured on the test's clock, which hasn't moved since the offer was made.
  EXPECT_EQ(offer()->expiry, started + 600s);
  EXPECT_FALSE(offer()->by_code);
  EXPECT_EQ(harness_.invoke("pairing_status"), ok(status_json("waiting", 600)));
  // Leaves 599.4 s, and the answer counts whole seconds rounded down: 599.
  clock_->advance(600ms);
  EXPECT_EQ(harness_.invoke("pairing_status"), ok(status_json("waiting", 599)));
  // Leaves 0.4 s, which rounds down to 0. The offer is reported as expired although its expiry
  // hasn't quite been reached, so "waiting" never appears here with 0 seconds.
  clock_->set(started + 600s - 400ms);
  EXPECT_EQ(harness_.invoke("pairing_status"), ok(status_json("expired", 0)));
  // Reporting the expiry drops the offer, so "expired" is told once and the next status is "none".
  EXPECT_FALSE(offer());
  EXPECT_EQ(harness_.invoke("pairing_status"), ok(kNone));
}

TEST_F(PairingCommands, TheDrawnPayloadIsExactlyTheOffersParts) {
  serve();
  const auto answer = json::parse(start());
  ASSERT_TRUE(answer);
  // Fixes the answer to its three fields, so a new one can't reach the window unnoticed.
  ASSERT_EQ(answer->size(), 3u);
  EXPECT_EQ((*answer)["seconds_left"], 600);
  EXPECT_TRUE((*answer)["replaces_name"].is_null());
  // The answer holds only the drawing, so the payload is rebuilt from the token in the app's state
  // and drawn again for the comparison.
  const std::string text = payload_for(offer()->token);
  EXPECT_EQ(text.find("\"r\""), std::string::npos) << "the relay is off: " << text;
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  EXPECT_EQ((*answer)["qr_svg"], server::qr_svg(text).value());
}

// Where this PC has no IPv4 route, the payload lists no address and the offer still goes out.
TEST_F(PairingCommands, WithoutAnAddressThePayloadListsNone) {
  std::string answer;
  std::string expected;
  bool isolated = false;
  // Runs on a thread of its own because unshare moves only the calling thread. The rest of the
  // test process keeps its network.
  std::thread apart([&] {
    // Threads made from here on (the window's runtime, the server's) share the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      return;
    }
    // A plain bool is enough: it is written before the thread ends and read after join.
    isolated = true;
    CommandHarness harness;
    TestLibrary library;
    harness.serve(library.root());
    const CommandAnswer started = harness.invoke("start_pairing", "{}");
    ASSERT_TRUE(started.ok) << started.text;
    answer = json::parse(started.text).value()["qr_svg"].get<std::string>();
    // The state below is a reference into the running library, so the lock is held until the
    // expected drawing is finished.
    std::lock_guard lock(harness.state().library_mutex);
    const server::ServerState& state =
        std::get<host::Running>(harness.state().library).handle.info().state;
    const auto token = pairing::pending_pairing(harness.app())->token;
    const std::string text =
        server::pairing_qr_text(state.library_id, state.public_key_hex(), token, {}, std::nullopt);
    EXPECT_NE(text.find(R"("a":[])"), std::string::npos) << text;
    expected = server::qr_svg(text).value();
  });
  apart.join();
  // Making a network namespace takes a privilege that many machines and containers don't give, so
  // the test is skipped there instead of failing.
  if (!isolated) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
  EXPECT_EQ(answer, expected);
}

TEST_F(PairingCommands, PhoneIdsAndNamesAreCheckedBeforeAnyOfferIsMade) {
  EXPECT_EQ(harness_.invoke("start_pairing", R"({"replaces": "abc"})"), failure("not a phone ID"))
      << "even with no library";
  // A well-formed call gets past the id check and only then finds that no library is open.
  EXPECT_EQ(harness_.invoke("start_pairing", "{}"), failure("open a library first"));
  serve();
  SimulatedPhone old_phone;
  // The token comes straight from the server state, not from start_pairing, so no offer is pending
  // when the cases below check that none was made.
  pair_with(old_phone, state().create_pairing_token({}, {}).value());
  const core::Uuid old_id = *core::parse_uuid_strict(old_phone.device_id());
  // Gives the phone a name on this PC that differs from its own, so the later check can tell which
  // of the two is answered.
  ASSERT_TRUE(state().rename_device(old_id, "Kitchen tablet"));
  std::string upper = old_phone.device_id();
  std::ranges::transform(upper, upper.begin(), ::toupper);

  // One character over the limit of 60.
  const std::string long_name(61, 'x');
  struct Case {
    std::string args;
    CommandAnswer answer;
  };
  // The first id is well formed but unknown. It is sent ending in a capital A and comes back with
  // a small a, which shows that the message prints the parsed id and not the text given.
  const Case cases[] = {
      {R"({"replaces": "00000000-0000-4000-8000-00000000000A"})",
       failure("no device 00000000-0000-4000-8000-00000000000a to replace")},
      {fmt::format(R"({{"name": "{}"}})", long_name),
       failure("A phone's name can be at most 60 characters")},
      {R"({"name": "Ann\tPhone"})", failure("A phone's name can't hold line breaks or tabs")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(harness_.invoke("start_pairing", c.args.c_str()), c.answer) << c.args;
    // Checked after each case, since an offer left by one would be hidden by the next.
    EXPECT_FALSE(offer()) << c.args;
  }
  // Accepted in upper case and braced; the phone's own name, not the one chosen here.
  for (const std::string& form : {upper, "{" + old_phone.device_id() + "}"}) {
    const auto answer =
        json::parse(start(fmt::format(R"({{"replaces": "{}"}})", form).c_str())).value();
    EXPECT_EQ(answer["replaces_name"], "Test phone") << form;
  }
  // Without a name of its own, the phone is called by the first eight characters of its id.
  run_sql(
      fmt::format("UPDATE devices SET name = NULL WHERE device_id = '{}'", old_phone.device_id()));
  const auto nameless =
      json::parse(start(fmt::format(R"({{"replaces": "{}"}})", old_phone.device_id()).c_str()))
          .value();
  EXPECT_EQ(nameless["replaces_name"], old_phone.device_id().substr(0, 8));
}

TEST_F(PairingCommands, APhoneThatUsesTheOfferIsPaired) {
  serve();
  // Blanks alone are no name: the phone pairs under its own.
  start(R"({"name": "   "})");
  SimulatedPhone phone;
  pair_with(phone, offer()->token);
  // Seconds are 0 once the offer has been used, and the name is the one the phone gave, not the
  // blanks passed to the command.
  EXPECT_EQ(harness_.invoke("pairing_status"),
            ok(status_json("paired", 0, phone.device_id(), "Test phone")));
  // As with expiry, telling the window about the paired phone ends the offer.
  EXPECT_EQ(harness_.invoke("pairing_status"), ok(kNone));

  // A second offer leaves the first token usable, and the status follows the second.
  start();
  // Saved now because the next start replaces the pending offer, and with it the only token the
  // app keeps.
  const std::string first = offer()->token;
  start();
  SimulatedPhone late;
  pair_with(late, first);
  // The phone did pair, but with the first token. The second is still unused, so its offer stays
  // at the full 600 s on a clock that hasn't moved.
  EXPECT_EQ(harness_.invoke("pairing_status"), ok(status_json("waiting", 600)));
}

TEST_F(PairingCommands, CancellingExpiresTheOffersToken) {
  EXPECT_EQ(harness_.invoke("cancel_pairing"), ok("null")) << "no offer";
  // A code offer with no library open: the command takes the offer out before it looks for the
  // library, so it is gone even though nothing could be expired.
  set_offer("0123456789abcdef0123456789abcdef", true);
  EXPECT_EQ(harness_.invoke("cancel_pairing"), ok("null")) << "no library";
  EXPECT_FALSE(offer());

  serve();
  start();
  const std::string token = offer()->token;
  EXPECT_EQ(harness_.invoke("cancel_pairing"), ok("null"));
  EXPECT_FALSE(offer());
  SimulatedPhone phone;
  // The exchange itself must succeed. The refusal shows as a missing reply and an error in the
  // body, which tells it apart from a connection that failed.
  auto refused = phone.pair(payload_for(token), options());
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(refused->reply);
  EXPECT_TRUE(refused->error) << refused->body;
}

TEST_F(PairingCommands, AllowingAndRemovingPhones) {
  const std::string unknown = R"({"deviceId": "00000000-0000-4000-8000-000000000009"})";
  EXPECT_EQ(harness_.invoke("allow_device", unknown.c_str()), failure("open a library first"));
  // The wording differs from allow_device because the two commands look the library up through
  // different functions.
  EXPECT_EQ(harness_.invoke("revoke_device", unknown.c_str()), failure("the library isn't open"));
  // Still no library is open, so this shows that the id is checked first.
  EXPECT_EQ(harness_.invoke("revoke_device", R"({"deviceId": "x"})"), failure("not a phone ID"));
  serve();
  // An id that no phone has is answered with null, the same as a phone that was really changed.
  EXPECT_EQ(harness_.invoke("allow_device", unknown.c_str()), ok("null"));
  EXPECT_EQ(harness_.invoke("revoke_device", unknown.c_str()), ok("null"));

  // A phone that paired by code waits to be allowed.
  SimulatedPhone phone;
  pair_with(phone, state().create_code_pairing_token({}, {}).value());
  // Pairing has succeeded and the phone has its credentials, but its requests are refused until
  // the PC allows it.
  EXPECT_EQ(phone.request("GET", "/v2/info")->api_error()->code, "pairing_pending");
  const std::string id = fmt::format(R"({{"deviceId": "{}"}})", phone.device_id());
  EXPECT_EQ(harness_.invoke("allow_device", id.c_str()), ok("null"));
  EXPECT_EQ(phone.request("GET", "/v2/info")->status(), 200);

  EXPECT_EQ(harness_.invoke("revoke_device", id.c_str()), ok("null"));
  const auto revoked = phone.request("GET", "/v2/info");
  // The status alone could mean any failed sign-in; the error code is what tells the phone it was
  // removed.
  EXPECT_EQ(revoked->status(), 401);
  EXPECT_EQ(revoked->api_error()->code, "device_revoked");

  // A row that fails its MAC is never allowed.
  SimulatedPhone other;
  pair_with(other, state().create_code_pairing_token({}, {}).value());
  // The name is covered by the row's MAC, so changing it in SQL without computing the MAC again
  // makes the row fail its check.
  run_sql(fmt::format("UPDATE devices SET name = 'Someone else' WHERE device_id = '{}'",
                      other.device_id()));
  EXPECT_EQ(harness_.invoke("allow_device",
                            fmt::format(R"({{"deviceId": "{}"}})", other.device_id()).c_str()),
            failure("this phone's record isn't trusted: pair it again"));
}

// ---- Offers by code, through the test relay ----

class CodePairing : public PairingCommands {
 protected:
  // Serves with the relay at `endpoint` (the test relay's when none).
  void serve_with_relay(std::optional<std::string> endpoint = std::nullopt) {
    const std::string value = endpoint.value_or(relay_.plain_endpoint());
    // Must be set before serve(), since the relay is started along with the server.
    env_.set("GLIMMERBOX_RELAY", value.c_str());
    serve();
  }
  // Waits (bounded) until the served library's relay connection stands.
  void wait_connected() {
    // The relay seeing a connection isn't enough: the desktop's own status may lag behind it, so
    // that is polled as well.
    ASSERT_TRUE(relay_.connection(1));
    // Uses the real clock. The fixture's manual clock doesn't move by itself, so a deadline on it
    // would never pass.
    const auto until = std::chrono::steady_clock::now() + glimmerbox_test::kTestRelayWait;
    while (std::chrono::steady_clock::now() < until) {
      const auto status = state().relay_status();
      // Both layers are checked, because the status can be missing as a whole or hold no relay.
      if (status && *status && (*status)->state == server::relay::kStateConnected) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the relay connection didn't stand";
  }
  std::size_t withdrawals() {
    std::size_t count = 0;
    for (const std::string& text : relay_.connection(1)->texts()) {
      // The quotes are part of the search, so only the complete JSON string counts and not a
      // longer word containing it.
      count += text.find(R"("withdraw_code")") != std::string::npos ? 1 : 0;
    }
    return count;
  }

  TestRelay relay_;
  glimmerbox_test::ScopedEnv env_;
};

TEST_F(CodePairing, ACodeOfferCarriesThePayloadToTheRelay) {
  serve_with_relay();
  wait_connected();
  EXPECT_EQ(harness_.invoke("start_code_pairing", "{}"),
            ok(R"({"code":"482913","seconds_left":600,"replaces_name":null})"))
      << "600 whatever the relay's expiry";
  ASSERT_TRUE(offer());
  EXPECT_TRUE(offer()->by_code);
  // Reads back what the desktop left at the relay under this code, which is what a phone typing
  // the code would be given.
  const auto payload = relay_.payload_for_code("482913");
  ASSERT_TRUE(payload);
  // Unlike a QR offer with the relay off, this payload also names the relay's endpoint.
  EXPECT_EQ(*payload, payload_for(offer()->token, relay_.plain_endpoint()));

  SimulatedPhone phone;
  // The payload came through the relay, but the pairing itself still goes to the local port given
  // in the options.
  auto paired = phone.pair(*payload, options());
  ASSERT_TRUE(paired && paired->reply) << (paired ? paired->body : paired.error());
  // The last field is true: a phone that paired by code has to be allowed before it can do
  // anything.
  EXPECT_EQ(harness_.invoke("pairing_status"),
            ok(status_json("paired", 0, phone.device_id(), "Test phone", true)));

  // Cancelling a code offer asks the relay once to withdraw it.
  ASSERT_EQ(harness_.invoke("start_code_pairing", "{}").ok, true);
  // Neither the offer that ended in a pairing nor the new one has sent a withdrawal.
  EXPECT_EQ(withdrawals(), 0u);
  EXPECT_EQ(harness_.invoke("cancel_pairing"), ok("null"));
  // The command doesn't wait for the withdrawal to be sent, so the test does. The third text
  // follows the two requests for a code.
  EXPECT_TRUE(relay_.connection(1)->wait_for_texts(3));
  EXPECT_EQ(withdrawals(), 1u);
}

TEST_F(CodePairing, TheRelaysRefusalPassesThroughAndKeepsTheOffer) {
  glimmerbox_test::RelayScript script;
  script.code_answer = R"({"type":"error","message":"too many codes for now"})";
  // Set before serving, so that the desktop's connection already gets this script.
  relay_.set_default_script(script);
  serve_with_relay();
  wait_connected();
  // A planted offer with a recognizable token: if the failed start replaced or cleared it, the
  // last check would show it.
  set_offer("0123456789abcdef0123456789abcdef", false);
  EXPECT_EQ(harness_.invoke("start_code_pairing", "{}"), failure("too many codes for now"));
  EXPECT_EQ(offer()->token, "0123456789abcdef0123456789abcdef");
}

TEST_F(CodePairing, WithoutTheRelayNoCodeIsAskedFor) {
  serve();
  set_offer("0123456789abcdef0123456789abcdef", false);
  // An equal count afterwards shows that the relay setting is checked before a token is made.
  const std::int64_t before = token_rows();
  EXPECT_EQ(harness_.invoke("start_code_pairing", "{}"),
            failure("pairing with a code needs the relay, which is turned off"));
  EXPECT_EQ(token_rows(), before);
  EXPECT_EQ(offer()->token, "0123456789abcdef0123456789abcdef");
  // No relay runs: cancelling a code offer sends nothing anywhere and answers null.
  set_offer("0123456789abcdef0123456789abcdef", true);
  EXPECT_EQ(harness_.invoke("cancel_pairing"), ok("null"));
}

TEST_F(CodePairing, AnEndpointWhoseRelayNeverStartedIsNoRelay) {
  // A plain-HTTP relay that isn't on this PC is refused at start, so none runs.
  serve_with_relay("http://relay.invalid");
  set_offer("0123456789abcdef0123456789abcdef", false);
  const std::int64_t before = token_rows();
  // Here an endpoint is configured, so the command gets past the check for a relay that is turned
  // off and fails only when it finds none running. By then the token has been made, hence the one
  // extra row.
  EXPECT_EQ(harness_.invoke("start_code_pairing", "{}"),
            failure("this desktop isn't using the relay"));
  EXPECT_EQ(token_rows(), before + 1) << "the token stays, unused";
  EXPECT_EQ(offer()->token, "0123456789abcdef0123456789abcdef");
}

// A relay that never answers the code: its 15 s run out on the relay's own clock, which the
// test moves once the request has reached the relay.
TEST_F(CodePairing, ARelayThatNeverAnswersRunsOutOfTime) {
  glimmerbox_test::RelayScript silent;
  // With no scripted answer the relay takes the request and stays silent.
  silent.code_answer.reset();
  relay_.set_default_script(silent);
  // This endpoint is refused at start, which leaves the relay cell empty for the connection made
  // below with the test's own timing.
  serve_with_relay("http://relay.invalid");

  // Shared between the test and the relay's callbacks. Both callbacks hold it by shared_ptr, so it
  // stays valid if the relay outlives the test body.
  struct CodeWait {
    std::mutex mutex;
    SteadyTime now{std::chrono::hours(1)};
    std::optional<server::relay::WakeRelay> wake;
    std::chrono::milliseconds left{};
  };
  auto waits = std::make_shared<CodeWait>();
  server::relay::RelayTiming timing;
  timing.clock = [waits] {
    std::lock_guard lock(waits->mutex);
    return waits->now;
  };
  timing.on_wait = [waits](server::relay::RelayWait kind, std::chrono::milliseconds left,
                           server::relay::WakeRelay wake) {
    // The connection has other waits too; recording them would overwrite the code's remaining time
    // and its wake function.
    if (kind == server::relay::RelayWait::Code) {
      std::lock_guard lock(waits->mutex);
      waits->wake = std::move(wake);
      waits->left = left;
    }
  };
  // The served library's relay cell, filled with a connection to the test relay on the test's
  // timing (every clone shares the cell).
  server::ServerState relayed = state();
  // The served config is shared and const, so a copy is edited and put only into this clone of the
  // state. The relay started through the clone is still seen by the server, because the cell is
  // common to both.
  server::ServerConfig config = relayed.config->clone();
  config.relay_endpoint = relay_.plain_endpoint();
  relayed.config = std::make_shared<const server::ServerConfig>(std::move(config));
  ASSERT_TRUE(server::start_relay(relayed, std::nullopt, timing));
  wait_connected();

  set_offer("0123456789abcdef0123456789abcdef", false);
  // Dispatched without waiting for the answer, which can't come until this same thread moves the
  // clock below.
  auto started = harness_.dispatch("start_code_pairing", "{}");
  ASSERT_TRUE(relay_.connection(1)->wait_for_texts(1));
  EXPECT_NE(relay_.connection(1)->texts()[0].find("create_code"), std::string::npos);
  server::relay::WakeRelay wake;
  {
    std::lock_guard lock(waits->mutex);
    ASSERT_TRUE(waits->wake);
    EXPECT_EQ(waits->left, 15s);
    // Moves the clock by exactly the time left: from 1 h to 1 h and 15 s, the moment the wait
    // ends.
    waits->now += waits->left;
    // Copied out so that it can be called after the lock is released. The woken relay reads its
    // clock, and that callback takes the same mutex.
    wake = *waits->wake;
  }
  // Moving the clock wakes nobody by itself; the relay has to be told to look at the time again.
  wake();
  EXPECT_EQ(started.slot->wait(), failure("the relay didn't answer in time"));
  // The timeout leaves the earlier offer in place, just as a refusal by the relay does.
  EXPECT_EQ(offer()->token, "0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
