// The route table over real HTTP: open and sealed routes, the fallback, wrong methods, body
// limits, and the server and info routes.

#include <gtest/gtest.h>

#include "core/src/json.h"
#include "core/src/server/phone_api/sealing.h"
#include "tests/support/http_client.h"
#include "tests/support/server/server_fixture.h"

namespace glimmerbox_core::server {
namespace {

using glimmerbox_test::HttpClient;
using glimmerbox_test::HttpRequest;
using glimmerbox_test::SimulatedPhone;

// Builds a request with no headers or body, so whatever a route answers to it is what a caller
// without device headers or a key would get.
HttpRequest request(std::string method, std::string target) {
  HttpRequest out;
  out.method = std::move(method);
  out.target = std::move(target);
  return out;
}

// Text that doesn't parse fails the test but doesn't stop it: the caller goes on with a null
// value, and its own comparisons then fail as well.
json::Json json_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(json::Json());
}

// The fallback has to answer ahead of the sealing step. /v2/INFO shows it: sealing would refuse
// the capital letters as a path that isn't canonical, with a bad request, before looking for
// device headers.
TEST(Routes, UnknownPathsAnswer404WithoutAskingForAuthentication) {
  ServedLibrary served;
  HttpClient client(served.port());
  // The first element spells out std::pair so that the list's element type can be deduced; the
  // plain braces after it convert to that type.
  for (const auto& [method, target] : {std::pair{"GET", "/v2/nothing"},
                                       {"DELETE", "/v2/pair/x"},
                                       {"GET", "/v2/INFO"},
                                       {"PUT", "/v3/info"}}) {
    auto answer = client.send(request(method, target));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 404) << method << " " << target;
    EXPECT_EQ(json_of(answer->body)["error"]["code"], "not_found");
    EXPECT_EQ(json_of(answer->body)["error"]["message"], "no such endpoint");
    EXPECT_EQ(answer->header("x-gx-retry"), "never");
  }
}

TEST(Routes, OnlyTheServerAndPairingRoutesAnswerWithoutDeviceHeaders) {
  ServedLibrary served;
  HttpClient client(served.port());
  // With no X-GX-Device header the sealing step stops at parse_auth_headers. No device key is
  // known by then, so the refusal goes out plain and its body can be read as JSON here.
  auto info = client.send(request("GET", "/v2/info"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->status, 401);
  EXPECT_EQ(json_of(info->body)["error"]["code"], "unauthorized");
  auto server = client.send(request("GET", "/v2/server"));
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->status, 200);
  // Pairing reads no device headers: it asks for the phone's key instead.
  auto pair = client.send(request("POST", "/v2/pair"));
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->status, 400);
  EXPECT_EQ(json_of(pair->body)["error"]["message"],
            "X-GX-Pair-Key must be an uncompressed P-256 public key in lowercase hex");
}

// These requests carry no device headers either, so the 405 for /v2/info, a sealed route, shows
// that the method is matched before authentication; otherwise the answer would be 401.
TEST(Routes, AKnownPathAskedWithAnotherMethodGets405) {
  ServedLibrary served;
  HttpClient client(served.port());
  for (const auto& [method, target] :
       {std::pair{"POST", "/v2/info"}, {"GET", "/v2/pair"}, {"PUT", "/v2/server"}}) {
    auto answer = client.send(request(method, target));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 405) << method << " " << target;
  }
}

TEST(Routes, TheServerRouteNeedsNoAuthenticationAndMatchesThePayloadAndInfo) {
  ServedLibrary served;
  HttpClient client(served.port());
  auto before = client.send(request("GET", "/v2/server"));
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->status, 200);
  // Compared as text, not as parsed JSON, so the order of the keys and the lack of white space are
  // part of what is checked.
  EXPECT_EQ(before->body,
            fmt::format(R"({{"server_id":"{}","protocol":2,"public_key":"{}"}})",
                        uuid_text(served.state().library_id), served.state().public_key_hex()));

  SimulatedPhone phone = served.paired_phone();
  auto info = phone.request("GET", "/v2/info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(json_of(info->body)["server_id"], uuid_text(served.state().library_id));
  // Asked again now that a phone is paired: pairing must not change a byte of this answer.
  auto after = client.send(request("GET", "/v2/server"));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->body, before->body);
}

TEST(Routes, TheWholeRouterBodyLimitFollowsTheLargestConfiguredBody) {
  ServedLibrary served;
  // The largest default body is a chunk of 48 MiB: 50,331,648 bytes plus the 28 of the envelope
  // gives 50,331,676.
  EXPECT_EQ(build_router(served.state()).body_limit(), 50'331'676u);
  ServerConfig small;
  small.chunk_size_max = 1024 * 1024;
  // The manifest is now the largest of the three: 2 MiB is 2,097,152 bytes, plus 28 for the
  // envelope makes 2,097,180. The limit follows whichever size is greatest, not the chunk size as
  // such.
  small.max_manifest_bytes = 2 * 1024 * 1024;
  small.max_log_batch_bytes = 1;
  EXPECT_EQ(sealing::request_body_limit(small), 2'097'180u);
}

TEST(Routes, APairingBodyOf4096BytesIsReadAndOneOf4097IsRefused) {
  ServedLibrary served;
  SimulatedPhone phone;
  const std::string payload = served.payload();
  // The limit itself and one byte over it. Neither body is a real pairing request, so both fail,
  // and the message tells which check refused: opening the body, or its size.
  for (const std::size_t size : {4096u, 4097u}) {
    auto answer = phone.pair(payload, glimmerbox_test::with<glimmerbox_test::PairOptions>(
                                          [&](auto& o) { o.raw_body = std::string(size, 'x'); }));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->sealed);
    // Must stop the test when there is no parsed error, since both branches below dereference it.
    ASSERT_TRUE(answer->error);
    if (size == 4096) {
      EXPECT_EQ(answer->http.status, 400);
      EXPECT_EQ(answer->error->message, "the pairing request doesn't open with this desktop's key");
    } else {
      EXPECT_EQ(answer->http.status, 413);
      EXPECT_EQ(answer->error->message, "pairing request too large");
    }
  }
}

TEST(InfoRoute, TellsAPairedPhoneTheLimitsItsNameAndTheLibrary) {
  ServedLibrary served;
  SimulatedPhone phone = served.paired_phone();
  auto answer = phone.request("GET", "/v2/info");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status(), 200);
  EXPECT_TRUE(answer->sealed);
  const json::Json info = json_of(answer->body);
  EXPECT_EQ(info["protocol"], 2);
  EXPECT_EQ(info["app_version"], "0.1.2");
  EXPECT_EQ(info["device"]["device_id"], phone.device_id());
  EXPECT_EQ(info["device"]["name"], "Test phone");
  // In bytes, 8 MiB, 48 MiB and 16 MiB. The maximum is the same chunk size that sets the router's
  // body limit.
  EXPECT_EQ(info["chunk_size"], json_of(R"({"min":8388608,"max":50331648,"default":16777216})"));
  // 256 GiB, for a whole upload; the manifest limit on the next line is 256 KiB.
  EXPECT_EQ(info["max_upload_bytes"], 274'877'906'944u);
  EXPECT_EQ(info["max_manifest_bytes"], 262'144u);
  EXPECT_EQ(info["library"]["available"], true);
  // Free space depends on the machine running the test, so no exact figure can be expected.
  EXPECT_GT(info["library"]["free_bytes"].get<std::uint64_t>(), 0u);
  // The two unset options are reported differently: the relay is there as null, while the minimum
  // phone version is left out altogether.
  EXPECT_TRUE(info["relay"].is_null());
  EXPECT_FALSE(info.contains("min_phone_version"));
  // Keys in the record's order.
  EXPECT_TRUE(answer->body.starts_with(R"({"server_id":)")) << answer->body;
}

TEST(InfoRoute, ReportsTheRelayAndAMinimumPhoneVersionWhenConfigured) {
  ServerConfig config;
  config.relay_endpoint = "wss://relay.test.invalid";
  config.min_phone_version = "3";
  ServedLibrary served(config);
  SimulatedPhone phone = served.paired_phone();
  auto answer = phone.request("GET", "/v2/info");
  ASSERT_TRUE(answer) << answer.error();
  const json::Json info = json_of(answer->body);
  EXPECT_EQ(info["relay"], "wss://relay.test.invalid");
  EXPECT_EQ(info["min_phone_version"], "3");
  // The optional key comes last, so adding it leaves the order of the keys before it alone.
  EXPECT_TRUE(answer->body.ends_with(R"("min_phone_version":"3"})")) << answer->body;
}

TEST(InfoRoute, StillAnswersWhileTheLibraryIsAway) {
  ServedLibrary served;
  // Pairing has to come before the library is closed: the phone is then recognised from the device
  // states, without reading the index. A phone they didn't hold would be refused as
  // library_unavailable.
  SimulatedPhone phone = served.paired_phone();
  served.close_library({LibraryAvailability::Away{"2026-01-01T00:00:00Z", "the drive is gone"}});
  auto answer = phone.request("GET", "/v2/info");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status(), 200);
  const json::Json info = json_of(answer->body);
  // The whole object is compared, so an extra key, such as the reason given above, would fail the
  // test.
  EXPECT_EQ(info["library"], json_of(R"({"available":false,"free_bytes":0})"));
  // From the device map, as the index last gave it.
  EXPECT_EQ(info["device"]["name"], "Test phone");
}

TEST(InfoRoute, AFolderThatNowHoldsAnotherLibraryIsNotAvailable) {
  ServedLibrary served;
  SimulatedPhone phone = served.paired_phone();
  // Same format version but a fresh id, so the marker is well formed and differs in which library
  // it names.
  layout::Marker other{layout::kFormatVersion, *new_uuid(), "2026-01-01T00:00:00Z"};
  // The library isn't closed first: the server still has it open while the folder's marker names
  // another. The info route can report it as unavailable just by looking at the folder again, not
  // from the open state alone.
  glimmerbox_test::write_file(layout::marker_path(served.library().root()),
                              layout::marker_text(other));
  auto answer = phone.request("GET", "/v2/info");
  ASSERT_TRUE(answer) << answer.error();
  const json::Json info = json_of(answer->body);
  EXPECT_EQ(info["library"], json_of(R"({"available":false,"free_bytes":0})"));
  EXPECT_EQ(info["device"]["name"], "Test phone");
}

}  // namespace
}  // namespace glimmerbox_core::server
