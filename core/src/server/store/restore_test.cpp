/*
 * Restores are run here against a real library folder: a test makes a backup through the store,
 * changes files on disk, closes the store, restores, and then queries the index again. The query
 * helpers open the store when it isn't open, so a count or text lookup after a restore reads
 * whatever index is now in place. Failures are produced by damaging the backup, by keeping the
 * index open, or by making chosen file calls return an error. Those tests compare the index bytes
 * and the set-aside folders with their state before the attempt.
 */
#include "core/src/server/store/restore.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/src/hash.h"
#include "core/src/index.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/server/store/files_fixture.h"
#include "core/src/server/store/maintenance.h"
#include "tests/support/file_calls.h"

#include <fmt/ranges.h>

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::read_file;
using glimmerbox_test::write_file;
using index_backup::BackupFile;
using index_backup::RecoveryReport;

class RestoreTest : public FilesTest {
 protected:
  // A failed backup is recorded as a test failure and an empty BackupFile is returned, so the test
  // runs on and its later expectations fail too.
  BackupFile back_up() {
    auto made = back_up_index_now(store());
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made.value_or(BackupFile{});
  }
  // The store has to be closed first, because a restore refuses an index that any connection still
  // holds. A test that wants that refusal calls restore_index_from_backup directly.
  CoreResult<RecoveryReport> restore(const BackupFile& backup) {
    close();
    return restore_index_from_backup(library_.layout(), backup);
  }
  fs::path root() const { return library_.root(); }
  fs::path index_file() const { return layout::index_path(library_.layout()); }
  fs::path set_aside_root() const {
    return root() / ".glimmerbox" / "backups" / index_backup::kSetAsideFolder;
  }
  // A file put into the library by hand (or by a program that the backup doesn't know of).
  std::string put(const fs::path& relative, std::string_view content) {
    fs::create_directories((root() / relative).parent_path());
    write_file(root() / relative, content);
    return hash::sha256_hex(content);
  }
  // A recovered item has the content's hash as its local id under the placeholder phone, so files
  // with equal content share one key wherever they lie.
  std::string recovered_key(std::string_view content) {
    return asset_key(kRecoveredDeviceId, hash::sha256_hex(content));
  }
  // Counts the resource rows that name the content, whichever phone they belong to; a second item
  // made for content already known would show as 2.
  std::int64_t items_of(std::string_view sha256) {
    return count(fmt::format("SELECT COUNT(*) FROM resources WHERE sha256 = '{}'", sha256));
  }
  // A set-aside root that doesn't exist sets the error code, so the loop is never entered and the
  // answer is 0.
  std::size_t set_aside_folders() const {
    std::error_code error;
    std::size_t n = 0;
    for (fs::directory_iterator it(set_aside_root(), error), end; !error && it != end; ++it) {
      ++n;
    }
    return n;
  }
  // What a failed restore must leave as it was: the index, and no set-aside folder. A failure
  // before the set-aside leaves the working file for the next restore to delete.
  void expect_nothing_changed(const std::string& index_bytes, bool working_file_removed = true) {
    // Hashes are compared rather than the contents, so that a mismatch prints two short strings
    // and not a whole database.
    EXPECT_EQ(hash::sha256_hex(read_file(index_file())), hash::sha256_hex(index_bytes));
    if (working_file_removed) {
      EXPECT_FALSE(fs::exists(index_backup::restore_working_path(index_file())));
    }
    EXPECT_EQ(set_aside_folders(), 0u);
  }
};

TEST_F(RestoreTest, WhatTheBackupDoesntKnowComesBackAsTheTableSays) {
  // Known to the backup: a stored item's file, and a blob still 'verified' that an item names.
  use_small_limits();
  const Uuid anna = id(1);
  dated_folders_only();
  const std::string kept = "a photo the backup knows";
  ASSERT_EQ(upload(anna, id(11), kept), UploadState::Verified);
  ASSERT_TRUE(ingest(anna, manifest(anna, "KEPT", {resource(kept, "kept.jpg")})));
  // The row is written by hand with no path and no file behind it: the backup knows the content,
  // but not where it is stored.
  const std::string named = "a file an item names, still waiting in the backup";
  run_sql(fmt::format(
      "INSERT INTO blobs (sha256, size, state, verified_at) VALUES ('{}', {}, 'verified', "
      "'2024-01-01T00:00:00Z')",
      hash::sha256_hex(named), named.size()));
  // This pending item already names the hash, so finding the file later must complete its blob and
  // must not create a second item.
  run_sql(fmt::format(
      "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
      "updated_at) VALUES ('{0}', '{1}', 'NAMED', 'photo', 'pending', '2024-01-01T00:00:00Z', "
      "'2024-01-01T00:00:00Z'); INSERT INTO resources (asset_key, sha256, role, size, filename, "
      "added_at) VALUES ('{0}', '{2}', 'original', {3}, 'named.heic', '2024-01-01T00:00:00Z')",
      asset_key(anna, "NAMED"), uuid_text(anna), hash::sha256_hex(named), named.size()));
  const BackupFile backup = back_up();

  // Found after the backup.
  const std::string twin = "two identical photos";
  // One content under two paths: the first file found makes the item, and the second must not add
  // another.
  put("2024/2024-03/twin.jpg", twin);
  put("2024/2024-04/twin copy.jpg", twin);
  put("2024/2024-03/named.heic", named);
  const std::string caps = "capital letters";
  put("2024/2024-03/CAPS.JPG", caps);
  put("2024/2024-03/notes.xyz", "no media type");
  // None of these is a month folder of 2024: month 00 and month 13 don't exist, 2024-3 lacks a
  // digit, and 2023-03 belongs to another year.
  for (const char* month : {"2024-00", "2024-13", "2024-3", "2023-03"}) {
    put(fs::path("2024") / month / "not walked.jpg", month);
  }
  put("2024/loose.jpg", "directly in a year folder");
  // The unusual capitals check that file managers' own files are recognised whatever the case of
  // their names.
  put("2024/2024-03/Thumbs.DB", "file manager");
  put("2024/2024-03/desktop.ini", "file manager");
  // POSIX file systems accept the colon, so the file can be created, but its path can't be
  // recorded. It must stay on disk and be counted as unreadable.
  put("2024/2024-03/a:b.jpg", "a name the index can't hold");
  const std::string video = "a phone folder's video";
  // The apostrophe in the folder name must reach the index unchanged, both in the walk and in the
  // JSON that records where the item came from.
  put("Anna's phone/2024/2024-05/clip.mov", video);
  put(".glimmerbox/sidecars/2024/2024-03/clip.aae", "a sidecar no item names");
  const std::string waiting = "waiting, verified";
  put(fs::path(".glimmerbox/incoming/blobs") / hash::sha256_hex(waiting), waiting);
  // The name has the form of a valid hash, so only hashing the content can reveal that it belongs
  // to something else.
  const fs::path wrong_name =
      fs::path(".glimmerbox/incoming/blobs") / hash::sha256_hex("something else");
  put(wrong_name, "not what its name says");

  log::Capture log;
  const auto report = restore(backup);
  ASSERT_TRUE(report) << report.error().display();
  // twin, CAPS.JPG, clip.mov; named.heic adopted; notes.xyz and the sidecar as other files.
  EXPECT_EQ(*report, (RecoveryReport{3, 2, 1, 1, 1, report->set_aside, 1}));
  // The set-aside path depends on the time of the restore, so the comparison above takes it from
  // the report itself and proves nothing about it. That it is present is checked here.
  EXPECT_TRUE(report->set_aside);

  EXPECT_EQ(items_of(hash::sha256_hex(twin)), 1);
  EXPECT_EQ(items_of(hash::sha256_hex(named)), 1);
  // The blob row that was 'verified' in the backup is now 'stored' and has the path where the file
  // was found.
  EXPECT_EQ(text(fmt::format("SELECT state || ' ' || path FROM blobs WHERE sha256 = '{}'",
                             hash::sha256_hex(named))),
            "stored 2024/2024-03/named.heic");
  // The type is found from the extension regardless of case, .JPG giving image/jpeg, while the
  // recorded file name keeps its capitals.
  EXPECT_EQ(
      text(fmt::format("SELECT a.device_id || ' ' || a.media_type || ' ' || a.platform_json || "
                       "' ' || r.mime || ' ' || r.filename FROM assets a JOIN resources r USING "
                       "(asset_key) WHERE asset_key = '{}'",
                       recovered_key(caps))),
      R"(recovered photo {"recovered_from":"2024/2024-03/CAPS.JPG"} image/jpeg CAPS.JPG)");
  EXPECT_EQ(text(fmt::format("SELECT media_type || ' ' || platform_json FROM assets WHERE "
                             "asset_key = '{}'",
                             recovered_key(video))),
            R"(video {"recovered_from":"Anna's phone/2024/2024-05/clip.mov"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM blobs WHERE path LIKE '%not walked%' OR path LIKE "
                  "'%loose%' OR path LIKE '%Thumbs%' OR path LIKE '%desktop.ini' OR path LIKE "
                  "'%a:b%'"),
            0);
  EXPECT_EQ(
      text(fmt::format("SELECT state FROM blobs WHERE sha256 = '{}'", hash::sha256_hex(waiting))),
      "verified");
  // No row may exist under the hash in the name, since the content doesn't have that hash; a phone
  // could otherwise be told that its file had arrived.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM blobs WHERE sha256 = '{}'",
                              wrong_name.filename().string())),
            0);
  EXPECT_TRUE(fs::exists(root() / wrong_name));
  EXPECT_TRUE(fs::exists(root() / "2024/2024-03/a:b.jpg"));
  EXPECT_TRUE(log.contains("a waiting file doesn't match its name; left alone"));
  EXPECT_TRUE(log.contains("a library file's name can't be recorded in the index; left out"));
  EXPECT_TRUE(log.contains("index restored"));
}

TEST_F(RestoreTest, ABackupThatCantBeUsedIsRefusedBeforeAnyFileIsTouched) {
  const BackupFile good = back_up();
  put("2024/2024-03/new.jpg", "a photo");
  // Each round spoils its own copy of the backup, so the second starts from sound bytes again.
  for (const bool newer : {true, false}) {
    SCOPED_TRACE(newer ? "schema 12" : "flipped bytes");
    BackupFile bad = good;
    bad.path = pc_ / (newer ? "newer.db" : "flipped.db");
    fs::copy_file(good.path, bad.path, fs::copy_options::overwrite_existing);
    if (newer) {
      // A user_version above index::kSchemaVersion marks a format this program doesn't know. The
      // connection ends with this block, so it no longer holds the copy when the restore opens it.
      auto conn = sqlite::Connection::open(bad.path, SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(conn && conn->execute("PRAGMA user_version = 12"));
    } else {
      std::string bytes = read_file(bad.path);
      // Past the header, in the pages that hold the tables.
      for (std::size_t i = 4096 + 100; i < bytes.size(); i += 97) {
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
      }
      write_file(bad.path, bytes);
    }
    // Closed before the snapshot is taken, so that the close inside restore() can't write to the
    // index between the two readings.
    close();
    const std::string before = read_file(index_file());
    const auto report = restore(bad);
    ASSERT_FALSE(report);
    if (newer) {
      EXPECT_EQ(report.error(), CoreError::newer_format(12, index::kSchemaVersion));
    } else {
      EXPECT_TRUE(report.error().is<CoreError::IndexDamaged>()) << report.error().display();
    }
    expect_nothing_changed(before, false);
  }
  // new.jpg lay in a dated folder all along, so a recovery that had reached the live index would
  // show here as an item.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
}

TEST_F(RestoreTest, WithoutALiveIndexNothingIsSetAsideAndTheEpochIsNew) {
  // Read before the backup is made, so the backup carries this same epoch; a plain copy would
  // bring it back unchanged.
  const std::string epoch_before = *text("SELECT value FROM counters WHERE name = 'epoch'");
  const BackupFile backup = back_up();
  close();
  // The side files go too, so that nothing of a live index is left to set aside.
  for (const auto& file : index_backup::database_files(index_file())) {
    fs::remove(file);
  }
  const auto report = restore(backup);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->set_aside, std::nullopt);
  EXPECT_FALSE(fs::exists(set_aside_root()));
  EXPECT_NE(*text("SELECT value FROM counters WHERE name = 'epoch'"), epoch_before);
}

TEST_F(RestoreTest, AnIndexInUseIsNotSetAsideButADamagedOneIs) {
  const BackupFile backup = back_up();
  {
    // The store stays open: another connection holds the index, as a running server does.
    const std::string before = read_file(index_file());
    // Called directly because restore() would close the store, and the open connection is what
    // makes the index locked.
    const auto report = restore_index_from_backup(library_.layout(), backup);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(),
              CoreError::invalid_input(
                  fmt::format("couldn't set {} aside (database is locked); is the server still "
                              "running? Nothing was changed",
                              path_text(index_file())))
                  .display());
    EXPECT_FALSE(fs::exists(index_backup::restore_working_path(index_file())));
    EXPECT_FALSE(fs::exists(set_aside_root()));
    EXPECT_EQ(hash::sha256_hex(read_file(index_file())), hash::sha256_hex(before));
    // The store goes on working on its index.
    EXPECT_EQ(count("SELECT COUNT(*) FROM counters WHERE name = 'epoch'"), 1);
  }
  // Not a database at all: set aside like any other.
  close();
  // These bytes have no SQLite header, so the file can't be opened as a database. That must not be
  // taken for an index in use, or a ruined index could never be replaced.
  write_file(index_file(), std::string(8192, 'x'));
  const auto report = restore(backup);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_TRUE(report->set_aside);
  // Compared as a bool, so that a failure doesn't print 8192 characters.
  EXPECT_EQ(read_file(fs::path(*report->set_aside) / "library.db") == std::string(8192, 'x'), true);
  EXPECT_TRUE(fs::path(*report->set_aside).parent_path() == set_aside_root());
  EXPECT_TRUE(fs::path(*report->set_aside).filename().string().starts_with("library-"));
}

TEST_F(RestoreTest, ASetAsideMoveThatFailsPutsEveryMovedFileBack) {
  const BackupFile backup = back_up();
  close();
  // An index with a write-ahead log beside it, as a server that stopped hard leaves it.
  const fs::path wal(index_file().native() + "-wal");
  // An empty log is enough: SQLite finds nothing in it to replay, yet it is a file that must move
  // together with library.db.
  write_file(wal, "");
  const std::string before = read_file(index_file());
  // A fixed moment makes the folder name known in advance, 08:00:00.123Z giving 080000.123Z, so
  // the failure can be set on the exact target path.
  const UtcTime now = at("2024-06-02T08:00:00.123Z");
  const fs::path folder = set_aside_root() / "library-20240602T080000.123Z";
  glimmerbox_test::FileCalls calls;
  // Renames are matched by their target. The move of library.db succeeds and the one after it
  // fails, which leaves the set half moved and forces the way back.
  calls.fail(platform::FileCall::Rename, folder / "library.db-wal", EBUSY);
  const auto report = restore_index_from_backup(library_.layout(), backup, now);
  ASSERT_FALSE(report);
  EXPECT_EQ(
      report.error(),
      CoreError::invalid_input(fmt::format(
          "couldn't set {} aside ({}); is the server still running? Nothing was changed",
          path_text(wal), std::make_error_code(std::errc::device_or_resource_busy).message())));
  // library.db went first and came back.
  EXPECT_TRUE(calls.first(platform::FileCall::Rename, folder / "library.db"));
  EXPECT_TRUE(calls.first(platform::FileCall::Rename, index_file()));
  // The working file must be gone as well: a failure during the set-aside cleans it up, unlike a
  // refused backup.
  expect_nothing_changed(before);
  EXPECT_TRUE(fs::exists(wal));
  EXPECT_FALSE(fs::exists(folder));
}

// Tests run as root, which reads everything: the reading seam answers as for a user without
// rights.
TEST_F(RestoreTest, AFileOrFolderThatCantBeReadIsLeftOutAndCounted) {
  const BackupFile backup = back_up();
  const std::string shut = "a photo nobody may read";
  put("2024/2024-03/shut.jpg", shut);
  const std::string open_photo = "a photo anyone may read";
  put("2024/2024-03/open.jpg", open_photo);
  // The dated folder inside can't be reached once its parent can't be listed, so the parent counts
  // once and hidden.jpg isn't counted by itself.
  put("lost+found/2024/2024-03/hidden.jpg", "in a folder nobody may list");
  const std::string waiting = "a waiting file nobody may read";
  const fs::path waiting_path = layout::blobs_dir(library_.layout()) / hash::sha256_hex(waiting);
  write_file(waiting_path, waiting);

  glimmerbox_test::ReadFailures denied;
  denied.fail(platform::ReadCall::OpenFile, root() / "2024/2024-03/shut.jpg", EACCES);
  denied.fail(platform::ReadCall::ListFolder, root() / "lost+found", EACCES);
  denied.fail(platform::ReadCall::OpenFile, waiting_path, EACCES);
  log::Capture log;
  const auto report = restore(backup);
  ASSERT_TRUE(report) << report.error().display();
  // One each for shut.jpg, the lost+found folder and the waiting file.
  EXPECT_EQ(report->unreadable_files, 3u);
  EXPECT_EQ(report->recovered_items, 1u);
  EXPECT_EQ(report->recovered_waiting_files, 0u);
  EXPECT_EQ(items_of(hash::sha256_hex(open_photo)), 1);
  EXPECT_EQ(items_of(hash::sha256_hex(shut)), 0);
  EXPECT_TRUE(log.contains(
      fmt::format("a library file couldn't be read during the restore; left out path={}",
                  path_text(root() / "2024/2024-03/shut.jpg"))))
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_TRUE(log.contains("a library folder couldn't be read; passed over"));

  // Another failure to list a folder still ends the restore, changing nothing.
  const BackupFile again = back_up();
  close();
  const std::string before = read_file(index_file());
  // The restore above has already set one index aside, so the number is compared with this one and
  // not with zero.
  const std::size_t folders = set_aside_folders();
  // Denied access concerns one folder and is passed over, but an input/output error may mean a
  // failing drive. Going on would give an index that silently lacks whatever couldn't be listed.
  denied.fail(platform::ReadCall::ListFolder, root() / "2024", EIO);
  const auto failed = restore(again);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            io_error_at(root() / "2024", std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(hash::sha256_hex(read_file(index_file())), hash::sha256_hex(before));
  EXPECT_EQ(set_aside_folders(), folders);
}

// A file that can't be read on a library that is no longer there (its drive went away) ends the
// recovery with the identity check's error, rather than counting every file as unreadable.
TEST_F(RestoreTest, AFileThatCantBeReadWhereTheLibraryIsGoneEndsTheRecovery) {
  (void)store();
  put("2024/2024-03/a.jpg", "a photo");
  layout::LibraryLayout elsewhere = library_.layout();
  // Another id makes the identity check fail as it would if the folder no longer held this
  // library, while the files themselves stay in place.
  elsewhere.library_id = id(9);
  // One report serves all three calls, so its counts add up across them.
  RecoveryReport report;
  const std::set<std::string> known;
  const fs::path relative = "2024/2024-03/a.jpg";
  // Readable, it is recorded: the check is made only for a file left out.
  ASSERT_TRUE(recover_one_file(store().conn(), elsewhere, known, relative, root() / relative, true,
                               report));
  EXPECT_EQ(report.recovered_items, 1u);

  put("2024/2024-03/b.jpg", "another photo");
  glimmerbox_test::ReadFailures denied;
  denied.fail(platform::ReadCall::OpenFile, root() / "2024/2024-03/b.jpg", EIO);
  const auto ended = recover_one_file(store().conn(), elsewhere, known, "2024/2024-03/b.jpg",
                                      root() / "2024/2024-03/b.jpg", true, report);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is<CoreError::Unavailable>()) << ended.error().display();
  // The same unreadable file with the true layout: the identity check passes, so the file is
  // merely left out and the call succeeds.
  EXPECT_TRUE(recover_one_file(store().conn(), library_.layout(), known, "2024/2024-03/b.jpg",
                               root() / "2024/2024-03/b.jpg", true, report));
  // b.jpg was counted in both calls, also in the one that ended with an error, so the count comes
  // before the identity check's result.
  EXPECT_EQ(report.unreadable_files, 2u);
  EXPECT_EQ(report.recovered_items, 1u);
}

TEST_F(RestoreTest, ANewLibraryBesideAFolderThatDeniesAccessMakesItsIndex) {
  fs::create_directories(root() / "lost+found");
  glimmerbox_test::ReadFailures denied;
  denied.fail(platform::ReadCall::ListFolder, root() / "lost+found", EACCES);
  // Shows that no index exists yet, so the query below is what opens the store and creates it. A
  // root folder that denies access, as lost+found does for ordinary users, must not prevent that.
  ASSERT_FALSE(fs::exists(index_file()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_TRUE(fs::exists(index_file()));
}

}  // namespace
}  // namespace glimmerbox_core::server::store
