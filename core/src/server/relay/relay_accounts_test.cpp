// Account requests against the test relay's scripted /v1/accounts: what goes out, what each
// answer becomes for the user, what is saved, and the standing connection presenting the account
// at once.

#include "core/src/server/relay/relay_accounts.h"

#include <gtest/gtest.h>

#include <string>

#include "core/src/server/desktop.h"
#include "core/src/server/relay/relay_keys.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_relay.h"

namespace glimmerbox_core::server {
namespace {

using namespace std::chrono_literals;
using glimmerbox_test::AccountScript;
using glimmerbox_test::TestRelay;

// Has the one form that signing up accepts: 64 lowercase hex characters.
const std::string kToken(64, 'a');

// An endpoint of nullopt stands for a desktop that doesn't use the relay.
ServerConfig config_with(std::optional<std::string> endpoint) {
  ServerConfig config;
  config.relay_endpoint = std::move(endpoint);
  return config;
}

// Gives each test its own relay and environment. The relay lives as long as the test, so the
// requests and connections it records add up over the cases of a loop.
class AccountTest : public ::testing::Test {
 protected:
  AccountTest() {
    // OpenSSL's default verify paths honour this variable, so the client accepts the test relay's
    // certificate with its checks left on. It must be set before a request, as each one builds a
    // new TLS context.
    env_.set("SSL_CERT_FILE", relay_.certificate_file().c_str());
    // A fixed name keeps the device name in sign-up requests independent of the machine running
    // the tests.
    env_.set("COMPUTERNAME", "Study PC");
  }

  // Runs one of the two requests against a new library and gives the text the user would see. A
  // success comes back as a marker in angle brackets, so an unexpected one shows up as a plain
  // text mismatch.
  std::string error_text(std::optional<std::string> endpoint, bool sign_up_instead,
                         std::chrono::milliseconds limit = relay::kAccountRequestLimit) {
    ServedLibrary served(config_with(std::move(endpoint)));
    relay::RelayTiming timing;
    timing.account_request_limit = limit;
    if (sign_up_instead) {
      auto created = sign_up(served.state(), "a@b.c", "123456", timing);
      return created ? "<signed up>" : relay::relay_error_text(created.error());
    }
    auto expires = ask_for_account_code(served.state(), "a@b.c", timing);
    return expires ? "<code sent>" : relay::relay_error_text(expires.error());
  }

  TestRelay relay_;
  glimmerbox_test::ScopedEnv env_;
};

// An expected text ending in ": " is only a beginning, because the JSON parser's own wording
// follows it; the others must match in full.
TEST_F(AccountTest, FailuresBecomeTheUsersTexts) {
  const struct {
    std::string name;
    std::optional<AccountScript> script;
    std::string text;
  } cases[] = {
      {"unknown_code",
       AccountScript{AccountScript::Mode::Answer,
                     R"({"type":"error","code":"unknown_code","message":"code 9 is gone"})", false},
       "That code has expired or was already used. Ask for a new one."},
      {"bad_code",
       AccountScript{AccountScript::Mode::Answer,
                     R"({"type":"error","code":"bad_code","message":"no"})", false},
       "That code isn't right. Check the email and try again."},
      {"rate_limited",
       AccountScript{AccountScript::Mode::Answer,
                     R"({"type":"error","code":"rate_limited","message":"wait an hour"})", false},
       "Too many tries for now: wait an hour."},
      {"an error without code",
       AccountScript{AccountScript::Mode::Answer, R"({"type":"error","message":"nope"})", false},
       "nope"},
      {"an error without code and message",
       AccountScript{AccountScript::Mode::Answer, R"({"type":"error"})", false}, ""},
      {"an answer that isn't JSON", AccountScript{AccountScript::Mode::Answer, "hello", false},
       "Couldn't reach Glimmerbox's relay: the relay's answer isn't JSON: "},
  };
  for (const auto& c : cases) {
    // Both requests go through the same exchange and the same texts, so each scripted answer must
    // read alike for either.
    for (const bool signing_up : {false, true}) {
      SCOPED_TRACE(c.name + (signing_up ? " (sign-up)" : " (code)"));
      relay_.script_accounts(*c.script);
      const std::string text = error_text(relay_.endpoint(), signing_up);
      // For the answer "hello" the beginning is enough. For the error without code and message the
      // expected text is empty, which every text starts with, so there the equality does the
      // checking.
      EXPECT_TRUE(text.starts_with(c.text) && (c.text.ends_with(": ") || text == c.text)) << text;
    }
  }
}

TEST_F(AccountTest, ARelayThatIsOffSilentOrMalformedIsTold) {
  for (const bool signing_up : {false, true}) {
    SCOPED_TRACE(signing_up);
    // Refused before any connection, for want of an endpoint.
    EXPECT_EQ(error_text(std::nullopt, signing_up),
              "Couldn't reach Glimmerbox's relay: this desktop isn't using the relay.");
    // The address is shown without its trailing "/"; the full stop at the end comes from
    // relay_error_text.
    EXPECT_EQ(error_text("ftp://relay.example.org/", signing_up),
              "That doesn't look right: invalid input: relay address must start with https:// "
              "or http://: ftp://relay.example.org.");
    relay_.script_accounts(AccountScript{AccountScript::Mode::Silent, "", false});
    // The silent relay is given up after 300 ms here instead of the default 30 s.
    EXPECT_EQ(error_text(relay_.endpoint(), signing_up, 300ms),
              "Couldn't reach Glimmerbox's relay: the relay didn't answer in time.");
  }
}

TEST_F(AccountTest, AskingForACodeSendsTheAddressAndGivesTheExpiry) {
  ServedLibrary served(config_with(relay_.endpoint()));
  relay_.script_accounts(AccountScript{AccountScript::Mode::Answer,
                                       R"({"type":"code","expires_at":"tomorrow"})", true});
  // Comparing with a plain string also checks for success, as an expected that holds an error
  // equals no value.
  EXPECT_EQ(ask_for_account_code(served.state(), "Me@Example.org"), "tomorrow");
  // An answer without "expires_at" still counts as a code sent, and gives an empty expiry.
  relay_.script_accounts(AccountScript{AccountScript::Mode::Answer, R"({"type":"code"})", false});
  EXPECT_EQ(ask_for_account_code(served.state(), "Me@Example.org"), "");
  // Both requests are recorded in order, and the capitals in the address go out unchanged.
  EXPECT_EQ(relay_.account_requests(),
            (std::vector<std::string>{R"({"email":"Me@Example.org","type":"code"})",
                                      R"({"email":"Me@Example.org","type":"code"})"}));
}

// The token decides whether signing up succeeds; "created" doesn't. When it is missing, or is the
// text "yes" instead of a boolean, it reads as false and the account is still saved. A token of 64
// capital letters, one of 63 characters or none at all is refused.
TEST_F(AccountTest, SignUpSavesOnlyAWellFormedTokenAndReadsCreated) {
  const std::string upper(64, 'A');
  const std::string short_token(63, 'a');
  const struct {
    std::string answer;
    std::optional<bool> created;  // none: refused, nothing saved
  } cases[] = {
      {fmt::format(R"({{"account_token":"{}","created":true}})", kToken), true},
      {fmt::format(R"({{"account_token":"{}","created":false}})", kToken), false},
      {fmt::format(R"({{"account_token":"{}"}})", kToken), false},
      {fmt::format(R"({{"account_token":"{}","created":"yes"}})", kToken), false},
      {fmt::format(R"({{"account_token":"{}","created":true}})", upper), std::nullopt},
      {fmt::format(R"({{"account_token":"{}","created":true}})", short_token), std::nullopt},
      {R"({"created":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // A new library for each case, so that an account saved by an earlier one can't be taken for
    // this one's.
    ServedLibrary served(config_with(relay_.endpoint()));
    relay_.script_accounts(AccountScript{AccountScript::Mode::Answer, c.answer, false});
    auto created = sign_up(served.state(), "me@example.org", "123456");
    // Read back from the library's own file, so the check covers what was stored and not only what
    // sign_up returned.
    const std::optional<relay::Account> saved =
        relay::load_library_account(served.library().layout());
    if (!c.created) {
      ASSERT_FALSE(created);
      EXPECT_EQ(relay::relay_error_text(created.error()),
                "Couldn't reach Glimmerbox's relay: the relay's answer had no account token.");
      // A refused token must leave no account behind.
      EXPECT_FALSE(saved);
      continue;
    }
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(*created, *c.created);
    ASSERT_TRUE(saved);
    // The address saved is the one the user gave; these answers don't contain one.
    EXPECT_EQ(*saved, (relay::Account{"me@example.org", kToken}));
  }
}

// The first case takes the name from COMPUTERNAME, the second from HOSTNAME with COMPUTERNAME
// given as null.
TEST_F(AccountTest, TheSignUpRequestNamesThisComputer) {
  const struct {
    const char* computer_name;
    const char* host_name;
    std::string device_name;
  } cases[] = {
      {"Study PC", nullptr, "Study PC"},
      {nullptr, "den-laptop", "den-laptop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_name);
    env_.set("COMPUTERNAME", c.computer_name);
    env_.set("HOSTNAME", c.host_name);
    ServedLibrary served(config_with(relay_.endpoint()));
    relay_.script_accounts(
        AccountScript{AccountScript::Mode::Answer,
                      fmt::format(R"({{"account_token":"{}","created":true}})", kToken), false});
    // The relay keeps the requests of earlier cases, so the count is taken first and must grow by
    // exactly one.
    const std::size_t before = relay_.account_requests().size();
    ASSERT_TRUE(sign_up(served.state(), "a@b.c", "123456"));
    ASSERT_EQ(relay_.account_requests().size(), before + 1);
    // Compares the whole text, which also pins the order of the keys and that nothing else is
    // sent.
    EXPECT_EQ(
        relay_.account_requests().back(),
        fmt::format(R"({{"code":"123456","device_name":"{}","email":"a@b.c","type":"verify"}})",
                    c.device_name));
  }
}

TEST_F(AccountTest, AfterSignUpTheStandingConnectionPresentsTheAccountAtOnce) {
  ServedLibrary served(config_with(relay_.endpoint()));
  relay::RelayTiming timing;
  // Keeps a wait before reconnecting down to 10 ms instead of the default second.
  timing.first_reconnect_delay = 10ms;
  ASSERT_TRUE(start_relay(served.state(), std::nullopt, timing));
  const auto first = relay_.connection(1);
  ASSERT_TRUE(first && first->upgrade());
  // No account has been saved yet, so the first connection must come without the header.
  EXPECT_FALSE(first->upgrade()->field("x-gx-account"));

  // Scripted before the call, because sign_up blocks until the relay has answered.
  relay_.script_accounts(
      AccountScript{AccountScript::Mode::Answer,
                    fmt::format(R"({{"account_token":"{}","created":true}})", kToken), false});
  ASSERT_TRUE(sign_up(served.state(), "me@example.org", "123456"));
  // The second connection was the account exchange.
  const auto again = relay_.connection(3);
  ASSERT_TRUE(again);
  const auto upgrade = again->upgrade();
  ASSERT_TRUE(upgrade);
  // The same target as the first time shows that this is the desktop connection again and not
  // another account exchange.
  EXPECT_EQ(upgrade->target, first->upgrade()->target);
  EXPECT_EQ(upgrade->field("x-gx-account"), kToken);
  // The old connection, opened without the account, must end and not stay open beside the new one.
  EXPECT_TRUE(first->wait_closed());
  // The task must have ended within 20 s, before the served library goes out of scope.
  EXPECT_TRUE(stop_relay(served.state(), std::chrono::steady_clock::now() + 20s));
}

}  // namespace
}  // namespace glimmerbox_core::server
