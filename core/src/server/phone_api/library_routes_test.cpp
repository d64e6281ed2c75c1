// The library routes over real HTTP: a paired phone's sealed requests for the changes feed,
// thumbnails, previews and file pieces, on a served library whose items went through the store's
// own upload steps and whose thumbnails lie at their paths in the thumbs folder.

#include "core/src/server/phone_api/library_routes.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/src/hash.h"
#include "core/src/log.h"
#include "core/src/server/store/store.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;

// Builds the exact text of an API error answer, {"error":{"code":...,"message":...,"retry":...}}.
// OrderedJson keeps the members in the order they are set here, so the result can be compared with
// a response body byte for byte.
std::string error_body(std::string_view code, std::string_view message, std::string_view retry) {
  json::OrderedJson error;
  error["code"] = code;
  error["message"] = message;
  error["retry"] = retry;
  json::OrderedJson body;
  body["error"] = std::move(error);
  return json::dump_compact(body);
}

// A pack as the phone reads it.
struct Pack {
  json::Json header;
  std::string payload;
};
// Splits a pack into its parts: a 4-byte big-endian header length, that many bytes of JSON, then
// the payload up to the end. For example 00 00 00 24 announces 36 bytes of header, so the payload
// starts at byte 40. None if the bytes end too early or the header isn't JSON; an empty payload is
// fine.
std::optional<Pack> read_pack(std::string_view bytes) {
  if (bytes.size() < 4) {
    return std::nullopt;
  }
  // Each byte goes through uint8_t first because char may be signed: a byte such as 0x80 would
  // otherwise widen to a huge value and spoil the sum.
  const std::size_t length = (std::size_t{static_cast<std::uint8_t>(bytes[0])} << 24) |
                             (std::size_t{static_cast<std::uint8_t>(bytes[1])} << 16) |
                             (std::size_t{static_cast<std::uint8_t>(bytes[2])} << 8) |
                             std::size_t{static_cast<std::uint8_t>(bytes[3])};
  // Without this check the substr(4 + length) below would throw on a pack whose header is cut off.
  if (bytes.size() < 4 + length) {
    return std::nullopt;
  }
  auto header = json::parse(bytes.substr(4, length));
  if (!header) {
    return std::nullopt;
  }
  return Pack{*header, std::string(bytes.substr(4 + length))};
}

// Content of `size` bytes that differ from those of other seeds.
std::string content_of(std::uint64_t size, char seed) {
  std::string bytes(size, seed);
  // Every 4093rd byte holds its block number modulo 256, the rest stay `seed`. As 4093 doesn't
  // divide 8 MiB, the marks fall at other offsets in each piece: the first 8 MiB piece has one at
  // offset 0, the second its first at offset 2042. Pieces joined in the wrong order therefore
  // change the content.
  for (std::uint64_t i = 0; i < size; i += 4093) {
    bytes[i] = static_cast<char>(i / 4093);
  }
  return bytes;
}

// Stores an item of `phone` whose one file is `content`, sent in chunks of the default size,
// with the size its manifest declares (the real size unless given). Takes the store lock.
std::string stored_file(const ServerState& state, const Uuid& phone, std::string_view local_id,
                        const std::string& content, std::optional<std::uint64_t> declared = {}) {
  // The guard lives until the function returns, so the whole upload and its manifest happen under
  // one lock. A caller must not hold the store lock already.
  auto guard = lock_store(state);
  EXPECT_TRUE(guard);
  if (!guard) {
    return {};
  }
  store::Store& store = store_of(*guard);
  const Uuid upload = *new_uuid();
  const std::uint64_t chunk_size = state.config->chunk_size_default;
  // Rounds up, so a last partial chunk counts: 9 bytes in chunks of 4 give (9 + 3) / 4 = 3. Empty
  // content gives 0 chunks, and the loop below doesn't run.
  const std::uint64_t chunks = (content.size() + chunk_size - 1) / chunk_size;
  const std::string sha256 = hash::sha256_hex(content);
  auto sealed =
      store::seal_upload(store, phone, upload, {content.size(), chunk_size, chunks, sha256});
  // The text after << is evaluated only when the check fails, so error() isn't called on a
  // success.
  EXPECT_TRUE(sealed) << sealed.error().message();
  for (std::uint64_t i = 0; i < chunks; ++i) {
    // substr stops at the end of the content, so the last piece comes out shorter without a case
    // of its own.
    const std::string_view piece = std::string_view(content).substr(i * chunk_size, chunk_size);
    auto chunk = store::receive_chunk(store, phone, upload, i, chunk_size, hash::sha256_hex(piece),
                                      hash::bytes_of(piece));
    EXPECT_TRUE(chunk) << chunk.error().message();
    // Verification happens only when the receipt carries a check: the staged file is hashed first
    // and the result handed to verify_upload. This has to be done before the manifest is ingested,
    // since the item is expected to be Stored straight away.
    if (chunk && chunk->check) {
      auto verified = store::verify_upload(store, *chunk->check,
                                           store::hash_staging_file(*chunk->check, nullptr));
      EXPECT_TRUE(verified) << verified.error().message();
    }
  }
  store::Manifest manifest;
  manifest.manifest_version = 1;
  manifest.device_id = phone;
  manifest.local_id = std::string(local_id);
  manifest.captured_at = "2024-05-01T10:00:00Z";
  // Only the manifest carries `declared`; the upload above was sealed with the real size. That
  // lets a test make the two disagree while the hash still matches the content.
  manifest.resources = {{store::ResourceRole::Original, sha256, declared.value_or(content.size()),
                         std::string(local_id) + ".jpg", "image/jpeg"}};
  const std::string key = store::asset_key(phone, local_id);
  auto answer = store::ingest_manifest(store, phone, key, manifest);
  EXPECT_TRUE(answer && answer->state == store::AssetState::Stored)
      << (answer ? "not stored" : answer.error().message());
  return key;
}

// A served library with one paired phone, made afresh for each test. The helpers put items and
// derived files into the library directly through state() and root(), and the tests then look at
// them through the phone's requests.
class LibraryRoutes : public ::testing::Test {
 public:
  void SetUp() override {
    phone_.emplace(served_.paired_phone());
    owner_ = *parse_uuid_strict(phone_->device_id());
  }

  const ServerState& state() { return served_.state(); }
  fs::path root() { return served_.library().root(); }

  // A thumbnail or preview row of the item whose file, of `bytes`, lies at its path.
  fs::path plant(const std::string& key, std::string_view kind, const std::string& bytes,
                 std::string_view modified_at = "NULL") {
    // The row stores the path relative to the library's root, while the file is written below
    // root(). The folder is the key's first two characters.
    const std::string relative =
        fmt::format(".glimmerbox/thumbs/{}/{}.{}.jpg", key.substr(0, 2), key, kind);
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Callers can resize or remove it right after plant returns.
    std::ofstream(path, std::ios::binary) << bytes;
    // `modified_at` is pasted in as SQL: pass NULL bare, or a text with its own quotes, as in
    // "'2024-05-01T10:00:00Z'". The recorded size is that of `bytes`, and stays so when a test
    // later resizes the file.
    run_sql(state(), fmt::format("INSERT OR REPLACE INTO derived (asset_key, kind, modified_at,"
                                 " source_sha256, sha256, size, width, height, path, updated_at)"
                                 " VALUES ('{}', '{}', {}, 's', 's', {}, 40, 30, '{}', 'z')",
                                 key, kind, modified_at, bytes.size(), relative));
    return path;
  }
  // An item of the phone with a thumbnail of `size` bytes.
  std::string with_thumb(std::string_view local_id, std::uint64_t size) {
    // The local id doubles as the item's content, so items with different ids have different
    // hashes. Its first character seeds the thumbnail below, so the id must not be empty.
    const std::string key =
        stored_item(state(), owner_, local_id, local_id, "2024-05-01T10:00:00Z");
    plant(key, "thumb", content_of(size, local_id[0]));
    return key;
  }

  // Gives the answer whatever its status, for tests that expect a refusal; the error side means
  // that no answer could be had. thumbs_pack is the shortcut for requests that should succeed.
  std::expected<glimmerbox_test::PhoneAnswer, std::string> thumbs(
      const std::vector<std::string>& keys) {
    json::Json body = json::Json::object();
    body["asset_keys"] = keys;
    return phone_->request("POST", "/v2/library/thumbs", json::dump_compact(body));
  }
  // The pack of a 200 thumbnails answer.
  Pack thumbs_pack(const std::vector<std::string>& keys) {
    auto answer = thumbs(keys);
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) {
      return {};
    }
    EXPECT_EQ(answer->status(), 200) << answer->body;
    // An unreadable pack becomes an empty one with a null header, so the caller's comparisons fail
    // instead of dereferencing nothing.
    return read_pack(answer->body).value_or(Pack{});
  }
  static std::vector<std::string> keys_of(const json::Json& list) {
    std::vector<std::string> keys;
    for (const auto& item : list) {
      // The header's lists have two shapes: "items" holds objects with an asset_key, "later" and
      // "missing" hold bare keys.
      keys.push_back(item.is_string() ? item.get<std::string>() : item.value("asset_key", ""));
    }
    return keys;
  }
  // The numbers are taken as text so that tests can send forms such as "01", "+0" or "x".
  std::string piece_path(const std::string& key, std::string_view n, std::string_view index) {
    return fmt::format("/v2/library/assets/{}/files/{}/pieces/{}", key, n, index);
  }
  // The item's file whole, piece by piece; the pieces' lengths beside it.
  std::pair<std::string, std::vector<std::size_t>> download(glimmerbox_test::SimulatedPhone& phone,
                                                            const std::string& key) {
    std::string whole;
    std::vector<std::size_t> lengths;
    // The loop has no piece count to go by: it asks for the next index until an answer isn't 200.
    // A file of 20,000,000 bytes answers for 0, 1 and 2, and index 3 ends it. That last answer
    // must be exactly the not_found one, so another failure halfway doesn't pass for the end of
    // the file.
    for (int index = 0;; ++index) {
      auto answer = phone.request("GET", piece_path(key, "0", std::to_string(index)));
      EXPECT_TRUE(answer) << answer.error();
      if (!answer || answer->status() != 200) {
        if (answer) {
          EXPECT_EQ(answer->body, error_body("not_found", "no such asset, file or piece", "never"));
        }
        break;
      }
      lengths.push_back(answer->body.size());
      whole += answer->body;
    }
    return {whole, lengths};
  }

  // Declared before phone_, which is paired from it, so that the phone is destroyed first.
  ServedLibrary served_;
  std::optional<glimmerbox_test::SimulatedPhone> phone_;
  Uuid owner_{};
};

TEST_F(LibraryRoutes, ThumbnailsGoInPacksUpToTheirBudget) {
  // No keys: the header alone, 36 bytes.
  auto empty = thumbs({});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->status(), 200);
  // The length prefix contains zero bytes, so its string needs the explicit size 4; a plain
  // literal would end at the first of them.
  EXPECT_EQ(empty->body,
            std::string("\x00\x00\x00\x24", 4) + R"({"items":[],"later":[],"missing":[]})");

  const std::string a = with_thumb("a", 5 * kMiB);
  const std::string b = with_thumb("b", 5 * kMiB);
  const std::string c = with_thumb("c", 5 * kMiB);
  // The budget is 8 MiB. After a the payload holds 5 MiB, still below it, so b goes in whole and
  // brings it to 10 MiB; c then has to wait in "later". Offsets count from the start of the
  // payload, so b's is 5242880.
  Pack pack = thumbs_pack({a, b, c});
  // The header was parsed into json::Json, which sorts its members, so this compares values and
  // not the order of members on the wire. The comparison of the empty pack above does cover that
  // order.
  EXPECT_EQ(json::dump_compact(pack.header),
            fmt::format(R"({{"items":[{{"asset_key":"{0}","length":5242880,"modified_at":null,)"
                        R"("offset":0}},{{"asset_key":"{1}","length":5242880,"modified_at":null,)"
                        R"("offset":5242880}}],"later":["{2}"],"missing":[]}})",
                        a, b, c));
  EXPECT_EQ(pack.payload, content_of(5 * kMiB, 'a') + content_of(5 * kMiB, 'b'));

  // Below the budget the next one is read and sent whole; at it, the next waits.
  const std::string under = with_thumb("under", viewing::kThumbsPayloadBudget - 1);
  const std::string at = with_thumb("at", viewing::kThumbsPayloadBudget);
  const std::string small = stored_item(state(), owner_, "small", "small", std::nullopt);
  plant(small, "thumb", "tiny", "'2024-05-01T10:00:00Z'");
  pack = thumbs_pack({under, small});
  EXPECT_EQ(keys_of(pack.header["items"]), (std::vector<std::string>{under, small}));
  EXPECT_EQ(pack.header["items"][1]["modified_at"], "2024-05-01T10:00:00Z");
  pack = thumbs_pack({at, small});
  EXPECT_EQ(keys_of(pack.header["items"]), std::vector<std::string>{at});
  EXPECT_EQ(keys_of(pack.header["later"]), std::vector<std::string>{small});

  // Twice asked, twice sent.
  pack = thumbs_pack({small, small});
  EXPECT_EQ(json::dump_compact(pack.header["items"]),
            fmt::format(R"([{{"asset_key":"{0}","length":4,"modified_at":"2024-05-01T10:00:00Z",)"
                        R"("offset":0}},{{"asset_key":"{0}","length":4,)"
                        R"("modified_at":"2024-05-01T10:00:00Z","offset":4}}])",
                        small));
  EXPECT_EQ(pack.payload, "tinytiny");
}

TEST_F(LibraryRoutes, ThumbnailsThatCantBeSentAreMissing) {
  const std::string removed = with_thumb("removed", 10);
  const std::string pending = with_thumb("pending", 10);
  const std::string fine = with_thumb("fine", 10);
  const std::string deleted = with_thumb("deleted", 10);
  const std::string huge = stored_item(state(), owner_, "huge", "huge", std::nullopt);
  // The rows and files of both thumbnails stay in place; the item's state alone keeps them from
  // being sent.
  run_sql(state(), fmt::format("UPDATE assets SET state = 'removed' WHERE asset_key = '{}';"
                               "UPDATE assets SET state = 'pending' WHERE asset_key = '{}'",
                               removed, pending));
  std::string upper = fine;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  fs::remove(root() /
             fmt::format(".glimmerbox/thumbs/{}/{}.thumb.jpg", deleted.substr(0, 2), deleted));
  // A derived file above 16 MiB is not read: a sparse one costs no disk.
  const fs::path big = plant(huge, "thumb", "x");
  // The row still says 1 byte, so it is the real size of the file that has to trip the limit.
  fs::resize_file(big, 16 * kMiB + 1);

  // Upper, asked for last, comes back ahead of deleted, asked for second: the missing list follows
  // the request's order only within each of its two groups. The upper-case key matches no row, as
  // keys are compared exactly.
  Pack pack = thumbs_pack({removed, deleted, pending, fine, huge, upper});
  EXPECT_EQ(keys_of(pack.header["items"]), std::vector<std::string>{fine});
  // The keys without a row first, then the files that couldn't be read.
  EXPECT_EQ(keys_of(pack.header["missing"]),
            (std::vector<std::string>{removed, pending, upper, deleted, huge}));

  // The same request with the library's folder gone.
  const fs::path away = root().string() + "-away";
  // The server still holds the library open here. With the root gone, the unreadable files must
  // give a 503 and not be listed as missing, which would tell the phone that the thumbnails don't
  // exist.
  fs::rename(root(), away);
  auto gone = thumbs({deleted, fine});
  // Moved back before the first ASSERT, which would leave the test at once with the folder still
  // away.
  fs::rename(away, root());
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->status(), 503);
  EXPECT_EQ(gone->body,
            error_body("library_unavailable", "the library's drive went away", "later"));

  // 101 keys: 400 with the library open, 503 while it is closed.
  const std::vector<std::string> many(101, fine);
  auto refused = thumbs(many);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 400);
  EXPECT_EQ(refused->body, error_body("bad_request", "at most 100 thumbnails at a time", "never"));
  EXPECT_EQ(thumbs_pack(std::vector<std::string>(100, fine)).header["items"].size(), 100u);
  // The same oversized request now gets 503, so the library's availability is decided before the
  // number of keys is looked at.
  served_.close_library(LibraryAvailability{});
  auto closed = thumbs(many);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status(), 503);
}

TEST_F(LibraryRoutes, PiecesPreviewsAndFeedAnswerAsTheTableSays) {
  const std::string big_content = content_of(20'000'000, 'p');
  const std::string big = stored_file(state(), owner_, "big", big_content);
  const std::string shown = with_thumb("shown", 10);
  const fs::path preview = plant(shown, "preview", "preview bytes", "'2024-05-02T00:00:00Z'");
  const std::string removed = with_thumb("away", 10);
  plant(removed, "preview", "a preview");
  run_sql(state(),
          fmt::format("UPDATE assets SET state = 'removed' WHERE asset_key = '{}'", removed));
  const std::string huge = with_thumb("huge", 10);
  const fs::path huge_preview = plant(huge, "preview", "x");
  fs::resize_file(huge_preview, 16 * kMiB + 1);

  const auto [whole, lengths] = download(*phone_, big);
  EXPECT_EQ(lengths, (std::vector<std::size_t>{8'388'608, 8'388'608, 3'222'784}));
  EXPECT_EQ(hash::sha256_hex(whole), hash::sha256_hex(big_content));

  const std::string text_key = stored_item(state(), owner_, "text", "0123456789", std::nullopt);
  std::string cut_path;
  {
    // The guard is confined to this block: held any longer, it would block a request below that
    // needs the store lock.
    auto guard = lock_store(state());
    ASSERT_TRUE(guard);
    auto paths = store_of(*guard).select_texts(
        fmt::format("SELECT path FROM blobs WHERE sha256 = '{}'", hash::sha256_hex("0123456789")));
    ASSERT_TRUE(paths && paths->size() == 1);
    cut_path = paths->front();
  }
  // The item was stored with 10 bytes and its file now has 4. The read must fail with a 500
  // instead of sending a short piece as if it were whole.
  fs::resize_file(root() / cut_path, 4);

  struct Row {
    std::string what;
    std::string path;
    // Empty means the row is sent as a GET, anything else as a POST.
    std::string body;
    int status;
    std::function<void(const std::string&)> check;
  };
  const auto is = [](std::string expected) {
    // `expected` is captured by value because the check runs long after the call that made it has
    // returned.
    return [expected](const std::string& body) { EXPECT_EQ(body, expected); };
  };
  const auto bad = [&](std::string message) {
    return is(error_body("bad_request", message, "never"));
  };
  // The rows share one library and leave it unchanged, so their order is free. The preview's
  // prefix 0x3d is 61, the length of its JSON header. Number forms are checked before any lookup:
  // big has no file 1, yet index +0 on it gives 400, not 404.
  const std::vector<Row> rows = {
      {"a preview", fmt::format("/v2/library/assets/{}/preview", shown), "", 200,
       is(std::string("\0\0\0\x3d", 4) +
          R"({"height":30,"modified_at":"2024-05-02T00:00:00Z",)"
          R"("width":40})" +
          "preview bytes")},
      {"the preview of an item in recently removed",
       fmt::format("/v2/library/assets/{}/preview", removed), "", 404,
       is(error_body("not_found", "this item has no preview", "never"))},
      {"an item without a preview", fmt::format("/v2/library/assets/{}/preview", big), "", 404,
       is(error_body("not_found", "this item has no preview", "never"))},
      {"a preview above 16 MiB", fmt::format("/v2/library/assets/{}/preview", huge), "", 500,
       is(error_body("internal",
                     fmt::format("couldn't read {}: the file is 16777217 bytes; thumbnails and "
                                 "previews are at most 16777216",
                                 path_text(huge_preview)),
                     "later"))},
      {"the piece after the last", piece_path(big, "0", "3"), "", 404,
       is(error_body("not_found", "no such asset, file or piece", "never"))},
      {"a file number beyond the files", piece_path(big, "1", "0"), "", 404,
       is(error_body("not_found", "no such asset, file or piece", "never"))},
      {"an unknown key", piece_path(std::string(64, 'f'), "0", "0"), "", 404,
       is(error_body("not_found", "no such asset, file or piece", "never"))},
      {"a file cut short on disk", piece_path(text_key, "0", "0"), "", 500,
       is(error_body(
           "internal",
           fmt::format("couldn't read {}: unexpected end of file", path_text(root() / cut_path)),
           "later"))},
      {"n with a leading zero", piece_path(big, "01", "0"), "", 400,
       bad("not a canonical number: 01")},
      {"an index with a sign", piece_path(big, "1", "+0"), "", 400,
       bad("not a canonical number: +0")},
      {"both bad: n is named", piece_path(big, "x", "y"), "", 400,
       bad("not a canonical number: x")},
      {"the feed's default page", "/v2/library/changes", R"({"since": 0})", 200,
       [&](const std::string& body) {
         auto page = json::parse(body);
         ASSERT_TRUE(page) << body;
         // Five items were stored and one of them was set to removed, which leaves big, shown,
         // huge and text.
         EXPECT_EQ((*page)["assets"].size(), 4u);
         EXPECT_EQ((*page)["more"], false);
         EXPECT_EQ((*page)["epoch"].get<std::string>().size(), 16u);
       }},
      {"the feed as an array with a null limit", "/v2/library/changes", R"([0, null])", 200,
       [&](const std::string& body) { EXPECT_TRUE(body.starts_with(R"({"assets":[{)")); }},
      {"the feed's limit 0", "/v2/library/changes", R"({"since": 0, "limit": 0})", 400,
       bad("limit must be between 1 and 5000")},
      {"a negative limit", "/v2/library/changes", R"({"since": 0, "limit": -1})", 400,
       [&](const std::string& body) {
         EXPECT_TRUE(body.find("invalid JSON: invalid value: integer `-1`") != std::string::npos)
             << body;
       }},
      {"since as text", "/v2/library/changes", R"({"since": "1"})", 400,
       [&](const std::string& body) {
         EXPECT_TRUE(body.find("invalid JSON: invalid type: string") != std::string::npos) << body;
       }},
      {"no since", "/v2/library/changes", R"({"limit": 10})", 400,
       bad("invalid JSON: missing field `since`")},
      {"thumbs as an array too long", "/v2/library/thumbs", R"([[], 1])", 400,
       bad("invalid JSON: invalid length 2, expected struct ThumbsRequest with 1 element")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto answer = phone_->request(row.body.empty() ? "GET" : "POST", row.path, row.body);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status(), row.status) << answer->body;
    row.check(answer->body);
  }
  // Done after the table, whose first row needs this file. The row in derived remains, so the
  // message differs from that of an item without a preview.
  fs::remove(preview);
  auto missing = phone_->request("GET", fmt::format("/v2/library/assets/{}/preview", shown));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, error_body("not_found", "the file isn't in the library", "never"));
}

TEST_F(LibraryRoutes, PhonesAreToldTheVerifiedSizes) {
  glimmerbox_test::SimulatedPhone other = served_.paired_phone();
  const Uuid other_id = *parse_uuid_strict(other.device_id());
  // One byte more than 8 MiB, declared as exactly 8 MiB. Going by the declared size there would be
  // a single piece and the last byte would be lost; the verified size gives pieces of 8,388,608
  // and 1.
  const std::string shorter = content_of(viewing::kThumbsPayloadBudget + 1, 's');
  // Declared 1 MiB too large: the second piece would then be 1,659,968 bytes where the file has
  // only 611,392 left.
  const std::string longer = content_of(9'000'000, 'l');
  // Has to exist before the two items are stored, since the warnings are logged while that
  // happens.
  log::Capture logs;
  const std::string short_key = stored_file(state(), owner_, "short", shorter, shorter.size() - 1);
  const std::string long_key = stored_file(state(), other_id, "long", longer, longer.size() + kMiB);

  std::vector<std::string> warnings;
  for (const std::string& line : logs.lines()) {
    if (line.find("a file's size differs from what its phone said") != std::string::npos) {
      warnings.push_back(line);
    }
  }
  // ASSERT and not EXPECT, because both entries are indexed below. They come in the order in which
  // the items were stored.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(
      warnings[0].find(fmt::format("sha256={} declared={} verified={}", hash::sha256_hex(shorter),
                                   shorter.size() - 1, shorter.size())),
      std::string::npos)
      << warnings[0];
  EXPECT_TRUE(warnings[0].starts_with("WARN")) << warnings[0];
  EXPECT_NE(
      warnings[1].find(fmt::format("asset_key={} sha256={} declared={} verified={}", long_key,
                                   hash::sha256_hex(longer), longer.size() + kMiB, longer.size())),
      std::string::npos)
      << warnings[1];

  // The feed, an item's details and the phone's own asset status say the verified size.
  auto feed = phone_->request("POST", "/v2/library/changes", R"({"since": 0})");
  ASSERT_TRUE(feed && feed->status() == 200);
  const json::Json page = *json::parse(feed->body);
  ASSERT_EQ(page["assets"].size(), 2u);
  EXPECT_EQ(page["assets"][0]["files"][0]["size"], shorter.size());
  EXPECT_EQ(page["assets"][1]["files"][0]["size"], longer.size());
  EXPECT_EQ(state().item_details(long_key)->value().files.at(0).size,
            static_cast<std::int64_t>(longer.size()));
  // Asked by the phone that owns the long item, whose manifest gave the wrong size.
  auto status = other.request("POST", "/v2/assets/status",
                              fmt::format(R"({{"asset_keys": ["{}"]}})", long_key));
  ASSERT_TRUE(status && status->status() == 200);
  EXPECT_EQ((*json::parse(status->body))["assets"][long_key]["resources"][0]["size"],
            longer.size());

  // Each phone downloads the other's file whole.
  const auto [whole, lengths] = download(other, short_key);
  EXPECT_EQ(whole, shorter);
  EXPECT_EQ(lengths, (std::vector<std::size_t>{8'388'608, 1}));
  EXPECT_EQ(download(*phone_, long_key).first, longer);
}

}  // namespace
}  // namespace glimmerbox_core::server
