/*
 * Fills a library that the harness serves and reads it back for assertions. The constructor serves
 * the library and pairs a first phone, whose id the storing helpers use when no other is given.
 * Most helpers ask for the current server state, lock the store for their own scope and report
 * trouble as test failures, mostly without stopping the test. A helper that needs another one's
 * result gets it before taking its own lock, an order to keep when adding helpers.
 */
#include "tests/support/desktop/view_library.h"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "core/src/hash.h"
#include "core/src/json.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/store/derived.h"
#include "core/src/server/store/manifests.h"
#include "core/src/server/store/store.h"
#include "core/src/server/store/uploads.h"
#include "core/src/server/store/verification.h"
#include "core/src/uuid.h"
#include "desktop/src/app_state.h"

namespace glimmerbox_test {

namespace core = glimmerbox_core;
namespace server = glimmerbox_core::server;
namespace store = glimmerbox_core::server::store;

namespace {

// The compiler joins these pieces into one string, so where a piece ends has no meaning; only the
// whole needs an even number of digits.
constexpr std::string_view kTinyJpegHex =
    "ffd8ffe100bc45786966000049492a000800000006001201030001000000010000001a01050001000000560000001b"
    "01"
    "0500010000005e00000028010300010000000200000013020300010000000100000069870400010000006600000000"
    "00"
    "000038630000e803000038630000e8030000060000900700040000003032313001910700040000000102030000a007"
    "00"
    "040000003031303001a0030001000000ffff000002a00400010000000800000003a004000100000006000000000000"
    "00"
    "ffdb004300080606070605080707070909080a0c140d0c0b0b0c1912130f141d1a1f1e1d1a1c1c20242e2720222c23"
    "1c"
    "1c2837292c30313434341f27393d38323c2e333432ffc0000b080006000801011100ffc4001f000001050101010101"
    "01"
    "00000000000000000102030405060708090a0bffc400b5100002010303020403050504040000017d01020300041105"
    "12"
    "2131410613516107227114328191a1082342b1c11552d1f02433627282090a161718191a25262728292a3435363738"
    "39"
    "3a434445464748494a535455565758595a636465666768696a737475767778797a838485868788898a929394959697"
    "98"
    "999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9"
    "ea"
    "f1f2f3f4f5f6f7f8f9faffda0008010100003f00af5fffd9";

// Turns each pair of digits into one byte: "ff" is read as 255 and stored as the byte 0xff. An odd
// last digit is dropped by the loop's bound, and a pair that holds no hex number makes std::stoi
// throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace

std::string tiny_jpeg() {
  return from_hex(kTinyJpegHex);
}

// Serving comes first because pair_phone() needs the served state and its listening port. The
// harness is held by reference and must outlive this object.
ViewLibrary::ViewLibrary(CommandHarness& harness) : harness_(harness) {
  harness_.serve(library_.root());
  phone_id_ = pair_phone();
}

server::ServerState ViewLibrary::state() {
  auto served = glimmerbox_desktop::host::served_library(harness_.state());
  EXPECT_TRUE(served) << served.error();
  return *served;
}

// Makes a pairing token directly in the store, wraps it in the text a QR code would carry and lets
// a simulated phone pair with that. The phone is kept in phones_, but phone_id_ is set by the
// constructor alone, so later phones don't become the default.
std::string ViewLibrary::pair_phone() {
  const server::ServerState served = state();
  std::string payload;
  {
    // The guard ends with this block, before the phone calls the server; held longer, it would
    // keep a request handler that needs the store waiting.
    auto guard = server::lock_store(served);
    EXPECT_TRUE(guard);
    auto token = server::store_of(*guard).create_pairing_token(std::nullopt, false, std::nullopt,
                                                               std::chrono::system_clock::now());
    EXPECT_TRUE(token) << token.error().message();
    // The port is read from the running server. If the token failed, an empty one goes into the
    // text, so that the function can carry on after the reported failure.
    payload = server::pairing_qr_text(
        served.library_id, served.public_key_hex(), token.value_or(""),
        {fmt::format("127.0.0.1:{}", served.listening_port->load())}, std::nullopt);
  }
  SimulatedPhone phone;
  auto answer = phone.pair(payload);
  EXPECT_TRUE(answer) << answer.error();
  // No answer at all and an answer with a refusing status are reported as separate failures, the
  // second with the response body.
  if (answer) {
    EXPECT_EQ(answer->http.status, 200) << answer->body;
  }
  // Copied out before the move below, after which the local phone may no longer hold its id.
  std::string id = phone.device_id();
  phones_.push_back(std::move(phone));
  return id;
}

// Takes each file through seal, chunk and check, then ingests one manifest that names them all.
// The store stays locked from the guard to the return, so the whole sequence runs as one step for
// others who take the lock.
std::string ViewLibrary::store_item(const ItemSpec& wanted, std::optional<std::string> phone_text) {
  const server::ServerState served = state();
  const core::Uuid phone = *core::parse_uuid_strict(phone_text.value_or(phone_id_));
  auto guard = server::lock_store(served);
  EXPECT_TRUE(guard);
  if (!guard) {
    return {};
  }
  store::Store& store = server::store_of(*guard);
  const std::uint64_t chunk_size = served.config->chunk_size_default;
  store::Manifest manifest;
  manifest.manifest_version = 1;
  manifest.device_id = phone;
  manifest.local_id = wanted.local_id;
  manifest.media_type = wanted.media_type;
  manifest.captured_at = wanted.captured_at;
  manifest.pixel_width = wanted.width;
  manifest.pixel_height = wanted.height;
  manifest.duration_s = wanted.duration_s;
  manifest.platform = wanted.platform;
  for (const ItemFileSpec& file : wanted.files) {
    // Each file goes up in a single receive_chunk call, so one hash serves as both the file's and
    // the chunk's. Content longer than chunk_size isn't split here.
    const std::string sha256 = core::hash::sha256_hex(file.content);
    const core::Uuid upload = *core::new_uuid();
    auto sealed =
        store::seal_upload(store, phone, upload, {file.content.size(), chunk_size, 1, sha256});
    EXPECT_TRUE(sealed) << sealed.error().message();
    auto chunk = store::receive_chunk(store, phone, upload, 0, chunk_size, sha256,
                                      core::hash::bytes_of(file.content));
    EXPECT_TRUE(chunk) << (chunk ? "" : chunk.error().message());
    // The check runs here, inside the same call, so the file has been verified before the manifest
    // refers to it.
    if (chunk && chunk->check) {
      auto verified = store::verify_upload(store, *chunk->check,
                                           store::hash_staging_file(*chunk->check, nullptr));
      EXPECT_TRUE(verified) << verified.error().message();
    }
    // Resources follow the order of wanted.files, and the manifest finds the uploaded bytes by the
    // hash and size given here.
    manifest.resources.push_back(
        {file.role, sha256, file.content.size(), file.filename, file.mime});
  }
  const std::string key = store::asset_key(phone, wanted.local_id);
  // Ingested last, because the expected state is Stored at once, which needs the files to be there
  // already. The key is returned even if this expectation fails.
  auto answer = store::ingest_manifest(store, phone, key, manifest);
  EXPECT_TRUE(answer && answer->state == store::AssetState::Stored)
      << (answer ? "not stored" : answer.error().message());
  return key;
}

// Everything not passed keeps the defaults of ItemSpec: a photo of the first phone, without
// dimensions, duration or platform.
std::string ViewLibrary::store_simple(std::string_view local_id, std::string_view content,
                                      std::string_view filename,
                                      std::optional<std::string> captured_at,
                                      std::optional<std::string> mime) {
  ItemSpec wanted;
  wanted.local_id = std::string(local_id);
  wanted.captured_at = std::move(captured_at);
  wanted.files = {{store::ResourceRole::Original, std::string(content), std::string(filename),
                   std::move(mime)}};
  return store_item(wanted);
}

// Builds the pack a phone would send: a four-byte length, a JSON header of that length, then the
// JPEG up to the end.
std::string ViewLibrary::add_derived(const std::string& asset_key, std::string_view kind,
                                     const std::string& jpeg, std::optional<std::string> phone) {
  const server::ServerState served = state();
  const core::Uuid device = *core::parse_uuid_strict(phone.value_or(phone_id_));
  // query_text() takes the store lock itself, so this runs before the guard below. The lowest
  // rowid picks the item's first resource; without one, the header gets an empty source hash.
  const std::optional<std::string> source = query_text(fmt::format(
      "SELECT sha256 FROM resources WHERE asset_key = '{}' ORDER BY rowid LIMIT 1", asset_key));
  core::json::OrderedJson header = core::json::OrderedJson::object();
  header["modified_at"] = nullptr;
  header["source_sha256"] = source.value_or("");
  // These are the dimensions of tiny_jpeg(), and they are written whichever JPEG is passed.
  header["width"] = 8;
  header["height"] = 6;
  const std::string text = core::json::dump_compact(header);
  std::string pack(4, '\0');
  // The length covers the JSON text alone and is written with its highest byte first: 300 is 0x12c
  // and becomes 00 00 01 2c.
  const auto n = static_cast<std::uint32_t>(text.size());
  pack[0] = static_cast<char>(n >> 24);
  pack[1] = static_cast<char>(n >> 16);
  pack[2] = static_cast<char>(n >> 8);
  pack[3] = static_cast<char>(n);
  pack += text;
  pack += jpeg;
  auto guard = server::lock_store(served);
  EXPECT_TRUE(guard);
  const auto derived_kind = *store::derived_kind_from_text(kind);
  auto stored = store::store_phone_derived(server::store_of(*guard), device, asset_key,
                                           derived_kind, core::hash::bytes_of(pack));
  EXPECT_TRUE(stored) << stored.error().message();
  // Hashes the JPEG without length or header, so the same picture gives the same version whatever
  // the header says.
  return core::hash::sha256_hex(jpeg).substr(0, 16);
}

// The lookup can fail, or succeed without finding a file; both fail the test and give an empty
// path.
std::filesystem::path ViewLibrary::file_path(const std::string& asset_key, std::uint64_t n) {
  auto found = state().item_file(asset_key, n);
  EXPECT_TRUE(found && *found);
  return found && *found ? (*found)->path : std::filesystem::path();
}

// ASSERT_TRUE returns from the function on failure, which gtest allows only where the return type
// is void; the helpers that return a value use EXPECT_TRUE instead.
void ViewLibrary::sql(std::string_view statement) {
  const server::ServerState served = state();
  auto guard = server::lock_store(served);
  ASSERT_TRUE(guard);
  auto ran = server::store_of(*guard).conn().execute(statement);
  ASSERT_TRUE(ran) << ran.error().message;
}

// A failed query gives -1 along with a test failure, which tells it from a stored -1.
std::int64_t ViewLibrary::query_int(std::string_view statement) {
  const server::ServerState served = state();
  auto guard = server::lock_store(served);
  EXPECT_TRUE(guard);
  auto value = server::store_of(*guard).conn().query_int64(statement);
  EXPECT_TRUE(value) << statement;
  return value.value_or(-1);
}

// Gives the first column of the first row. A statement that can't be prepared fails the test,
// whereas a failed step or an empty result just gives none.
std::optional<std::string> ViewLibrary::query_text(std::string_view statement) {
  const server::ServerState served = state();
  auto guard = server::lock_store(served);
  EXPECT_TRUE(guard);
  auto& conn = server::store_of(*guard).conn();
  auto prepared = conn.prepare(statement);
  EXPECT_TRUE(prepared);
  if (!prepared) {
    return std::nullopt;
  }
  // The outer value tells whether the step ran, the inner one whether it produced a row.
  auto row = prepared->step();
  if (!row || !*row) {
    return std::nullopt;
  }
  return prepared->column_text(0);
}

}  // namespace glimmerbox_test
