/*
 * Runs the derived-image functions against a real library folder and database and checks what they
 * leave behind. The fixture first stores one item of phone id(1); tests then build a pack from a
 * JSON header and a payload, send it through store_phone_derived, and compare the answer with the
 * files under the thumbs folder, the row in the derived table and the change number. Refused packs
 * share one test body driven by a table. File failures are provoked with real obstacles on disk or
 * by making a recorded file call fail, and the listing, deleting and naming functions are also
 * called directly.
 */
#include "core/src/server/store/derived.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/server/store/files_fixture.h"
#include "tests/support/file_calls.h"

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;

// Gives the value, or reports the error's text and gives an empty T. The failure isn't fatal, so
// the calling test goes on with the empty value; T must be default constructible.
template <typename T>
T ok_core(CoreResult<T> result) {
  EXPECT_TRUE(result) << (result ? std::string() : result.error().display());
  return result ? *std::move(result) : T{};
}

// Only the first three bytes matter for being taken as a JPEG, so the rest can be plain text. The
// space after \xe0 ends the hex escape; a hex digit there would be read as part of it.
const std::string kJpeg = "\xff\xd8\xff\xe0 a small picture";

// The length counts the header alone, highest byte first: a header of 300 bytes starts with 0, 0,
// 1, 44. The payload has no length of its own and runs to the end of the pack.
std::vector<std::uint8_t> pack(std::string_view header, std::string_view payload) {
  std::vector<std::uint8_t> bytes;
  const auto n = static_cast<std::uint32_t>(header.size());
  bytes.push_back(static_cast<std::uint8_t>(n >> 24));
  bytes.push_back(static_cast<std::uint8_t>(n >> 16));
  bytes.push_back(static_cast<std::uint8_t>(n >> 8));
  bytes.push_back(static_cast<std::uint8_t>(n));
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// The source hash is that of "photo", the one file of the fixture's item, so the header passes the
// source check as it stands. `extra` goes in just before the closing brace and must bring its own
// leading comma.
std::string header(std::optional<std::string_view> modified_at, std::string_view extra = "") {
  return fmt::format(
      R"({{"modified_at": {}, "source_sha256": "{}", "width": 320, "height": 240{}}})",
      modified_at ? fmt::format("\"{}\"", *modified_at) : "null", hash::sha256_hex("photo"), extra);
}

// A header with the given width and height as JSON text, made from the test item's file.
std::string sized(std::string_view width, std::string_view height, std::string_view source = "") {
  // The sizes go in unquoted, so -1, 1.5 and 4294967296 (one more than 32 bits hold) reach the
  // reader as JSON numbers. modified_at is left out here, where header() writes null for a missing
  // time.
  return fmt::format(R"({{"source_sha256": "{}", "width": {}, "height": {}}})",
                     source.empty() ? hash::sha256_hex("photo") : std::string(source), width,
                     height);
}

// Holds a library with one stored item of phone id(1), made from the single file "photo", and
// nothing yet under the thumbs folder. key_ is the asset key the server gave that item.
class DerivedTest : public FilesTest {
 public:
  // The file goes up before the manifest that names it, so that the item comes out Stored; a
  // pending item takes no derived images. A failed ASSERT here keeps the test body from running
  // without a key.
  void SetUp() override {
    use_small_limits();
    ASSERT_EQ(upload(id(1), id(9), "photo"), UploadState::Verified);
    auto answer = ok(ingest(id(1), manifest(id(1), "L1", {resource("photo", "a.jpg")})));
    ASSERT_EQ(answer.state, AssetState::Stored);
    key_ = answer.asset_key;
  }
  using FilesTest::count;
  using FilesTest::run_sql;
  using FilesTest::store;

  // Sends for the fixture's item and hands back the result unchecked, so that a test can look at a
  // refusal as well as at an answer.
  ApiResult<DerivedAnswer> send(const std::vector<std::uint8_t>& bytes,
                                DerivedKind kind = DerivedKind::Thumb, const Uuid& phone = id(1)) {
    return store_phone_derived(store(), phone, key_, kind, bytes);
  }
  ApiResult<DerivedAnswer> send_jpeg(std::optional<std::string_view> modified_at,
                                     std::string_view jpeg = kJpeg,
                                     DerivedKind kind = DerivedKind::Thumb) {
    return send(pack(header(modified_at), jpeg), kind);
  }
  fs::path thumbs() const { return library_.root() / ".glimmerbox" / "thumbs"; }
  // Counts files and not subfolders, temporary files included, so a leftover from an unfinished
  // write shows up in the number. With the error_code overloads a missing thumbs folder gives 0
  // instead of an exception.
  std::size_t files_under_thumbs() const {
    std::size_t n = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(thumbs(), error), end; !error && it != end;
         it.increment(error)) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  }
  // Spells the name out instead of calling derived_path, so a change to the naming there fails
  // these tests.
  std::string expected_path(std::string_view jpeg, std::string_view kind = "thumb") const {
    return fmt::format(".glimmerbox/thumbs/{}/{}.{}.{}.jpg", key_.substr(0, 2), key_, kind,
                       hash::sha256_hex(jpeg).substr(0, 16));
  }

  std::string key_;
};

TEST_F(DerivedTest, AThumbnailLandsUnderItsNameWithARowAndANewChangeNumber) {
  const auto before = seq();
  auto answer = ok(send_jpeg("2024-05-01T10:00:00Z"));
  EXPECT_EQ(answer.asset_key, key_);
  EXPECT_EQ(answer.modified_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(
      json::dump_compact(to_json(answer)),
      fmt::format(R"({{"asset_key":"{}","kind":"thumb","modified_at":"2024-05-01T10:00:00Z"}})",
                  key_));
  const auto path = expected_path(kJpeg);
  EXPECT_EQ(glimmerbox_test::read_file(library_.root() / path), kJpeg);
  EXPECT_EQ(files_under_thumbs(), 1u);
  EXPECT_EQ(text("SELECT path FROM derived"), path);
  EXPECT_EQ(text("SELECT sha256 FROM derived"), hash::sha256_hex(kJpeg));
  EXPECT_EQ(count("SELECT size FROM derived"), static_cast<std::int64_t>(kJpeg.size()));
  // Checks both sizes in one query: 320 * 1000 + 240 = 320240.
  EXPECT_EQ(count("SELECT width * 1000 + height FROM derived"), 320240);
  EXPECT_EQ(count("SELECT made_by_pc FROM derived"), 0);
  // Exactly one new number is taken, and the item's own row carries it, which the next check
  // shows.
  EXPECT_EQ(seq(), before + 1);
  EXPECT_EQ(count("SELECT seq FROM assets"), before + 1);
  // The phone's status shows the version it was made from.
  auto status = ok(asset_record(store(), id(1), {key_}));
  // The thumbnail comes first in the pair and the preview second; only the thumbnail has been
  // sent, so the second stays empty.
  ASSERT_TRUE(status.at(key_).derived);
  EXPECT_EQ(status.at(key_).derived->first->modified_at, "2024-05-01T10:00:00Z");
  EXPECT_FALSE(status.at(key_).derived->second);
}

// One refused pack and the answer it must get. The bytes come from a function, so they, the 2 MiB
// ones included, are built only when the case runs.
struct PackCase {
  std::string name;
  std::function<std::vector<std::uint8_t>()> pack;
  std::string_view code;
  std::uint16_t status;
  std::string message;  // "..." at the end: only its beginning
};

// Test names and messages show a case by its name.
void PrintTo(const PackCase& c, std::ostream* out) {
  *out << c.name;
}

// GoogleTest takes only letters, digits and underscores in these names, so "pack over 2 MiB"
// becomes pack_over_2_MiB. Two names that differ only in such replaced characters would collide.
std::string case_name(const ::testing::TestParamInfo<PackCase>& info) {
  std::string name;
  for (const char c : info.param.name) {
    // isalnum is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return name;
}

class DerivedRefusals : public DerivedTest, public ::testing::WithParamInterface<PackCase> {};

// Each case has a fresh library, so zero files, zero rows and an unchanged number speak for that
// case alone. The oversized pack also has an unreadable header, yet must answer too_large: its
// size is judged before its JSON.
TEST_P(DerivedRefusals, AreAnsweredWithTheirTextAndWriteNothing) {
  const auto& c = GetParam();
  const auto before = seq();
  auto refused = send(c.pack());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), c.code);
  EXPECT_EQ(refused.error().status(), c.status);
  if (c.message.ends_with("...")) {
    // Cuts the three dots off and compares only what stands before them.
    EXPECT_TRUE(refused.error().message().starts_with(c.message.substr(0, c.message.size() - 3)))
        << refused.error().message();
  } else {
    EXPECT_EQ(refused.error().message(), c.message);
  }
  EXPECT_EQ(files_under_thumbs(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM derived"), 0);
  EXPECT_EQ(seq(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DerivedRefusals,
    ::testing::ValuesIn(std::vector<PackCase>{
        {"pack over 2 MiB",
         [] { return pack("not even JSON", std::string(kMaxDerivedPackBytes, '\xff')); },
         "too_large", 413, "a derived file may be at most 2097152 bytes"},
        {"pack too short",
         [] {
           // One byte less than the length field needs.
           return std::vector<std::uint8_t>{0, 0, 0};
         },
         "bad_request", 400, "invalid input: the pack is too short"},
        {"JSON length beyond the pack",
         [] {
           auto bytes = pack("{}", "");
           // The length bytes were 0, 0, 0, 2; now they claim 100 while only the two bytes of "{}"
           // follow.
           bytes[3] = 100;
           return bytes;
         },
         "bad_request", 400,
         "invalid input: the pack says its JSON is 100 bytes, but only 2 follow"},
        {"empty header", [] { return pack("", kJpeg); }, "bad_request", 400,
         "invalid input: the pack's JSON: ..."},
        {"header without source_sha256", [] { return pack(R"({"width": 1, "height": 1})", kJpeg); },
         "bad_request", 400, "invalid input: the pack's JSON: missing field `source_sha256`"},
        {"negative width", [] { return pack(sized("-1", "1"), kJpeg); }, "bad_request", 400,
         "invalid input: the pack's JSON: ..."},
        {"fractional height", [] { return pack(sized("1", "1.5"), kJpeg); }, "bad_request", 400,
         "invalid input: the pack's JSON: ..."},
        {"width beyond 32 bits", [] { return pack(sized("4294967296", "1"), kJpeg); },
         "bad_request", 400, "invalid input: the pack's JSON: ..."},
        {"member given twice", [] { return pack(header(std::nullopt, R"(, "width": 2)"), kJpeg); },
         "bad_request", 400, "invalid input: the pack's JSON: ..."},
        {"trailing text after the header", [] { return pack(header(std::nullopt) + " x", kJpeg); },
         "bad_request", 400, "invalid input: the pack's JSON: ..."},
        {"width zero", [] { return pack(sized("0", "1"), kJpeg); }, "bad_request", 400,
         "width and height must be at least 1"},
        {"modified_at not a time", [] { return pack(header("yesterday"), kJpeg); }, "bad_request",
         400, "modified_at is not an RFC 3339 time: yesterday"},
        {"payload too short for a JPEG", [] { return pack(header(std::nullopt), "\xff\xd8"); },
         "bad_request", 400, "the data is not a JPEG"},
        {"payload not a JPEG", [] { return pack(header(std::nullopt), "\x89PNG"); }, "bad_request",
         400, "the data is not a JPEG"},
        {"source not among the item's files",
         [] { return pack(sized("1", "1", std::string(64, 'a')), kJpeg); }, "bad_request", 400,
         "source_sha256 is not one of the asset's files"},
    }),
    case_name);

TEST_F(DerivedTest, OnlyAStoredItemOfThisPhoneTakesDerivedImages) {
  // Joins code and message so that one comparison checks both. An accepted image gives an empty
  // text, which fails the comparison too.
  const auto refused = [&](const Uuid& phone, std::string_view key) {
    auto answer = store_phone_derived(store(), phone, key, DerivedKind::Thumb,
                                      pack(header(std::nullopt), kJpeg));
    EXPECT_FALSE(answer);
    return answer ? std::string()
                  : fmt::format("{}: {}", answer.error().code(), answer.error().message());
  };
  const std::string not_found = "not_found: this phone has no stored asset with that key";
  // The other phone has to be tried while the item is still stored; after the state changes below,
  // the same answer would come for another reason.
  EXPECT_EQ(refused(id(2), key_), not_found);
  EXPECT_EQ(refused(id(1), std::string(64, 'c')), not_found);
  run_sql("UPDATE assets SET state = 'pending'");
  EXPECT_EQ(refused(id(1), key_), not_found);
  run_sql("UPDATE assets SET state = 'removed'");
  EXPECT_EQ(refused(id(1), key_), not_found);
  // A malformed key gets its own answer, not the not_found of an unknown one.
  EXPECT_EQ(refused(id(1), "3F"), "bad_request: not a valid asset key: 3F");
  EXPECT_EQ(files_under_thumbs(), 0u);
}

TEST_F(DerivedTest, TheLimitsOfAPackIncludeTheirEnds) {
  // A payload of exactly the three marker bytes, in a pack of exactly 2 MiB.
  const auto base = header(std::nullopt, R"(, "pad": ")");
  // Takes off the 4 length bytes, the 2 characters that close the text and the object, and the 3
  // payload bytes. The closing brace that header() adds falls inside the open "pad" text and is
  // counted in base.size().
  const std::size_t pad = kMaxDerivedPackBytes - 4 - base.size() - 2 - 3;
  const auto full = pack(base + std::string(pad, 'p') + "\"}", "\xff\xd8\xff");
  ASSERT_EQ(full.size(), kMaxDerivedPackBytes);
  auto answer = ok(send(full));
  EXPECT_EQ(answer.modified_at, std::nullopt);
  EXPECT_TRUE(count("SELECT modified_at IS NULL FROM derived"));
}

TEST_F(DerivedTest, ANewerImageReplacesTheStoredOneAndAnOlderOneIsKept) {
  ASSERT_TRUE(send_jpeg("2024-05-01T10:00:00Z", kJpeg));
  const auto first = expected_path(kJpeg);
  const auto after_first = seq();

  // The same again: nothing written, no new number.
  auto same = ok(send_jpeg("2024-05-01T10:00:00Z", kJpeg));
  EXPECT_EQ(seq(), after_first);
  EXPECT_EQ(same.modified_at, "2024-05-01T10:00:00Z");

  // Older, or without a version: kept, answering the stored version.
  auto older = ok(send_jpeg("2024-04-01T00:00:00Z", kJpeg + "older"));
  EXPECT_EQ(older.modified_at, "2024-05-01T10:00:00Z");
  auto unversioned = ok(send_jpeg(std::nullopt, kJpeg + "none"));
  EXPECT_EQ(unversioned.modified_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(seq(), after_first);
  EXPECT_EQ(files_under_thumbs(), 1u);

  // The same moment with another offset: the bytes decide.
  ASSERT_TRUE(send_jpeg("2024-05-01T12:00:00+02:00", kJpeg + "other bytes"));
  EXPECT_EQ(seq(), after_first + 1);
  EXPECT_FALSE(fs::exists(library_.root() / first));
  EXPECT_EQ(text("SELECT path FROM derived"), expected_path(kJpeg + "other bytes"));

  // Newer: replaces; the preview is a thing of its own.
  ASSERT_TRUE(send_jpeg("2024-06-01T00:00:00Z", kJpeg + "newer"));
  // No preview is stored yet, so one without a version is taken, although the thumbnail has a
  // version. Each kind then keeps one file.
  ASSERT_TRUE(send_jpeg(std::nullopt, kJpeg + "preview", DerivedKind::Preview));
  EXPECT_EQ(files_under_thumbs(), 2u);
  EXPECT_EQ(text("SELECT path FROM derived WHERE kind = 'thumb'"), expected_path(kJpeg + "newer"));
  EXPECT_EQ(text("SELECT path FROM derived WHERE kind = 'preview'"),
            expected_path(kJpeg + "preview", "preview"));
}

TEST_F(DerivedTest, AnImageMadeOnThePcAlwaysGivesWay) {
  auto written = write_derived_jpeg(store(), key_, DerivedKind::Preview, bytes_of(kJpeg + "pc"));
  ASSERT_TRUE(written);
  // The row is put in by hand with made_by_pc set and no modified_at. Its path and hash are those
  // of the file just written; the size, width and height of 1 are only fillers.
  run_sql(fmt::format(
      "INSERT INTO derived (asset_key, kind, source_sha256, sha256, size, width, height, path, "
      "updated_at, made_by_pc) VALUES ('{}', 'preview', '{}', '{}', 1, 1, 1, '{}', 'x', 1)",
      key_, hash::sha256_hex("photo"), written->second, written->first));
  auto status = ok(asset_record(store(), id(1), {key_}));
  EXPECT_FALSE(status.at(key_).derived->second);  // the phone should send its own
  ASSERT_TRUE(send_jpeg(std::nullopt, kJpeg, DerivedKind::Preview));
  EXPECT_FALSE(fs::exists(library_.root() / written->first));
  EXPECT_EQ(count("SELECT made_by_pc FROM derived"), 0);
}

// A file's name holds part of its hash, so other bytes under it are a conflict. The existing file
// must stay untouched and no row may point to it.
TEST_F(DerivedTest, AFileUnderTheNameWithOtherBytesIsRefused) {
  const auto path = library_.root() / expected_path(kJpeg);
  glimmerbox_test::write_file(path, "something else");
  auto refused = send_jpeg(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "bad_request");
  EXPECT_EQ(refused.error().message(),
            fmt::format("{} holds different bytes than its name says", path.native()));
  EXPECT_EQ(glimmerbox_test::read_file(path), "something else");
  EXPECT_EQ(count("SELECT count(*) FROM derived"), 0);
  // The same bytes under the name are the file itself.
  glimmerbox_test::write_file(path, kJpeg);
  EXPECT_TRUE(send_jpeg(std::nullopt));
}

TEST_F(DerivedTest, FileAndDatabaseFailuresAreInternalAndKeepTheStoredImage) {
  ASSERT_TRUE(send_jpeg("2024-05-01T00:00:00Z"));
  const auto stored = text("SELECT path FROM derived");
  // The folder can't be made: a file is in its place.
  fs::remove_all(thumbs());
  glimmerbox_test::write_file(thumbs(), "");
  auto failed = send_jpeg("2024-06-01T00:00:00Z", kJpeg + "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "internal");
  EXPECT_EQ(text("SELECT path FROM derived"), stored);
  // Clears the obstacle, so that the next failure can come only from the missing table.
  fs::remove(thumbs());

  run_sql("DROP TABLE derived");
  failed = send_jpeg("2024-06-01T00:00:00Z", kJpeg + "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database error: no such table: derived");
}

TEST_F(DerivedTest, AReplacedFileThatCantBeDeletedIsOnlyLogged) {
  log::Capture logs;
  ASSERT_TRUE(send_jpeg("2024-05-01T00:00:00Z"));
  const auto old = library_.root() / expected_path(kJpeg);
  fs::remove(old);
  // Deleting the old path now fails, while the new image and its row are already in place; the
  // request must still succeed.
  glimmerbox_test::write_file(old / "blocker", "x");  // a folder that isn't empty
  ASSERT_TRUE(send_jpeg("2024-06-01T00:00:00Z", kJpeg + "new"));
  EXPECT_TRUE(logs.contains("could not delete a replaced derived file"));
  EXPECT_EQ(text("SELECT path FROM derived"), expected_path(kJpeg + "new"));
}

// A subfolder's name is kept in its parent folder. If thumbs weren't flushed first, a power cut
// could lose the new subfolder together with the image that the database already names.
TEST_F(DerivedTest, ANewSubfoldersNameIsFlushedBeforeTheImageIsMovedIntoIt) {
  using platform::FileCall;
  glimmerbox_test::FileCalls calls;
  ASSERT_TRUE(send_jpeg("2024-05-01T00:00:00Z"));
  // first() gives the position of the first matching call, so comparing two positions compares
  // their order in time.
  const auto moved_in = calls.first(FileCall::Rename, library_.root() / expected_path(kJpeg));
  ASSERT_TRUE(moved_in);
  const auto flushed = calls.first(FileCall::FlushFolder, thumbs());
  ASSERT_TRUE(flushed);
  EXPECT_LT(*flushed, *moved_in);
}

TEST_F(DerivedTest, AnImageMovedIntoPlaceDespiteAnErrorIsRecorded) {
  log::Capture logs;
  const auto final_path = library_.root() / expected_path(kJpeg);
  {
    glimmerbox_test::FileCalls calls;
    // Fails the flush of the image's own subfolder. By then the file is under its final name, so
    // the send counts it as written and records it.
    calls.fail(platform::FileCall::FlushFolder, final_path.parent_path(), EIO);
    ASSERT_TRUE(send_jpeg("2024-05-01T00:00:00Z"));
  }
  EXPECT_EQ(glimmerbox_test::read_file(final_path), kJpeg);
  EXPECT_EQ(files_under_thumbs(), 1u);
  EXPECT_EQ(text("SELECT path FROM derived"), expected_path(kJpeg));
  EXPECT_TRUE(logs.contains(
      "WARN glimmerbox_core::server::store: derived file moved into place, but finishing the "
      "move failed"));
}

TEST_F(DerivedTest, AGoneLibraryAnswersUnavailable) {
  const auto root = library_.root();
  fs::rename(root, root.parent_path() / "away");
  auto refused = send_jpeg(std::nullopt);
  // The library is moved back before the checks, since a failed ASSERT would leave the test with
  // the folder still away.
  fs::rename(root.parent_path() / "away", root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "library_unavailable");
  EXPECT_EQ(refused.error().status(), 503);
}

TEST_F(DerivedTest, DerivedFilesAreListedAndDeletedOnlyUnderTheThumbsFolder) {
  // The thumbs folder doesn't exist yet; that gives an empty list and not an error.
  EXPECT_TRUE(ok_core(list_derived_files(store())).empty());
  ASSERT_TRUE(send_jpeg(std::nullopt));
  const auto folder = thumbs() / key_.substr(0, 2);
  glimmerbox_test::write_file(folder / (key_ + ".preview.0011223344556677.tmp"), "");
  glimmerbox_test::write_file(folder / (key_ + ".other.0011223344556677.jpg"), "");
  glimmerbox_test::write_file(folder / "notes.jpg", "");
  glimmerbox_test::write_file(thumbs() / "3F" / (std::string(64, 'f') + ".thumb.00.jpg"), "");
  // Picks a folder that surely differs from the key's own first two characters, whatever key the
  // server gave.
  const std::string other = key_.starts_with("ab") ? "cd" : "ab";
  glimmerbox_test::write_file(thumbs() / other / (key_ + ".thumb.00.jpg"), "");  // wrong folder
  auto listed = ok_core(list_derived_files(store()));
  // In byte order: "preview" before "thumb".
  EXPECT_EQ(listed, (std::vector<std::string>{
                        fmt::format(".glimmerbox/thumbs/{}/{}.preview.0011223344556677.tmp",
                                    key_.substr(0, 2), key_),
                        expected_path(kJpeg)}));

  // The third path begins with the right folder but climbs out of it through "..", so looking at
  // the beginning of the text alone wouldn't be enough to refuse it.
  for (const auto* refused : {"../outside.jpg", ".glimmerbox/backups/library.db",
                              ".glimmerbox/thumbs/../library.db", "", "a/b"}) {
    auto answer = remove_derived_file(store(), refused);
    ASSERT_FALSE(answer) << refused;
    EXPECT_EQ(answer.error(),
              CoreError::invalid_input(fmt::format("not a derived file's path: {}", refused)));
  }
  EXPECT_TRUE(remove_derived_file(store(), expected_path(kJpeg)));
  EXPECT_FALSE(fs::exists(library_.root() / expected_path(kJpeg)));
  EXPECT_TRUE(remove_derived_file(store(), expected_path(kJpeg)));  // already gone
}

TEST(DerivedPath, NamesTheFileByKeyKindAndHash) {
  const std::string key = "3f" + std::string(62, '0');
  // The hash changes from a to b right after 16 digits, so a cut one digit too late would show a b
  // in the name.
  const std::string sha = std::string(16, 'a') + std::string(48, 'b');
  EXPECT_EQ(*derived_path(key, DerivedKind::Thumb, sha),
            fs::path(".glimmerbox") / "thumbs" / "3f" / (key + ".thumb.aaaaaaaaaaaaaaaa.jpg"));
  // Only the key is malformed here, but the error names both strings.
  auto refused = derived_path("3F", DerivedKind::Preview, sha);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CoreError::invalid_input(fmt::format("not SHA-256 hex strings: 3F, {}", sha)));
}

}  // namespace
}  // namespace glimmerbox_core::server::store
