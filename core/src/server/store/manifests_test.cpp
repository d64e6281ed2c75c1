/*
 * Sends manifests through reading, checking and storing against a store with small limits, then
 * looks at the result through the returned answers, asset_record and plain SQL. A manifest names
 * its files by content hash and upload brings the contents, in either order, so an item becomes
 * stored only once each content it names has arrived. ManifestRefusals makes one change at a time
 * to a valid manifest and expects an exact message and no rows. Where a test must tell a real
 * change from a repeat, it compares seq() before and after.
 */
#include "core/src/server/store/manifests.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/src/server/store/files_fixture.h"

namespace glimmerbox_core::server::store {
namespace {

// The using declarations make these fixture members public here. The tests reach the store both
// through ingest, which takes no key, and through ingest_manifest, where a test has to choose the
// key itself.
class ManifestsTest : public FilesTest {
 public:
  // The size cases depend on these limits: a file of 1024 bytes is accepted and one of 1025 is
  // refused as larger than max_upload_bytes.
  void SetUp() override { use_small_limits(); }
  using FilesTest::count;
  using FilesTest::ingest;
  using FilesTest::store;

  // Adds up both tables in one query. A count is never negative, so a sum of 0 proves that neither
  // an item nor a resource was left behind.
  std::int64_t rows() {
    return count("SELECT (SELECT count(*) FROM assets) + (SELECT count(*) FROM resources)");
  }
};

// One way to spoil a valid manifest. The change gets the key apart from the manifest because the
// key was derived earlier: editing the manifest leaves the key as it was, and a case can also edit
// the key alone. The message is compared whole.
struct RefusalCase {
  std::string name;
  std::function<void(Manifest&, std::string& key)> change;
  std::string message;
};

// Test names and messages show a case by its name.
void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

// GoogleTest takes only letters, digits and underscores in a parameter's name and wants each name
// once. "33 resources" becomes 33_resources, so two cases that differ only in punctuation would
// clash.
std::string case_name(const ::testing::TestParamInfo<RefusalCase>& info) {
  std::string name;
  for (const char c : info.param.name) {
    // The cast is needed because isalnum is undefined for a negative char other than EOF.
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return name;
}

class ManifestRefusals : public ManifestsTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal has to come before anything is written, so each case ends by counting rows as well as
// checking the error.
TEST_P(ManifestRefusals, AreBadRequestsThatChangeNothing) {
  auto m = manifest(id(1), "L1", {resource("photo", "a.jpg")});
  // Derived before the change is applied. When a case then sets local_id to L2, this is still the
  // key of L1 and the two no longer match.
  std::string key = asset_key(id(1), "L1");
  GetParam().change(m, key);
  // Called directly, since the key under test may be wrong on purpose.
  auto refused = ingest_manifest(store(), id(1), key, m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "bad_request");
  EXPECT_EQ(refused.error().status(), 400);
  EXPECT_EQ(refused.error().message(), GetParam().message);
  EXPECT_EQ(rows(), 0);
}

// Builds n resources with different contents, "file 0", "file 1" and so on, hence different
// hashes. Only the first is an original, so the list keeps the rule of exactly one original and a
// refusal can come only from its length.
std::vector<ManifestResource> many(std::size_t n) {
  std::vector<ManifestResource> resources;
  for (std::size_t i = 0; i < n; ++i) {
    resources.push_back(
        FilesTest::resource(fmt::format("file {}", i), "f.jpg",
                            i == 0 ? ResourceRole::Original : ResourceRole::Alternate));
  }
  return resources;
}

// Some cases break two rules, so their messages also fix the order of the checks. An empty
// local_id or another device_id no longer fits the key either, yet its own message comes first; an
// empty resource list has no original, yet the count is what gets reported. The date 2024-02-30
// has the right shape but no such day exists, so the calendar is checked too.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestRefusals,
    ::testing::ValuesIn(std::vector<RefusalCase>{
        {"version 2", [](Manifest& m, std::string&) { m.manifest_version = 2; },
         "manifest_version must be 1"},
        {"key in upper case",
         [](Manifest&, std::string& key) {
           // Digits stay as they are under toupper; the case works through the letters a to f in
           // the hash.
           for (auto& c : key) {
             c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           }
         },
         "asset_key must be 64 lowercase hex characters"},
        {"another phone's device id", [](Manifest& m, std::string&) { m.device_id = id(2); },
         "manifest device_id does not match X-GX-Device"},
        {"empty local id", [](Manifest& m, std::string&) { m.local_id.clear(); },
         "local_id is empty"},
        {"key of another item", [](Manifest& m, std::string&) { m.local_id = "L2"; },
         "asset_key is not sha256(device_id:local_id)"},
        {"no resources", [](Manifest& m, std::string&) { m.resources.clear(); },
         "an asset needs 1 to 32 resources"},
        {"33 resources", [](Manifest& m, std::string&) { m.resources = many(33); },
         "an asset needs 1 to 32 resources"},
        {"two originals",
         [](Manifest& m, std::string&) {
           // A resource made without a role is an original, so adding one to the valid manifest
           // gives two. Its content and name differ from the first, which leaves the role as the
           // only thing wrong.
           m.resources.push_back(FilesTest::resource("other", "b.jpg"));
         },
         "an asset needs exactly one original"},
        {"no original",
         [](Manifest& m, std::string&) { m.resources[0].role = ResourceRole::Alternate; },
         "an asset needs exactly one original"},
        {"bad hash",
         [](Manifest& m, std::string&) { m.resources[0].sha256 = std::string(64, 'G'); },
         "resource sha256 must be 64 lowercase hex characters"},
        {"empty file name", [](Manifest& m, std::string&) { m.resources[0].filename.clear(); },
         "resource filename must be 1 to 1024 bytes"},
        {"file name of 1025 bytes",
         [](Manifest& m, std::string&) { m.resources[0].filename = std::string(1025, 'n'); },
         "resource filename must be 1 to 1024 bytes"},
        {"file larger than max_upload_bytes",
         [](Manifest& m, std::string&) { m.resources[0].size = 1025; },
         "resource larger than max_upload_bytes"},
        {"captured_at not a time", [](Manifest& m, std::string&) { m.captured_at = "today"; },
         "captured_at is not an RFC 3339 time: today"},
        {"modified_at not a time",
         [](Manifest& m, std::string&) { m.modified_at = "2024-02-30T00:00:00Z"; },
         "modified_at is not an RFC 3339 time: 2024-02-30T00:00:00Z"},
    }),
    case_name);

// Puts one manifest at three upper limits at once: 32 resources, a file name of 1024 bytes and a
// size of 1024. The table above holds the first refused values, 33, 1025 and 1025, so together
// they pin each limit from both sides.
TEST_F(ManifestsTest, LimitsIncludeTheirEnds) {
  auto m = manifest(id(1), "L1", many(32));
  m.resources[0].filename = std::string(1024, 'n');
  m.resources[1].size = 1024;
  EXPECT_TRUE(ingest(id(1), m));
}

TEST_F(ManifestsTest, ABodyIsReadWithinTheManifestLimit) {
  const auto& config = store().config();
  // Holds the required fields and an unknown "extra" member with nested values, which the reader
  // has to skip without failing.
  const std::string body = R"({"manifest_version": 1,
    "device_id": ")" + uuid_text(id(1)) +
                           R"(", "local_id": "L1", "media_type": "photo",
    "resources": [{"role": "original", "sha256": ")" +
                           std::string(64, 'a') +
                           R"(", "size": 5, "filename": "a.jpg"}], "extra": [1, {"x": 2}]})";
  auto read = read_manifest(body, config);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->resources.size(), 1u);
  EXPECT_FALSE(read->platform);

  // JSON allows spaces after the value, so padding changes the length and nothing else. This body
  // is exactly max_manifest_bytes long and is read; the one space added next makes it too large.
  // The subtraction needs a body shorter than the limit, or it would wrap round.
  std::string padded = body + std::string(config.max_manifest_bytes - body.size(), ' ');
  EXPECT_TRUE(read_manifest(padded, config));
  padded.push_back(' ');
  auto too_large = read_manifest(padded, config);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code(), "too_large");
  EXPECT_EQ(too_large.error().status(), 413);
  EXPECT_EQ(too_large.error().message(), "manifest exceeds max_manifest_bytes");

  // Each pair spoils one fragment of the valid body: an unknown role, a media type in the wrong
  // case, a negative size and a required field left out. All are refused while the JSON is read,
  // before the checks that ingesting makes.
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"\"original\"", "\"thumbnail\""},
                                                        {"\"photo\"", "\"Photo\""},
                                                        {"\"size\": 5", "\"size\": -1"},
                                                        {"\"local_id\": \"L1\",", ""}}) {
    SCOPED_TRACE(to);
    auto changed = body;
    // If a fragment isn't in the body, find gives npos and replace throws out_of_range, so a pair
    // that no longer fits the body fails the test instead of passing unnoticed.
    changed.replace(changed.find(from), from.size(), to);
    auto refused = read_manifest(changed, config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "bad_request");
    EXPECT_TRUE(refused.error().message().starts_with("invalid JSON: "))
        << refused.error().message();
  }
  EXPECT_EQ(rows(), 0);
}

// Besides objects, the reader takes a record as an array of its fields in order, and an
// enumeration value as an object with one key whose value is null.
TEST_F(ManifestsTest, TheReaderTakesRecordsAsArraysAndEnumerationsAsOneKeyObjects) {
  const auto& config = store().config();
  const std::string device = uuid_text(id(1));
  const std::string sha = std::string(64, 'a');
  const auto read = [&](const std::string& body) { return read_manifest(body, config); };

  // The outer array has 11 places, from the version to the platform data, with null for optional
  // fields that aren't given. A resource has the places role, hash, size, file name and an
  // optional mime; the first resource stops after four, so its mime stays unset.
  auto as_array = read(R"([1, ")" + device + R"(", "L1", {"live_photo": null}, null, null, 4032.0,
      3024, null, [["original", ")" +
                       sha + R"(", 5, "a.heic"], [{"live_video": null}, ")" + sha +
                       R"(", 6, "a.mov", "video/quicktime"]], {"k": [1]}])");
  ASSERT_TRUE(as_array) << as_array.error().message();
  EXPECT_EQ(as_array->media_type, MediaType::LivePhoto);
  EXPECT_EQ(as_array->pixel_width, 4032.0);
  ASSERT_EQ(as_array->resources.size(), 2u);
  EXPECT_EQ(as_array->resources[1].role, ResourceRole::LiveVideo);
  EXPECT_EQ(as_array->resources[1].mime, "video/quicktime");
  EXPECT_FALSE(as_array->resources[0].mime);
  // The platform value was sent as {"k": [1]}; it is kept without the space.
  EXPECT_EQ(as_array->platform, R"({"k":[1]})");

  struct Case {
    std::string body;
    std::string message;
  };
  // Fields are read in order and the first fault is the one reported. The arrays with "Photo" and
  // -1 are also too short, yet the bad value is named, not the fields that would follow. The
  // second body has 12 elements, one more than the record has fields.
  const std::vector<Case> cases = {
      {R"([1, ")" + device + R"(", "L1"])", "invalid JSON: missing field `media_type`"},
      {R"([1, ")" + device + R"(", "L1", "photo", null, null, null, null, null, [], null, 0])",
       "invalid JSON: invalid length 12, expected struct Manifest with 11 elements"},
      {R"([1, ")" + device + R"(", "L1", "Photo"])",
       "invalid JSON: unknown variant `Photo`, expected one of `photo`, `video`, `live_photo` for "
       "field `media_type`"},
      {R"([1, ")" + device + R"(", "L1", {"photo": 1}])",
       "invalid JSON: invalid type: map, expected one of `photo`, `video`, `live_photo` for field "
       "`media_type`"},
      {R"([-1])",
       "invalid JSON: invalid value: integer `-1`, expected an integer from 0 to "
       "4294967295 for field `manifest_version`"},
  };
  for (const Case& c : cases) {
    auto refused = read(c.body);
    ASSERT_FALSE(refused) << c.body;
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

// Platform data is free-form, so it is stored as normalised text rather than in the bytes that
// were sent.
TEST_F(ManifestsTest, PlatformDataIsKeptAsCompactJsonText) {
  const auto& config = store().config();
  // The fragment brings its own leading comma, so that an empty one leaves the field out and the
  // body is still valid JSON. Doubled braces are fmt's escape for a single one.
  const auto body = [&](std::string_view platform) {
    return fmt::format(
        R"({{"manifest_version": 1, "device_id": "{}", "local_id": "L1", "media_type": "photo",
        "resources": [{{"role": "original", "sha256": "{}", "size": 5, "filename": "a.jpg"}}]{}}})",
        uuid_text(id(1)), hash::sha256_hex("photo"), platform);
  };
  auto read =
      read_manifest(body(R"(, "platform": {"z": [1.50, "caf\u00e9"], "a": {"b": null}})"), config);
  ASSERT_TRUE(read) << read.error().message();
  const std::string kept = "{\"a\":{\"b\":null},\"z\":[1.5,\"caf\xc3\xa9\"]}";
  EXPECT_EQ(read->platform, kept);
  ASSERT_TRUE(ingest(id(1), *read));
  EXPECT_EQ(text("SELECT platform_json FROM assets"), kept);

  // An explicit null and an absent field have to read the same.
  for (const std::string_view none : {R"(, "platform": null)", ""}) {
    read = read_manifest(body(none), config);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_FALSE(read->platform);
  }
  // Ingests the same item again, now without platform data. The text stored earlier gives way to
  // NULL; it isn't kept as a leftover of the first manifest.
  ASSERT_TRUE(ingest(id(1), *read));
  EXPECT_EQ(count("SELECT count(*) FROM assets WHERE platform_json IS NULL"), 1);
}

TEST_F(ManifestsTest, AnItemWaitsForItsFilesAndIsStoredWhenTheyArrive) {
  // Three resources but two contents: a.jpg and b.jpg are both "photo". The answer therefore lists
  // that hash once, followed by the one for "live", in the manifest's order.
  auto m =
      manifest(id(1), "L1",
               {resource("photo", "a.jpg"), resource("photo", "b.jpg", ResourceRole::Alternate),
                resource("live", "a.mov", ResourceRole::LiveVideo)});
  auto answer = ok(ingest(id(1), m));
  EXPECT_EQ(answer.asset_key, asset_key(id(1), "L1"));
  EXPECT_EQ(answer.state, AssetState::Pending);
  EXPECT_EQ(answer.missing_blobs,
            (std::vector<std::string>{hash::sha256_hex("photo"), hash::sha256_hex("live")}));
  EXPECT_EQ(json::dump_compact(to_json(answer)),
            fmt::format(R"({{"asset_key":"{}","state":"pending","missing_blobs":["{}","{}"]}})",
                        answer.asset_key, hash::sha256_hex("photo"), hash::sha256_hex("live")));

  ASSERT_EQ(upload(id(1), id(9), "photo"), UploadState::Verified);
  auto status = ok(asset_record(store(), id(1), {answer.asset_key}));
  const auto& pending = status.at(answer.asset_key);
  // One content has arrived and one is missing. The resource shows as verified, which is short of
  // stored, because the item as a whole still waits.
  EXPECT_EQ(pending.state, AssetState::Pending);
  ASSERT_TRUE(pending.resources);
  EXPECT_EQ(pending.resources->at(0).state, ResourceState::Verified);
  EXPECT_EQ(pending.resources->at(2).state, ResourceState::Missing);

  // Taken just before the last content arrives. The whole item then becomes stored in one step, so
  // the number rises by exactly one although three resources change state.
  const auto before = seq();
  ASSERT_EQ(upload(id(1), id(10), "live"), UploadState::Verified);
  EXPECT_EQ(seq(), before + 1);
  status = ok(asset_record(store(), id(1), {answer.asset_key}));
  EXPECT_EQ(status.at(answer.asset_key).state, AssetState::Stored);
  EXPECT_EQ(status.at(answer.asset_key).resources->at(2).state, ResourceState::Stored);
  // The same manifest again adds nothing and answers the item's state.
  auto again = ok(ingest(id(1), m));
  EXPECT_EQ(again.state, AssetState::Stored);
  EXPECT_TRUE(again.missing_blobs.empty());
  EXPECT_EQ(count("SELECT count(*) FROM resources"), 3);
  EXPECT_EQ(seq(), before + 1);
}

// With the content already verified, ingesting the manifest finds nothing missing and stores the
// item itself; no later upload is needed to finish it.
TEST_F(ManifestsTest, AnItemWhoseFilesCameFirstIsStoredAtOnce) {
  ASSERT_EQ(upload(id(1), id(9), "photo"), UploadState::Verified);
  auto answer = ok(ingest(id(1), manifest(id(1), "L1", {resource("photo", "a.jpg")})));
  EXPECT_EQ(answer.state, AssetState::Stored);
  EXPECT_TRUE(answer.missing_blobs.empty());
}

// A stored item isn't final. A manifest that names one more file puts it back to pending, and only
// the new content is asked for, not the photo that is already there.
TEST_F(ManifestsTest, ANewFileMakesAStoredItemPendingAgain) {
  ASSERT_EQ(upload(id(1), id(9), "photo"), UploadState::Verified);
  auto m = manifest(id(1), "L1", {resource("photo", "a.jpg")});
  ASSERT_EQ(ok(ingest(id(1), m)).state, AssetState::Stored);
  m.resources.push_back(resource("edit", "e.jpg", ResourceRole::Edited));
  auto answer = ok(ingest(id(1), m));
  EXPECT_EQ(answer.state, AssetState::Pending);
  EXPECT_EQ(answer.missing_blobs, std::vector<std::string>{hash::sha256_hex("edit")});
}

TEST_F(ManifestsTest, AnotherPhonesItemAndARemovedItem) {
  ASSERT_TRUE(ingest(id(1), manifest(id(1), "L1", {resource("photo", "a.jpg")})));
  const auto key = asset_key(id(1), "L1");
  // Moves the row to another phone while its key stays the hash of the first phone and L1. The
  // next manifest thus passes the device and key checks and gets as far as the check of the owner.
  run_sql("UPDATE assets SET device_id = '" + uuid_text(id(2)) + "'");
  auto conflict = ingest_manifest(store(), id(1), key, manifest(id(1), "L1", {resource("x", "x")}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code(), "conflict");
  EXPECT_EQ(conflict.error().message(), "asset belongs to another device");

  run_sql("UPDATE assets SET device_id = '" + uuid_text(id(1)) + "', state = 'removed'");
  // For a removed item the manifest is answered, not refused, but its new file isn't recorded.
  // With nothing listed as missing, the phone has no reason to send it, and the single resource
  // row from the start remains.
  auto removed = ok(ingest(id(1), manifest(id(1), "L1", {resource("new", "n.jpg")})));
  EXPECT_EQ(removed.state, AssetState::Removed);
  EXPECT_TRUE(removed.missing_blobs.empty());
  EXPECT_EQ(count("SELECT count(*) FROM resources"), 1);
}

TEST_F(ManifestsTest, ShownSizesAreKeptOnlyWithinTheirRange) {
  // Stores one number as both the width and the duration, then reads back both columns. The tables
  // are emptied first, so that each call inserts a new item instead of updating the last one. The
  // cast to text shows how a number was stored: a whole width reads 1920, not 1920.0.
  const auto stored_width = [&](std::optional<double> width) {
    auto m = manifest(id(1), "L1", {resource("photo", "a.jpg")});
    m.pixel_width = width;
    m.duration_s = width;
    run_sql("DELETE FROM resources");
    run_sql("DELETE FROM assets");
    EXPECT_TRUE(ingest(id(1), m));
    return std::pair{text("SELECT CAST(pixel_width AS TEXT) FROM assets"),
                     text("SELECT CAST(duration_s AS TEXT) FROM assets")};
  };
  EXPECT_EQ(stored_width(0).first, std::nullopt);
  EXPECT_EQ(stored_width(0).second, std::nullopt);
  EXPECT_EQ(stored_width(-5).first, std::nullopt);
  EXPECT_EQ(stored_width(0.5).first, std::nullopt);
  // One past the largest 32-bit unsigned value, so it is dropped; 4294967295 below is still kept.
  // A dropped value becomes NULL and doesn't refuse the manifest.
  EXPECT_EQ(stored_width(4294967296.0).first, std::nullopt);
  // Widths are rounded to whole pixels, 1919.5 to 1920, while a duration keeps its fraction, as
  // 2.5 does below.
  EXPECT_EQ(stored_width(1919.5).first, "1920");
  EXPECT_EQ(stored_width(4294967295.0).first, "4294967295");
  EXPECT_EQ(stored_width(2.5).second, "2.5");
}

TEST_F(ManifestsTest, AnOlderVersionKeepsTheStoredDataAndANewerOneTakesANewNumber) {
  ASSERT_EQ(upload(id(1), id(9), "photo"), UploadState::Verified);
  auto m = manifest(id(1), "L1", {resource("photo", "a.jpg")});
  // This is 08:00 in UTC, the moment that the later steps are measured against.
  m.modified_at = "2024-05-01T10:00:00+02:00";
  m.pixel_width = 100;
  ASSERT_EQ(ok(ingest(id(1), m)).state, AssetState::Stored);
  const auto before = seq();

  m.modified_at = "2024-05-01T07:00:00Z";  // an hour earlier
  m.pixel_width = 200;
  ASSERT_TRUE(ingest(id(1), m));
  EXPECT_EQ(text("SELECT modified_at FROM assets"), "2024-05-01T10:00:00+02:00");
  // Neither the new width nor the new time is taken from the older manifest, and the number stays
  // put, so nothing tells of a change.
  EXPECT_EQ(count("SELECT pixel_width FROM assets"), 100);
  EXPECT_EQ(seq(), before);

  // As plain text 08:00 sorts before 10:00 and would look older. It is accepted because the times
  // are compared as moments, offsets included.
  m.modified_at = "2024-05-01T08:00:00Z";  // the same moment: the manifest's text, same data
  m.pixel_width = 100;
  ASSERT_TRUE(ingest(id(1), m));
  EXPECT_EQ(text("SELECT modified_at FROM assets"), "2024-05-01T08:00:00Z");
  EXPECT_EQ(seq(), before + 1);  // the text changed

  m.modified_at = "2024-06-01T00:00:00Z";
  m.pixel_width = 300;
  ASSERT_TRUE(ingest(id(1), m));
  EXPECT_EQ(count("SELECT pixel_width FROM assets"), 300);
  EXPECT_EQ(seq(), before + 2);
  // The item's own row carries the newest number, not only the store's counter.
  EXPECT_EQ(count("SELECT seq FROM assets"), before + 2);
}

// Fills a request to its limit of 500 keys. Only the first item goes through ingest; SQL writes
// the others directly.
TEST_F(ManifestsTest, TheStatusOf500ItemsReadsBackWhatWasStored) {
  ASSERT_EQ(upload(id(1), id(9), "photo"), UploadState::Verified);
  auto first = ok(ingest(id(1), manifest(id(1), "L1", {resource("photo", "a.jpg")})));
  // 498 more items of this phone, all using one stored file, and one of another phone.
  run_sql(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 498) "
      "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
      "updated_at, modified_at) SELECT printf('%064x', i), '{}', i, 'photo', 'stored', 'x', 'x', "
      "'2024-01-01T00:00:00Z' FROM n",
      uuid_text(id(1))));
  // Leaves out L1, which got its resource when it was ingested. Run before the other phone's item
  // is inserted, this gives that item no resource.
  run_sql(fmt::format(
      "INSERT INTO resources (asset_key, sha256, role, size, filename, added_at) "
      "SELECT asset_key, '{}', 'original', 5, 'a.jpg', 'x' FROM assets WHERE local_id != 'L1'",
      hash::sha256_hex("photo")));
  run_sql(fmt::format(
      "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
      "updated_at) VALUES ('{}', '{}', 'x', 'photo', 'stored', 'x', 'x')",
      std::string(64, 'e'), uuid_text(id(2))));
  std::vector<std::string> keys = {first.asset_key, std::string(64, 'e')};
  for (int i = 1; i <= 498; ++i) {
    keys.push_back(fmt::format("{:064x}", i));
  }
  ASSERT_EQ(keys.size(), 500u);
  auto status = ok(asset_record(store(), id(1), keys));
  ASSERT_EQ(status.size(), 500u);
  // An item of another phone is answered as unknown with no resources, although its row says
  // stored.
  EXPECT_EQ(status.at(std::string(64, 'e')).state, AssetState::Unknown);
  EXPECT_FALSE(status.at(std::string(64, 'e')).resources);
  const auto& item = status.at(fmt::format("{:064x}", 77));
  EXPECT_EQ(item.state, AssetState::Stored);
  EXPECT_EQ(item.modified_at, "2024-01-01T00:00:00Z");
  ASSERT_TRUE(item.resources);
  EXPECT_EQ(item.resources->at(0).resource.filename, "a.jpg");
  EXPECT_EQ(item.resources->at(0).state, ResourceState::Stored);
  // Values that aren't there are written as null rather than left out: the file's mime and both
  // derived images.
  EXPECT_EQ(json::dump_compact(to_json(item)),
            fmt::format(R"({{"state":"stored","modified_at":"2024-01-01T00:00:00Z","resources":)"
                        R"([{{"sha256":"{}","role":"original","size":5,"filename":"a.jpg",)"
                        R"("mime":null,"state":"stored"}}],"derived":{{"thumb":null,)"
                        R"("preview":null}}}})",
                        hash::sha256_hex("photo")));
  // Keys come out in ascending order.
  const auto text = json::dump_compact(to_json(status));
  // The request named the ingested item first, yet the key made from 1, with its leading zeros, is
  // written before it.
  EXPECT_LT(text.find(fmt::format("{:064x}", 1)), text.find(first.asset_key));

  // Repeats a key already in the list. It is still refused, so the limit counts the keys as sent,
  // before repeats are merged.
  keys.push_back(keys.front());
  auto refused = asset_record(store(), id(1), keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "at most 500 keys per request");
}

TEST_F(ManifestsTest, TheStatusRefusesABadKeyAndAnswersARepeatedKeyOnce) {
  // One bad key refuses the whole request, even next to a well-formed one, and the message names
  // the bad key.
  auto refused = asset_record(store(), id(1), {std::string(64, 'a'), "nope"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "bad_request");
  EXPECT_EQ(refused.error().message(), "not a valid asset key: nope");
  auto removed = ok(ingest(id(1), manifest(id(1), "L1", {resource("photo", "a.jpg")})));
  run_sql("UPDATE assets SET state = 'removed', modified_at = '2024-01-01T00:00:00Z'");
  auto status = ok(asset_record(store(), id(1), {removed.asset_key, removed.asset_key}));
  ASSERT_EQ(status.size(), 1u);
  // A removed item is answered with its state and time alone. The resources and derived members
  // are absent, not null, although the resource row still exists.
  EXPECT_EQ(json::dump_compact(to_json(status.at(removed.asset_key))),
            R"({"state":"removed","modified_at":"2024-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace glimmerbox_core::server::store
