/*
 * Drives ingest and store_asset_files against a library folder and its database, then checks the
 * answer, the files on disk and the rows. A typical test adds a phone row and verified blobs,
 * sends a manifest that names the same contents, and finds the files under their library names.
 * The order of those steps decides the outcome: a blob that is there before ingest lets the item
 * be stored in that call, and one that comes later leaves it pending until store_waiting_assets
 * runs. Some tests edit rows by SQL to reach states such as a removed item or a bad stored folder.
 * The last two watch single file calls or make them fail.
 */
#include "core/src/server/store/store_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/server/store/files_fixture.h"
#include "core/src/server/store/placement.h"
#include "core/src/server/store/sql.h"
#include "tests/support/file_calls.h"

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::FileCalls;
using platform::FileCall;

// The helpers write rows directly, which lets a test pick the starting state. A phone row starts
// with no folder, so the first item placed for that phone makes the choice.
class StoreFilesTest : public FilesTest {
 protected:
  // A file that waits, verified, in the blobs folder.
  void verified_blob(std::string_view content) {
    // The hash both locates the waiting file and keys its row, so a manifest resource made from
    // the same content finds it.
    const auto sha256 = hash::sha256_hex(content);
    glimmerbox_test::write_file(*layout::blob_path(library_.layout(), sha256), content);
    // The size is the content's real byte count. The path and stored_at stay unset here, because
    // place_verified_files fills them in when it moves the file.
    run_sql(fmt::format(
        "INSERT INTO blobs (sha256, size, state, verified_at) VALUES ('{}', {}, 'verified', "
        "'2024-01-01T00:00:00Z')",
        sha256, content.size()));
  }
  // A phone row as pairing leaves it, with the names it is shown under.
  Uuid phone(std::uint8_t n, std::optional<std::string> name,
             std::optional<std::string> desktop_name = std::nullopt) {
    // Turns a name into an SQL literal. A missing name becomes a bare NULL, which differs from an
    // empty text: phone_folder_for falls back from desktop_name to name only on NULL.
    const auto quoted = [](const std::optional<std::string>& text) {
      if (!text) {
        return std::string("NULL");
      }
      std::string quoted = "'";
      for (const char c : *text) {
        // A quote inside the text is doubled, so Anna's phone is written as 'Anna''s phone' and
        // doesn't end the literal early.
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
      }
      return quoted + "'";
    };
    run_sql(fmt::format(
        "INSERT INTO devices (device_id, name, desktop_name, created_at) VALUES ('{}', {}, {}, "
        "'2024-01-01T00:00:00Z')",
        uuid_text(id(n)), quoted(name), quoted(desktop_name)));
    // The id depends on n alone, so a test can name the same phone again later with id(n).
    return id(n);
  }
  std::optional<std::string> folder_of(const Uuid& device) {
    return text("SELECT folder FROM devices WHERE device_id = '" + uuid_text(device) + "'");
  }
  // Not a plain lookup: the first call for a phone picks its folder and writes it to the devices
  // row, and later calls return that one.
  fs::path item_folder(const Uuid& device) {
    return ok(phone_folder_for(store(), uuid_text(device), fs::path("2024") / "2024-03"));
  }
};

// Covers both destinations of resource_place: the photo and the edit go to the phone's item
// folder, the adjustment data to the sidecars tree, which has no level for the phone.
TEST_F(StoreFilesTest, AnItemsFilesLieSideBySideAndItsSidecarsUnderTheMetadataFolder) {
  const auto anna = phone(1, "Anna's phone");
  verified_blob("photo");
  verified_blob("edit");
  verified_blob("plist");
  auto answer = ok(ingest(
      anna, manifest(anna, "L1",
                     {resource("photo", "IMG_0001.HEIC"),
                      resource("edit", "FullSizeRender.jpg", ResourceRole::Edited),
                      resource("plist", "Adjustments.plist", ResourceRole::AdjustmentData)})));
  EXPECT_EQ(answer.state, AssetState::Stored);
  const auto item = library_.root() / "Anna's phone" / "2024" / "2024-03";
  EXPECT_EQ(glimmerbox_test::read_file(item / "IMG_0001.HEIC"), "photo");
  // The edit takes its stem from the item's photo and its extension from its own file: IMG_0001
  // and FullSizeRender.jpg give IMG_0001_edited.jpg.
  EXPECT_EQ(glimmerbox_test::read_file(item / "IMG_0001_edited.jpg"), "edit");
  EXPECT_EQ(glimmerbox_test::read_file(library_.root() / ".glimmerbox" / "sidecars" / "2024" /
                                       "2024-03" / "IMG_0001.adjustment_data.plist"),
            "plist");
  EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE state = 'stored' AND stored_at IS NOT NULL"),
            3);
  // The path in the index is relative to the library root, for sidecars too.
  EXPECT_EQ(text("SELECT path FROM blobs WHERE sha256 = '" + hash::sha256_hex("plist") + "'"),
            ".glimmerbox/sidecars/2024/2024-03/IMG_0001.adjustment_data.plist");
}

TEST_F(StoreFilesTest, WithoutFoldersByPhoneFilesGoToDatedFoldersAtTheTop) {
  // Must come before ingest, since the setting is read while the item's files are being placed.
  dated_folders_only();
  const auto anna = phone(1, "Anna");
  verified_blob("photo");
  ASSERT_EQ(ok(ingest(anna, manifest(anna, "L1", {resource("photo", "a.jpg")}))).state,
            AssetState::Stored);
  EXPECT_TRUE(fs::exists(library_.root() / "2024" / "2024-03" / "a.jpg"));
  // phone_folder_for returns before it looks at the phone's row, so no folder is chosen or
  // recorded.
  EXPECT_EQ(folder_of(anna), std::nullopt);
}

// No devices row is made for id(5). The item is still stored, since phone_folder_for answers a
// missing row with the dated folder instead of an error.
TEST_F(StoreFilesTest, AnItemOfAPhoneWithoutARowGoesToTheDatedFolder) {
  verified_blob("photo");
  ASSERT_EQ(ok(ingest(id(5), manifest(id(5), "L1", {resource("photo", "a.jpg")}))).state,
            AssetState::Stored);
  EXPECT_TRUE(fs::exists(library_.root() / "2024" / "2024-03" / "a.jpg"));
}

// The calls build on each other: each folder chosen here counts as taken for the phones after it,
// so their order matters.
TEST_F(StoreFilesTest, PhoneFoldersAreChosenOnceUnderFreeNames) {
  const auto dated = fs::path("2024") / "2024-03";
  EXPECT_EQ(item_folder(phone(1, "")), fs::path("Phone") / dated);
  // The desktop name wins over the phone's own. A bare year gets a suffix, which keeps it apart
  // from the year folders at the library top.
  EXPECT_EQ(item_folder(phone(2, "My phone", "2024")), fs::path("2024 phone") / dated);
  EXPECT_EQ(item_folder(phone(3, "Anna")), fs::path("Anna") / dated);
  // Names are compared in lowercase, so "anna" meets the recorded "Anna" at k = 1 and gets its
  // number at k = 2, while its own spelling is kept.
  EXPECT_EQ(item_folder(phone(4, "anna")), fs::path("anna (2)") / dated);
  EXPECT_EQ(item_folder(phone(5, "ÄNNE")), fs::path("ÄNNE") / dated);
  // The comparison must fold letters outside ASCII as well, or these two would count as different
  // names.
  EXPECT_EQ(item_folder(phone(6, "änne")), fs::path("änne (2)") / dated);
  // With both names NULL the shown name is empty, which gives "Phone" as for the first phone, and
  // that is taken by now.
  EXPECT_EQ(item_folder(phone(7, std::nullopt)), fs::path("Phone (2)") / dated);
  // Renamed later: the folder stays.
  run_sql("UPDATE devices SET desktop_name = 'Bob' WHERE device_id = '" + uuid_text(id(3)) + "'");
  // A recorded folder is returned before the names are considered, so a rename can't split a
  // phone's files over two folders.
  EXPECT_EQ(item_folder(id(3)), fs::path("Anna") / dated);
}

TEST_F(StoreFilesTest, AFileAtTheTopKeepsItsNameAndAnUnclaimedFolderIsTakenOver) {
  glimmerbox_test::write_file(library_.root() / "Anna", "a file");
  glimmerbox_test::write_file(library_.root() / "Bob" / "old.jpg", "old");
  // The link leads to a real directory outside the library. It is refused because symlink_status
  // reports the link itself; a check that followed it would see a directory and take the name.
  fs::create_directory_symlink(library_.root().parent_path(), library_.root() / "Eve");
  const auto dated = fs::path("2024") / "2024-03";
  EXPECT_EQ(item_folder(phone(1, "Anna")), fs::path("Anna (2)") / dated);
  EXPECT_EQ(item_folder(phone(2, "Bob")), fs::path("Bob") / dated);
  EXPECT_EQ(item_folder(phone(3, "Eve")), fs::path("Eve (2)") / dated);
  EXPECT_EQ(glimmerbox_test::read_file(library_.root() / "Bob" / "old.jpg"), "old");
}

// The stored folder is used as it stands, so the refusal has to come when the file is placed,
// before anything moves.
TEST_F(StoreFilesTest, AnUnsafeStoredFolderKeepsTheFileWaiting) {
  std::uint8_t n = 1;
  // The folder column is covered by no MAC: a folder that leads into the metadata folder or a
  // hidden one is refused as one that leaves the library is.
  for (const std::string folder :
       {"..", "/tmp/elsewhere", ".glimmerbox", "x/.hidden", ".glimmerbox/sidecars"}) {
    SCOPED_TRACE(folder);
    const auto device = phone(n, "Anna");
    run_sql(fmt::format("UPDATE devices SET folder = '{}' WHERE device_id = '{}'", folder,
                        uuid_text(device)));
    // The folder is part of the content, so each round has a blob of its own, with its own hash
    // and row.
    const auto content = "photo " + folder;
    verified_blob(content);
    const auto local_id = fmt::format("L{}", n++);
    auto failed = ingest(device, manifest(device, local_id, {resource(content, "a.jpg")}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "bad_request");
    EXPECT_EQ(failed.error().message(),
              fmt::format("unsafe library folder: {}/2024/2024-03", folder));
    // The file still waits under its hash and the item is still pending, so a later try can place
    // it once the folder is usable.
    EXPECT_TRUE(fs::exists(*layout::blob_path(library_.layout(), hash::sha256_hex(content))));
    EXPECT_EQ(
        text("SELECT state FROM assets WHERE asset_key = '" + asset_key(device, local_id) + "'"),
        "pending");
  }
}

// Two items share one overlong name, so the shortened name must also leave room for what is added
// to it: the number, the edit's suffix and the sidecar's role.
TEST_F(StoreFilesTest, AnItemWhoseNamesAreLongerThanTheDiskAllowsIsStored) {
  std::string name;
  for (int i = 0; i < 90; ++i) {
    name += "写";
  }
  name += ".jpg";  // 274 bytes
  const auto anna = phone(1, "Anna");
  verified_blob("photo");
  verified_blob("edit");
  verified_blob("plist");
  verified_blob("second photo");
  ASSERT_EQ(
      ok(ingest(anna,
                manifest(anna, "L1",
                         {resource("photo", name),
                          resource("edit", "FullSizeRender.jpg", ResourceRole::Edited),
                          resource("plist", "Adjustments.plist", ResourceRole::AdjustmentData)})))
          .state,
      AssetState::Stored);
  ASSERT_EQ(ok(ingest(anna, manifest(anna, "L2", {resource("second photo", name)}))).state,
            AssetState::Stored);
  const auto item = library_.root() / "Anna" / "2024" / "2024-03";
  // The expected name comes from the same function the code uses, so this part checks only where
  // the files lie; the loop below checks the length in bytes.
  const auto stored = safe_file_name(name);
  EXPECT_EQ(glimmerbox_test::read_file(item / stored), "photo");
  EXPECT_EQ(glimmerbox_test::read_file(item / numbered_name(stored, 2)), "second photo");
  EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE state = 'stored'"), 4);
  for (const auto& path : ok(sql::texts(store().conn(), "SELECT path FROM blobs"))) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(fs::is_regular_file(library_.root() / path));
    EXPECT_LE(fs::path(path).filename().native().size(), kMaxNameBytes);
  }
}

// Two resources of one item carry the same hash. The first to be placed sets the blob to stored,
// and the second reads that state and is skipped, so only a.jpg appears.
TEST_F(StoreFilesTest, AStoredItemIsNotStoredAgainAndASharedFileIsPlacedOnce) {
  const auto anna = phone(1, "Anna");
  verified_blob("photo");
  auto m = manifest(
      anna, "L1",
      {resource("photo", "a.jpg"), resource("photo", "a-copy.jpg", ResourceRole::Alternate)});
  ASSERT_EQ(ok(ingest(anna, m)).state, AssetState::Stored);
  const auto seq_after = seq();
  EXPECT_EQ(ok(store_asset_files(store(), asset_key(anna, "L1"))), AssetState::Stored);
  // An item already stored returns before take_seq, so phones aren't told of a change that didn't
  // happen.
  EXPECT_EQ(seq(), seq_after);
  EXPECT_FALSE(fs::exists(library_.root() / "Anna" / "2024" / "2024-03" / "a-copy.jpg"));
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 1);
}

TEST_F(StoreFilesTest, PendingRemovedAndVanishedItems) {
  const auto anna = phone(1, "Anna");
  ASSERT_EQ(ok(ingest(anna, manifest(anna, "L1", {resource("photo", "a.jpg")}))).state,
            AssetState::Pending);
  // The blob has no row at all, so asking again changes nothing and isn't an error.
  EXPECT_EQ(ok(store_asset_files(store(), asset_key(anna, "L1"))), AssetState::Pending);
  run_sql("UPDATE assets SET state = 'removed'");
  // The removed state is checked before the blobs, so the answer is removed although the photo
  // never arrived.
  EXPECT_EQ(ok(store_asset_files(store(), asset_key(anna, "L1"))), AssetState::Removed);
  auto vanished = store_asset_files(store(), std::string(64, 'f'));
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().message(), fmt::format("asset {} vanished", std::string(64, 'f')));
}

TEST_F(StoreFilesTest, OneFailingItemDoesNotHoldBackAnotherWaitingForTheSameFile) {
  log::Capture logs;
  const auto anna = phone(1, "Anna");
  const auto bob = phone(2, "Bob");
  // Both manifests come before the blob, which leaves both items pending and waiting for the same
  // hash.
  ASSERT_TRUE(ingest(anna, manifest(anna, "L1", {resource("photo", "a.jpg")})));
  ASSERT_TRUE(ingest(bob, manifest(bob, "L2", {resource("photo", "b.jpg")})));
  run_sql("UPDATE devices SET folder = '..' WHERE device_id = '" + uuid_text(anna) + "'");
  verified_blob("photo");
  // Anna's item fails on its folder before its file moves, so the blob stays verified and Bob's
  // item can still place it. The failure is logged and the loop goes on.
  store_waiting_assets(store(), hash::sha256_hex("photo"));
  EXPECT_TRUE(fs::exists(library_.root() / "Bob" / "2024" / "2024-03" / "b.jpg"));
  EXPECT_EQ(count("SELECT count(*) FROM assets WHERE state = 'stored'"), 1);
  EXPECT_TRUE(logs.contains("commit failed; will retry"));
}

// Two recovered items share files with the phone's item: one keeps a file of its own, the other
// loses both and must be dropped. Its album membership and the album's cover have to pass to the
// phone's item.
TEST_F(StoreFilesTest, FilesOfRecoveredItemsGoBackToThePhonesOwnItem) {
  const auto anna = phone(1, "Anna");
  // Rows are written as stored items of the device id 'recovered', the one whose items give up
  // their files.
  const auto insert_recovered = [&](std::string_view key, std::vector<std::string_view> files) {
    run_sql(fmt::format(
        "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
        "updated_at) VALUES ('{}', 'recovered', '{}', 'photo', 'stored', 'x', 'x')",
        key, key));
    for (const auto file : files) {
      run_sql(fmt::format(
          "INSERT INTO resources (asset_key, sha256, role, size, filename, added_at) VALUES "
          "('{}', '{}', 'original', 1, 'f', 'x')",
          key, hash::sha256_hex(file)));
    }
  };
  const std::string partly(64, 'a');
  const std::string wholly(64, 'b');
  insert_recovered(partly, {"photo", "other"});
  insert_recovered(wholly, {"photo", "edit"});
  run_sql(
      "INSERT INTO albums (album_id, name, cover, seq, created_at, updated_at) VALUES "
      "('al', 'Trip', '" +
      wholly + "', 1, 'x', 'x')");
  run_sql("INSERT INTO album_items (album_id, asset_key, added_at) VALUES ('al', '" + wholly +
          "', 'x')");
  verified_blob("photo");
  verified_blob("edit");
  const auto key = asset_key(anna, "L1");
  ASSERT_EQ(ok(ingest(anna, manifest(anna, "L1",
                                     {resource("photo", "a.jpg"),
                                      resource("edit", "e.jpg", ResourceRole::Edited)})))
                .state,
            AssetState::Stored);
  // Only the photo was taken back; "other" isn't part of the phone's item, so this recovered item
  // lives on.
  EXPECT_EQ(count("SELECT count(*) FROM resources WHERE asset_key = '" + partly + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM assets WHERE asset_key = '" + wholly + "'"), 0);
  // The removal takes its change number after the phone's item took its own, so a reader going by
  // number meets the replacement before the removal.
  EXPECT_GT(count("SELECT seq FROM removed_assets WHERE asset_key = '" + wholly + "'"),
            count("SELECT seq FROM assets WHERE asset_key = '" + key + "'"));
  EXPECT_EQ(text("SELECT asset_key FROM album_items"), key);
  EXPECT_EQ(text("SELECT cover FROM albums"), key);
}

// The row that says a file is stored is written after the file is moved in, so a folder whose
// name is flushed before that move is on the disk before the row.
TEST_F(StoreFilesTest, EveryNewFoldersNameIsFlushedBeforeAFileIsMovedIntoIt) {
  const auto anna = phone(1, "Anna");
  verified_blob("photo");
  verified_blob("plist");
  // Created after the blobs are written, so that their writes aren't among the calls compared
  // below.
  FileCalls calls;
  ASSERT_EQ(ok(ingest(anna, manifest(anna, "L1",
                                     {resource("photo", "a.jpg"),
                                      resource("plist", "x.plist", ResourceRole::AdjustmentData)})))
                .state,
            AssetState::Stored);
  const auto root = library_.root();
  const auto sidecars = layout::sidecars_dir(library_.layout());
  // Each file is listed with the folders that gain a new entry on the way to it: making Anna
  // changes the root, making 2024 changes Anna, and making 2024-03 changes 2024. The folder that
  // takes the file itself isn't listed, as its new entry exists only after the rename.
  const std::vector<std::pair<fs::path, std::vector<fs::path>>> placed = {
      {root / "Anna" / "2024" / "2024-03" / "a.jpg", {root, root / "Anna", root / "Anna" / "2024"}},
      {sidecars / "2024" / "2024-03" / "a.adjustment_data.plist", {sidecars, sidecars / "2024"}},
  };
  for (const auto& [file, parents] : placed) {
    const auto moved_in = calls.first(FileCall::Rename, file);
    ASSERT_TRUE(moved_in) << file;
    for (const auto& parent : parents) {
      const auto flushed = calls.first(FileCall::FlushFolder, parent);
      ASSERT_TRUE(flushed) << parent;
      EXPECT_LT(*flushed, *moved_in) << parent;
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE state = 'stored'"), 2);
}

// The rename made, a step after it failed: the file is recorded where it lies, with one WARN,
// and is never placed again under a second name.
TEST_F(StoreFilesTest, AFileThatMovedDespiteAnErrorIsRecordedWhereItLies) {
  // Without phone folders both cases land in one dated folder, which the file count at the end
  // relies on.
  dated_folders_only();
  const auto anna = phone(1, "Anna");
  const auto item = library_.root() / "2024" / "2024-03";
  struct Case {
    std::string_view what;
    std::string name;
    std::vector<std::pair<FileCall, int>> failures;  // at the target, or unlinking the waiting file
  };
  // In the first case the rename succeeds and only the flush after it fails. In the second the
  // rename is refused and the waiting file can't be unlinked, so the content lies at the target
  // while the old name remains too.
  const std::vector<Case> cases = {
      {"the folder flush fails", "a.jpg", {{FileCall::FlushFolder, EIO}}},
      {"the waiting file keeps its name",
       "b.jpg",
       {{FileCall::Rename, EINVAL}, {FileCall::Unlink, EIO}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The description doubles as the content, which gives each case its own hash.
    const std::string content(c.what);
    verified_blob(content);
    const auto waiting = *layout::blob_path(library_.layout(), hash::sha256_hex(content));
    const auto target = item / c.name;
    log::Capture logs;
    {
      FileCalls calls;
      for (const auto& [call, error] : c.failures) {
        // Each call fails at the path it works on: the flush at the item folder, the unlink at the
        // waiting file, the rename at the target.
        calls.fail(call,
                   call == FileCall::FlushFolder ? item
                   : call == FileCall::Unlink    ? waiting
                                                 : target,
                   error);
      }
      const auto local_id = "L" + c.name;
      ASSERT_EQ(ok(ingest(anna, manifest(anna, local_id, {resource(content, c.name)}))).state,
                AssetState::Stored);
      EXPECT_EQ(glimmerbox_test::read_file(target), content);
      EXPECT_EQ(text("SELECT state || ' ' || path FROM blobs WHERE sha256 = '" +
                     hash::sha256_hex(content) + "'"),
                "stored 2024/2024-03/" + c.name);
      // Stored again, while the same steps would still fail: nothing moves a second time.
      EXPECT_EQ(ok(store_asset_files(store(), asset_key(anna, local_id))), AssetState::Stored);
    }
    const auto lines = logs.lines();
    // Just one warning for two calls of store_asset_files: the second finds the blob stored and
    // doesn't try the move.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.starts_with("WARN ") &&
                                     line.find(
                                         "file moved into the library, but finishing the "
                                         "move failed") != std::string::npos;
                            }),
              1);
    // The position of c in the vector gives the expected count, one file after the first case and
    // two after the second; a second, numbered copy would raise it.
    EXPECT_EQ(std::distance(fs::directory_iterator(item), fs::directory_iterator()),
              &c - cases.data() + 1);
  }
}

}  // namespace
}  // namespace glimmerbox_core::server::store
