/*
 * Exercises index backups end to end on real files in temporary folders: which names count as
 * backups, which old ones are pruned, how a backup is made and copied to this PC, when a daily one
 * is due, and how backups are listed and shown. The naming and pruning tests write small dummy
 * files, since those rules work from the name and the kind of directory entry. The other tests
 * mostly start from a Library, which owns a live index, its folders and an adjustable identity
 * result. They call the backup functions with fixed times, then check the returned value, the
 * folder contents and, where a failure is only logged, the captured log.
 */
#include "core/src/index_backup.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/src/index.h"
#include "core/src/log.h"
#include "tests/support/env.h"
#include "tests/support/file_calls.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::index_backup {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::read_file;
using glimmerbox_test::TempDir;
using glimmerbox_test::write_file;
using namespace std::chrono_literals;

// The same text is spelled out as the last part of Library::pc_folder, so the two have to change
// together; otherwise the tests would look for off-drive copies in a folder that backup_places
// never names.
const Uuid kLibraryId = *parse_uuid_strict("67e55044-10b1-426f-9247-bb680e5fe0c8");

// Keeps the full nanoseconds of the text, because several tests depend on a time finer than the
// millisecond that a backup's stamp can hold.
UtcTime at(std::string_view rfc3339) {
  const auto parsed = parse_rfc3339(rfc3339);
  EXPECT_TRUE(parsed) << rfc3339;
  return UtcTime{parsed->seconds} + std::chrono::nanoseconds{parsed->nanos};
}

// Collects every entry, folders and temporary files included, so comparing the whole set also
// reveals leftovers. A folder that can't be opened gives an empty set, so an empty result does not
// prove that the folder exists.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Keeps the order of the list, unlike names_in, so that a test can check the sorting.
std::vector<std::string> names_of(const std::vector<BackupFile>& backups) {
  std::vector<std::string> names;
  for (const auto& backup : backups) {
    names.push_back(backup.name);
  }
  return names;
}

// A served library's metadata folder with an open index holding one stored item.
struct Library {
  // Declared first and so destroyed last: the connection below is closed before the folder that
  // holds its database goes away.
  TempDir dir;
  fs::path metadata = dir / ".glimmerbox";
  fs::path backups = metadata / "backups";
  fs::path pc = dir / "state" / "index-backups";
  fs::path pc_folder = pc / "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Success by default. A test assigns an error here to make the identity check fail.
  CoreResult<void> identity;
  // The lambda reads `identity` through `this` at each call, so a change made after construction
  // takes effect. It also ties the places to this very object: a copied or moved Library would
  // leave them pointing at the old one.
  BackupPlaces places = backup_places(metadata, kLibraryId, pc, [this]() { return identity; });
  // Runs open() while the object is still being built, so `metadata` has to stay declared above
  // it.
  sqlite::Connection connection = open();

  // Uses EXPECT rather than ASSERT because ASSERT needs a function returning void. The single row
  // it inserts is in state 'stored', which is why summaries of backups made from this index report
  // one stored item.
  sqlite::Connection open() {
    fs::create_directories(metadata);
    auto opened = index::open_index(metadata / "library.db", nullptr);
    EXPECT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(opened->execute(
        "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
        "updated_at) VALUES ('k', 'd', 'l', 'photo', 'stored', 't', 't')"));
    return *std::move(opened);
  }
};

TEST(BackupNames, OnlyTheExactGrammarIsABackup) {
  TempDir dir;
  struct Case {
    std::string_view name;
    // Empty when the name must be refused; otherwise the kind that has to be read from it.
    std::optional<BackupKind> kind;
  };
  // The version must be a positive 64-bit number: 9223372036854775807 is the largest that fits and
  // one more is refused, as are 0 and -3. A plus sign and leading zeros are accepted, so v+7 and
  // v007 both give version 7. The rest of the name is case-sensitive, and the stamp must be a real
  // date and time: 29 February passes in 2024 but not in 2023.
  const Case cases[] = {
      {"library-20240131T235959.999Z-daily.db", BackupKind::daily()},
      {"library-20240229T000000.000Z-before-v11.db", BackupKind::before_upgrade(11)},
      {"library-20240301T000000.000Z-before-v+7.db", BackupKind::before_upgrade(7)},
      {"library-20240302T000000.000Z-before-v007.db", BackupKind::before_upgrade(7)},
      {"library-20240303T000000.000Z-before-v9223372036854775807.db",
       BackupKind::before_upgrade(9223372036854775807)},
      {"library-20240304T000000.000Z-before-v0.db", std::nullopt},
      {"library-20240304T000000.000Z-before-v-3.db", std::nullopt},
      {"library-20240304T000000.000Z-before-v+.db", std::nullopt},
      {"library-20240304T000000.000Z-before-v.db", std::nullopt},
      {"library-20240304T000000.000Z-before-v9223372036854775808.db", std::nullopt},
      {"library-20240304T000000.000Z-before-v1x.db", std::nullopt},
      {"library-20240304T000000.000Z-Daily.db", std::nullopt},
      {"library-20240304T000000.000Z-daily.DB", std::nullopt},
      {"library-20240304T000000.000Z-BEFORE-v3.db", std::nullopt},
      {"library-20240304T000000.000Z-daily.db.tmp", std::nullopt},
      {"library-20240304T000000.000z-daily.db", std::nullopt},
      {"library-20240304t000000.000Z-daily.db", std::nullopt},
      {"library-20240230T000000.000Z-daily.db", std::nullopt},
      {"library-20230229T000000.000Z-daily.db", std::nullopt},
      {"library-20241301T000000.000Z-daily.db", std::nullopt},
      {"library-20240304T240000.000Z-daily.db", std::nullopt},
      {"library-20240304T006000.000Z-daily.db", std::nullopt},
      {"library-20240304T000060.000Z-daily.db", std::nullopt},
      {"library-2024030 T000000.000Z-daily.db", std::nullopt},
      {"library-20240304T000000.00xZ-daily.db", std::nullopt},
      {"library-20240304T000000.000Z_daily.db", std::nullopt},
      {"library-20240304T000000.000Z-weekly.db", std::nullopt},
      {"Library-20240304T000000.000Z-daily.db", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, "x");
  }
  // A folder and a symbolic link named like backups are not backups either.
  fs::create_directories(dir / "library-20240305T000000.000Z-daily.db");
  // The link points to a genuine backup, so it can be refused only for being a link, not for a
  // missing or unsuitable target.
  fs::create_symlink(dir / "library-20240131T235959.999Z-daily.db",
                     dir / "library-20240306T000000.000Z-daily.db");

  const auto backups = read_backup_folder(dir.path(), Location::this_pc);
  ASSERT_TRUE(backups) << backups.error().display();
  std::map<std::string, BackupKind> found;
  for (const auto& backup : *backups) {
    EXPECT_EQ(backup.location, Location::this_pc);
    // The name is reported as it stands on disk, not rebuilt from the kind. For v007 a rebuilt
    // name would say v7 and the path would lead nowhere.
    EXPECT_EQ(backup.path, dir / backup.name);
    found.emplace(backup.name, backup.kind);
  }
  for (const auto& c : cases) {
    const auto it = found.find(std::string(c.name));
    if (c.kind) {
      ASSERT_NE(it, found.end()) << c.name;
      EXPECT_EQ(it->second, *c.kind) << c.name;
    } else {
      EXPECT_EQ(it, found.end()) << c.name;
    }
  }
  // Catches what the loop over the table can't see: the folder and the link added after it would
  // raise the count above the five accepted names.
  EXPECT_EQ(found.size(), 5u);
  // Newest first, times from the stamps to the millisecond.
  EXPECT_EQ(backups->front().name, "library-20240303T000000.000Z-before-v9223372036854775807.db");
  // The fraction appears when it isn't zero: .999 is kept here, while .000 in the next check
  // leaves plain seconds. Index 3 there is 29 February, after the three March backups.
  EXPECT_EQ(backups->back().made_at, "2024-01-31T23:59:59.999Z");
  EXPECT_EQ((*backups)[3].made_at, "2024-02-29T00:00:00Z");
}

TEST(BackupNames, StampCutsMillisecondsWithoutRounding) {
  // Rounding would carry this time into 2025 and so change every part of the stamp. Cutting keeps
  // the last millisecond of 2024.
  EXPECT_EQ(backup_stamp(at("2024-12-31T23:59:59.9999999Z")), "20241231T235959.999Z");
  EXPECT_EQ(backup_stamp(at("2025-01-02T03:04:05Z")), "20250102T030405.000Z");
  // Half a second before 1970 is a negative count. It has to be split as second -1 plus 500 ms;
  // division towards zero would give second 0 and a negative rest.
  EXPECT_EQ(backup_stamp(at("1969-12-31T23:59:59.5Z")), "19691231T235959.500Z");
  EXPECT_EQ(BackupKind::before_upgrade(11).text(), "before-v11");
  EXPECT_EQ(BackupKind::daily().text(), "daily");
}

// A library that has no backups yet has no folder either, so that case must succeed. A regular
// file in the folder's place has to be reported, with the path that was asked for.
TEST(BackupFolders, MissingFolderIsEmptyOtherFailuresAreIo) {
  TempDir dir;
  const auto missing = read_backup_folder(dir / "nothing here", Location::library);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  write_file(dir / "a file", "x");
  const auto not_a_folder = read_backup_folder(dir / "a file", Location::library);
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().as<CoreError::Io>().path, dir / "a file");
}

TEST(BackupPruning, KeepsSevenDailyFourOlderWeeksAndFourBeforeUpgrade) {
  TempDir dir;
  const auto backups = dir / ".glimmerbox" / "backups";
  // The files are all written within moments of each other, so their order can come only from the
  // stamps in their names. The older weeks need not be adjacent: June 2024 takes the fourth place
  // although months lie between it and 25 December.
  const std::vector<std::string> kept = {
      // The 7 newest daily backups, whatever their weeks.
      "library-20250110T090000.000Z-daily.db",
      "library-20250109T090000.000Z-daily.db",
      "library-20250108T090000.000Z-daily.db",
      "library-20250107T090000.000Z-daily.db",
      "library-20250106T090000.000Z-daily.db",
      "library-20250105T090000.000Z-daily.db",
      "library-20250104T090000.000Z-daily.db",
      // Weeks begin on Thursday: 3 Jan lies in the week of the seventh and still stays, as the
      // first of the older weeks; 1 Jan (Wednesday) opens the week before, 25 Dec the one
      // before that, and June the fourth.
      "library-20250103T090000.000Z-daily.db",
      "library-20250101T090000.000Z-daily.db",
      "library-20241225T090000.000Z-daily.db",
      "library-20240615T090000.000Z-daily.db",
      // The four newest before-upgrade backups, whatever their versions.
      "library-20240301T000000.000Z-before-v5.db",
      "library-20240201T000000.000Z-before-v6.db",
      "library-20231201T000000.000Z-before-v11.db",
      "library-20230101T000000.000Z-before-v3.db",
      // Not backups: never touched.
      "library-20200230T000000.000Z-daily.db",
      "library-20200101T000000.000Z-daily.db.tmp",
      "notes.txt",
      "set-aside",
  };
  const std::vector<std::string> removed = {
      "library-20250102T090000.000Z-daily.db",  // same week as 3 Jan
      "library-20241226T090000.000Z-daily.db",  // same week as 1 Jan
      "library-20230615T090000.000Z-daily.db",  // four weeks already kept
      "library-20220228T090000.000Z-daily.db", "library-20220101T000000.000Z-before-v2.db",
  };
  for (const auto& name : kept) {
    // This entry is made as a folder, to show that pruning also passes over things that aren't
    // files.
    if (name == "set-aside") {
      fs::create_directories(backups / name);
    } else {
      write_file(backups / name, "x");
    }
  }
  for (const auto& name : removed) {
    write_file(backups / name, "x");
  }
  log::Capture capture;
  ASSERT_TRUE(prune_index_backups(dir / ".glimmerbox"));
  // Compares the complete set, so a backup wrongly removed fails as surely as one wrongly kept.
  // The .tmp file survives here: clearing leftover copies is part of making a backup, not of
  // pruning.
  EXPECT_EQ(names_in(backups), std::set<std::string>(kept.begin(), kept.end()));
  EXPECT_TRUE(
      capture.contains("INFO glimmerbox_core::index_backup: old index backup removed "
                       "name=library-20250102T090000.000Z-daily.db"));

  // Pruning again changes nothing.
  ASSERT_TRUE(prune_index_backups(dir / ".glimmerbox"));
  EXPECT_EQ(names_in(backups).size(), kept.size());
}

// Ten backups shrink to nine, seven newest plus one for each of two older weeks. The 22nd outlives
// the 21st because a week is represented by its newest backup among those past the first seven,
// not by its earliest.
TEST(BackupPruning, TenConsecutiveDays) {
  TempDir dir;
  const auto backups = dir / ".glimmerbox" / "backups";
  // 20 to 29 November 2024; weeks begin on Thursdays, the 21st and the 28th.
  for (int day = 20; day <= 29; ++day) {
    write_file(backups / fmt::format("library-202411{}T120000.000Z-daily.db", day), "x");
  }
  ASSERT_TRUE(prune_index_backups(dir / ".glimmerbox"));
  // 23 to 29 are the seven newest; 22 opens the week of 21 to 27 and stays, 21 lies in that
  // week, 20 in the week before.
  std::set<std::string> expected;
  for (const int day : {29, 28, 27, 26, 25, 24, 23, 22, 20}) {
    expected.insert(fmt::format("library-202411{}T120000.000Z-daily.db", day));
  }
  EXPECT_EQ(names_in(backups), expected);
}

TEST(MakeBackup, MakesACheckedCopyAndKeepsOneOnThisPc) {
  Library library;
  // Stands in for the previous off-drive copy, which the new backup must replace, while notes.txt
  // has to survive because its name isn't a backup's.
  write_file(library.pc_folder / "library-20200101T000000.000Z-daily.db", "older");
  write_file(library.pc_folder / "notes.txt", "mine");
  log::Capture capture;
  const auto now = at("2025-03-04T05:06:07.123456789Z");
  const auto backup =
      make_index_backup(library.places, library.connection, BackupKind::daily(), now);
  ASSERT_TRUE(backup) << backup.error().display();
  // The name carries 123 milliseconds, while made_at below keeps all nine digits. The same backup
  // read back from its folder has only the stamp to go by, so its made_at would end in .123Z.
  EXPECT_EQ(backup->name, "library-20250304T050607.123Z-daily.db");
  EXPECT_EQ(backup->location, Location::library);
  EXPECT_EQ(backup->made_at, "2025-03-04T05:06:07.123456789Z");
  EXPECT_EQ(backup->path, library.backups / backup->name);
  // Nothing else may remain beside the backup, neither a temporary file nor a journal or WAL file
  // of the copy.
  EXPECT_EQ(names_in(library.backups), std::set<std::string>{backup->name});
  EXPECT_TRUE(
      capture.contains("INFO glimmerbox_core::index_backup: index backed up name=" + backup->name));

  // A self-contained file: journal mode DELETE, the index's content.
  const auto bytes = read_file(backup->path);
  ASSERT_GT(bytes.size(), 100u);
  // Bytes 18 and 19 of an SQLite header are the write and read format versions: 1 means a rollback
  // journal, 2 means WAL. With 2, opening the backup could call for -wal and -shm files beside it.
  EXPECT_EQ(bytes[18], 1);
  EXPECT_EQ(bytes[19], 1);
  const auto summary = read_backup_summary(*backup);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->schema_version, 11);
  EXPECT_EQ(summary->stored_items, 1);
  EXPECT_EQ(summary->size_bytes, bytes.size());

  EXPECT_EQ(names_in(library.pc_folder), (std::set<std::string>{backup->name, "notes.txt"}));
  EXPECT_EQ(read_file(library.pc_folder / backup->name), bytes);
}

TEST(MakeBackup, TheCopyOnThisPcIsPrivateWhateverItsSourcesMode) {
  // With a umask of 0 the system strips no permission bits from new files, so the 0600 expected at
  // the end has to come from the copying code itself.
  const glimmerbox_test::ScopedUmask umask(0);
  Library library;
  const auto backup = make_index_backup(library.places, library.connection, BackupKind::daily(),
                                        at("2025-03-04T05:06:07Z"));
  ASSERT_TRUE(backup) << backup.error().display();
  // As a backup made before backups were private.
  fs::permissions(backup->path, fs::perms(0644));
  // Clears away the copy that make_index_backup already made, so the mode checked below belongs to
  // a file created from the 0644 source.
  fs::remove(library.pc_folder / backup->name);
  ASSERT_TRUE(copy_backup_off_drive(library.places, *backup));
  EXPECT_EQ(glimmerbox_test::mode_of(library.pc_folder / backup->name), 0600u);
}

TEST(MakeBackup, SecondBackupInTheSameMillisecondFailsAndLeavesTheFirst) {
  Library library;
  const auto now = at("2025-03-04T05:06:07.123Z");
  const auto first =
      make_index_backup(library.places, library.connection, BackupKind::before_upgrade(11), now);
  ASSERT_TRUE(first);
  const auto bytes = read_file(first->path);
  // Changes the index between the two backups. If the second one overwrote the first, the byte
  // comparison below would notice it.
  ASSERT_TRUE(library.connection.execute("DELETE FROM assets"));
  // 500 microseconds after .123 is .1235, which is cut to .123 again. With the same kind, both
  // backups ask for the same file name, and the existing file has to win.
  const auto second = make_index_backup(library.places, library.connection,
                                        BackupKind::before_upgrade(11), now + 500us);
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().is<CoreError::Io>()) << second.error().display();
  EXPECT_EQ(second.error().as<CoreError::Io>().path, first->path);
  EXPECT_EQ(read_file(first->path), bytes);
  EXPECT_EQ(names_in(library.backups), std::set<std::string>{first->name});
}

TEST(MakeBackup, FailuresBeforeTheCopyLeaveNothingBehind) {
  Library library;
  library.identity = std::unexpected(CoreError::unavailable("that's a copy of the library"));
  const auto now = at("2025-03-04T05:06:07Z");
  // The check's own error comes back unchanged, and it comes before anything is created: even the
  // backups folder must not exist afterwards.
  EXPECT_EQ(make_index_backup(library.places, library.connection, BackupKind::daily(), now),
            std::unexpected(CoreError::unavailable("that's a copy of the library")));
  EXPECT_FALSE(fs::exists(library.backups));

  library.identity = {};
  // VACUUM INTO can't run inside a transaction.
  ASSERT_TRUE(library.connection.execute("BEGIN"));
  const auto inside =
      make_index_backup(library.places, library.connection, BackupKind::daily(), now);
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().is<CoreError::Database>()) << inside.error().display();
  ASSERT_TRUE(library.connection.execute("ROLLBACK"));
  // This holds whether or not the backups folder was created before the copy failed; what matters
  // is that no file is in it.
  EXPECT_TRUE(names_in(library.backups).empty());
  // The off-drive folder is touched only after a backup has succeeded, and neither attempt here
  // got that far.
  EXPECT_FALSE(fs::exists(library.pc));
}

TEST(MakeBackup, WithoutAnOffDriveFolderThisPcIsNeverTouched) {
  Library library;
  library.places.off_drive_dir.reset();
  ASSERT_TRUE(make_index_backup(library.places, library.connection, BackupKind::daily(),
                                at("2025-03-04T05:06:07Z")));
  // Checks the parent of the off-drive folder, so a stray directory created on the way there would
  // be noticed too.
  EXPECT_FALSE(fs::exists(library.dir / "state"));
}

TEST(MakeBackup, FailedOffDriveCopyIsLoggedAndTheBackupStands) {
  Library library;
  // A regular file at this path prevents the folder named by the library id from being created
  // below it, so the off-drive copy fails while the library drive still works.
  write_file(library.pc, "a file where the folder should be");
  log::Capture capture;
  const auto backup = make_index_backup(library.places, library.connection, BackupKind::daily(),
                                        at("2025-03-04T05:06:07Z"));
  ASSERT_TRUE(backup) << backup.error().display();
  EXPECT_TRUE(fs::exists(backup->path));
  EXPECT_TRUE(capture.contains(
      "WARN glimmerbox_core::index_backup: couldn't copy the index backup off the library drive "
      "error="));
}

// The copy that a backup cut short leaves beside its name, on the drive and on this PC, goes with
// the next backup; other files there stay.
TEST(MakeBackup, ALeftoverCopyOfABackupCutShortGoesWithTheNextOne) {
  Library library;
  // Creates both folders the way a real run does, before the leftovers are planted in them.
  const auto first = make_index_backup(library.places, library.connection, BackupKind::daily(),
                                       at("2025-03-04T05:06:07Z"));
  ASSERT_TRUE(first) << first.error().display();
  for (const fs::path& folder : {library.backups, library.pc_folder}) {
    write_file(folder / "library-20250303T050607.000Z-daily.db.tmp", "cut short");
    // Ends in .tmp like the leftover, but what comes before that isn't a backup name, so clearing
    // by the ending alone would wrongly take it.
    write_file(folder / "notes.db.tmp", "not a backup's");
  }
  const auto second = make_index_backup(library.places, library.connection, BackupKind::daily(),
                                        at("2025-03-05T05:06:07Z"));
  ASSERT_TRUE(second) << second.error().display();
  // Checks single names rather than whole sets, because the folders rightly differ: the first
  // backup stays on the drive but is replaced on this PC.
  for (const fs::path& folder : {library.backups, library.pc_folder}) {
    const std::set<std::string> names = names_in(folder);
    EXPECT_FALSE(names.contains("library-20250303T050607.000Z-daily.db.tmp")) << folder;
    EXPECT_TRUE(names.contains("notes.db.tmp")) << folder;
    EXPECT_TRUE(names.contains(second->name)) << folder;
  }
}

TEST(MakeBackup, ABackupMovedIntoPlaceDespiteAnErrorIsMade) {
  Library library;
  log::Capture capture;
  // The lambda limits the injected failure to the one call, so that `calls` is gone before the
  // checks below read the folders.
  const auto backup = [&] {
    glimmerbox_test::FileCalls calls;
    // Flushing the folder comes after the file has been moved to its final name. By then the
    // backup exists, so the error must become a warning; reporting failure would deny a backup
    // that is there and would skip the copy to this PC.
    calls.fail(platform::FileCall::FlushFolder, library.backups, EIO);
    return make_index_backup(library.places, library.connection, BackupKind::daily(),
                             at("2025-03-04T05:06:07Z"));
  }();
  ASSERT_TRUE(backup) << backup.error().display();
  EXPECT_EQ(names_in(library.backups), std::set<std::string>{backup->name});
  EXPECT_TRUE(read_backup_summary(*backup));
  EXPECT_TRUE(fs::exists(library.pc_folder / backup->name));
  EXPECT_TRUE(capture.contains(
      "WARN glimmerbox_core::index_backup: index backup moved into place, but finishing the move "
      "failed"));
}

TEST(BackupDue, DailyBackupOnceADay) {
  Library library;
  const auto now = at("2025-03-04T05:06:07Z");
  // Only the library drive's backups count.
  write_file(library.pc_folder / "library-20250304T050000.000Z-daily.db", "x");
  // A before-upgrade backup is not a daily one.
  write_file(library.backups / "library-20250304T050000.000Z-before-v11.db", "x");

  const auto first = back_up_if_due(library.places, library.connection, now);
  ASSERT_TRUE(first) << first.error().display();
  // Two layers: the outer result tells whether the check worked, the inner optional whether a
  // backup was made. Both planted files are only about six minutes old, so counting either of them
  // would leave this empty.
  ASSERT_TRUE(first->has_value());
  // One second short of a day, 86,399 seconds, is not yet due. The limit itself, 86,400, is, as
  // the next call shows.
  const auto early = back_up_if_due(library.places, library.connection, now + 23h + 59min + 59s);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  // Exactly a day later is due.
  const auto next = back_up_if_due(library.places, library.connection, now + 24h);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->name, "library-20250305T050607.000Z-daily.db");
}

TEST(BackupDue, FutureDatedBackupNeitherBlocksDailyBackupsNorIsLost) {
  Library library;
  const auto now = at("2025-03-04T05:06:07Z");
  // Lies a month ahead of `now`. Taken as the newest daily backup, it would hold the next one off
  // until 5 April.
  const std::string future = "library-20250404T000000.000Z-daily.db";
  write_file(library.backups / future, "made while the clock was wrong");

  const auto first = back_up_if_due(library.places, library.connection, now);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->has_value());
  // A minute later nothing is due, because the backup just made counts as the newest one not dated
  // after `now`. Passing over the future one must not lead to a new backup at every call.
  const auto second = back_up_if_due(library.places, library.connection, now + 1min);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  // The future-dated file is passed over only when deciding what is due. Pruning still counts it
  // among the newest seven, so it stays.
  EXPECT_EQ(names_in(library.backups), (std::set<std::string>{future, (*first)->name}));
}

TEST(BackupListing, BothPlacesNewestFirstLibraryFirstOnEqualTimes) {
  Library library;
  // The same name in both folders gives equal times, which leaves the location to decide: library
  // comes before this_pc in the enum.
  const std::string same = "library-20250304T050607.000Z-daily.db";
  write_file(library.backups / same, "x");
  write_file(library.pc_folder / same, "x");
  write_file(library.backups / "library-20250301T000000.000Z-before-v11.db", "x");
  write_file(library.pc_folder / "library-20250302T000000.000Z-daily.db", "x");

  const auto listed = list_index_backups(library.places);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(names_of(*listed),
            (std::vector<std::string>{same, same, "library-20250302T000000.000Z-daily.db",
                                      "library-20250301T000000.000Z-before-v11.db"}));
  EXPECT_EQ((*listed)[0].location, Location::library);
  EXPECT_EQ((*listed)[1].location, Location::this_pc);
  EXPECT_EQ((*listed)[2].location, Location::this_pc);

  library.places.off_drive_dir.reset();
  const auto library_only = list_index_backups(library.places);
  ASSERT_TRUE(library_only);
  // The two backups on this PC drop out of the list although their files still exist, since there
  // is no longer a configured folder to read.
  EXPECT_EQ(library_only->size(), 2u);

  TempDir empty;
  const auto none = list_index_backups(backup_places(
      empty / ".glimmerbox", kLibraryId, empty / "pc", [] { return CoreResult<void>{}; }));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  fs::remove_all(library.pc);
  write_file(library.pc, "not a folder");
  // A path below a regular file is an error, not a missing folder. The whole list has to fail,
  // even though the library drive's two backups could still be read.
  library.places.off_drive_dir = library.pc / "x";
  EXPECT_FALSE(list_index_backups(library.places));
}

TEST(BackupViews, SummaryOrProblemAndTheWindowsJsonForms) {
  Library library;
  const auto made = make_index_backup(library.places, library.connection,
                                      BackupKind::before_upgrade(11), at("2025-03-04T05:06:07Z"));
  ASSERT_TRUE(made);
  // Planted after the real backup was made, so the pruning within that call had no part in what
  // happens to it.
  write_file(library.backups / "library-20250101T000000.000Z-daily.db", "not an index at all");
  {
    // A hand-made database with a newer schema version than the index and just one small table, so
    // the summary can't rely on the full schema. The block closes the connection before the file
    // is listed and read.
    auto newer = sqlite::Connection::open(library.backups / "library-20250102T000000.000Z-daily.db",
                                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(newer);
    ASSERT_TRUE(newer->execute(
        "CREATE TABLE assets (state TEXT); INSERT INTO assets VALUES ('stored'), ('pending');"
        "PRAGMA user_version = 12"));
  }
  const auto listed = list_index_backups(library.places);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);  // the new one on both places, the damaged and the newer

  // Measured rather than written out, since the database's size may vary with the SQLite build and
  // the schema.
  const auto size = fs::file_size(made->path);
  const auto good = backup_view((*listed)[0]);
  EXPECT_EQ(json::dump_compact(to_json(good)),
            fmt::format("{{\"name\":\"library-20250304T050607.000Z-before-v11.db\","
                        "\"location\":\"library\",\"kind\":{{\"before_upgrade\":11}},"
                        "\"made_at\":\"2025-03-04T05:06:07Z\",\"summary\":{{\"schema_version\":11,"
                        "\"stored_items\":1,\"size_bytes\":{}}},\"problem\":null}}",
                        size));
  // The plain file form ends at made_at. The view form above adds summary and problem and writes
  // both each time, with null for the one that doesn't apply.
  EXPECT_EQ(json::dump_compact(to_json((*listed)[1])),
            "{\"name\":\"library-20250304T050607.000Z-before-v11.db\",\"location\":\"this_pc\","
            "\"kind\":{\"before_upgrade\":11},\"made_at\":\"2025-03-04T05:06:07Z\"}");

  const auto newer = backup_view((*listed)[2]);
  ASSERT_TRUE(newer.summary);
  EXPECT_EQ(newer.summary->schema_version, 12);
  // The table has two rows, one 'stored' and one 'pending', and only the first is counted.
  EXPECT_EQ(newer.summary->stored_items, 1);

  // A file that can't be read as a database still gets its row, with the error text in place of
  // the summary, so one damaged backup doesn't hide the others.
  const auto damaged = backup_view((*listed)[3]);
  EXPECT_FALSE(damaged.summary);
  EXPECT_EQ(damaged.problem,
            "the library's index is damaged (file is not a database); restore "
            "it from one of its backups");
  // A daily kind is written as a bare string, while a before-upgrade kind is an object holding its
  // version.
  EXPECT_EQ(json::dump_compact(to_json(damaged)),
            "{\"name\":\"library-20250101T000000.000Z-daily.db\",\"location\":\"library\","
            "\"kind\":\"daily\",\"made_at\":\"2025-01-01T00:00:00Z\",\"summary\":null,"
            "\"problem\":\"the library's index is damaged (file is not a database); restore it "
            "from one of its backups\"}");
  // Reading summaries never writes to a backup.
  EXPECT_EQ(read_file((*listed)[3].path), "not an index at all");

  EXPECT_EQ(parse_location("library"), Location::library);
  EXPECT_EQ(parse_location("this_pc"), Location::this_pc);
  // The match is exact, capital letters included, and unknown text gives nothing rather than a
  // default place.
  EXPECT_EQ(parse_location("Library"), std::nullopt);
}

}  // namespace
}  // namespace glimmerbox_core::index_backup
