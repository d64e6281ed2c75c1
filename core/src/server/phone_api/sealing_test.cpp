// The sealing middleware over real HTTP, with simulated phones: every outcome in the order the
// middleware checks, the key cache, and the sealing of handlers' answers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/hash.h"
#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/server/lifecycle.h"
#include "core/src/server/phone_api/answers.h"
#include "core/src/server/phone_api/handlers.h"
#include "core/src/server/phone_api/protocol.h"
#include "core/src/server/phone_api/sealing.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/simulated_phone.h"

// The table names only what differs from a plain sealed GET; g++ 12 warns about the rest.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace glimmerbox_core::server {
namespace {

using glimmerbox_test::BodyFraming;
using glimmerbox_test::RequestOptions;
using glimmerbox_test::SimulatedPhone;
using glimmerbox_test::with;

// The same id is spelled out again inside kChunkPath, so the two must change together: the tests
// below compare the id parsed from that path with this text.
constexpr std::string_view kUploadId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Other tests cut this path up by position. "/v2/uploads/" is 12 characters, so the upload id
// starts at offset 12, and the index is a single digit, so replacing one character after the last
// "/" replaces the whole index.
constexpr std::string_view kChunkPath = "/v2/uploads/0f8fad5b-d9cb-469f-a165-70867728950e/chunks/3";

// A chunk's body is left sealed for the route to open as it streams; here it is opened whole,
// with the opener the middleware handed over, as the chunk route would: a refusal is bad_seal.
http::Task<std::optional<std::string>> open_chunk_body(http::Request& request) {
  // Taking the opener moves it out of the extensions, since it keeps state as it opens and serves
  // one body only. The caller must have checked that it is there: the optional is dereferenced
  // below without a test.
  std::optional<sealing::SealedChunkBody> sealed =
      request.extensions.take<sealing::SealedChunkBody>();
  // The bytes read here are still the envelope, because the middleware left a chunk's body unread.
  auto body = co_await request.read_body();
  if (!body) {
    co_return std::nullopt;
  }
  // The buffer is as long as the sealed body, which is 28 bytes more than the plaintext needs. For
  // "chunk bytes" that is 39 bytes, of which update reports 11 as written and the resize below
  // keeps those.
  std::string plaintext(body->size(), '\0');
  const auto opened = sealed->opener.update(
      hash::bytes_of(*body),
      std::span(reinterpret_cast<std::uint8_t*>(plaintext.data()), plaintext.size()));
  // Both steps must succeed before any plaintext is handed on: update may already have written
  // bytes into the buffer when finish still refuses the envelope as a whole.
  if (!opened || !sealed->opener.finish()) {
    co_return std::nullopt;
  }
  plaintext.resize(*opened);
  co_return plaintext;
}

// What the handler behind the middleware saw: its method, the plaintext body and its length.
http::Task<http::Response> echo(http::Request& request) {
  // One handler serves every route of the test router, so the presence of the opener, not the
  // path, tells a chunk from a body that the middleware has already opened.
  if (request.extensions.get<sealing::SealedChunkBody>() != nullptr) {
    std::optional<std::string> opened = co_await open_chunk_body(request);
    if (!opened) {
      co_return error_answer(ApiError::bad_seal());
    }
    // The length must be taken before the string is moved into the body on the next line. With
    // both replaced, a chunk looks to the code below like any other opened body.
    request.head.headers.set("content-length", fmt::format("{}", opened->size()));
    request.body().replace(*std::move(opened));
  }
  auto body = co_await request.read_body();
  // For a POST of "hello" this is 5 and not the 33 bytes that were sent: the handler must see the
  // plaintext's length. A GET without the header shows "none".
  const auto length = request.head.headers.find("content-length");
  const sealing::DeviceContext* context = request.extensions.get<sealing::DeviceContext>();
  co_return http::Response::text(
      200, fmt::format("{} {} body={} length={} device={}", request.head.method, request.head.path,
                       body.value_or("<unreadable>"), length ? std::string(*length) : "none",
                       context ? uuid_text(context->device_id) : "none"));
}

// A refusal made by the handler itself, to show that the middleware seals an answer whatever its
// status.
http::Task<http::Response> not_here(http::Request&) {
  co_return error_answer(ApiError::not_found("nothing here"));
}

// An answer with no body at all, the smallest thing the middleware can be given to seal.
http::Task<http::Response> empty(http::Request&) {
  co_return http::Response{};
}

// The middleware around handlers that show what reached them; the real routes' handlers come
// with their own tests.
http::Router sealed_test_router(const ServerState& state) {
  // The order of the calls matters. The routes added before wrap_routes get the sealing
  // middleware; pairing is added after it and stays outside, because a phone that is only now
  // pairing has no row or device key to pass the checks with.
  http::Router router;
  router.route("GET", "/v2/info", echo);
  router.route("GET", "/v2/echo", echo);
  router.route("POST", "/v2/echo", echo);
  router.route("PUT", "/v2/uploads/{upload_id}/chunks/{index}", echo);
  router.route("GET", "/v2/items/{id}", echo);
  router.route("GET", "/v2/missing", not_here);
  router.route("GET", "/v2/empty", empty);
  router.wrap_routes(sealing::sealing_middleware(clone_state(state)));
  router.route(
      "POST", "/v2/pair", [state](http::Request& request) { return pair_handler(state, request); },
      kPairBodyLimit);
  router.fallback(handlers::fallback_handler);
  // The router gets the same limit that the middleware works out from the configuration, while
  // pairing keeps the smaller scope of its own limit, given with its route.
  router.body_limit(sealing::request_body_limit(*state.config));
  return router;
}

// A configuration whose body limit is the floor: 2 MiB + 28.
ServerConfig small_config() {
  // All three limits lie below kBodyLimitFloor, so the floor decides the result. That keeps the
  // bodies of the limit cases at about 2 MiB; a limit raised above 2 MiB here would make
  // kSmallLimit wrong.
  ServerConfig config;
  config.chunk_size_max = 1024 * 1024;
  config.max_manifest_bytes = 1024;
  config.max_log_batch_bytes = 1024;
  return config;
}

// The floor of 2097152 bytes plus 28 for the envelope's nonce and tag, so 2097180 sealed bytes.
constexpr std::uint64_t kSmallLimit = 2 * 1024 * 1024 + 28;

// Takes the store lock itself, so the caller must not hold it. A failed ASSERT in here returns
// from this helper only and doesn't stop the test that called it.
void remove_phone(ServedLibrary& served, const SimulatedPhone& phone) {
  auto guard = lock_store(served.state());
  ASSERT_TRUE(guard);
  auto removed = store_of(*guard).remove_device(*parse_uuid_strict(phone.device_id()));
  ASSERT_TRUE(removed && *removed);
  // As the desktop's removal does, before its answer.
  reload_devices(served.state(), store_of(*guard));
}

// The defaults describe a paired phone's GET of /v2/echo that reaches the handler and comes back
// sealed with 200. Rows use designated initializers, which must follow the order of the fields, so
// moving a field breaks the table.
struct Case {
  std::string name;
  // Which simulated phone sends the request: one with a usable row, one paired by code and not yet
  // allowed, one whose row was removed after pairing, or one whose device id the server has never
  // seen.
  enum class Who { Paired, Pending, Removed, Stranger } who = Who::Paired;
  std::string method = "GET";
  std::string path = "/v2/echo";
  std::string body;
  RequestOptions options;
  int status = 200;
  std::string code;  // empty: the handler's answer
  bool sealed = true;
  // Compared in two ways: as the beginning of the body when the handler answers, and as the exact
  // message when an error is expected.
  std::string message;  // checked when given
  std::string retry;    // checked when given; "later" also wants retry-after 30
};

// Lets a table row change a few request options inside a single expression and keep the defaults
// for the others.
template <typename Edit>
RequestOptions opts(Edit edit) {
  return with<RequestOptions>(edit);
}

// One server and four phones serve the whole table. The sealed column follows what the server has
// established: refusals over the path, the headers, an unknown phone or a stamp that doesn't open
// are plain, while a removed phone, a pending phone with a good stamp and everything after that
// step get sealed answers.
TEST(SealingMiddleware, AnswersEveryOutcomeInItsOrder) {
  ServedLibrary served(small_config(), sealed_test_router);
  SimulatedPhone paired = served.paired_phone();
  SimulatedPhone pending = served.paired_phone(/*by_code=*/true);
  SimulatedPhone removed = served.paired_phone();
  // It is removed only after pairing, so the phone still holds the device key and can open the
  // sealed device_revoked answer.
  remove_phone(served, removed);
  SimulatedPhone stranger;
  // The phone takes on an id and the server's details without pairing, so its requests are well
  // formed but no row in the index matches them.
  ASSERT_TRUE(stranger.assume_paired(served.payload(), "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                     served.port()));
  const std::string not_canonical(sealing::kNotCanonical);
  // Replaces the final "3", giving ".../chunks/007": the same kind of number in a second spelling,
  // which a canonical path doesn't allow.
  const std::string chunk_index_007 =
      std::string(kChunkPath).replace(std::string(kChunkPath).rfind('/') + 1, 1, "007");
  const std::string chunk_plus =
      std::string(kChunkPath).replace(std::string(kChunkPath).rfind('/') + 1, 1, "+3");
  // Only the 36 characters of the id, offsets 12 to 47, are turned to upper case. Digits and
  // hyphens pass through toupper unchanged, so the result still names the same upload.
  std::string upper_upload(kChunkPath);
  for (std::size_t i = 12; i < 12 + kUploadId.size(); ++i) {
    upper_upload[i] = static_cast<char>(std::toupper(upper_upload[i]));
  }
  // The plaintext is 2097152 bytes, which sealing brings to exactly the limit of 2097180. The row
  // that adds one more "b" sends 2097181 and must get 413.
  const std::string big(kSmallLimit - 28, 'b');

  // The numbered groups follow the middleware's order of checks. Some numbers are derived: "b" is
  // sealed into 29 bytes, hence "29x", and "hi" into 30, hence "+30", which is accepted with its
  // plus sign. The chunk row declares a chunk size of 8388608, above this configuration's maximum
  // of 1048576, and still reaches the handler, so the middleware doesn't compare the two.
  std::vector<Case> cases = {
      // 1. The path, before any header is read.
      {.name = "query",
       .path = "/v2/echo",
       .options = opts([](auto& o) { o.query = "?a=1"; }),
       .status = 400,
       .code = "bad_request",
       .sealed = false,
       .message = not_canonical},
      {.name = "empty query, no headers",
       .path = "/v2/info",
       .options = opts([](auto& o) {
         // A lone "?" already counts as a query. Leaving out the device header would by itself
         // give 401, so the 400 shows that the path is judged before any header is read.
         o.query = "?";
         o.omit_device = true;
         o.omit_auth = true;
       }),
       .status = 400,
       .code = "bad_request",
       .sealed = false,
       .message = not_canonical},
      {.name = "upper case",
       .path = "/v2/items/ABC",
       .status = 400,
       .code = "bad_request",
       .sealed = false,
       .message = not_canonical},
      {.name = "chunk index 007",
       .method = "PUT",
       .path = chunk_index_007,
       .body = "x",
       .status = 400,
       .code = "bad_request",
       .sealed = false,
       .message = not_canonical},
      {.name = "chunk index +3",
       .method = "PUT",
       .path = chunk_plus,
       .body = "x",
       .status = 400,
       .code = "bad_request",
       .sealed = false,
       .message = not_canonical},
      {.name = "upper-case upload id",
       .method = "PUT",
       .path = upper_upload,
       .body = "x",
       .status = 400,
       .code = "bad_request",
       .sealed = false,
       .message = not_canonical},
      // 2. The headers.
      {.name = "no device",
       .options = opts([](auto& o) { o.omit_device = true; }),
       .status = 401,
       .code = "unauthorized",
       .sealed = false,
       .retry = "later"},
      {.name = "device upper case",
       .options = opts([](auto& o) { o.upper_case_device = true; }),
       .status = 400,
       .code = "bad_request",
       .sealed = false,
       .message = "X-GX-Device must be a lowercase UUID"},
      {.name = "device without hyphens",
       .options = opts([](auto& o) { o.device_header = "7c9e6679742540de944be07fc1f90ae7"; }),
       .status = 400,
       .code = "bad_request",
       .sealed = false,
       .message = "X-GX-Device must be a lowercase UUID"},
      {.name = "no auth",
       .options = opts([](auto& o) { o.omit_auth = true; }),
       .status = 401,
       .code = "unauthorized",
       .sealed = false},
      {.name = "auth upper case",
       .options = opts([](auto& o) { o.upper_case_auth = true; }),
       .status = 400,
       .code = "bad_request",
       .sealed = false,
       .message = "X-GX-Auth must be 56 lowercase hex characters"},
      {.name = "auth of 54",
       .options = opts([](auto& o) { o.auth_header = std::string(54, 'a'); }),
       .status = 400,
       .code = "bad_request",
       .sealed = false,
       .message = "X-GX-Auth must be 56 lowercase hex characters"},
      {.name = "auth of 58",
       .options = opts([](auto& o) { o.auth_header = std::string(58, 'a'); }),
       .status = 400,
       .code = "bad_request",
       .sealed = false,
       .message = "X-GX-Auth must be 56 lowercase hex characters"},
      // 3. The device check.
      {.name = "unknown phone",
       .who = Case::Who::Stranger,
       .status = 401,
       .code = "unauthorized",
       .sealed = false,
       .retry = "later"},
      // 6. A removed phone is told so before its stamp is looked at.
      {.name = "removed phone",
       .who = Case::Who::Removed,
       .status = 401,
       .code = "device_revoked",
       .sealed = true,
       .retry = "never"},
      {.name = "removed phone, bad stamp",
       .who = Case::Who::Removed,
       .options = opts([](auto& o) { o.tamper_stamp = true; }),
       .status = 401,
       .code = "device_revoked",
       .sealed = true},
      // 7. The stamp.
      {.name = "tampered stamp",
       .options = opts([](auto& o) { o.tamper_stamp = true; }),
       .status = 401,
       .code = "unauthorized",
       .sealed = false},
      {.name = "stamp for another path",
       .options = opts([](auto& o) { o.stamp_path = "/v2/info"; }),
       .status = 401,
       .code = "unauthorized",
       .sealed = false},
      {.name = "stamp for another method",
       .method = "POST",
       .body = "b",
       .options = opts([](auto& o) { o.stamp_method = "GET"; }),
       .status = 401,
       .code = "unauthorized",
       .sealed = false},
      // 8. A phone waiting to be allowed, only once its stamp opens.
      {.name = "pending phone, bad stamp",
       .who = Case::Who::Pending,
       .options = opts([](auto& o) { o.tamper_stamp = true; }),
       .status = 401,
       .code = "unauthorized",
       .sealed = false},
      {.name = "pending phone",
       .who = Case::Who::Pending,
       .method = "POST",
       .body = "b",
       .status = 403,
       .code = "pairing_pending",
       .sealed = true,
       .retry = "later"},
      // 11. The body of a PUT or POST.
      {.name = "chunked",
       .method = "POST",
       .body = "b",
       .options = opts([](auto& o) { o.framing = BodyFraming::kChunked; }),
       .status = 411,
       .code = "length_required",
       .sealed = true,
       .retry = "never"},
      {.name = "no content-length",
       .method = "POST",
       .body = "",
       .options = opts([](auto& o) {
         // Neither a length nor chunked framing is announced. The server must ask for a length
         // with 411 and not take the missing header as an empty body.
         o.framing = BodyFraming::kNone;
         o.raw_body = "";
       }),
       .status = 411,
       .code = "length_required",
       .sealed = true},
      {.name = "content-length not a number",
       .method = "POST",
       .body = "b",
       .options = opts([](auto& o) { o.content_length = "29x"; }),
       .status = 400,
       .code = "bad_request",
       .sealed = true,
       .message = "Content-Length is not a number"},
      {.name = "content-length over the limit",
       .method = "POST",
       .body = big + "b",
       .status = 413,
       .code = "too_large",
       .sealed = true,
       .message = "request body too large"},
      {.name = "body that doesn't open",
       .method = "POST",
       .body = "b",
       .options = opts([](auto& o) { o.seal_with = "something else"; }),
       .status = 422,
       .code = "bad_seal",
       .sealed = true,
       .retry = "now"},
      {.name = "body string on a chunk path",
       .method = "PUT",
       .path = std::string(kChunkPath),
       .body = "c",
       .options = opts([](auto& o) { o.seal_with = protocol::body_string("", "PUT", kChunkPath); }),
       .status = 422,
       .code = "bad_seal",
       .sealed = true},
      {.name = "chunk size with a leading zero",
       .method = "PUT",
       .path = std::string(kChunkPath),
       .body = "c",
       .options = opts([](auto& o) { o.chunk_size_header = "01"; }),
       .status = 400,
       .code = "bad_request",
       .sealed = true,
       .message = "X-GX-Chunk-Size must be a decimal number"},
      {.name = "chunk size with a plus",
       .method = "PUT",
       .path = std::string(kChunkPath),
       .body = "c",
       .options = opts([](auto& o) { o.chunk_size_header = "+1"; }),
       .status = 400,
       .code = "bad_request",
       .sealed = true,
       .message = "X-GX-Chunk-Size must be a decimal number"},
      {.name = "no chunk size",
       .method = "PUT",
       .path = std::string(kChunkPath),
       .body = "c",
       .options = opts([](auto& o) { o.omit_chunk_size = true; }),
       .status = 400,
       .code = "bad_request",
       .sealed = true},
      // Through to the handler.
      {.name = "GET without a length", .path = "/v2/echo"},
      {.name = "POST",
       .method = "POST",
       .body = "hello",
       .message = "POST /v2/echo body=hello "
                  "length=5"},
      {.name = "content-length with one +",
       .method = "POST",
       .body = "hi",
       .options = opts([](auto& o) { o.content_length = "+30"; }),
       .message = "POST /v2/echo body=hi length=2"},
      {.name = "body of exactly the limit", .method = "POST", .body = big},
      {.name = "chunk",
       .method = "PUT",
       .path = std::string(kChunkPath),
       .body = "chunk bytes",
       .options = opts([](auto& o) { o.chunk_size = 8388608; })},
      {.name = "handler's own error",
       .path = "/v2/missing",
       .status = 404,
       .code = "not_found",
       .sealed = true,
       .message = "nothing here",
       .retry = "never"},
  };

  // The rows share the server and the phones, so a row that changed a phone's state would affect
  // the rows after it. The trace puts the row's name into each failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedPhone& phone = c.who == Case::Who::Pending    ? pending
                            : c.who == Case::Who::Removed  ? removed
                            : c.who == Case::Who::Stranger ? stranger
                                                           : paired;
    // An error here means that no usable answer came back, unlike a refusal by the server, which
    // is an answer with its own status. The ASSERT then ends the whole table.
    auto answer = phone.request(c.method, c.path, c.body, c.options);
    ASSERT_TRUE(answer) << answer.error();
    // Only the first 200 characters are printed, because the row at the body limit echoes 2 MiB
    // back.
    EXPECT_EQ(answer->status(), c.status) << answer->body.substr(0, 200);
    EXPECT_EQ(answer->sealed, c.sealed);
    // An empty code means the handler answered. Its text ends with the phone's device id, which
    // differs from run to run, so a row can give only the beginning.
    if (c.code.empty()) {
      if (!c.message.empty()) {
        EXPECT_TRUE(answer->body.starts_with(c.message)) << answer->body.substr(0, 200);
      }
      continue;
    }
    auto error = answer->api_error();
    ASSERT_TRUE(error) << error.error();
    EXPECT_EQ(error->code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(error->message, c.message);
    }
    // The retry headers stay readable outside the envelope.
    EXPECT_EQ(answer->header("x-gx-retry"), error->retry);
    // The header must be there exactly when the error says "later"; with "now" or "never" it must
    // be missing.
    EXPECT_EQ(answer->header("retry-after").has_value(), error->retry == "later");
    if (!c.retry.empty()) {
      EXPECT_EQ(error->retry, c.retry);
    }
  }
}

// Phones' HTTP stacks may repeat a request byte for byte after a dropped connection, so a stamp
// that has been used must go on working.
TEST(SealingMiddleware, AcceptsTheSameStampAgain) {
  ServedLibrary served({}, sealed_test_router);
  SimulatedPhone phone = served.paired_phone();
  auto first = phone.request("GET", "/v2/echo");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->status(), 200);
  for (int i = 0; i < 2; ++i) {
    // The stamp of the first answer's request replaces the one the phone would make. Method and
    // path are the same as before, which they must be for the stamp to open.
    auto again =
        phone.request("GET", "/v2/echo", {}, opts([&](auto& o) { o.stamp = first->stamp; }));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status(), 200);
    EXPECT_TRUE(again->sealed);
  }
}

// The phone was paired before the store is closed, so the server can still recognise it and seal
// for it without the index. That is what separates the known phone's answers from the stranger's
// here.
TEST(SealingMiddleware, WithTheLibraryAwayOnlyInfoGoesThroughForKnownPhones) {
  ServedLibrary served({}, sealed_test_router);
  SimulatedPhone known = served.paired_phone();
  SimulatedPhone stranger;
  ASSERT_TRUE(stranger.assume_paired(served.payload(), "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                     served.port()));
  // The second text is the reason, and the known phone must receive it word for word.
  served.close_library({LibraryAvailability::Away{"2026-01-01T00:00:00Z", "the drive went away"}});

  auto info = known.request("GET", "/v2/info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->status(), 200);
  EXPECT_TRUE(info->sealed);

  // The route echo needs nothing from the library, yet both methods get 503: the middleware
  // refuses before the handler runs, with or without a body.
  for (const auto& [method, body] : {std::pair{"GET", ""}, {"POST", "body"}}) {
    auto other = known.request(method, "/v2/echo", body);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->status(), 503);
    EXPECT_TRUE(other->sealed);
    EXPECT_EQ(other->api_error()->message, "the drive went away");
    EXPECT_EQ(other->header("retry-after"), "30");
  }

  // An unknown id gets 503 here, not the 401 it gets in the table above: while the index can't be
  // asked, the server can't say that the phone has no row. Even /v2/info is refused, and plainly,
  // as there is no key to seal with.
  auto unknown = stranger.request("GET", "/v2/info");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->status(), 503);
  EXPECT_FALSE(unknown->sealed);

  // Closing it again with another state replaces the reason, so the message follows the current
  // state and not the first one.
  served.close_library({LibraryAvailability::Disconnected{"2026-01-01T00:00:00Z", false}});
  auto disconnected = known.request("GET", "/v2/echo");
  ASSERT_TRUE(disconnected) << disconnected.error();
  EXPECT_EQ(disconnected->api_error()->message, "the library was disconnected on the desktop");
}

// The steps build on each other and never restore anything: first one phone's key is spoiled, then
// the devices table disappears, then the folder changes its identity. A new step must allow for
// the damage done before it.
TEST(SealingMiddleware, AnswersFailuresOfTheDeviceCheck) {
  ServedLibrary served({}, sealed_test_router);
  // Both phones pair before any damage, since pairing needs the table that is renamed further
  // down.
  SimulatedPhone phone = served.paired_phone();
  SimulatedPhone broken_key = served.paired_phone();
  {
    auto guard = lock_store(served.state());
    ASSERT_TRUE(guard);
    // The reference is good only while the guard is held. The key written below is 04 and 128
    // zeros, so 65 bytes: the shape of an uncompressed point, which makes the derivation fail on
    // the point and not on the length.
    store::Store& store = store_of(*guard);
    // A signed row whose key is no point on the curve.
    ASSERT_TRUE(store.conn().execute(
        fmt::format("UPDATE devices SET public_key = '04{}' WHERE device_id = '{}'",
                    std::string(128, '0'), broken_key.device_id())));
    // The row is signed again after the change, so that the request fails on the key and not on a
    // signature that no longer matches.
    ASSERT_TRUE(store.sign_device(broken_key.device_id()));
    // Every change of a phone's row reaches the device states before its answer.
    reload_devices(served.state(), store);
  }
  // Without a device key there is nothing to seal with, so this 500 has to be plain.
  auto key = broken_key.request("GET", "/v2/echo");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->status(), 500);
  EXPECT_FALSE(key->sealed);
  EXPECT_TRUE(key->api_error()->message.starts_with("stored key of " + broken_key.device_id()))
      << key->body;

  {
    auto guard = lock_store(served.state());
    ASSERT_TRUE(guard);
    // Renaming the table makes each later query of it fail, while the store itself stays open.
    ASSERT_TRUE(store_of(*guard).conn().execute("ALTER TABLE devices RENAME TO devices_gone"));
    // The phones can't be read any more: the device check goes to the index.
    reload_devices(served.state(), store_of(*guard));
  }
  // This phone's row was sound, but the failed query leaves the server without its key, so the
  // answer is plain.
  auto database = phone.request("GET", "/v2/echo");
  ASSERT_TRUE(database) << database.error();
  EXPECT_EQ(database->status(), 500);
  EXPECT_FALSE(database->sealed);
  EXPECT_TRUE(database->api_error()->message.starts_with("database error: ")) << database->body;

  // When the folder no longer holds the library, that is the answer instead: the library is
  // unavailable, which a phone the server knows is told sealed.
  layout::Marker other{layout::kFormatVersion, *new_uuid(), "2026-01-01T00:00:00Z"};
  // The marker keeps the current format version and changes the library id, so the folder is
  // readable as a library but is a different one.
  glimmerbox_test::write_file(layout::marker_path(served.library().root()),
                              layout::marker_text(other));
  // The table is still missing, so the same request would give the 500 above. The identity of the
  // folder is looked at after the failure and takes precedence, turning the answer into a 503.
  auto moved = phone.request("GET", "/v2/echo");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status(), 503);
  EXPECT_TRUE(moved->sealed);
  EXPECT_EQ(moved->api_error()->code, "library_unavailable");
  EXPECT_NE(moved->api_error()->message.find("now contains a different library"), std::string::npos)
      << moved->body;
}

// The reason the library is unavailable names its folder: a phone the desktop doesn't know (any
// made-up device id) is told only that the library is unavailable, whichever step found it so,
// while a known phone's sealed answer keeps the whole reason.
TEST(SealingMiddleware, APhoneItDoesntKnowIsNotToldWhereTheLibraryLives) {
  namespace fs = std::filesystem;
  // No test router is given, so the server's own routes answer; needs_store below depends on that.
  ServedLibrary served;
  SimulatedPhone known = served.paired_phone();
  SimulatedPhone stranger;
  ASSERT_TRUE(stranger.assume_paired(served.payload(), "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                     served.port()));
  const fs::path root = served.library().root();
  // The temporary folder's name is the distinctive part of the library's path.
  const std::string folder_name = root.parent_path().filename().string();
  const auto needs_store = [](SimulatedPhone& phone) {
    // A route that needs the store, asked about an empty list. /v2/info would not do for this, as
    // it goes through for a known phone even when the library is away.
    return phone.request("POST", "/v2/assets/status", R"({"asset_keys":[]})");
  };
  // The known phone's sealed refusal, once the library is seen to be unavailable.
  const auto known_refusal = [&] {
    // The library check runs in the background, so the refusal doesn't come at once. The request
    // is repeated every 10 ms for up to 20 seconds; the last answer is returned even if it isn't a
    // 503, and the caller's checks then report it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto answer = needs_store(known);
    while (answer && answer->status() != 503 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      answer = needs_store(known);
    }
    return answer;
  };
  const auto stranger_told_nothing = [&] {
    // Both routes are tried because /v2/info is let through for known phones while the library is
    // away, and a stranger must not gain from that.
    for (const bool info : {true, false}) {
      SCOPED_TRACE(info ? "GET /v2/info" : "POST /v2/assets/status");
      auto answer = info ? stranger.request("GET", "/v2/info") : needs_store(stranger);
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status(), 503);
      EXPECT_FALSE(answer->sealed);
      EXPECT_EQ(answer->api_error()->code, "library_unavailable");
      EXPECT_EQ(answer->api_error()->message, "the library isn't available right now");
      // A path on this platform holds at least one "/", and the plain message holds none. The
      // folder's name is looked for as well, in case it appears without the rest of the path.
      EXPECT_EQ(answer->body.find('/'), std::string::npos) << answer->body;
      EXPECT_EQ(answer->body.find(folder_name), std::string::npos) << answer->body;
    }
  };

  // The folder renamed away: the library check closes the store with the reason.
  auto check = library_check_loop(served.state(), std::chrono::milliseconds(20));
  // The folder keeps its contents and its parent and only changes its name, so it can be put back
  // below for the second half.
  fs::rename(root, root.string() + "-away");
  // Asks the same check that the server uses for the reason it should give, while the folder is
  // away, so the expected text isn't written out twice.
  const auto gone = layout::check_library_identity(served.library().layout());
  ASSERT_FALSE(gone);
  // Confirms that the full reason does name the folder. If it didn't, the stranger's checks would
  // pass without showing anything.
  ASSERT_NE(gone.error().display().find(path_text(root)), std::string::npos);
  const auto away = known_refusal();
  ASSERT_TRUE(away) << away.error();
  EXPECT_TRUE(away->sealed);
  EXPECT_EQ(away->api_error()->message, gone.error().display());
  stranger_told_nothing();
  // The loop is stopped before the folder comes back; otherwise it could reopen or close the
  // library on its own while the second half arranges its failure.
  check->stop();

  // Back and reopened; then the device check fails while the folder holds another library, so
  // the identity check gives the reason.
  fs::rename(root.string() + "-away", root);
  (void)library_check_blocking(served.state());
  {
    // The block releases the store lock before the next request, which may need the lock itself.
    auto guard = lock_store(served.state());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(store_of(*guard).conn().execute("ALTER TABLE devices RENAME TO devices_gone"));
    // The phones can't be read any more: the device check goes to the index.
    reload_devices(served.state(), store_of(*guard));
  }
  layout::Marker other{layout::kFormatVersion, *new_uuid(), "2026-01-01T00:00:00Z"};
  // The folder is in its old place, but its marker now names another library, so this time the
  // reason comes from the identity check after a failed device check and not from the background
  // loop.
  glimmerbox_test::write_file(layout::marker_path(root), layout::marker_text(other));
  const auto moved = known_refusal();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(moved->sealed);
  EXPECT_NE(moved->api_error()->message.find(path_text(root) + " now contains a different library"),
            std::string::npos)
      << moved->body;
  // The same plain answer is expected although another step found the library unavailable.
  stranger_told_nothing();
}

TEST(SealingMiddleware, SealsAnEmptyAnswerAsA28ByteEnvelope) {
  ServedLibrary served({}, sealed_test_router);
  SimulatedPhone phone = served.paired_phone();
  auto answer = phone.request("GET", "/v2/empty");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->sealed);
  // http.body holds the bytes as they were sent and body the opened plaintext. With nothing to
  // seal, the envelope is its nonce and tag alone, 28 bytes.
  EXPECT_EQ(answer->http.body.size(), 28u);
  EXPECT_EQ(answer->body, "");
}

TEST(SealingMiddleware, ACanonicalPathIsOneOfTheProtocolsForms) {
  const std::string chunk(kChunkPath);
  // The elements of the list must share one type, const char*, hence c_str() on a local string
  // that outlives the loop. The last index is 2^64 - 1, the largest that ChunkPath can hold.
  for (const std::string_view path :
       {"/v2/info", "/v2/uploads/0f8fad5b-d9cb-469f-a165-70867728950e/chunks/0", chunk.c_str(),
        "/v2/uploads/0f8fad5b-d9cb-469f-a165-70867728950e/chunks/18446744073709551615"}) {
    EXPECT_TRUE(sealing::is_canonical_path(path)) << path;
  }
  // Each upload chunk must have just one path, since stamps are bound to the path as text. So
  // other spellings of the id, without hyphens or in braces, are refused, and so is "01". The
  // index 18446744073709551616 is 2^64 and must be refused, not wrapped round to 0.
  for (const std::string_view path :
       {"", "/", "/v2", "/v2/", "/v2/info/", "/v2//info", "/v3/info", "/v2/Info",
        "/v2/uploads/0f8fad5b-d9cb-469f-a165-70867728950e/chunks/",
        "/v2/uploads/0f8fad5b-d9cb-469f-a165-70867728950e/chunks/01",
        "/v2/uploads/0f8fad5b-d9cb-469f-a165-70867728950e/chunks/-1",
        "/v2/uploads/0f8fad5b-d9cb-469f-a165-70867728950e/chunks/18446744073709551616",
        "/v2/uploads/0f8fad5b-d9cb-469f-a165-70867728950e/chunks/0/x",
        "/v2/uploads/0f8fad5bd9cb469fa16570867728950e/chunks/0",
        "/v2/uploads/{0f8fad5b-d9cb-469f-a165-70867728950e}/chunks/0"}) {
    EXPECT_FALSE(sealing::is_canonical_path(path)) << path;
  }
  const auto parsed = sealing::parse_chunk_path(kChunkPath);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->upload_id_text, kUploadId);
  EXPECT_EQ(parsed->index, 3u);
}

// The chunk parts that the middleware handed the handler, or "none".
http::Task<http::Response> chunk_parts(http::Request& request) {
  // The pointer is null when the middleware added no chunk parts, and the answer "none" makes that
  // visible to the test.
  const sealing::ChunkRequest* parts = request.extensions.get<sealing::ChunkRequest>();
  co_return http::Response::text(200, parts ? fmt::format("{} {} {}", uuid_text(parts->upload_id),
                                                          parts->index, parts->chunk_size)
                                            : "none");
}

http::Router chunk_parts_router(const ServerState& state) {
  http::Router router;
  router.route("PUT", "/v2/uploads/{upload_id}/chunks/{index}", chunk_parts);
  // This route also lies under /v2/uploads/ but isn't a chunk path, so it shows where the
  // middleware stops adding the parts.
  router.route("PUT", "/v2/uploads/{upload_id}/seal", chunk_parts);
  router.wrap_routes(sealing::sealing_middleware(clone_state(state)));
  router.route(
      "POST", "/v2/pair", [state](http::Request& request) { return pair_handler(state, request); },
      kPairBodyLimit);
  router.body_limit(sealing::request_body_limit(*state.config));
  return router;
}

// The handler reads neither the path nor the header; the values it prints can only come from the
// extension.
TEST(SealingMiddleware, HandsAChunkUploadItsPartsAsRead) {
  ServedLibrary served({}, chunk_parts_router);
  SimulatedPhone phone = served.paired_phone();
  auto chunk = phone.request("PUT", std::string(kChunkPath), "chunk bytes",
                             opts([](auto& o) { o.chunk_size = 8388608; }));
  ASSERT_TRUE(chunk) << chunk.error();
  EXPECT_EQ(chunk->status(), 200);
  // The id and the index 3 come from the path, 8388608 from the X-GX-Chunk-Size header.
  EXPECT_EQ(chunk->body, fmt::format("{} 3 8388608", kUploadId));

  // A sealed PUT with a body, like the chunk, but on another path: it must carry no chunk parts.
  auto seal = phone.request("PUT", fmt::format("/v2/uploads/{}/seal", kUploadId), "{}");
  ASSERT_TRUE(seal) << seal.error();
  EXPECT_EQ(seal->status(), 200);
  EXPECT_EQ(seal->body, "none");
}

TEST(DeviceKeyCache, DerivesOncePerPublicKeyAndFollowsANewKey) {
  ServedLibrary served;
  SimulatedPhone phone = served.paired_phone();
  const Uuid id = *parse_uuid_strict(phone.device_id());
  // The public key's text is passed in by the caller, so the function can be tried with other keys
  // below without changing the phone's row.
  auto key = sealing::device_key_cache(served.state(), id, phone.public_key_hex());
  ASSERT_TRUE(key);
  // The phone derived the same key on its own.
  EXPECT_TRUE(std::ranges::equal(key->bytes(), phone.device_key().bytes()));

  // This phone never pairs; only its key pair is used. The device id stays the same, so a cache
  // that looked at the id alone would return the first phone's key here.
  SimulatedPhone other;
  auto replaced = sealing::device_key_cache(served.state(), id, other.public_key_hex());
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(std::ranges::equal(replaced->bytes(), key->bytes()));

  // "04zz" isn't hexadecimal. The error must name the phone, and the keys kept for the same id
  // must not be returned in its place.
  auto bad = sealing::device_key_cache(served.state(), id, "04zz");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("stored key of " + phone.device_id() + ": "))
      << bad.error().message();
}

// The device check answers from the device states without the store lock, so every change of a
// phone's row must reach them before its answer: the phone's very next request sees it.
TEST(SealingMiddleware, EveryChangeOfAPhonesRowCountsFromItsVeryNextRequest) {
  ServedLibrary served({}, sealed_test_router);
  // Turns an answer into one word that can be compared: "ok" for a 200, otherwise the error's
  // code. It uses EXPECT because a failing ASSERT can't return from a function that gives a value.
  const auto code_of = [](const std::expected<glimmerbox_test::PhoneAnswer, std::string>& answer) {
    EXPECT_TRUE(answer) << answer.error();
    if (!answer || answer->status() == 200) {
      return std::string(answer ? "ok" : "no answer");
    }
    const auto error = answer->api_error();
    return error ? error->code : std::string("not an error");
  };

  // Removed by the desktop.
  SimulatedPhone removed = served.paired_phone();
  // The request before the change matters: it shows that the server already held the phone as
  // allowed, so the next answer must come from the change.
  EXPECT_EQ(code_of(removed.request("GET", "/v2/echo")), "ok");
  ASSERT_TRUE(served.state().revoke_device(*parse_uuid_strict(removed.device_id())));
  EXPECT_EQ(code_of(removed.request("GET", "/v2/echo")), "device_revoked");

  // Allowed by the desktop after pairing by code.
  SimulatedPhone pending = served.paired_phone(/*by_code=*/true);
  // The same phone is first refused as pending and then let through, with no new pairing or key in
  // between.
  EXPECT_EQ(code_of(pending.request("GET", "/v2/echo")), "pairing_pending");
  ASSERT_TRUE(served.state().allow_device(*parse_uuid_strict(pending.device_id())));
  EXPECT_EQ(code_of(pending.request("GET", "/v2/echo")), "ok");

  // Paired again in its place: the old key no longer opens, the new one does.
  SimulatedPhone old_key = served.paired_phone();
  const Uuid id = *parse_uuid_strict(old_key.device_id());
  // This request also makes the server derive and keep the old device key, which must no longer be
  // used after the phone is paired again.
  EXPECT_EQ(code_of(old_key.request("GET", "/v2/echo")), "ok");
  // The token is made for this device id, so the phone that uses it takes over the existing row
  // and doesn't get a new one.
  auto token = served.state().create_pairing_token(id, std::nullopt);
  ASSERT_TRUE(token) << token.error().message();
  SimulatedPhone new_key;
  auto paired = new_key.pair(
      pairing_qr_text(served.state().library_id, served.state().public_key_hex(), *token,
                      {fmt::format("127.0.0.1:{}", served.port())}, std::nullopt));
  ASSERT_TRUE(paired && paired->http.status == 200);
  // Without the same id, the two requests below would concern two separate phones and show nothing
  // about a replaced key.
  ASSERT_EQ(new_key.device_id(), old_key.device_id());
  // The id still has a valid row, so the old phone isn't told device_revoked: its stamp simply
  // doesn't open under the new key.
  EXPECT_EQ(code_of(old_key.request("GET", "/v2/echo")), "unauthorized");
  EXPECT_EQ(code_of(new_key.request("GET", "/v2/echo")), "ok");
}

TEST(SealingMiddleware, RecordsWhenAnAuthenticatedPhoneWasHeardFrom) {
  ServedLibrary served({}, sealed_test_router);
  SimulatedPhone phone = served.paired_phone();
  // The device id is a known one but the stamp doesn't open. Such a request must not count as
  // contact, since the id alone proves nothing about the sender.
  auto refused = phone.request("GET", "/v2/echo", {}, opts([](auto& o) { o.tamper_stamp = true; }));
  ASSERT_TRUE(refused);
  // Empty although the phone has just paired, so pairing doesn't count as contact here either.
  EXPECT_TRUE(phones_last_heard(served.state()).empty());
  auto answer = phone.request("GET", "/v2/echo");
  ASSERT_TRUE(answer) << answer.error();
  const auto heard = phones_last_heard(served.state());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(uuid_text(heard.begin()->first), phone.device_id());
  // The time is kept as text, so the test checks that it parses as RFC 3339 and not its value.
  EXPECT_TRUE(parse_rfc3339(heard.begin()->second));
}

}  // namespace
}  // namespace glimmerbox_core::server
