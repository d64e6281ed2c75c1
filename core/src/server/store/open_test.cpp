/*
 * Opens a store over a test library, changes its index or its removed-phones file while the store
 * is closed, and opens it again to see what the opening refuses, repairs, reports or leaves alone.
 * The fixture opens the store on first use, so a call such as count() can itself be the opening
 * under test; open() returns the result instead, for openings that may fail. Outcomes are read
 * from the store's counters and problem texts, from captured log lines and from the files
 * themselves.
 */
#include <gmock/gmock.h>
#include <sqlite3.h>

#include "core/src/index_schema.h"
#include "core/src/log.h"
#include "core/src/server/store/store_fixture.h"

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::read_file;
using glimmerbox_test::write_file;
using index_backup::RemovedPhonesProblem;
using index_backup::RemovedPhonesRead;

// Only the name has to look like a backup's. The tests write plain text into the file, and it
// still counts, since the guard asks whether backups are listed and doesn't open them.
constexpr std::string_view kDailyBackup = "library-20240101T000000.000Z-daily.db";

// Counts lines instead of looking for one, so that a test can ask for a warning exactly once, or
// not at all.
std::size_t lines_with(const log::Capture& capture, std::string_view text) {
  const auto lines = capture.lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.contains(text); }));
}

// Adds to the store fixture a way to save the index's files and put them back later, which stands
// for restoring an older copy.
class Opening : public StoreTest {
 protected:
  [[nodiscard]] fs::path index() const { return layout::index_path(library_.layout()); }
  [[nodiscard]] std::string missing_text() const {
    return "the library's index is damaged (" + index().string() +
           " is missing); restore it from one of its backups";
  }
  // A fatal assertion in a helper leaves only the helper, so the test that called it goes on.
  void expect_refused_as_missing() {
    const auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), "internal");
    EXPECT_EQ(opened.error().message(), missing_text());
  }
  // Copies of the index files as they are now, the store closed.
  void save_index(const fs::path& where) {
    // With the store open, the database file and its write-ahead log could change between the two
    // copies. Closing also usually folds the log into the database and deletes it, which is why
    // each file is copied only if it exists.
    close();
    fs::create_directories(where);
    for (const auto* suffix : {"", "-wal"}) {
      fs::path file = index();
      file += suffix;
      if (fs::exists(file)) {
        fs::copy_file(file, where / file.filename(), fs::copy_options::overwrite_existing);
      }
    }
  }
  void put_back_index(const fs::path& from) {
    close();
    // All three files go before the copies come in. A write-ahead log left from the newer index
    // could otherwise be replayed into the older database. The -shm file is never saved, because
    // SQLite builds it again.
    for (const auto* suffix : {"", "-wal", "-shm"}) {
      fs::path file = index();
      file += suffix;
      fs::remove(file);
      if (fs::exists(from / file.filename())) {
        fs::copy_file(from / file.filename(), file);
      }
    }
  }
};

TEST_F(Opening, ANewLibraryGetsANewMigratedEmptyIndex) {
  // Checked before anything opens the store; the count on the next line creates the index.
  ASSERT_FALSE(fs::exists(index()));
  EXPECT_EQ(count("PRAGMA user_version"), index::kSchemaVersion);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_FALSE(store().removed_phones_problem());
  EXPECT_EQ(store().removals_reapplied(), 0u);
  EXPECT_FALSE(store().last_backup_failure());
  EXPECT_EQ(store().backups().off_drive_dir,
            pc_ / "index-backups" / uuid_text(library_.layout().library_id));
  // No removed phones and no file: nothing is written.
  EXPECT_FALSE(fs::exists(removed_phones_file()));
}

// Maintenance's and the seal's lookups of uploads, and an item's files in their order, go
// through an index, also in a file made by a build that had none, and the schema's version
// stays what it was.
TEST_F(Opening, TheUploadsLookupsByStateAndSealedHashUseTheirIndexes) {
  // Dropping the indexes gives a file like one that never had them. The reopening has to make them
  // again, without a migration and so without a new user_version.
  run_sql("DROP INDEX uploads_by_state");
  run_sql("DROP INDEX uploads_by_seal_sha256");
  run_sql("DROP INDEX resources_by_asset_added");
  reopen();
  EXPECT_EQ(count("PRAGMA user_version"), index::kSchemaVersion);
  // Gives the planner's description of a statement, one step to a line. Column 3 of EXPLAIN QUERY
  // PLAN is the readable detail, which names the index used. An error ends the loop just as the
  // last row does.
  const auto plan = [&](std::string_view statement) {
    auto explained = store().conn().prepare(fmt::format("EXPLAIN QUERY PLAN {}", statement));
    EXPECT_TRUE(explained) << explained.error().message;
    std::string details;
    while (explained && explained->step().value_or(false)) {
      details += explained->column_text(3).value_or("") + "\n";
    }
    return details;
  };
  const struct {
    std::string_view statement;
    std::string_view index;
  } lookups[] = {
      {"SELECT upload_id FROM uploads WHERE state IN ('receiving', 'sealed') AND updated_at < 'x'",
       "uploads_by_state"},
      {"SELECT upload_id FROM uploads WHERE state IN ('sealed', 'verifying')", "uploads_by_state"},
      {"UPDATE uploads SET state = 'failed' WHERE seal_sha256 = 'x' AND state = 'verified'",
       "uploads_by_seal_sha256"},
      {"SELECT count(*) FROM uploads WHERE device_id = 'x' AND state = 'verified'"
       " AND seal_sha256 = 'y'",
       "uploads_by_seal_sha256"},
  };
  for (const auto& lookup : lookups) {
    EXPECT_THAT(plan(lookup.statement), ::testing::HasSubstr(lookup.index)) << lookup.statement;
  }
  const std::string files = plan(
      "SELECT r.sha256 FROM resources AS r LEFT JOIN blobs AS b ON b.sha256 = r.sha256"
      " WHERE r.asset_key = 'x' ORDER BY r.added_at, r.rowid");
  EXPECT_THAT(files, ::testing::HasSubstr("resources_by_asset_added"));
  // A temporary B-tree would mean a sort for each item. The index holds the entries of one
  // asset_key by added_at and, as every SQLite index of an ordinary table does, ends in the rowid,
  // so it already gives the order asked for.
  EXPECT_THAT(files, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
}

// Tries the three signs of an older library one at a time, removing each before the next, so that
// each refusal rests on a single sign.
TEST_F(Opening, AMissingIndexIsDamageWhenTheLibraryHasBackupsOrDatedFolders) {
  const auto backups = layout::metadata_dir(library_.root()) / "backups";
  write_file(backups / kDailyBackup, "a backup");
  expect_refused_as_missing();
  EXPECT_FALSE(fs::exists(index())) << "nothing is created";
  fs::remove(backups / kDailyBackup);

  // The copy of the newest backup on this PC counts the same.
  write_file(pc_ / "index-backups" / uuid_text(library_.layout().library_id) / kDailyBackup,
             "a backup");
  expect_refused_as_missing();
  fs::remove_all(pc_ / "index-backups");

  // An empty year folder inside a phone's folder is enough; no photo has to be in it.
  fs::create_directories(library_.root() / "Anna's phone" / "2024");
  expect_refused_as_missing();
  EXPECT_FALSE(fs::exists(index()));
}

TEST_F(Opening, AnEmptyIndexFileCountsAsMissing) {
  write_file(layout::metadata_dir(library_.root()) / "backups" / kDailyBackup, "a backup");
  // SQLite would take this file for a new database, so the guard has to act before SQLite opens
  // it.
  write_file(index(), "");
  expect_refused_as_missing();
  EXPECT_EQ(fs::file_size(index()), 0u) << "the empty file is left as it was";

  // Without backups or placed files an empty file is a new library's index.
  fs::remove(layout::metadata_dir(library_.root()) / "backups" / kDailyBackup);
  // The same empty file, now with no sign of an older library, is opened and migrated in place.
  EXPECT_EQ(count("PRAGMA user_version"), index::kSchemaVersion);
}

TEST_F(Opening, AnIndexRestoredFromAnOlderCopyRemovesThePhoneAgain) {
  const auto phone = pair(phone_key('a'));
  const auto kept = pair(phone_key('b'));
  // Saved after both phones were paired and before one was removed, so this copy knows the phones
  // but not the removal.
  save_index(pc_ / "older");
  ASSERT_EQ(store().remove_device(phone), true);
  const auto revoked_at = text("SELECT revoked_at FROM devices WHERE revoked_at IS NOT NULL");
  ASSERT_TRUE(revoked_at);

  // Only the index goes back in time. The removed-phones file stays as the removal left it and is
  // the one record of it.
  put_back_index(pc_ / "older");
  {
    // Reads the file through SQLite alone, since opening the store would already repair it. The
    // block closes this connection before the store opens again.
    auto older = sqlite::Connection::open(index(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->query_int64("SELECT COUNT(*) FROM devices WHERE revoked_at IS NOT NULL"), 0);
  }
  log::Capture capture;
  reopen();
  EXPECT_EQ(lines_with(capture, "phone removed again: the index had lost its removal"), 1u);
  EXPECT_TRUE(capture.contains("device=" + uuid_text(phone)));
  EXPECT_EQ(store().removals_reapplied(), 1u);
  // Removed with the time the list gives, and signed again: the row checks, as a removed phone.
  EXPECT_EQ(text("SELECT revoked_at FROM devices WHERE device_id = '" + uuid_text(phone) + "'"),
            revoked_at);
  const auto auth = store().check_device(phone);
  ASSERT_TRUE(auth && *auth);
  EXPECT_TRUE((*auth)->revoked);
  // The phone that isn't on the list keeps its access.
  EXPECT_FALSE((*store().check_device(kept))->revoked);

  // Once the index holds the removal again, the next opening has nothing to do.
  log::Capture again;
  reopen();
  EXPECT_EQ(store().removals_reapplied(), 0u);
  EXPECT_EQ(lines_with(again, "phone removed again"), 0u);
}

TEST_F(Opening, AListEditedByHandIsReportedAndTheIndexsListWins) {
  const auto phone = pair(phone_key('a'));
  ASSERT_EQ(store().remove_device(phone), true);
  close();
  auto edited = read_file(removed_phones_file());
  // The searched text is 15 characters long, so the offset lands on the first digit of the year.
  // Replacing four digits keeps the JSON well formed and leaves the signature as the only thing
  // that no longer fits.
  edited.replace(edited.find("\"removed_at\": \"") + 15, 4, "1999");
  write_file(removed_phones_file(), edited);

  log::Capture capture;
  reopen();
  const auto reason = removed_phones_file().string() + " was changed outside Glimmerbox";
  EXPECT_EQ(store().removed_phones_problem(), reason);
  EXPECT_EQ(
      lines_with(capture, "the list of removed phones can't be trusted; using the index's own"),
      1u);
  EXPECT_TRUE(capture.contains(reason));
  // Nothing is lost: the phone stays removed and the file is written again from the index.
  EXPECT_EQ(store().removals_reapplied(), 0u);
  EXPECT_TRUE((*store().check_device(phone))->revoked);
  // The rewritten file must hold the index's time of removal, not the edited year.
  const auto removed = store().removed_phones_in_index();
  ASSERT_TRUE(removed);
  EXPECT_EQ(read_removed_phones(), RemovedPhonesRead(*removed));
}

TEST_F(Opening, TheFileFollowsTheIndex) {
  const auto phone = pair(phone_key('a'));
  const auto other = pair(phone_key('b'));
  ASSERT_EQ(store().remove_device(phone), true);
  ASSERT_EQ(store().remove_device(other), true);
  const auto in_index = *store().removed_phones_in_index();

  // Absent while the index has removed phones: written from the index.
  close();
  // An absent file isn't a problem to report; it reads as an empty list, which differs from the
  // index and is therefore written.
  fs::remove(removed_phones_file());
  reopen();
  EXPECT_EQ(read_removed_phones(), RemovedPhonesRead(in_index));

  // The same phones in another order: left as it is.
  close();
  std::vector<RemovedPhone> reversed(in_index.rbegin(), in_index.rend());
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& entry : reversed) {
    list.push_back({{"device_id", entry.device_id}, {"removed_at", entry.removed_at}});
  }
  // The signature is made over the reversed order, so the file passes as genuine. The opening
  // sorts the list by device id before it compares, finds the same phones and writes nothing,
  // which the comparison of the file's text then proves.
  const json::OrderedJson file = {
      {"format", 1},
      {"removed", list},
      {"mac", identity::mac_hex(glimmerbox_test::TestLibrary::mac_key(),
                                index_backup::removed_phones_mac(reversed))}};
  write_file(removed_phones_file(), json::dump_pretty(file));
  reopen();
  EXPECT_EQ(read_file(removed_phones_file()), json::dump_pretty(file));

  // A phone the index doesn't know at all: the index is not changed, the file loses it.
  close();
  auto with_stranger = in_index;
  // Signed with the right key, so the list is believed. Marking this phone removed finds no row
  // and counts as nothing reapplied, but the list still differs from the index and is written
  // again without it.
  with_stranger.push_back({"ffffffff-0000-4000-8000-000000000000", "2024-01-01T00:00:00Z"});
  ASSERT_TRUE(index_backup::write_removed_phones(
      library_.layout(), glimmerbox_test::TestLibrary::mac_key(), with_stranger));
  reopen();
  EXPECT_EQ(store().removals_reapplied(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices"), 2);
  EXPECT_EQ(read_removed_phones(), RemovedPhonesRead(in_index));
}

TEST_F(Opening, UnderNewKeysBothListsFailAndTheIndexsListIsWrittenUnderTheNewKey) {
  const auto phone = pair(phone_key('a'));
  ASSERT_EQ(store().remove_device(phone), true);
  close();

  // Another seed gives another signing key, so a file nobody has touched fails its check in the
  // same way as an edited one.
  auto opened = open(/*key_seed=*/2);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->removed_phones_problem(),
            removed_phones_file().string() + " was changed outside Glimmerbox");
  // Reading under the new key succeeds only if the opening has written the file again with that
  // key.
  const auto written = read_removed_phones(/*key_seed=*/2);
  ASSERT_TRUE(std::holds_alternative<std::vector<RemovedPhone>>(written));
  EXPECT_EQ(std::get<std::vector<RemovedPhone>>(written).size(), 1u);

  // Signs the index's rows anew and returns how many phones have to pair again. Both problem texts
  // are gone afterwards.
  const auto must_pair = opened->reset_macs();
  ASSERT_TRUE(must_pair) << must_pair.error().message();
  EXPECT_EQ(*must_pair, 0u) << "the only phone was removed";
  EXPECT_FALSE(opened->removed_phones_problem());
  EXPECT_FALSE(opened->removed_items_problem());
}

TEST_F(Opening, ARemovedPhonesFileThatCantBeWrittenDoesntStopTheOpening) {
  const auto phone = pair(phone_key('a'));
  ASSERT_EQ(store().remove_device(phone), true);
  close();
  fs::remove(removed_phones_file());
  // The list is first written to a file with this suffix. A directory of that name blocks the
  // writing whatever rights the user has.
  fs::create_directory(fs::path(removed_phones_file()) += ".tmp");
  log::Capture capture;
  reopen();
  // The index holds the removal anyway, so a failed write costs a warning and not the opening.
  EXPECT_EQ(lines_with(capture, "couldn't update the list of removed phones"), 1u);
  EXPECT_FALSE(fs::exists(removed_phones_file()));
}

TEST_F(Opening, ListQueriesGiveColumnZeroAsText) {
  pair(phone_key('a'));
  pair(phone_key('b'));
  const auto ids = store().select_texts("SELECT device_id FROM devices ORDER BY device_id");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  const auto one =
      store().select_texts_with("SELECT device_id FROM devices WHERE device_id = ?1", (*ids)[1]);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{(*ids)[1]});

  // SQLite treats an unbound parameter as NULL, so the first statement would match nothing and
  // pass for an empty list. Refusing it keeps a mistake in a query apart from a true empty result.
  const std::vector<std::string_view> refused = {
      "SELECT device_id FROM devices WHERE device_id = ?1",  // a parameter left unbound
      "SELECT paired_by_code FROM devices",                  // not text
      "SELECT NULL",
  };
  for (const auto sql : refused) {
    const auto got = store().select_texts(sql);
    ASSERT_FALSE(got) << sql;
    EXPECT_EQ(got.error().code(), "internal");
    EXPECT_TRUE(got.error().message().starts_with("database error: ")) << got.error().message();
  }
}

}  // namespace
}  // namespace glimmerbox_core::server::store
