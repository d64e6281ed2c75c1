// Pairing: the attempt limiter, POST /v2/pair over real HTTP with simulated phones, and the
// pairing payload.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/src/json.h"
#include "core/src/platform/services.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/phone_api/sealing.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/simulated_phone.h"

namespace glimmerbox_core::server {
namespace {

using glimmerbox_test::BodyFraming;
using glimmerbox_test::PairAnswer;
using glimmerbox_test::PairOptions;
using glimmerbox_test::SimulatedPhone;
using glimmerbox_test::with;

// Checks pairing from three sides: the attempt limiter alone under a clock moved by hand, the
// pairing route through simulated phones against a served library, and the QR text built directly.
// A route test takes a payload from served_, bends one part of the request through opts, sends it
// with pair and reads the result through expect_error or the reply. Plain and sealed refusals are
// told apart throughout, since they show whether the request was opened first. Attempts add up
// within a test, so the number of requests it sends matters.
template <typename Edit>
PairOptions opts(Edit edit) {
  return with<PairOptions>(edit);
}

TEST(PairingLimiter, AllowsTenAttemptsInAnySixtySeconds) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The limiter reads now by reference, so assigning to now moves its clock and the test needs no
  // waiting.
  PairingLimiter limiter([&] { return now; });
  const auto start = now;
  // The attempts fall at 0, 1, ... 9 s, so each leaves the window at a different second.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiter.allow_attempt()) << i;
    now += std::chrono::seconds(1);
  }
  // Refused attempts are not recorded: they don't push the window on.
  now = start + std::chrono::milliseconds(59'999);
  EXPECT_FALSE(limiter.allow_attempt());
  EXPECT_FALSE(limiter.allow_attempt());
  // The oldest attempt is now 60 s old: one more.
  now = start + std::chrono::seconds(60);
  // At 60 s the attempt from 0 s drops out, leaving nine; this one makes ten again, so the next is
  // refused. At 61 s the attempt from 1 s drops out and frees one more place.
  EXPECT_TRUE(limiter.allow_attempt());
  EXPECT_FALSE(limiter.allow_attempt());
  now = start + std::chrono::seconds(61);
  EXPECT_TRUE(limiter.allow_attempt());
}

// GoogleTest builds a new fixture for each TEST_F, so each test has its own served library and
// nothing held by it carries over.
class Pairing : public ::testing::Test {
 protected:
  ServedLibrary served_;

  // A failed exchange is recorded as a test failure and yields an empty PairAnswer, so the caller
  // runs on. Callers therefore assert the status before they dereference the reply.
  PairAnswer pair(SimulatedPhone& phone, const std::string& payload,
                  const PairOptions& options = {}) {
    auto answer = phone.pair(payload, options);
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(PairAnswer{});
  }
  // An empty message means that the text isn't compared. The ASSERT guards the dereferences below
  // it, but it leaves only this helper: the calling test goes on.
  void expect_error(const PairAnswer& answer, int status, std::string_view code, bool sealed,
                    std::string_view message = {}) {
    EXPECT_EQ(answer.http.status, status) << answer.body;
    EXPECT_EQ(answer.sealed, sealed);
    ASSERT_TRUE(answer.error) << answer.body;
    EXPECT_EQ(answer.error->code, code);
    if (!message.empty()) {
      EXPECT_EQ(answer.error->message, message);
    }
  }
};

TEST_F(Pairing, PairsAPhoneThatThenAuthenticates) {
  SimulatedPhone phone;
  const PairAnswer answer = pair(phone, served_.payload());
  ASSERT_EQ(answer.http.status, 200) << answer.body;
  ASSERT_TRUE(answer.reply);
  EXPECT_EQ(answer.reply->server_id, uuid_text(served_.state().library_id));
  EXPECT_EQ(answer.reply->desktop_name, platform::mdns_instance_name());
  EXPECT_FALSE(answer.reply->replaced);
  EXPECT_FALSE(answer.reply->pending);
  // Looks at the raw text because the parsed reply no longer shows which member came first.
  EXPECT_TRUE(answer.body.starts_with(R"({"device_id":")")) << answer.body;
  // The device states know the phone at once.
  EXPECT_TRUE(device_entry(served_.state(), *parse_uuid_strict(phone.device_id())));
  auto info = phone.request("GET", "/v2/info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->status(), 200);
}

// The first three cases have no usable key in the header. The later ones do, yet are answered in
// plain as well, because their bodies are never opened. The six requests stay below the limit of
// ten.
TEST_F(Pairing, RefusesBeforeOpeningWithPlainAnswers) {
  const std::string payload = served_.payload();
  SimulatedPhone phone;
  const std::string key_message =
      "X-GX-Pair-Key must be an uncompressed P-256 public key in lowercase hex";
  std::string upper = phone.public_key_hex();
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(c));
  }
  // The uncompressed key is 130 hex digits: 04, then 64 for x and 64 for y. Taking x alone behind
  // 02 gives the 66 digits of a well-formed compressed point, so it is the form that is refused,
  // not a broken number.
  const std::string compressed = "02" + phone.public_key_hex().substr(2, 64);
  expect_error(pair(phone, payload, opts([](auto& o) { o.omit_pair_key = true; })), 400,
               "bad_request", false, key_message);
  expect_error(pair(phone, payload, opts([&](auto& o) { o.pair_key_header = upper; })), 400,
               "bad_request", false, key_message);
  expect_error(pair(phone, payload, opts([&](auto& o) { o.pair_key_header = compressed; })), 400,
               "bad_request", false, key_message);
  expect_error(pair(phone, payload, opts([](auto& o) { o.framing = BodyFraming::kChunked; })), 411,
               "length_required", false);
  // The body is bound to another phone's public key while the header carries this phone's own, so
  // the envelope can't open.
  expect_error(
      pair(phone, payload,
           opts([&](auto& o) { o.seal_with = "GX2\npair\n" + SimulatedPhone().public_key_hex(); })),
      400, "bad_request", false, "the pairing request doesn't open with this desktop's key");
  // Five bytes that are no envelope get the same message as a wrongly bound one.
  expect_error(pair(phone, payload, opts([](auto& o) { o.raw_body = "short"; })), 400,
               "bad_request", false, "the pairing request doesn't open with this desktop's key");
}

// The ten cases use up the ten attempts of a minute: one more request in this test would get a
// plain 429 instead of its own answer.
TEST_F(Pairing, RefusesAfterOpeningWithSealedAnswers) {
  const std::string payload = served_.payload();
  SimulatedPhone phone;
  const std::string name_message = "name must be 1 to 64 printable characters";
  struct Case {
    PairOptions options;
    int status;
    std::string_view code;
    std::string_view message;
  };
  // A setting changes one field of an otherwise good request, while request_json stands for the
  // whole plaintext. The four token cases share one status and code, whether the token is too
  // short, too long, in capitals or merely unknown; their empty message leaves the text unchecked.
  const std::vector<Case> cases = {
      {opts([](auto& o) { o.request_json = "[1]"; }), 400, "bad_request",
       "invalid JSON: invalid type: sequence, expected struct PairRequest"},
      {opts([](auto& o) { o.request_json = R"({"token":"a","platform":"ios"})"; }), 400,
       "bad_request", "invalid JSON: missing field `name`"},
      {opts([](auto& o) { o.name = std::string(65, 'n'); }), 400, "bad_request", name_message},
      {opts([](auto& o) { o.name = "   "; }), 400, "bad_request", name_message},
      {opts([](auto& o) { o.name = "a\tb"; }), 400, "bad_request", name_message},
      {opts([](auto& o) { o.platform = "iOS"; }), 400, "bad_request",
       "platform must be ios or android"},
      {opts([](auto& o) { o.token = std::string(31, 'a'); }), 403, "pairing_refused", ""},
      {opts([](auto& o) { o.token = std::string(33, 'a'); }), 403, "pairing_refused", ""},
      {opts([](auto& o) { o.token = std::string(32, 'A'); }), 403, "pairing_refused", ""},
      // Well formed, but no such token.
      {opts([](auto& o) { o.token = std::string(32, 'a'); }), 403, "pairing_refused", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error(pair(phone, payload, c.options), c.status, c.code, true, c.message);
  }
}

// Trimming comes before the length check: 67 characters are sent, two spaces and a line feed fall
// away, and the 64 left are just within the limit.
TEST_F(Pairing, KeepsTheNameTrimmedUpTo64Characters) {
  SimulatedPhone phone;
  const std::string name(64, 'n');
  const PairAnswer answer =
      pair(phone, served_.payload(), opts([&](auto& o) { o.name = "  " + name + "\n"; }));
  ASSERT_EQ(answer.http.status, 200) << answer.body;
  EXPECT_EQ(device_entry(served_.state(), *parse_uuid_strict(phone.device_id()))->name, name);
}

// The first phone to use a token binds it to its key. The same payload then gives that phone its
// old device id again, and refuses any other key.
TEST_F(Pairing, TheSamePhoneMayAskAgainButAnotherKeyIsRefused) {
  const std::string payload = served_.payload();
  SimulatedPhone phone;
  const PairAnswer first = pair(phone, payload);
  ASSERT_EQ(first.http.status, 200) << first.body;
  const PairAnswer again = pair(phone, payload);
  ASSERT_EQ(again.http.status, 200) << again.body;
  EXPECT_EQ(again.reply->device_id, first.reply->device_id);
  SimulatedPhone other;
  expect_error(pair(other, payload), 403, "pairing_refused", true);
}

TEST_F(Pairing, ACodeTokenWaitsUntilThePhoneIsAllowed) {
  SimulatedPhone phone;
  const PairAnswer answer = pair(phone, served_.payload(/*by_code=*/true));
  ASSERT_EQ(answer.http.status, 200) << answer.body;
  EXPECT_TRUE(answer.reply->pending);
  // Asking twice shows that a refused request neither ends the wait nor lets the phone in.
  for (int i = 0; i < 2; ++i) {
    auto waiting = phone.request("GET", "/v2/info");
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ(waiting->status(), 403);
    EXPECT_TRUE(waiting->sealed);
    EXPECT_EQ(waiting->api_error()->code, "pairing_pending");
  }
  // The result has two layers: whether the call succeeded, and whether it changed the device. The
  // second call below succeeds too but holds false.
  auto allowed = served_.state().allow_device(*parse_uuid_strict(phone.device_id()));
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_TRUE(*allowed);
  auto served = phone.request("GET", "/v2/info");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->status(), 200);
  // Allowing twice changes nothing.
  EXPECT_EQ(served_.state().allow_device(*parse_uuid_strict(phone.device_id())), false);
}

TEST_F(Pairing, TheEleventhAttemptInAMinuteGets429) {
  const std::string payload = served_.payload();
  SimulatedPhone phone;
  // A request without a key counts as an attempt too.
  for (int i = 0; i < 10; ++i) {
    expect_error(pair(phone, payload, opts([](auto& o) { o.omit_pair_key = true; })), 400,
                 "bad_request", false);
  }
  // This request is complete and would pair on its own, so the refusal comes from the count alone.
  const PairAnswer refused = pair(phone, payload);
  expect_error(refused, 429, "rate_limited", false,
               "too many pairing attempts; try again in a minute");
  EXPECT_EQ(refused.http.header("retry-after"), "30");
}

// Anyone can derive the key a pairing answer is sealed with, so a closed library's answer says
// only the plain text: the reason names the library's folder.
TEST_F(Pairing, WithNoLibraryOpenAWellFormedRequestGetsASealed503WithoutThePath) {
  // Both are read while the library is still open and in place, since the steps below move its
  // folder away and close it.
  const std::string payload = served_.payload();
  const std::filesystem::path root = served_.library().root();
  const std::string root_text = path_text(root);
  const auto answer_says_only_the_plain_text = [&] {
    SimulatedPhone phone;
    const PairAnswer answer = pair(phone, payload);
    expect_error(answer, 503, "library_unavailable", true, sealing::kLibraryUnavailablePlain);
    EXPECT_EQ(answer.body.find(root_text), std::string::npos) << answer.body;
  };
  std::filesystem::rename(root, root.string() + "-away");
  {
    SCOPED_TRACE("the library check closed the store");
    (void)served_.state().check_library();
    // The internal error does name the folder. Without this check, the search for the path in the
    // answer could pass merely because there was no path to leak.
    auto refused = lock_store(served_.state());
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().message().find(root_text), std::string::npos);
    answer_says_only_the_plain_text();
  }
  {
    SCOPED_TRACE("closed for another reason");
    // This reason holds no path, but the exact comparison with the plain text still shows that it
    // isn't passed on.
    served_.close_library({LibraryAvailability::Away{"2026-01-01T00:00:00Z", "the drive is gone"}});
    answer_says_only_the_plain_text();
  }
}

// With no relay the r member is left out, whereas an empty address list stays as [].
TEST(PairingPayload, ListsItsMembersInByteOrder) {
  const Uuid id = *parse_uuid_strict("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(pairing_qr_text(id, "04ab", "00ff", {}, std::nullopt),
            R"({"a":[],"gx":2,"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","k":"04ab","t":"00ff"})");
  EXPECT_EQ(pairing_qr_text(id, "04ab", "00ff", {"192.0.2.7:47821", "10.0.0.2:47821"},
                            std::string_view("wss://relay.example")),
            R"({"a":["192.0.2.7:47821","10.0.0.2:47821"],"gx":2,)"
            R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8","k":"04ab",)"
            R"("r":"wss://relay.example","t":"00ff"})");
}

}  // namespace
}  // namespace glimmerbox_core::server
