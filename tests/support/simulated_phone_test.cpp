/*
 * Checks the simulated phone at two levels: its protocol functions on their own, and whole
 * exchanges over loopback HTTP with a small desktop played by the test fixture. The fixture and
 * the phone share core's crypto primitives, so the derived keys are also compared with what the
 * openssl command line computes. The fixture has one handler for pairing and one for sealed
 * routes, and both spell out the signing strings as literals instead of calling the phone's
 * functions. A test of the sealed route has to copy the phone's public key into the fixture before
 * its first request, because the handler derives the device key from it. What the pairing handler
 * managed to open stays in the fixture for the test to inspect.
 */
#include "tests/support/simulated_phone.h"

#include <cstdio>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/src/hash.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_test {
namespace {

namespace crypto = glimmerbox_core::crypto;
using glimmerbox_core::hash::bytes_of;
using glimmerbox_core::hash::decode_hex;
using glimmerbox_core::hash::to_hex;
using namespace phone_protocol;

// Enters HKDF as the salt in this 36-character text form, not as the 16 bytes that it encodes.
constexpr std::string_view kLibraryId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Contains hex letters, so writing it in upper case really changes the text; the upper-case device
// case depends on that.
constexpr std::string_view kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kUploadId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Repeats one byte over the whole scalar, which gives the same key in every run. The result is
// dereferenced unchecked, so the fill must make a valid P-256 scalar: 0x11 and 0x22 do, while 0x00
// (zero) and 0xff (above the group order) don't.
crypto::SecretKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> scalar{};
  scalar.fill(fill);
  return *crypto::SecretKey::from_bytes(scalar);
}

// The expected texts are spelled out whole instead of being built from the phone's constants, so a
// changed marker, role, field order or separator shows up here.
TEST(PhoneProtocol, SigningStringsAreTheProtocolsTexts) {
  const std::string dev(kDeviceId);
  // Has the shape of an uncompressed P-256 point in hex: "04" and 128 digits, 130 characters for
  // 65 bytes. The digits needn't be a real point, since the strings only carry the text.
  const std::string key = std::string("04") + std::string(128, 'a');
  const std::string nonce = "00112233445566778899aabb";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {stamp_string(dev, "GET", "/v2/info"), "GX2\nauth\n" + dev + "\nGET\n/v2/info"},
      {body_string(dev, "POST", "/v2/assets/status"),
       "GX2\nrequest\n" + dev + "\nPOST\n/v2/assets/status"},
      {chunk_body_string(dev, kUploadId, "3", "16777216"),
       "GX2\nchunk\n" + dev + "\n" + std::string(kUploadId) + "\n3\n16777216"},
      {answer_string(dev, "PUT", "/v2/uploads/x/seal", 404, nonce),
       "GX2\nresponse\n" + dev + "\nPUT\n/v2/uploads/x/seal\n404\n" + nonce},
      {pair_string(key), "GX2\npair\n" + key},
      {pair_answer_string(key, 200), "GX2\npair-response\n" + key + "\n200"},
  };
  for (const auto& [built, written] : cases) {
    EXPECT_EQ(built, written);
  }
  // HKDF's info takes these texts byte for byte, so one stray or lost character would give other
  // keys; the lengths catch that, the device prefix's closing colon included.
  EXPECT_EQ(kDeviceKeyInfoPrefix.size(), 21u);
  EXPECT_EQ(kPairingKeyLabel.size(), 18u);
}

TEST(PhoneProtocol, FindsTheUploadIdAndIndexOfChunkPaths) {
  const std::string upload(kUploadId);
  EXPECT_EQ(chunk_path("/v2/uploads/" + upload + "/chunks/12")->upload_id, upload);
  EXPECT_EQ(chunk_path("/v2/uploads/" + upload + "/chunks/12")->index, "12");
  // Index 0 is a chunk like any other and must not be taken for a missing index.
  EXPECT_EQ(chunk_path("/v2/uploads/" + upload + "/chunks/0")->index, "0");
  EXPECT_FALSE(chunk_path("/v2/uploads/" + upload + "/seal"));
  EXPECT_FALSE(chunk_path("/v2/uploads/" + upload));
  // A "chunks" segment isn't enough on its own: the path has to lie under /v2/uploads/ with an id.
  EXPECT_FALSE(chunk_path("/v2/assets/chunks/1"));
}

TEST(PhoneProtocol, ReadsApiErrorsAndPairingPayloads) {
  auto error = parse_api_error(R"({"error":{"code":"bad_seal","message":"m","retry":"now"}})");
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(error->code, "bad_seal");
  EXPECT_EQ(error->message, "m");
  EXPECT_EQ(error->retry, "now");
  // In turn: no "error" wrapper, no retry, a retry word that isn't accepted, a code that is a
  // number, and text that isn't JSON.
  for (const char* bad :
       {R"({"code":"x","message":"m","retry":"now"})", R"({"error":{"code":"x","message":"m"}})",
        R"({"error":{"code":"x","message":"m","retry":"soon"}})",
        R"({"error":{"code":1,"message":"m","retry":"now"}})", "not json"}) {
    EXPECT_FALSE(parse_api_error(bad)) << bad;
  }

  // The key "k" is no P-256 point and is still accepted, so reading the payload doesn't check the
  // key.
  auto payload = parse_pairing_payload(
      R"({"a":["192.0.2.7:47821"],"gx":2,"id":"i","k":"k","r":"wss://relay","t":"t"})");
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->addresses, std::vector<std::string>{"192.0.2.7:47821"});
  EXPECT_EQ(payload->relay, "wss://relay");
  // The three refusals are another version, a missing token and a duplicate "id". None of them has
  // "r", but that isn't the cause: the fixture's own payload leaves it out too and pairs.
  EXPECT_FALSE(parse_pairing_payload(R"({"a":[],"gx":3,"id":"i","k":"k","t":"t"})"));
  EXPECT_FALSE(parse_pairing_payload(R"({"a":[],"gx":2,"id":"i","k":"k"})"));
  EXPECT_FALSE(parse_pairing_payload(R"({"a":[],"gx":2,"id":"i","id":"j","k":"k","t":"t"})"));
}

// Runs a shell command and gives what it printed.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char block[4096];
  std::size_t got = 0;
  // Reads until the command closes its output, before pclose waits for it; a command with much to
  // print could otherwise be cut off while writing.
  while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) {
    out.append(block, got);
  }
  // A non-zero exit status fails the test here, but the output is still returned. It has to be
  // EXPECT, because the ASSERT macros can't be used in a function that returns a value.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// The openssl command line's own HKDF-SHA256 of the shared secret that its own ECDH finds,
// written as lowercase hex.
std::string openssl_hkdf(const TempDir& dir, std::string_view info) {
  // Needs shared.bin in the directory already, written by the ECDH step of the calling test. Every
  // input is passed as hex, so no byte of it needs quoting for the shell.
  const std::string kdf = run(fmt::format(
      "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:{} -kdfopt hexsalt:{} "
      "-kdfopt hexinfo:{} HKDF",
      to_hex(bytes_of(read_file(dir / "shared.bin"))), to_hex(bytes_of(kLibraryId)),
      to_hex(bytes_of(info))));
  std::string hex;
  // openssl prints upper-case byte pairs with colons between them and a line end. Keeping the hex
  // digits alone and lowering them gives the form of to_hex, 64 digits for the 32 bytes asked for.
  for (const char c : kdf) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return hex;
}

// openssl does both the key agreement and the HKDF from the same two keys, so the comparison
// doesn't rest on core's crypto on both sides.
TEST(PhoneProtocol, DeviceAndPairingKeysMatchTheOpensslCommandLine) {
  const crypto::SecretKey phone = key_from(0x11);
  const crypto::SecretKey desktop = key_from(0x22);
  const std::string desktop_public = crypto::public_key_hex(desktop);

  // SEC1 private key and SubjectPublicKeyInfo, both DER, for P-256: fixed prefixes around the
  // raw scalar and point.
  TempDir dir;
  // Joins the hex parts before decoding them. The prefixes contain fixed DER lengths, so they fit
  // a 32-byte scalar and a 65-byte uncompressed point and nothing of another size.
  const auto der = [](std::string_view prefix_hex, std::string_view middle_hex,
                      std::string_view tail_hex) {
    const auto bytes =
        decode_hex(std::string(prefix_hex) + std::string(middle_hex) + std::string(tail_hex));
    return std::string(bytes->begin(), bytes->end());
  };
  write_file(dir / "phone.der",
             der("30770201010420", to_hex(phone.bytes()),
                 "a00a06082a8648ce3d030107a144034200" + crypto::public_key_hex(phone)));
  // Only the desktop's public half is written, as a peer would know it; the phone's private key is
  // the one that openssl uses.
  write_file(dir / "desktop.der",
             der("3059301306072a8648ce3d020106082a8648ce3d030107034200", desktop_public, ""));
  run(fmt::format(
      "openssl pkeyutl -derive -inkey {} -keyform DER -peerkey {} -peerform DER "
      "-out {}",
      (dir / "phone.der").string(), (dir / "desktop.der").string(), (dir / "shared.bin").string()));
  // The raw ECDH secret is the shared point's x coordinate, 32 bytes on P-256. An ASSERT, because
  // both HKDF runs below read this file.
  ASSERT_EQ(read_file(dir / "shared.bin").size(), 32u);

  auto device_key = derive_device_key(phone, desktop_public, kLibraryId, kDeviceId);
  ASSERT_TRUE(device_key) << device_key.error();
  EXPECT_EQ(to_hex(device_key->bytes()),
            openssl_hkdf(dir, "glimmerbox-device-v2:" + std::string(kDeviceId)));

  // Secret and salt are the same as for the device key; the info text alone keeps the two keys
  // apart.
  auto pairing_key = derive_pairing_key(phone, desktop_public, kLibraryId);
  ASSERT_TRUE(pairing_key) << pairing_key.error();
  EXPECT_EQ(to_hex(pairing_key->bytes()), openssl_hkdf(dir, "glimmerbox-pair-v2"));
}

// ---- Against a desktop of the test's own ----

std::string seal(const crypto::Key32& key, std::string_view plaintext, std::string_view ad) {
  // The envelope is 28 bytes longer than the plaintext and starts with the 12-byte nonce, so
  // sealing an empty text gives 28 bytes, which is the size of a stamp.
  auto envelope = crypto::seal_envelope(key, bytes_of(plaintext), bytes_of(ad));
  return {envelope->begin(), envelope->end()};
}

// Gives nothing when the key or associated data differ from those used for sealing, or when the
// envelope was altered. The handlers turn that into a refusal instead of a crash.
std::optional<std::string> open(const crypto::Key32& key, std::string_view envelope,
                                std::string_view ad) {
  auto plaintext = crypto::open_envelope(key, bytes_of(envelope), bytes_of(ad));
  if (!plaintext) {
    return std::nullopt;
  }
  return std::string(plaintext->begin(), plaintext->end());
}

// The desktop's half of the agreement: its secret key with the phone's public key gives the same
// shared secret as the phone's secret key with the desktop's public one. A key text that ECDH
// refuses gives nothing.
std::optional<crypto::Key32> key_for(const crypto::SecretKey& desktop,
                                     std::string_view phone_key_hex, std::string_view info) {
  auto shared = crypto::ecdh_p256(desktop, phone_key_hex);
  if (!shared) {
    return std::nullopt;
  }
  return crypto::hkdf_sha256(*shared, bytes_of(kLibraryId), bytes_of(info));
}

// The retry word goes out twice, in the x-gx-retry header and in the JSON. Used where the desktop
// can't rely on a shared key yet, and for the rate limit.
std::string plain_error(int status, std::string_view code, std::string_view retry) {
  return http_reply(
      status, {{"Content-Type", "application/json"}, {"x-gx-retry", std::string(retry)}},
      fmt::format(R"({{"error":{{"code":"{}","message":"m","retry":"{}"}}}})", code, retry));
}

// The same content type goes with every status, so refusals such as 403 and 422 can come sealed as
// well.
std::string sealed_reply(int status, std::string_view envelope) {
  return http_reply(status, {{"Content-Type", "application/x-glimmerbox-sealed"}}, envelope);
}

// The desktop side of the exchanges, from the test's own reading of the protocol.
class FakeDesktop : public ::testing::Test {
 protected:
  // The fixed key keeps the payload's "k" the same in every test.
  FakeDesktop() : desktop_(key_from(0x22)) {}

  // The address may be empty when the test hands the port to assume_paired itself. No relay is
  // listed.
  [[nodiscard]] std::string payload(std::string_view address) const {
    return fmt::format(R"({{"a":["{}"],"gx":2,"id":"{}","k":"{}","t":"{}"}})", address, kLibraryId,
                       crypto::public_key_hex(desktop_), kToken);
  }

  // Pairing: opens the request, checks it and answers as `reply` says.
  enum class PairReplyKind { kSealedOk, kSealedRefused, kPlainLimited, kWrongString, kPlainOk };
  // Works with the key text exactly as the header carried it, so a phone that sends it in upper
  // case is answered with a string over that same upper-case text.
  LoopbackHttpServer::Reply answer_pairing(const ReceivedRequest& request, PairReplyKind kind) {
    const auto phone_key = request.header("x-gx-pair-key");
    if (request.method != "POST" || request.target != "/v2/pair" || !phone_key) {
      return {plain_error(400, "bad_request", "never")};
    }
    const auto pairing_key = key_for(desktop_, *phone_key, "glimmerbox-pair-v2");
    if (!pairing_key) {
      return {plain_error(400, "bad_request", "never")};
    }
    const crypto::Key32& key = *pairing_key;
    // Recorded even when it doesn't open, and the reply follows `kind` regardless. A test
    // therefore learns from this field, not from the status, whether the phone sealed correctly.
    opened_request_ = open(key, request.body, "GX2\npair\n" + *phone_key);
    const std::string reply =
        fmt::format(R"({{"device_id":"{}","server_id":"{}","desktop_name":"PC","replaced":false,)"
                    R"("pending":true}})",
                    kDeviceId, kLibraryId);
    switch (kind) {
      case PairReplyKind::kSealedOk:
        return {sealed_reply(200, seal(key, reply, "GX2\npair-response\n" + *phone_key + "\n200"))};
      case PairReplyKind::kSealedRefused:
        return {sealed_reply(
            403, seal(key, R"({"error":{"code":"pairing_refused","message":"m","retry":"never"}})",
                      "GX2\npair-response\n" + *phone_key + "\n403"))};
      case PairReplyKind::kPlainLimited:
        return {plain_error(429, "rate_limited", "later")};
      case PairReplyKind::kWrongString:
        // The sealed text claims status 201 while the HTTP status is 200. Everything else is
        // right, so a phone that accepts this answer isn't binding the status.
        return {sealed_reply(200, seal(key, reply, "GX2\npair-response\n" + *phone_key + "\n201"))};
      case PairReplyKind::kPlainOk:
        // The same valid JSON as in the sealed reply; the missing seal is the whole difference.
        return {http_reply(200, {}, reply)};
    }
    // Each kind returns above; this satisfies the compiler for a value outside the enumerators.
    return {};
  }

  // A sealed route: the stamp must open, then the body (PUT and POST); the answer echoes the
  // opened body, sealed; a stamp that doesn't open is a plain 401, a body a sealed 422.
  LoopbackHttpServer::Reply answer_sealed(const ReceivedRequest& request) {
    const auto device = request.header("x-gx-device");
    const auto auth = request.header("x-gx-auth");
    // The upper-case auth case expects a 400, which relies on decode_hex giving nothing for
    // upper-case digits.
    const auto stamp = auth ? decode_hex(*auth) : std::nullopt;
    if (!device || !stamp || stamp->size() != 28) {
      return {plain_error(400, "bad_request", "never")};
    }
    // Signing strings use the path without its query. With no '?', find gives npos and substr
    // keeps the whole target.
    const std::string path = request.target.substr(0, request.target.find('?'));
    // The device id is taken as the header spells it, so an upper-case id leads to another key and
    // the stamp fails with a 401. Dereferenced unchecked: phone_public_ must already hold a valid
    // key.
    const crypto::Key32 key = *key_for(desktop_, phone_public_, "glimmerbox-device-v2:" + *device);
    const std::string stamp_text(stamp->begin(), stamp->end());
    // The stamp binds device, method and path, so one made for another path or method doesn't open
    // here.
    if (!open(key, stamp_text,
              fmt::format("GX2\nauth\n{}\n{}\n{}", *device, request.method, path))) {
      return {plain_error(401, "unauthorized", "later")};
    }
    // The first 12 of the stamp's 28 bytes, as 24 lowercase hex digits. Binding them into the
    // answer ties it to this one request.
    const std::string nonce = to_hex(std::span(*stamp).first(12));
    // Captures by reference, which is fine because it is called only before this handler returns.
    // The status goes into both the HTTP reply and the signing string, so the two agree.
    const auto answer = [&](int status, std::string_view body) {
      return LoopbackHttpServer::Reply{sealed_reply(
          status, seal(key, body,
                       fmt::format("GX2\nresponse\n{}\n{}\n{}\n{}\n{}", *device, request.method,
                                   path, status, wrong_answer_nonce_ ? "x" : nonce)))};
    };
    std::string body = request.body;
    // Other methods skip the opening, and their body is echoed as it arrived.
    if (request.method == "PUT" || request.method == "POST") {
      const auto chunk = path.find("/chunks/");
      // "/v2/uploads/" is 12 characters long. With the 36-character test id, "/chunks/" is found
      // at 48, so the id is substr(12, 36) and the index starts at 56: "3" for ".../chunks/3". A
      // missing size header counts as empty text.
      const std::string ad =
          chunk == std::string::npos
              ? fmt::format("GX2\nrequest\n{}\n{}\n{}", *device, request.method, path)
              : fmt::format("GX2\nchunk\n{}\n{}\n{}\n{}", *device, path.substr(12, chunk - 12),
                            path.substr(chunk + 8), request.header("x-gx-chunk-size").value_or(""));
      auto opened = open(key, request.body, ad);
      if (!opened) {
        // The stamp has already opened, so both sides hold the device key and this refusal can be
        // sealed, unlike the 401 above.
        return answer(422, R"({"error":{"code":"bad_seal","message":"m","retry":"now"}})");
      }
      body = *opened;
    }
    // The prefix makes the answer differ from the request's body, and leaves something to check
    // when that body was empty.
    return answer(200, "echo:" + body);
  }

  crypto::SecretKey desktop_;
  // Set by the test before the first sealed request. Pairing doesn't need it, as the key comes in
  // the header there.
  std::string phone_public_;
  // The plaintext of the latest pairing request that got as far as opening; empty when it didn't
  // open. Requests refused with a 400 leave the earlier value in place.
  std::optional<std::string> opened_request_;
  // Makes answer_sealed bind "x" in place of the stamp's nonce, which gives a sealed answer that
  // the phone can't open.
  bool wrong_answer_nonce_ = false;
};

TEST_F(FakeDesktop, PairsAtLoopbackWhateverTheAddressAndDerivesTheDeviceKey) {
  LoopbackHttpServer server(
      [&](const ReceivedRequest& r) { return answer_pairing(r, PairReplyKind::kSealedOk); });
  SimulatedPhone phone;
  // A documentation address: only the port is used, the phone connects to 127.0.0.1.
  auto answer = phone.pair(payload(fmt::format("192.0.2.7:{}", server.port())),
                           with<PairOptions>([&](auto& o) {
                             o.name = "Ana's phone";
                             o.platform = "ios";
                           }));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->reply);
  EXPECT_TRUE(answer->sealed);
  EXPECT_EQ(answer->reply->device_id, kDeviceId);
  EXPECT_EQ(answer->reply->server_id, kLibraryId);
  EXPECT_EQ(answer->reply->desktop_name, "PC");
  EXPECT_TRUE(answer->reply->pending);
  // An exact comparison, so it fixes the member order and leaves the apostrophe unescaped.
  EXPECT_EQ(opened_request_,
            fmt::format(R"({{"token":"{}","name":"Ana's phone","platform":"ios"}})", kToken));

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.header("x-gx-pair-key"), phone.public_key_hex());
  EXPECT_EQ(request.header("content-length"), std::to_string(request.body.size()));
  EXPECT_EQ(request.header("content-type"), "application/x-glimmerbox-sealed");

  ASSERT_TRUE(phone.paired());
  EXPECT_EQ(phone.device_id(), kDeviceId);
  EXPECT_EQ(phone.port(), server.port());
  // The desktop derives the key again from its own secret and the phone's public key; equality
  // shows that the two sides agree without the key ever being sent.
  EXPECT_EQ(to_hex(phone.device_key().bytes()),
            to_hex(key_for(desktop_, phone.public_key_hex(),
                           "glimmerbox-device-v2:" + std::string(kDeviceId))
                       ->bytes()));
}

TEST_F(FakeDesktop, PairingErrorsComeBackSealedOrPlainAndBadAnswersAreFaults) {
  struct Case {
    PairReplyKind kind;
    bool fault;
    int status;
    bool sealed;
    std::string code;
  };
  const std::vector<Case> cases = {
      {PairReplyKind::kSealedRefused, false, 403, true, "pairing_refused"},
      {PairReplyKind::kPlainLimited, false, 429, false, "rate_limited"},
      {PairReplyKind::kWrongString, true, 0, false, ""},
      {PairReplyKind::kPlainOk, true, 0, false, ""},
  };
  // A new phone and server for each kind, so nothing carries over from the case before.
  for (const auto& c : cases) {
    LoopbackHttpServer server([&](const ReceivedRequest& r) { return answer_pairing(r, c.kind); });
    SimulatedPhone phone;
    // The port option has to win over the payload's port 1, where the test has no server.
    auto answer = phone.pair(payload("192.0.2.7:1"),
                             with<PairOptions>([&](auto& o) { o.port = server.port(); }));
    // Holds for the faults and the API errors alike: only a 200 that opens may leave the phone
    // paired.
    EXPECT_FALSE(phone.paired());
    if (c.fault) {
      EXPECT_FALSE(answer) << static_cast<int>(c.kind);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->http.status, c.status);
    EXPECT_EQ(answer->sealed, c.sealed);
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->code, c.code);
  }
}

// The desktop refuses every pairing, so the one phone stays unpaired and can be used for all the
// variations. ASSERT_TRUE on pair() says that the exchange completed, not that pairing succeeded.
TEST_F(FakeDesktop, PairingMisbehavesAsAsked) {
  LoopbackHttpServer server(
      [&](const ReceivedRequest& r) { return answer_pairing(r, PairReplyKind::kSealedRefused); });
  SimulatedPhone phone;
  const std::string text = payload(fmt::format("192.0.2.7:{}", server.port()));
  const std::string upper_key = [&] {
    std::string key = phone.public_key_hex();
    for (char& c : key) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return key;
  }();

  ASSERT_TRUE(phone.pair(text, with<PairOptions>([&](auto& o) { o.pair_key_header = upper_key; })));
  EXPECT_EQ(server.requests().back().header("x-gx-pair-key"), upper_key);

  ASSERT_TRUE(phone.pair(text, with<PairOptions>([&](auto& o) { o.token = "short"; })));
  EXPECT_NE(opened_request_->find(R"("token":"short")"), std::string::npos);

  ASSERT_TRUE(phone.pair(
      text, with<PairOptions>([&](auto& o) { o.seal_with = "GX2\npair\nsomething else"; })));
  // The desktop couldn't open the request, yet the call above succeeded: its refusal is sealed
  // with the right answer string whatever the request held.
  EXPECT_FALSE(opened_request_);

  ASSERT_TRUE(
      phone.pair(text, with<PairOptions>([&](auto& o) { o.framing = BodyFraming::kChunked; })));
  EXPECT_TRUE(server.requests().back().chunked);
  EXPECT_FALSE(server.requests().back().header("content-length"));

  ASSERT_TRUE(
      phone.pair(text, with<PairOptions>([&](auto& o) { o.raw_body = std::string(4097, 'x'); })));
  EXPECT_EQ(server.requests().back().body.size(), 4097u);

  ASSERT_TRUE(
      phone.pair(text, with<PairOptions>([&](auto& o) { o.request_json = R"({"token":1})"; })));
  EXPECT_EQ(opened_request_, R"({"token":1})");

  // Without the key there is no pairing key to seal with, so the 400 comes back plain and the
  // phone must hand it over as an answer, not as a fault.
  auto plain = phone.pair(text, with<PairOptions>([&](auto& o) { o.omit_pair_key = true; }));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(server.requests().back().header("x-gx-pair-key"));
  EXPECT_EQ(plain->http.status, 400);
}

TEST_F(FakeDesktop, SealedRequestsRoundTripForEveryKindOfPath) {
  LoopbackHttpServer server([&](const ReceivedRequest& r) { return answer_sealed(r); });
  SimulatedPhone phone;
  phone_public_ = phone.public_key_hex();
  ASSERT_TRUE(phone.assume_paired(payload(""), std::string(kDeviceId), server.port()));
  const std::string chunk = "/v2/uploads/" + std::string(kUploadId) + "/chunks/3";

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    RequestOptions options;
    std::optional<std::string> chunk_size;
  };
  // "chunk bytes" has 11 characters, so its size header defaults to "11". "last" has 4 but belongs
  // to an upload with larger chunks, so the option sets the size. The PUT with an empty body is
  // sealed all the same.
  const std::vector<Case> cases = {
      {"GET", "/v2/info", "", {}, std::nullopt},
      {"POST", "/v2/assets/status", R"({"asset_keys":[]})", {}, std::nullopt},
      {"PUT", "/v2/uploads/" + std::string(kUploadId) + "/seal", "{}", {}, std::nullopt},
      {"PUT", chunk, "chunk bytes", {}, "11"},
      {"PUT", chunk, "last", with<RequestOptions>([&](auto& o) { o.chunk_size = 16777216; }),
       "16777216"},
      {"PUT", "/v2/assets/k", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = phone.request(c.method, c.path, c.body, c.options);
    ASSERT_TRUE(answer) << c.path << ": " << answer.error();
    EXPECT_TRUE(answer->sealed) << c.path << ": " << answer->body;
    EXPECT_EQ(answer->status(), 200) << c.path << ": " << answer->body;
    EXPECT_EQ(answer->body, "echo:" + c.body) << c.path;
    EXPECT_EQ(answer->stamp.size(), 28u);
    const auto request = server.requests().back();
    EXPECT_EQ(request.header("x-gx-device"), kDeviceId);
    EXPECT_EQ(request.header("x-gx-auth"), to_hex(answer->stamp));
    EXPECT_EQ(request.header("x-gx-chunk-size"), c.chunk_size) << c.path;
    if (c.method == "GET") {
      EXPECT_FALSE(request.header("content-length"));
      EXPECT_TRUE(request.body.empty());
    } else {
      // Sealing adds 28 bytes: "{}" goes out as 30 bytes and the empty body as 28.
      EXPECT_EQ(request.header("content-length"), std::to_string(c.body.size() + 28));
    }
  }
  // All on one connection, as a phone's HTTP stack keeps it.
  EXPECT_EQ(server.connections(), 1);
  // A stamp sent again is the same bytes on the wire.
  auto first = phone.request("GET", "/v2/info");
  ASSERT_TRUE(first);
  // The fake desktop keeps no record of stamps, so the repeated one opens again. The answer binds
  // the same nonce, and `sealed` shows that the phone took it from the stamp it was given, not
  // from a new one.
  auto again = phone.request("GET", "/v2/info", {},
                             with<RequestOptions>([&](auto& o) { o.stamp = first->stamp; }));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(server.requests().back().header("x-gx-auth"), to_hex(first->stamp));
  EXPECT_TRUE(again->sealed);
}

// A phone's upload queue seals the next chunk while the previous one is in flight: each
// prepared request goes out and is answered as its own, whatever was prepared in between.
TEST_F(FakeDesktop, RequestsSealedAheadAreSentAndOpenedEachAsTheirOwn) {
  LoopbackHttpServer server([&](const ReceivedRequest& r) { return answer_sealed(r); });
  SimulatedPhone phone;
  phone_public_ = phone.public_key_hex();
  ASSERT_TRUE(phone.assume_paired(payload(""), std::string(kDeviceId), server.port()));
  const auto chunk = [](int i) { return fmt::format("/v2/uploads/{}/chunks/{}", kUploadId, i); };

  auto first = phone.prepare("PUT", chunk(0), "first chunk");
  ASSERT_TRUE(first) << first.error();
  // std::launch::async forces a thread of its own; the default policy could put the work off until
  // get(). prepare() is const and uses no connection, so it may overlap with the send below.
  auto ahead =
      std::async(std::launch::async, [&] { return phone.prepare("PUT", chunk(1), "2nd"); });
  auto first_answer = phone.send(*first);
  auto second = ahead.get();
  ASSERT_TRUE(second) << second.error();
  auto second_answer = phone.send(*second);

  ASSERT_TRUE(first_answer) << first_answer.error();
  ASSERT_TRUE(second_answer) << second_answer.error();
  // Each answer is matched with its own request by stamp and echo; mixing up the two would fail
  // both checks.
  const std::vector<std::tuple<PreparedRequest*, PhoneAnswer*, std::string>> cases = {
      {&*first, &*first_answer, "echo:first chunk"}, {&*second, &*second_answer, "echo:2nd"}};
  for (const auto& [prepared, answer, echo] : cases) {
    EXPECT_TRUE(answer->sealed);
    EXPECT_EQ(answer->status(), 200) << answer->body;
    EXPECT_EQ(answer->body, echo);
    EXPECT_EQ(answer->stamp, prepared->stamp);
  }
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].target, chunk(0));
  EXPECT_EQ(server.requests()[1].target, chunk(1));
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(FakeDesktop, SealedRequestsMisbehaveAsAsked) {
  LoopbackHttpServer server([&](const ReceivedRequest& r) { return answer_sealed(r); });
  SimulatedPhone phone;
  phone_public_ = phone.public_key_hex();
  ASSERT_TRUE(phone.assume_paired(payload(""), std::string(kDeviceId), server.port()));
  const std::string chunk = "/v2/uploads/" + std::string(kUploadId) + "/chunks/3";

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    RequestOptions options;
    // A 400 means the headers couldn't be used, a 401 that the stamp didn't open, and a 422 that
    // the stamp opened but the body didn't. The 422 is the one error that comes sealed.
    int status;  // of the fake desktop's answer
    bool sealed;
  };
  const std::vector<Case> cases = {
      {"tampered stamp", "GET", "/v2/info",
       with<RequestOptions>([&](auto& o) { o.tamper_stamp = true; }), 401, false},
      {"stamp for another path", "GET", "/v2/info",
       with<RequestOptions>([&](auto& o) { o.stamp_path = "/v2/library/changes"; }), 401, false},
      {"stamp for another method", "PUT", "/v2/assets/k",
       with<RequestOptions>([&](auto& o) { o.stamp_method = "POST"; }), 401, false},
      {"upper-case auth", "GET", "/v2/info",
       with<RequestOptions>([&](auto& o) { o.upper_case_auth = true; }), 400, false},
      {"upper-case device", "GET", "/v2/info",
       with<RequestOptions>([&](auto& o) { o.upper_case_device = true; }), 401, false},
      {"no device", "GET", "/v2/info", with<RequestOptions>([&](auto& o) { o.omit_device = true; }),
       400, false},
      {"no auth", "GET", "/v2/info", with<RequestOptions>([&](auto& o) { o.omit_auth = true; }),
       400, false},
      {"body sealed with the body string on a chunk path", "PUT", chunk,
       with<RequestOptions>([&](auto& o) { o.seal_with = body_string(kDeviceId, "PUT", chunk); }),
       422, true},
      {"chunk size other than the one sealed", "PUT", chunk, with<RequestOptions>([&](auto& o) {
         // The body "data" has 4 bytes, while this header says 5. The phone's own header is left
         // out so that the desktop sees a single value, one that the body wasn't sealed for.
         o.extra_headers = {{"X-GX-Chunk-Size", "5"}};
         o.omit_chunk_size = true;
       }),
       422, true},
      {"query", "GET", "/v2/info", with<RequestOptions>([&](auto& o) { o.query = "?a=1"; }), 200,
       true},
      {"chunked body", "POST", "/v2/assets/status",
       with<RequestOptions>([&](auto& o) { o.framing = BodyFraming::kChunked; }), 200, true},
  };
  // Each case sends exactly one request, and the checks by index below count on that. "data"
  // matters to PUT and POST alone, since the desktop opens no body on a GET.
  for (const auto& c : cases) {
    auto answer = phone.request(c.method, c.path, "data", c.options);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->status(), c.status) << c.name;
    EXPECT_EQ(answer->sealed, c.sealed) << c.name;
    if (!c.sealed) {
      EXPECT_TRUE(answer->api_error()) << c.name;
    }
  }
  const auto requests = server.requests();
  // Compares the header with an upper-cased copy of itself, which is equal only if it held no
  // lowercase letter. Indexes follow the table from 0: 3 is the upper-case auth, 9 the query, 10
  // the chunked body. A case inserted earlier shifts them.
  EXPECT_EQ(requests.at(3).header("x-gx-auth"), [&] {
    std::string hex = *requests.at(3).header("x-gx-auth");
    for (char& ch : hex) {
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return hex;
  }());
  EXPECT_EQ(requests.at(9).target, "/v2/info?a=1");
  EXPECT_TRUE(requests.at(10).chunked);
  EXPECT_FALSE(requests.at(10).header("content-length"));

  // Content-Length as the test writes it, the body unchanged.
  LoopbackHttpServer recorder(
      [](const ReceivedRequest&) { return LoopbackHttpServer::Reply{http_reply(200, {}, "")}; });
  // Pairing again by hand moves the same phone to the recorder's port.
  ASSERT_TRUE(phone.assume_paired(payload(""), std::string(kDeviceId), recorder.port()));
  ASSERT_TRUE(phone.request("POST", "/v2/debug/logs", "x", with<RequestOptions>([&](auto& o) {
                              // Equal to the 29 bytes of raw_body, so the recorder can tell where
                              // the body ends. It is also what sealing the one-byte "x" would
                              // give: 1 + 28.
                              o.content_length = "29";
                              o.raw_body = std::string(29, 'z');
                            })));
  EXPECT_EQ(recorder.requests().at(0).body, std::string(29, 'z'));
}

TEST_F(FakeDesktop, ASealedAnswerThatDoesNotOpenIsAFault) {
  LoopbackHttpServer server([&](const ReceivedRequest& r) { return answer_sealed(r); });
  SimulatedPhone phone;
  phone_public_ = phone.public_key_hex();
  ASSERT_TRUE(phone.assume_paired(payload(""), std::string(kDeviceId), server.port()));
  // Set before the request, so the handler sees it when it seals the answer. The request itself is
  // sound, which leaves the answer's string as the one thing wrong.
  wrong_answer_nonce_ = true;
  auto answer = phone.request("GET", "/v2/info");
  ASSERT_FALSE(answer);
  // Ties the test to the wording of the phone's message, so that some other fault, such as a
  // failed connection, doesn't pass for this one.
  EXPECT_NE(answer.error().find("doesn't open"), std::string::npos) << answer.error();
  EXPECT_FALSE(SimulatedPhone().request("GET", "/v2/info")) << "an unpaired phone sends nothing";
}

}  // namespace
}  // namespace glimmerbox_test
