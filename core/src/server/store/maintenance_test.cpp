/*
 * Puts a store into the states that a sudden stop or the passing of time leaves behind, runs
 * maintenance on it, and checks both the index rows and the files on disk. The crash tests build a
 * half-finished state by hand or through the upload calls, open the store again with restart() and
 * then run the first pass; the order matters, because that pass recovers what a periodic one
 * leaves alone. The tests of age limits hand in a fixed moment instead, so that their boundaries
 * don't depend on the day they run. A maintenance run logs its failures rather than returning
 * them, so the tests judge it by the rows, the files and the checks it gives back.
 */
#include "core/src/server/store/maintenance.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/src/layout.h"
#include "core/src/server/store/derived.h"
#include "core/src/server/store/files_fixture.h"
#include "core/src/server/store/store_files.h"

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;

// Makes the text that the rows' time columns hold; a test takes an age off first, as in stamp(now
// - age), to write a row of that age.
std::string stamp(UtcTime time) {
  return *format_rfc3339(time);
}

// Each scenario stops the store's work at a known point (a crash), opens the store again and
// runs the first maintenance pass, as a restart does.
class MaintenanceTest : public FilesTest {
 protected:
  // The same call as in restart(), so a store opened again in the middle of a test works under the
  // limits its uploads were sealed with.
  void SetUp() override { use_small_limits(); }

  // Opens the store again with the same limits, as a restart does.
  void restart() { use_small_limits(); }

  // Writes the device row directly, without pairing. Each phone is named Anna, even one that a
  // test calls bob, and the expected library paths begin with that name. The same id() also makes
  // the upload ids, so tests use different numbers for phones and uploads.
  Uuid phone(std::uint8_t n) {
    run_sql(
        fmt::format("INSERT INTO devices (device_id, name, created_at) VALUES ('{}', 'Anna', "
                    "'2024-01-01T00:00:00Z')",
                    uuid_text(id(n))));
    return id(n);
  }
  // A verified file that waits in the blobs folder.
  void verified_blob(std::string_view content,
                     std::string_view verified_at = "2024-01-01T00:00:00Z") {
    // File and row are made by hand, so no upload belongs to them. The default date is far older
    // than kUnusedBlobAge by today's clock: a blob that should outlive a pass needs an item that
    // uses it, or a recent verified_at.
    glimmerbox_test::write_file(*layout::blob_path(library_.layout(), hash::sha256_hex(content)),
                                content);
    run_sql(fmt::format(
        "INSERT INTO blobs (sha256, size, state, verified_at) VALUES ('{}', {}, 'verified', '{}')",
        hash::sha256_hex(content), content.size(), verified_at));
  }
  // A missing row reads as "gone", which is no state of the table, so a deleted upload can be
  // compared like the others.
  std::string upload_state(const Uuid& upload_id) {
    return text("SELECT state FROM uploads WHERE upload_id = '" + uuid_text(upload_id) + "'")
        .value_or("gone");
  }
  // Counts the content's rows in whatever state, so 1 means recorded, be it waiting or stored, and
  // 0 means forgotten.
  std::int64_t blob_rows(std::string_view content) {
    return count("SELECT count(*) FROM blobs WHERE sha256 = '" + hash::sha256_hex(content) + "'");
  }
  // Every regular file below the library root outside the metadata folder, with its content.
  std::map<std::string, std::string> library_files() {
    // The map sorts by path, so a comparison doesn't depend on the order in which the directory is
    // walked.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(library_.root())) {
      const auto relative = fs::relative(entry.path(), library_.root());
      // Only the first part of the relative path is compared, so the whole metadata folder is left
      // out at whatever depth its files lie.
      if (entry.is_regular_file() && *relative.begin() != ".glimmerbox") {
        files[relative.generic_string()] = glimmerbox_test::read_file(entry.path());
      }
    }
    return files;
  }
  // Gives the checks the pass wants started. An empty list doesn't prove that the pass succeeded,
  // since a failure is only logged; the tests look at rows and files as well.
  std::vector<UploadCheck> first_pass() { return run_maintenance(store(), true); }

  // Where the items of these manifests are placed below the library root: the phone's name, the
  // year, then year and month.
  const fs::path item_ = fs::path("Anna") / "2024" / "2024-03";
};

TEST_F(MaintenanceTest, AFileMovedIntoTheLibraryButNotRecordedIsAdoptedAndItsItemStored) {
  const Uuid anna = phone(1);
  verified_blob("photo");
  // The photo is verified but the edit isn't there yet, so the item has to wait and its photo
  // stays in the blobs folder.
  ASSERT_EQ(ok(ingest(anna, manifest(anna, "L1",
                                     {resource("photo", "IMG_0001.HEIC"),
                                      resource("edit", "IMG_E0001.JPG", ResourceRole::Edited)})))
                .state,
            AssetState::Pending);
  // The edit arrived and its move was done when the program stopped: the photo's file lies under
  // the second numbered name (the first is taken by another file of the same size), the edit
  // still waits.
  fs::create_directories(library_.root() / item_);
  // Five bytes, like "photo", and under the name the search tries first. A search that went by
  // size would adopt this file; only its hash shows that it is another one.
  glimmerbox_test::write_file(library_.root() / item_ / "IMG_0001.HEIC", "phoTo");
  // Does the move without the row's update: the blob still counts as verified and has no library
  // path, while its file has left the blobs folder.
  fs::rename(*layout::blob_path(library_.layout(), hash::sha256_hex("photo")),
             library_.root() / item_ / "IMG_0001 (2).HEIC");
  // With the edit verified too, nothing is missing once the photo is adopted, so the same pass can
  // store the item.
  verified_blob("edit");

  restart();
  EXPECT_TRUE(first_pass().empty());
  EXPECT_EQ(text("SELECT path FROM blobs WHERE sha256 = '" + hash::sha256_hex("photo") + "'"),
            "Anna/2024/2024-03/IMG_0001 (2).HEIC");
  EXPECT_EQ(text("SELECT state FROM assets"), "stored");
  // The foreign file keeps its name and content, and the photo stays where it was found instead of
  // being placed a second time. The edit is named after the photo, not after its own IMG_E0001.
  EXPECT_EQ(library_files(), (std::map<std::string, std::string>{
                                 {"Anna/2024/2024-03/IMG_0001.HEIC", "phoTo"},
                                 {"Anna/2024/2024-03/IMG_0001 (2).HEIC", "photo"},
                                 {"Anna/2024/2024-03/IMG_0001_edited.JPG", "edit"},
                             }));
  EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE state = 'stored'"), 2);
  EXPECT_EQ(count("SELECT count(DISTINCT path) FROM blobs"), 2);
}

TEST_F(MaintenanceTest, AVerifiedFileThatIsNowhereIsForgottenAndItsUploadFailed) {
  const Uuid anna = phone(1);
  ASSERT_EQ(upload(anna, id(9), "photo"), UploadState::Verified);
  // The edit is missing, so the item waits and the photo isn't moved into the library. The copy in
  // the blobs folder is the only one, and deleting it below loses the file for good.
  ASSERT_TRUE(ingest(anna, manifest(anna, "L1",
                                    {resource("photo", "IMG_0001.HEIC"),
                                     resource("edit", "IMG_E0001.JPG", ResourceRole::Edited)})));
  fs::remove(*layout::blob_path(library_.layout(), hash::sha256_hex("photo")));

  // While the library is away nothing is declared lost.
  restart();
  const fs::path away = library_.root().string() + "-away";
  // The whole library is moved aside, as when its drive is unplugged. Every file then looks
  // missing, so a pass that trusted this would forget files that are still there.
  fs::rename(library_.root(), away);
  EXPECT_TRUE(first_pass().empty());
  fs::rename(away, library_.root());
  EXPECT_EQ(blob_rows("photo"), 1);
  EXPECT_EQ(upload_state(id(9)), "verified");

  // The same pass with the library back: now the absence counts. The row goes, and the upload
  // turns to failed, because "verified" would still claim that the desktop holds the file.
  EXPECT_TRUE(first_pass().empty());
  EXPECT_EQ(blob_rows("photo"), 0);
  EXPECT_EQ(upload_state(id(9)), "failed");
  EXPECT_EQ(text("SELECT failure_code || ': ' || failure_message FROM uploads"),
            "blob_lost: the verified file went missing on the desktop");
}

TEST_F(MaintenanceTest, AStrayDerivedFileIsDeletedAndARowWithoutItsFileDeleted) {
  const Uuid anna = phone(1);
  verified_blob("photo");
  const auto key = asset_key(anna, "L1");
  ASSERT_EQ(ok(ingest(anna, manifest(anna, "L1", {resource("photo", "IMG_0001.HEIC")}))).state,
            AssetState::Stored);
  // A thumbnail was written but its row not (the crash came between), and a preview's row
  // survived its file.
  auto [stray, stray_sha] =
      *write_derived_jpeg(store(), key, DerivedKind::Thumb, bytes_of("thumb-jpeg"));
  const auto [kept, kept_sha] =
      *write_derived_jpeg(store(), key, DerivedKind::Preview, bytes_of("preview-jpeg"));
  // write_derived_jpeg made files but no rows, so the rows are added here. The preview row names
  // the file just written; the thumb row names a well-formed path with a hash of 64 a's, which no
  // file has. The real thumb is therefore a stray, and the thumb row is without a file.
  run_sql(fmt::format(
      "INSERT INTO derived (asset_key, kind, source_sha256, sha256, size, width, height, path,"
      " updated_at) VALUES ('{0}', 'preview', '{1}', '{2}', 12, 1, 1, '{3}', 'x'),"
      " ('{0}', 'thumb', '{1}', '{4}', 3, 1, 1, '{5}', 'x')",
      key, hash::sha256_hex("photo"), kept_sha, kept, std::string(64, 'a'),
      derived_path(key, DerivedKind::Thumb, std::string(64, 'a'))->generic_string()));
  const auto seq_before = count("SELECT seq FROM assets");

  restart();
  EXPECT_TRUE(first_pass().empty());
  EXPECT_FALSE(fs::exists(library_.root() / stray));
  EXPECT_TRUE(fs::exists(library_.root() / kept));
  EXPECT_EQ(count("SELECT count(*) FROM derived"), 1);
  EXPECT_EQ(text("SELECT kind FROM derived"), "preview");
  // Deleting a derived row changes its item, so the item gets a higher seq.
  EXPECT_GT(count("SELECT seq FROM assets"), seq_before);
  // The kept preview lies in the metadata folder, which library_files leaves out; the one file
  // counted is the photo.
  EXPECT_EQ(library_files().size(), 1u);
}

// Rows and files are matched by path, whatever order the rows come in: here the rows' paths
// are out of order, two rows have no file and one file has no row.
TEST_F(MaintenanceTest, TheDerivedCheckMatchesRowsAndFilesByPathInAnyOrder) {
  const Uuid anna = phone(1);
  std::vector<std::string> keys;
  // Each local id also serves as its file's content and name, which gives three different blobs
  // and three stored items.
  for (const std::string local : {"L1", "L2", "L3"}) {
    verified_blob(local);
    keys.push_back(asset_key(anna, local));
    ASSERT_TRUE(ingest(anna, manifest(anna, local, {resource(local, local + ".HEIC")})));
  }
  // Sorted, so that the order of the keys matches the row order by which the items are renumbered
  // at the end.
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<std::string, std::string>> files;  // path and its JPEG's hash
  for (const std::string& key : keys) {
    files.push_back(*write_derived_jpeg(store(), key, DerivedKind::Thumb, bytes_of(key)));
  }
  const auto stray = *write_derived_jpeg(store(), keys[2], DerivedKind::Preview, bytes_of("p"));
  // A path of the right form that no file has, since its hash part is 64 a's.
  const auto nowhere = [&](const std::string& key, DerivedKind kind) {
    return derived_path(key, kind, std::string(64, 'a'))->generic_string();
  };
  struct Row {
    std::string key;
    std::string_view kind;
    std::string path;
  };
  // In order of key and kind, the rows name files 1 and 2, then none, then 0, then none, so most
  // name another item's file. A comparison that walked rows and files side by side without sorting
  // the paths would take good rows for lost ones.
  const std::vector<Row> rows = {
      {keys[0], "preview", files[1].first},
      {keys[0], "thumb", files[2].first},
      {keys[1], "preview", nowhere(keys[1], DerivedKind::Preview)},
      {keys[1], "thumb", files[0].first},
      {keys[2], "thumb", nowhere(keys[2], DerivedKind::Thumb)},
  };
  for (const Row& row : rows) {
    // Neither hash belongs to the file named, yet three of these rows must survive: the check goes
    // by the path, not by the content.
    run_sql(fmt::format(
        "INSERT INTO derived (asset_key, kind, source_sha256, sha256, size, width, height, path,"
        " updated_at) VALUES ('{}', '{}', '{}', '{}', 1, 1, 1, '{}', 'x')",
        row.key, row.kind, std::string(64, 'b'), std::string(64, 'c'), row.path));
  }
  // The highest number in use. Two items lose a row, so they get the next two: with 3 here,
  // keys[1] gets 4 and keys[2] gets 5.
  const auto seq_before = count("SELECT max(seq) FROM assets");

  restart();
  EXPECT_TRUE(first_pass().empty());
  for (const auto& [path, sha] : files) {
    EXPECT_TRUE(fs::exists(library_.root() / path)) << path;
  }
  EXPECT_FALSE(fs::exists(library_.root() / stray.first));
  // The sorted subquery fixes the order in which the rows are joined, so that they can be compared
  // as one text.
  EXPECT_EQ(text("SELECT group_concat(asset_key || ' ' || kind, ', ') FROM"
                 " (SELECT * FROM derived ORDER BY asset_key, kind)"),
            fmt::format("{0} preview, {0} thumb, {1} thumb", keys[0], keys[1]));
  // The items of the rows that went are renumbered in row order.
  EXPECT_EQ(count(fmt::format("SELECT seq FROM assets WHERE asset_key = '{}'", keys[1])),
            seq_before + 1);
  EXPECT_EQ(count(fmt::format("SELECT seq FROM assets WHERE asset_key = '{}'", keys[2])),
            seq_before + 2);
}

TEST_F(MaintenanceTest, AnUploadCaughtInItsCheckIsCheckedAgainAfterARestart) {
  const Uuid anna = phone(1);
  const std::string content = "0123456789";
  // Ten bytes in chunks of 4 make three chunks of 4, 4 and 2. Sealing comes before the chunks, so
  // it is the last chunk that completes the upload.
  auto sealed = seal_upload(store(), anna, id(7), Seal{10, 4, 3, hash::sha256_hex(content)});
  ASSERT_TRUE(sealed);
  // Another sealed upload misses a chunk: it isn't checked.
  ASSERT_TRUE(seal_upload(store(), anna, id(8), Seal{10, 4, 3, hash::sha256_hex(content)}));
  std::optional<UploadCheck> check;
  for (std::uint64_t i = 0; i < 3; ++i) {
    // substr stops at the end of the content, so the third piece is just "89".
    const std::string piece = content.substr(i * 4, 4);
    auto chunk =
        receive_chunk(store(), anna, id(7), i, 4, hash::sha256_hex(piece), bytes_of(piece));
    ASSERT_TRUE(chunk);
    // The second upload gets chunks 0 and 1 but not 2, and so stays sealed.
    if (i < 2) {
      ASSERT_TRUE(
          receive_chunk(store(), anna, id(8), i, 4, hash::sha256_hex(piece), bytes_of(piece)));
    }
    // Keeps the check from whichever chunk brought one, so that a later chunk without a check
    // doesn't overwrite it.
    check = chunk->check ? chunk->check : check;
  }
  ASSERT_TRUE(check);
  ASSERT_EQ(upload_state(id(7)), "verifying");
  // A periodic pass leaves a check that runs alone.
  EXPECT_TRUE(run_maintenance(store(), false).empty());
  EXPECT_EQ(upload_state(id(7)), "verifying");

  restart();
  // After a restart no check can still be running, so "verifying" now means cut off. The pass only
  // hands the check back; the upload stays in that state until the caller hashes the staging file
  // and passes the result to verify_upload, as below.
  const auto checks = first_pass();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].upload_id, id(7));
  EXPECT_EQ(upload_state(id(7)), "verifying");
  EXPECT_EQ(upload_state(id(8)), "sealed");
  ASSERT_TRUE(verify_upload(store(), checks[0], hash_staging_file(checks[0], nullptr)));
  EXPECT_EQ(upload_state(id(7)), "verified");
  EXPECT_EQ(blob_rows(content), 1);
}

// Stops every check once its file is recorded as a blob (or, for a file held already, its staging
// file deleted) and before its upload is set verified, as a process killed between the two.
class StopBeforeVerified {
 public:
  StopBeforeVerified() {
    // The plus turns the lambda, which captures nothing, into a plain function pointer. Returning
    // true stops the check, whichever upload it is for.
    set_before_verified_hook(+[](const UploadCheck&) { return true; });
  }
  // Clears the hook even when a failed assertion leaves the scope early; otherwise later checks
  // would be stopped too. Copying is ruled out because a copy's destructor would clear the hook
  // while the original still needs it.
  ~StopBeforeVerified() { set_before_verified_hook(nullptr); }
  StopBeforeVerified(const StopBeforeVerified&) = delete;
  StopBeforeVerified& operator=(const StopBeforeVerified&) = delete;
};

TEST_F(MaintenanceTest, AnUploadStoppedAfterItsFileWasProvenIsVerifiedAfterARestart) {
  enum class Held { No, Waiting, Stored };
  struct Case {
    std::string_view name;
    Held held;
  };
  const std::vector<Case> cases = {
      {"a new file: its blob row written", Held::No},
      {"a file waiting already: its fresh copy moved in", Held::Waiting},
      {"a file stored already: the staging file deleted", Held::Stored},
  };
  // The cases share one store, so each takes its ids from its own block of ten. The third case,
  // with n at 30, uses phone 30, upload 31, the other phone 32 and that phone's upload 33.
  std::uint8_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = fmt::format("file {}", n);
    const Uuid anna = phone(n);
    const Uuid upload_id = id(n + 1);
    const std::string local_id = fmt::format("L{}", n);
    if (c.held == Held::No) {
      // An item that waits for the file.
      ASSERT_EQ(
          ok(ingest(anna, manifest(anna, local_id, {resource(content, "IMG_0001.HEIC")}))).state,
          AssetState::Pending);
    } else if (c.held == Held::Waiting) {
      // Dated now, because the passes below run by the real clock and no item uses this file: with
      // the default date it would be deleted as unused.
      verified_blob(content, stamp(UtcTime(std::chrono::system_clock::now())));
    } else {
      const Uuid bob = phone(n + 2);
      // The item comes first, so that the file is moved into the library as soon as its upload is
      // verified; the next assertion makes sure of the starting state.
      ASSERT_TRUE(ingest(bob, manifest(bob, local_id, {resource(content, "IMG_0001.HEIC")})));
      ASSERT_EQ(upload(bob, id(n + 3), content), UploadState::Verified);
      ASSERT_EQ(text("SELECT state FROM blobs WHERE sha256 = '" + hash::sha256_hex(content) + "'"),
                "stored");
    }
    // Moves on only after all ids and names of this case have been taken from n.
    n += 10;

    // The chunk count is rounded up: "file 10" has 7 bytes, and (7 + 3) / 4 gives 2 chunks, "file"
    // and " 10".
    const Seal seal{content.size(), 4, (content.size() + 3) / 4, hash::sha256_hex(content)};
    std::optional<UploadCheck> check = ok(seal_upload(store(), anna, upload_id, seal)).check;
    for (std::uint64_t i = 0; i < seal.chunk_count; ++i) {
      const std::string piece = content.substr(i * 4, 4);
      auto chunk = ok(
          receive_chunk(store(), anna, upload_id, i, 4, hash::sha256_hex(piece), bytes_of(piece)));
      check = chunk.check ? chunk.check : check;
    }
    ASSERT_TRUE(check);
    {
      StopBeforeVerified stop;
      // The hook makes this fail, but only after the file was recorded or its staging copy
      // dropped. The two assertions after it confirm the state in between: the upload still
      // verifying, its staging file gone.
      ASSERT_FALSE(verify_upload(store(), *check, hash_staging_file(*check, nullptr)));
    }
    ASSERT_EQ(upload_state(upload_id), "verifying");
    ASSERT_FALSE(fs::exists(upload_part_path(store(), upload_id)));

    restart();
    // The pass has to settle this upload itself. A new check would have no staging file to hash
    // and would fail an upload whose file is held.
    for (const UploadCheck& started : first_pass()) {
      EXPECT_NE(started.upload_id, upload_id);
    }
    EXPECT_TRUE(run_maintenance(store(), false).empty());

    // The phone sees its upload verified and sends nothing again.
    const auto status = ok(upload_status(store(), anna, upload_id));
    EXPECT_EQ(status.state, UploadState::Verified);
    EXPECT_EQ(status.sha256, seal.sha256);
    EXPECT_EQ(status.failure, std::nullopt);
    // Repeating the same seal must be harmless: it answers with the verified state and starts no
    // further check.
    auto sealed_again = seal_upload(store(), anna, upload_id, seal);
    ASSERT_TRUE(sealed_again) << sealed_again.error().message();
    EXPECT_EQ(sealed_again->answer.state, UploadState::Verified);
    EXPECT_FALSE(sealed_again->check);
    EXPECT_EQ(blob_rows(content), 1);
    // Only in this case did the phone's own item wait for the file, so here the recovery must also
    // have moved it into the library and stored the item.
    if (c.held == Held::No) {
      EXPECT_EQ(
          text("SELECT state FROM assets WHERE asset_key = '" + asset_key(anna, local_id) + "'"),
          "stored");
      EXPECT_EQ(glimmerbox_test::read_file(library_.root() / "Anna" / "2024" / "2024-03" /
                                           "IMG_0001.HEIC"),
                content);
    }
  }
  // Looks over all three cases at once, since their uploads are all still in the same store.
  EXPECT_EQ(count("SELECT count(*) FROM uploads WHERE state = 'failed'"), 0);
}

// Only a proven file is taken without a hash: a staging file that is there is hashed, and one that
// is gone fails the upload unless a blob of its sealed hash and size is recorded.
TEST_F(MaintenanceTest, AfterARestartAnUploadIsVerifiedWithoutAHashOnlyWhenItsFileWasProven) {
  const Uuid anna = phone(1);
  ASSERT_TRUE(ingest(anna, manifest(anna, "L1", {resource("held", "IMG_0001.HEIC")})));
  ASSERT_EQ(upload(anna, id(2), "held"), UploadState::Verified);
  ASSERT_EQ(text("SELECT state FROM blobs"), "stored");
  const Uuid bob = phone(3);
  // Seals under the hash of `claimed` but with the size of `content`, then sends the content's
  // real bytes. Each chunk's own hash is right, so the chunks are accepted and the lie could only
  // show in the whole file's check. The check that the last chunk yields is dropped, which leaves
  // the upload as a stop would.
  const auto send = [&](const Uuid& upload_id, const std::string& content,
                        std::string_view claimed) {
    ASSERT_TRUE(
        seal_upload(store(), bob, upload_id,
                    Seal{content.size(), 4, (content.size() + 3) / 4, hash::sha256_hex(claimed)}));
    for (std::uint64_t i = 0; i * 4 < content.size(); ++i) {
      const std::string piece = content.substr(i * 4, 4);
      ASSERT_TRUE(
          receive_chunk(store(), bob, upload_id, i, 4, hash::sha256_hex(piece), bytes_of(piece)));
    }
    ASSERT_EQ(upload_state(upload_id), "verifying");
  };
  // Other bytes under the held file's hash, caught in their check with the staging file there.
  send(id(4), "HELD", "held");
  // The held file's hash with another size, the staging file gone.
  send(id(5), "held, longer", "held");
  fs::remove(upload_part_path(store(), id(5)));
  // A file of which nothing is recorded, the staging file gone.
  send(id(6), "other", "other");
  fs::remove(upload_part_path(store(), id(6)));

  restart();
  const auto checks = first_pass();
  // Upload 4 alone has something left to hash. It must come back as a check and not be taken as
  // verified because of the matching blob.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].upload_id, id(4));
  EXPECT_EQ(upload_state(id(4)), "verifying");
  for (const Uuid& gone : {id(5), id(6)}) {
    EXPECT_EQ(ok(upload_status(store(), bob, gone)).failure,
              (UploadFailure{"staging_missing", "the staging file is gone"}));
  }
}

TEST_F(MaintenanceTest, AbandonedUploadsTokensAndFilesGoByTheirAgeAndNothingElse) {
  const Uuid anna = phone(1);
  const UtcTime now = at("2024-06-30T12:00:00Z");
  const auto ago = [&](std::chrono::seconds age) { return stamp(now - age); };
  using std::chrono::hours;
  const auto days = [](int n) { return hours(24 * n); };
  // Each upload gets a staging file, whatever its state, and the seal hash of the content "old",
  // which ties the verified one to the blob deleted below.
  const auto upload_row = [&](std::uint8_t n, std::string_view state, std::string updated) {
    run_sql(fmt::format(
        "INSERT INTO uploads (upload_id, device_id, chunk_size, state, seal_sha256, created_at,"
        " updated_at) VALUES ('{}', '{}', 4, '{}', '{}', '{}', '{}')",
        uuid_text(id(n)), uuid_text(anna), state, hash::sha256_hex("old"), updated, updated));
    glimmerbox_test::write_file(upload_part_path(store(), id(n)), "part");
  };
  // Fifteen and thirteen days lie on either side of kIdleUploadAge, which is 14.
  upload_row(1, "receiving", ago(days(15)));
  run_sql(fmt::format("INSERT INTO upload_chunks VALUES ('{}', 0, 4, 'x', 'x')", uuid_text(id(1))));
  upload_row(2, "receiving", ago(days(13)));
  // At 40 days both are past the idle age, but that limit covers receiving and sealed uploads
  // only, so neither row is deleted.
  upload_row(3, "verifying", ago(days(40)));
  upload_row(4, "verified", ago(days(40)));
  const auto uploads = layout::uploads_dir(library_.layout());
  // Of these three names only the one made of an upload id and ".part" counts as a staging file;
  // the others must stay.
  glimmerbox_test::write_file(uploads / "not-an-id.part", "x");
  glimmerbox_test::write_file(uploads / (uuid_text(id(5)) + ".part"), "x");  // no upload
  glimmerbox_test::write_file(uploads / "notes.txt", "x");

  const auto token = [&](std::string_view name, std::string expires,
                         std::optional<std::string> used) {
    run_sql(fmt::format(
        "INSERT INTO pairing_tokens (token_sha256, created_at, expires_at, used_at) VALUES"
        " ('{}', 'x', '{}', {})",
        name, expires, used ? "'" + *used + "'" : "NULL"));
  };
  // An unused token goes once it has expired, here by a minute. A used one goes by its time of
  // use: "used-23h" expired a day ago and still stays, while "used-25h" is past kUsedTokenAge.
  token("expired", ago(std::chrono::minutes(1)), std::nullopt);
  token("open", stamp(now + std::chrono::minutes(5)), std::nullopt);
  token("used-23h", ago(hours(24)), ago(hours(23)));
  token("used-25h", ago(hours(26)), ago(hours(25)));

  // One day to either side of kUnusedBlobAge, with no item using either file.
  verified_blob("old", ago(days(31)));
  verified_blob("recent", ago(days(29)));
  const auto tokens_left = [&] {
    return *sql::texts(store().conn(), "SELECT token_sha256 FROM pairing_tokens ORDER BY 1");
  };

  const auto counts = ok(housekeeping(store(), now));
  // One idle upload, two staging files and one blob. Three staging files disappear, but that of
  // upload 1 goes with its upload and isn't counted again; the two are those of the verified
  // upload 4 and of id 5, which has no upload.
  EXPECT_EQ(counts, (HousekeepingCounts{1, 2, 1}));
  EXPECT_EQ(upload_state(id(1)), "gone");
  EXPECT_EQ(count("SELECT count(*) FROM upload_chunks"), 0);
  EXPECT_FALSE(fs::exists(upload_part_path(store(), id(1))));
  EXPECT_EQ(upload_state(id(2)), "receiving");
  EXPECT_EQ(upload_state(id(3)), "verifying");
  EXPECT_TRUE(fs::exists(upload_part_path(store(), id(3))));
  EXPECT_EQ(upload_state(id(4)), "failed");  // its file went unused for 30 days
  EXPECT_FALSE(fs::exists(upload_part_path(store(), id(4))));
  EXPECT_EQ(text("SELECT failure_code || ': ' || failure_message FROM uploads WHERE upload_id = '" +
                 uuid_text(id(4)) + "'"),
            "blob_lost: no asset used this file for 30 days, so the desktop removed it");
  EXPECT_TRUE(fs::exists(uploads / "not-an-id.part"));
  EXPECT_FALSE(fs::exists(uploads / (uuid_text(id(5)) + ".part")));
  EXPECT_TRUE(fs::exists(uploads / "notes.txt"));
  EXPECT_EQ(tokens_left(), (std::vector<std::string>{"open", "used-23h"}));
  EXPECT_EQ(blob_rows("old"), 0);
  EXPECT_FALSE(fs::exists(*layout::blob_path(library_.layout(), hash::sha256_hex("old"))));
  EXPECT_EQ(blob_rows("recent"), 1);

  // Nothing more to do the next time.
  EXPECT_EQ(ok(housekeeping(store(), now)), (HousekeepingCounts{}));
}

TEST_F(MaintenanceTest, OldTemporaryFilesOfTheMetadataFolderGoAndLookAlikesStay) {
  // Ages against a moment long past, so that only the pass's own "now" can find them old.
  const UtcTime now = at("2024-06-30T12:00:00Z");
  const auto metadata = layout::metadata_dir(library_.root());
  const std::string id_a = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string id_b = "0f6d1a54-9f4e-4d36-8c5e-2f1b8c2a7d10";
  using std::chrono::hours;
  struct Case {
    std::string name;
    hours age;
    bool removed;
  };
  // A file goes only if its name is some name, a dot, a lowercase UUID with dashes and ".tmp", and
  // it is more than a day old. Each look-alike breaks one part of that: no UUID, capitals, no
  // dashes, a dash for the dot, nothing before the dot, a further ending, a capital ending, an
  // extra character, or a subfolder.
  const std::vector<Case> cases = {
      {"identity.key." + id_a + ".tmp", hours(48), true},
      {"library.json." + id_b + ".tmp", hours(25), true},
      {"identity.key." + id_b + ".tmp", hours(23), false},  // a write may still be on it
      {"removed-phones.json.tmp", hours(48), false},
      {"identity.key.67E55044-10B1-426F-9247-BB680E5FE0C8.tmp", hours(48), false},
      {"identity.key.67e5504410b1426f9247bb680e5fe0c8.tmp", hours(48), false},
      {"identity.key-" + id_a + ".tmp", hours(48), false},
      {"." + id_a + ".tmp", hours(48), false},
      {"identity.key." + id_a + ".tmp.old", hours(48), false},
      {"identity.key." + id_a + ".TMP", hours(48), false},
      {"notes." + id_a + "x.tmp", hours(48), false},
      {"sidecars/x." + id_a + ".tmp", hours(48), false},  // only the metadata folder itself
  };
  const auto set_age = [&](const fs::path& path, hours age) {
    // File times are kept on the file clock, so the moment on the system clock has to be converted
    // first.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(now - age));
  };
  for (const auto& c : cases) {
    // Writing sets the modification time to the present, so the age is set afterwards.
    glimmerbox_test::write_file(metadata / c.name, "half a key");
    set_age(metadata / c.name, c.age);
  }
  // Entries of that name that aren't files.
  const auto folder = metadata / ("a-folder." + id_a + ".tmp");
  fs::create_directory(folder);
  set_age(folder, hours(48));
  const auto link = metadata / ("a-link." + id_a + ".tmp");
  // Its target is 48 hours old, so a pass that followed links would take this for an old file.
  fs::create_symlink(metadata / cases.back().name, link);  // to an old file

  EXPECT_EQ(ok(housekeeping(store(), now)), (HousekeepingCounts{0, 0, 0, 2}));
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(metadata / c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ok(housekeeping(store(), now)), (HousekeepingCounts{}));
  // A day later the fresh one is old too.
  EXPECT_EQ(ok(housekeeping(store(), now + hours(24))), (HousekeepingCounts{0, 0, 0, 1}));
}

TEST_F(MaintenanceTest, ADailyBackupIsMadeAndAfterAFailureTriedAgainAnHourLater) {
  const auto status = [&] { return ok(index_backup_status(store())); };
  EXPECT_FALSE(status().newest);
  EXPECT_EQ(status().copies, 0u);

  // The backups folder can't be used: a file stands in its place.
  const fs::path folder = index_backup::backups_dir(layout::metadata_dir(library_.root()));
  fs::remove_all(folder);
  glimmerbox_test::write_file(folder, "in the way");
  const UtcTime ten = at("2024-06-01T10:00:00Z");
  (void)run_maintenance(store(), false, ten);
  // The run itself reports nothing, so the failure shows only in what the store keeps. Its time is
  // the run's own moment, from which the hour of waiting is counted.
  ASSERT_TRUE(store().last_backup_failure());
  EXPECT_EQ(store().last_backup_failure()->at, ten);

  fs::remove(folder);
  fs::create_directories(folder);
  (void)run_maintenance(store(), false, at("2024-06-01T10:59:59Z"));
  // One second short of an hour after the failure: the folder is usable again, but no backup is
  // tried and the old error is still shown.
  EXPECT_EQ(status().copies, 0u);
  EXPECT_EQ(status().last_error, store().last_backup_failure()->text);
  (void)run_maintenance(store(), false, at("2024-06-01T11:00:00Z"));
  // Exactly an hour is enough, since the wait holds only while the failure is younger than
  // kBackupRetryWait. The success also clears the kept failure.
  EXPECT_FALSE(store().last_backup_failure());
  EXPECT_EQ(status().copies, 2u);  // the library drive's and this PC's
  EXPECT_FALSE(status().last_error);
  ASSERT_TRUE(status().newest);
  EXPECT_EQ(status().newest->made_at, "2024-06-01T11:00:00Z");

  // One a day.
  (void)run_maintenance(store(), false, at("2024-06-02T10:59:59Z"));
  // Counts the library's folder alone. One second short of a day after the first backup there is
  // still one copy; at a full 24 hours the second is made.
  EXPECT_EQ(index_backup::read_backup_folder(folder, index_backup::Location::library)->size(), 1u);
  (void)run_maintenance(store(), false, at("2024-06-02T11:00:00Z"));
  EXPECT_EQ(index_backup::read_backup_folder(folder, index_backup::Location::library)->size(), 2u);

  // A backup asked for is always tried, and its failure kept.
  fs::remove_all(folder);
  glimmerbox_test::write_file(folder, "in the way");
  // The last backup succeeded at this point, and the request is made regardless of the schedule;
  // its failure is kept just like that of a scheduled one.
  EXPECT_FALSE(back_up_index_now(store()));
  ASSERT_TRUE(store().last_backup_failure());
  fs::remove(folder);
  EXPECT_EQ(status().last_error, store().last_backup_failure()->text);
}

// The backup copies the index through a connection of its own, so the store's connection writes
// an upload's chunk row and commits it while the copy is being made.
TEST_F(MaintenanceTest, AChunkRowIsWrittenWhileTheDailyBackupCopiesTheIndex) {
  const Uuid anna = phone(1);
  const std::string upload_id = uuid_text(id(9));
  run_sql(fmt::format(
      "INSERT INTO uploads (upload_id, device_id, chunk_size, state, created_at, updated_at)"
      " VALUES ('{}', '{}', 4, 'receiving', '2024-06-01T12:00:00Z', '2024-06-01T12:00:00Z')",
      upload_id, uuid_text(anna)));
  // The three steps of a caller that shares the store: begin_maintenance under the lock,
  // run_daily_backup without it, record_backup under the lock again.
  MaintenanceRun run = begin_maintenance(store(), false, kNoon);
  ASSERT_TRUE(run.backup);
  std::optional<ApiResult<void>> written;
  // Runs in the middle of the copy. `written` stays empty if it isn't called, so the test can tell
  // a write that failed from one that never took place.
  run.backup->places.while_copying = [&] {
    written = sql::in_transaction(store().conn(), [&]() -> ApiResult<void> {
      GX_TRY(sql::execute(store().conn(),
                          "INSERT INTO upload_chunks (upload_id, chunk_index, length, sha256,"
                          " received_at) VALUES (?1, 0, 4, ?2, ?3)",
                          {upload_id, hash::sha256_hex("abcd"), "2024-06-01T12:00:00Z"}));
      return {};
    });
  };
  const auto made = run_daily_backup(*run.backup, kNoon);
  ASSERT_TRUE(made) << made.error().display();
  // The result holds an optional: the first assertion rules out a failure, this one a backup that
  // wasn't due.
  ASSERT_TRUE(*made);
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written) << written->error().message();
  EXPECT_EQ(count("SELECT count(*) FROM upload_chunks"), 1);
  record_backup(store(), made, kNoon);
  EXPECT_FALSE(store().last_backup_failure());
  EXPECT_EQ(ok(index_backup_status(store())).newest->name, (*made)->name);
}

TEST_F(MaintenanceTest, APassOnALibraryThatWentAwayChangesNothingAndTheBackupScheduleStillRuns) {
  const Uuid anna = phone(1);
  ASSERT_EQ(upload(anna, id(9), "photo"), UploadState::Verified);
  const fs::path away = library_.root().string() + "-away";
  fs::rename(library_.root(), away);
  std::vector<UploadCheck> checks;
  // Called directly, because run_maintenance would only log the error. The date lies far ahead, so
  // that age limits alone would give the pass something to delete.
  auto passed = maintenance_pass(store(), true, at("2030-01-01T00:00:00Z"), checks);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().code(), "library_unavailable");
  (void)run_maintenance(store(), true, at("2030-01-01T00:00:00Z"));
  // The failed pass didn't keep the backup from being tried; with the library away that failed as
  // well, and its failure was kept.
  EXPECT_TRUE(store().last_backup_failure());
  fs::rename(away, library_.root());
  EXPECT_EQ(upload_state(id(9)), "verified");
  EXPECT_EQ(blob_rows("photo"), 1);
}

}  // namespace
}  // namespace glimmerbox_core::server::store
