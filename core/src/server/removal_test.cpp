// Recently removed through the server state's operations on a served library: remove and restore,
// delete now, the purge with its files and dates, and the list of removed items that never runs
// ahead of the index.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "core/src/log.h"
#include "core/src/rfc3339.h"
#include "core/src/server/library/changes.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/maintenance.h"
#include "core/src/server/store/removal.h"
#include "tests/support/file_calls.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::read_file;
using platform::FileCall;

// Runs remove, restore, delete now and the timed purge on a served library and compares the
// records they must keep in step: the index rows, the list file and the library files. Tests call
// ServerState for what its callers see, and go to the store under its lock where they must choose
// the time. The fixture's helpers store items and read rows, change numbers and file paths back.
// The later tests make a commit, a move, a write or the library check fail, and then expect the
// index and the list to agree.
UtcTime at(std::string_view text) {
  const auto parsed = parse_rfc3339(text);
  EXPECT_TRUE(parsed) << text;
  return UtcTime{parsed->seconds};
}

// Counts lines, not occurrences within a line. The tests make the capture just before the step
// they watch, so that lines from the setup don't count.
std::size_t lines_with(const log::Capture& capture, std::string_view text) {
  const auto lines = capture.lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.contains(text); }));
}

// Turns results of different types into one kind of text, so that a table of cases can hold them
// all. An error reads like "400 bad_request: not a valid asset key: abc"; a success drops its
// value.
template <typename T>
std::string outcome(const std::expected<T, ApiError>& result) {
  return result ? "ok"
                : fmt::format("{} {}: {}", result.error().status(), result.error().code(),
                              result.error().message());
}

// Makes every COMMIT on the connection fail as a rollback while it lives.
class FailingCommits {
 public:
  explicit FailingCommits(const ServerState& state) : state_(state) { set(true); }
  ~FailingCommits() { set(false); }

 private:
  // SQLite turns a COMMIT into a ROLLBACK when the hook returns nonzero, and a null hook takes the
  // old one off. This is a method of its own because ASSERT_TRUE returns from the function, which
  // a constructor or destructor can't do.
  void set(bool on) {
    auto guard = lock_store(state_);
    ASSERT_TRUE(guard);
    int (*hook)(void*) = on ? +[](void*) { return 1; } : nullptr;
    sqlite3_commit_hook(store_of(*guard).conn().handle(), hook, nullptr);
  }
  // The destructor uses the state again, so the state has to outlive this object.
  const ServerState& state_;
};

// Each test runs on a fixture of its own, so change numbers, the list file and the library folder
// start fresh.
class Removal : public ::testing::Test {
 protected:
  const ServerState& state() { return served_.state(); }
  // Gives the new item's asset key. The capture time decides the item's place in an album, which
  // item is the newest there and the day that the removed list shows.
  std::string item(std::string_view name, std::string captured_at = "2024-05-01T12:00:00Z") {
    return stored_item(state(), phone_, name, name, std::move(captured_at));
  }
  // A NULL reads as '-' and an absent item as "no row", so the two can't be confused. Joining with
  // || gives NULL as soon as one part is NULL, which is why some callers coalesce purged_at
  // themselves: "removed -" still shows the state.
  std::string column(std::string_view key, std::string_view expression) {
    auto guard = lock_store(state());
    EXPECT_TRUE(guard);
    auto value = store_of(*guard).conn().query_text(fmt::format(
        "SELECT coalesce({}, '-') FROM assets WHERE asset_key = '{}'", expression, key));
    return value.value_or("no row");
  }
  // The library's change counter. A test that reads it before and after a call can tell whether
  // the call took a change number.
  std::int64_t seq() { return query_int(state(), "SELECT value FROM counters WHERE name = 'seq'"); }
  // The phones' changes feed after `since`, in one page.
  viewing::ChangesPage feed(std::int64_t since) {
    // The largest limit keeps the page from cutting off what a test looks for. After an error the
    // test is marked as failed and goes on with an empty page.
    auto guard = lock_store(state());
    EXPECT_TRUE(guard);
    auto page = viewing::changes(store_of(*guard).conn(), since, viewing::kChangesMaxLimit);
    EXPECT_TRUE(page) << (page ? "" : page.error().message());
    return page.value_or(viewing::ChangesPage{});
  }
  // The feed's entry for an album, or none.
  static std::optional<viewing::ChangedAlbum> album_in(const viewing::ChangesPage& page,
                                                       std::string_view id) {
    for (const auto& album : page.albums) {
      if (album.album_id == id) {
        return album;
      }
    }
    return std::nullopt;
  }
  std::int64_t album_seq(std::string_view id) {
    return query_int(state(), fmt::format("SELECT seq FROM albums WHERE album_id = '{}'", id));
  }
  browse::AlbumSummary summary(std::string_view id) {
    for (auto& album : state().albums().value_or(std::vector<browse::AlbumSummary>{})) {
      if (album.album_id == id) {
        return album;
      }
    }
    ADD_FAILURE() << "no album " << id;
    return {};
  }
  // The library file of an item's only stored file.
  fs::path file_of(std::string_view key) {
    // Asks the index for the path, so it gives a path whether or not the file is still on the
    // disk. With no row the test fails and gets a name under the root that it can go on with.
    auto guard = lock_store(state());
    EXPECT_TRUE(guard);
    auto path = store_of(*guard).conn().query_text(
        fmt::format("SELECT b.path FROM resources r JOIN blobs b ON b.sha256 = r.sha256 "
                    "WHERE r.asset_key = '{}'",
                    key));
    EXPECT_TRUE(path);
    return served_.library().root() / path.value_or("none");
  }
  fs::path list_file() { return layout::removed_items_path(served_.library().layout()); }

  // A call on the store under the lock.
  template <typename Call>
  auto with_store(Call&& call) {
    // The guard lives until the call has returned, so the whole call runs under the lock. The
    // reference to the store must not be kept beyond it.
    auto guard = lock_store(state());
    EXPECT_TRUE(guard);
    return call(store_of(*guard));
  }
  // ServerState's own removal takes no time, so a test that needs a known date goes to the store.
  // The item's delete_after is then thirty days after `when`.
  removal::Removed remove_at(const std::vector<std::string>& keys, std::string_view when) {
    auto removed = with_store(
        [&](store::Store& store) { return removal::remove_items(store, keys, at(when)); });
    EXPECT_TRUE(removed) << removed.error().message();
    return removed.value_or(removal::Removed{});
  }
  // Hands the result on unchecked, because some callers expect the purge to be refused.
  ApiResult<removal::Deleted> purge_at(std::string_view when) {
    return with_store([&](store::Store& store) { return removal::purge_due(store, at(when)); });
  }

  ServedLibrary served_;
  const Uuid phone_ = *new_uuid();
};

TEST_F(Removal, RemoveThenRestoreIsARoundTrip) {
  const std::string a = item("a", "2024-05-01T12:00:00Z");
  const std::string b = item("b", "2024-04-01T12:00:00Z");
  const std::string trip = *state().create_album("Trip");
  const std::string other = *state().create_album("Other");
  ASSERT_EQ(state().add_to_album(trip, {a, b}), 2u);
  ASSERT_EQ(state().add_to_album(other, {a}), 1u);
  ASSERT_TRUE(state().set_album_cover(trip, a));
  // Numbers from before the removal, against which the checks below tell what the removal changed.
  const std::int64_t before = seq();
  const std::int64_t trip_seq = album_seq(trip), other_seq = album_seq(other);

  // The key is given twice but counts once. The second number counts the items that were the only
  // copy, none here.
  EXPECT_EQ(state().remove_items({a, a}), (removal::Removed{1, 0}));
  // What phones and the window learn: the item left at a new number, its albums changed.
  const auto left = state().timeline(before);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->removed, std::vector<std::string>{a});
  EXPECT_TRUE(left->items.empty());
  // The removal takes the very next change number.
  EXPECT_EQ(
      query_int(state(), fmt::format("SELECT seq FROM removed_assets WHERE asset_key = '{}'", a)),
      before + 1);
  EXPECT_EQ(column(a, "state"), "removed");
  EXPECT_GT(album_seq(trip), trip_seq);
  EXPECT_GT(album_seq(other), other_seq);
  // The album keeps the membership and its chosen cover, which no longer shows: the window shows
  // the newest stored item, and phones, reading the album's items, find the cover not among them.
  EXPECT_EQ(query_int(state(), "SELECT COUNT(*) FROM album_items"), 3);
  // Reading an album leaves the removed item out although its membership row is kept. Other held
  // nothing else, so it has no cover left to show.
  EXPECT_EQ(state().album_items(trip), std::vector<std::string>{b});
  EXPECT_EQ(summary(trip).cover, b);
  EXPECT_FALSE(summary(trip).cover_chosen);
  EXPECT_EQ(summary(other).cover, std::nullopt);
  // Phones see the item leave, and the album whose chosen cover it was without a cover.
  const viewing::ChangesPage gone = feed(before);
  ASSERT_EQ(gone.assets.size(), 1u);
  EXPECT_EQ(gone.assets[0].asset_key, a);
  EXPECT_FALSE(gone.assets[0].stored);
  const auto trip_gone = album_in(gone, trip);
  ASSERT_TRUE(trip_gone && trip_gone->live);
  EXPECT_EQ(trip_gone->live->cover, std::nullopt);
  EXPECT_EQ(trip_gone->live->items, std::vector<std::string>{b});

  const auto listed = state().recently_removed();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].asset_key, a);
  EXPECT_EQ((*listed)[0].device_id, uuid_text(phone_));
  EXPECT_EQ((*listed)[0].day, "2024-05-01");
  // The item's freed_at was not set, so it isn't marked as the only copy.
  EXPECT_FALSE((*listed)[0].only_copy);
  // The removal ran at the current time, so the test can't know either date, but their distance is
  // fixed at 30 days.
  const auto removed_at = parse_rfc3339((*listed)[0].removed_at);
  const auto delete_after = parse_rfc3339((*listed)[0].delete_after);
  ASSERT_TRUE(removed_at && delete_after);
  EXPECT_EQ(delete_after->seconds - removed_at->seconds, std::chrono::days{30});

  const std::int64_t removed_seq = seq();
  // Of the two keys, b was not removed, so just one item counts as restored.
  EXPECT_EQ(state().restore_items({a, b}), 1u);
  const auto back = state().timeline(removed_seq);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->items.size(), 1u);
  EXPECT_EQ(back->items[0].asset_key, a);
  EXPECT_TRUE(back->removed.empty());
  EXPECT_EQ(query_int(state(), "SELECT COUNT(*) FROM removed_assets"), 0);
  // The joined text is '-' once a date has been cleared.
  EXPECT_EQ(column(a, "removed_at || delete_after"), "-");
  // The kept membership brings a back in its old place: it is newer than b and comes first. The
  // chosen cover shows again without being chosen anew.
  EXPECT_EQ(state().album_items(trip), (std::vector<std::string>{a, b}));
  EXPECT_EQ(summary(trip).cover, a);
  EXPECT_TRUE(summary(trip).cover_chosen);
  // Other had a as its one item, so the restore changes what it shows and gives it a new number as
  // well.
  EXPECT_GT(album_seq(other), removed_seq);
  EXPECT_TRUE(state().recently_removed()->empty());
  // Phones see it stored again, and the album's cover back.
  const viewing::ChangesPage again = feed(removed_seq);
  ASSERT_EQ(again.assets.size(), 1u);
  EXPECT_EQ(again.assets[0].asset_key, a);
  EXPECT_TRUE(again.assets[0].stored);
  const auto trip_back = album_in(again, trip);
  ASSERT_TRUE(trip_back && trip_back->live);
  EXPECT_EQ(trip_back->live->cover, a);
  // The list holds no item again.
  EXPECT_EQ(json::parse_as<removal::RemovedItemsFile>(read_file(list_file()))->items.size(), 0u);

  // Removed again after the restore: a new number.
  EXPECT_EQ(state().remove_items({a}), (removal::Removed{1, 0}));
  EXPECT_GT(
      query_int(state(), fmt::format("SELECT seq FROM removed_assets WHERE asset_key = '{}'", a)),
      removed_seq);
}

TEST_F(Removal, RefusedKeysAndKeysThatNeedNothingChangeNothing) {
  const std::string a = item("a");
  // This key has the right length of 64, so the one upper-case letter is all that can get it
  // refused.
  const std::string upper = std::string(63, 'a') + "A";
  // One more than the limit, all the same key: the limit applies to the keys as given, before
  // repeats are dropped.
  const std::vector<std::string> too_many(removal::kMaxItemKeys + 1, a);
  const std::vector<std::pair<std::string, std::function<std::string()>>> refused = {
      {"remove, too many", [&] { return outcome(state().remove_items(too_many)); }},
      {"restore, too many", [&] { return outcome(state().restore_items(too_many)); }},
      {"delete now, too many", [&] { return outcome(state().delete_removed_now(too_many)); }},
      {"remove, upper case",
       [&] {
         // One bad key refuses the whole call. The valid key beside it stays stored, which the
         // later removal shows by still counting it.
         return outcome(state().remove_items({a, upper}));
       }},
      {"restore, short", [&] { return outcome(state().restore_items({"abc"})); }},
      {"delete now, upper case", [&] { return outcome(state().delete_removed_now({upper})); }},
  };
  const std::int64_t before = seq();
  for (const auto& [what, call] : refused) {
    SCOPED_TRACE(what);
    const std::string answer = call();
    EXPECT_TRUE(answer == "400 bad_request: at most 100000 items at a time" ||
                answer == "400 bad_request: not a valid asset key: " + upper ||
                answer == "400 bad_request: not a valid asset key: abc")
        << answer;
  }
  // Exactly 100000 keys are accepted, and as they all name one item, one item is removed.
  EXPECT_EQ(state().remove_items(std::vector<std::string>(removal::kMaxItemKeys, a)),
            (removal::Removed{1, 0}));
  ASSERT_TRUE(state().restore_items({a}));
  const std::int64_t after_round_trip = seq();
  EXPECT_GT(after_round_trip, before);

  // Nothing to do: no change number, no list written, nothing logged.
  fs::remove(list_file());
  log::Capture capture;
  // A well-formed key that no item has, so it gets past the key check and is passed over without
  // an error.
  const std::string missing(64, 'e');
  EXPECT_EQ(state().remove_items({}), (removal::Removed{0, 0}));
  EXPECT_EQ(state().remove_items({missing}), (removal::Removed{0, 0}));
  EXPECT_EQ(state().restore_items({a, missing}), 0u);
  // The item is stored and not removed, so delete now leaves it alone.
  EXPECT_EQ(state().delete_removed_now({a}), (removal::Deleted{0, 0}));
  EXPECT_EQ(seq(), after_round_trip);
  EXPECT_FALSE(fs::exists(list_file()));
  // The removal code's log lines carry this target, so none of its messages can slip through.
  EXPECT_EQ(lines_with(capture, removal::kLogTarget), 0u);
}

TEST_F(Removal, AFreedItemCountsAsTheOnlyCopy) {
  const std::string a = item("a");
  const std::string b = item("b");
  // Setting freed_at directly makes a the only copy, while b keeps its NULL and serves as the
  // counterexample.
  run_sql(state(), fmt::format("UPDATE assets SET freed_at = '2025-01-01T00:00:00Z' WHERE "
                               "asset_key = '{}'",
                               a));
  // Two items removed, one of them the only copy.
  EXPECT_EQ(state().remove_items({a, b}), (removal::Removed{2, 1}));
  const auto listed = state().recently_removed();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& entry : *listed) {
    EXPECT_EQ(entry.only_copy, entry.asset_key == a) << entry.asset_key;
  }
}

TEST_F(Removal, DeleteNowOf450ItemsRunsPassesOf200And200And50) {
  std::vector<std::string> keys;
  std::string values;
  for (int i = 0; i < 450; ++i) {
    // The number in hex, padded to 64 digits, gives distinct valid keys: i = 0 gives 63 zeros and
    // a 1.
    keys.push_back(fmt::format("{:064x}", i + 1));
    values += fmt::format(
        "{}('{}', 'phone', 'l{}', 'photo', 'removed', '2025-01-01T00:00:00Z', "
        "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '2099-01-01T00:00:00Z')",
        i == 0 ? "" : ",", keys.back(), i);
  }
  // These items have no resources, so deleting them deletes no files. Their delete_after lies far
  // ahead, so it is being asked for, and not their date, that makes them go.
  run_sql(state(),
          "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, "
          "created_at, updated_at, removed_at, delete_after) VALUES " +
              values);
  // An item not asked for whose time is up goes with them.
  const std::string due = item("due");
  // This one has a real file, and its thirty days ended long ago.
  remove_at({due}, "2025-03-01T10:15:00Z");

  log::Capture capture;
  // The 450 items asked for and the one that is due make 451. The single file is the due item's.
  EXPECT_EQ(state().delete_removed_now(keys), (removal::Deleted{451, 1}));
  // 451 items split into passes of 200, 200 and 51. The due item's file falls in one of the two
  // full passes, so their file count is left open here, while the last pass must report 0.
  EXPECT_EQ(lines_with(capture, "removed items deleted for good items=200 files="), 2u);
  EXPECT_EQ(lines_with(capture, "removed items deleted for good items=51 files=0"), 1u);
  EXPECT_EQ(query_int(state(),
                      "SELECT COUNT(*) FROM assets WHERE purged_at IS NULL AND state = "
                      "'removed'"),
            0);
  EXPECT_TRUE(state().recently_removed()->empty());
  // Purged items stay in the list with their purge time.
  const auto file = json::parse_as<removal::RemovedItemsFile>(read_file(list_file()));
  ASSERT_TRUE(file);
  // The window's list is empty, yet the file still has an entry for each of the 451 items, now
  // with a purge time.
  EXPECT_EQ(file->items.size(), 451u);
  EXPECT_TRUE(file->items[0].purged_at);
}

TEST_F(Removal, ThePurgeDeletesOnlyFilesNoOtherItemUses) {
  const std::string shared = item("shared");
  const std::string twin = item("twin");
  const std::string missing = item("missing");
  const std::string stuck = item("stuck");
  const std::string waiting = item("waiting");
  // `twin` holds `shared`'s file too; `waiting` also names a file that waits in the incoming
  // folder for an item of its own.
  run_sql(state(), fmt::format("INSERT INTO resources (asset_key, sha256, role, size, filename, "
                               "added_at) SELECT '{}', sha256, 'alternate', size, filename, "
                               "added_at FROM resources WHERE asset_key = '{}'",
                               twin, shared));
  // The hash is of the very content written below, so the file's place in the incoming folder
  // matches what it holds.
  const std::string incoming_sha = hash::sha256_hex("incoming");
  const fs::path incoming = *layout::blob_path(served_.library().layout(), incoming_sha);
  glimmerbox_test::write_file(incoming, "incoming");
  run_sql(state(),
          fmt::format("INSERT INTO blobs (sha256, size, state, verified_at) VALUES ('{0}', "
                      "8, 'verified', '2025-01-01T00:00:00Z'); INSERT INTO resources "
                      "(asset_key, sha256, role, size, filename, added_at) VALUES ('{1}', "
                      "'{0}', 'alternate', 8, 'in.jpg', '2025-01-01T00:00:00Z')",
                      incoming_sha, waiting));
  // The paths are read while the rows that lead to them are still there.
  const fs::path shared_file = file_of(shared), stuck_file = file_of(stuck);
  // Two ways for a file not to be there as expected: `missing` has lost its file, and `stuck` has
  // a folder with something in it at that path, which a plain file deletion can't remove.
  fs::remove(file_of(missing));
  fs::remove(stuck_file);
  fs::create_directories(stuck_file / "inside");

  // All five are removed, but twin is left out of the deletion below. It can still be restored, so
  // its claim on the shared file has to count.
  ASSERT_TRUE(state().remove_items({shared, twin, missing, stuck, waiting}));
  log::Capture capture;
  auto first = state().delete_removed_now({shared, missing, stuck, waiting});
  ASSERT_TRUE(first) << first.error().message();
  // shared stays for twin; missing counts; stuck is logged; waiting's own file goes.
  EXPECT_EQ(*first, (removal::Deleted{4, 2}));
  EXPECT_TRUE(fs::exists(shared_file));
  // Both the waiting file and its verified row stay, as they belong to an upload and not to the
  // purged item.
  EXPECT_TRUE(fs::exists(incoming));
  EXPECT_EQ(query_int(state(), fmt::format("SELECT COUNT(*) FROM blobs WHERE sha256 = '{}' AND "
                                           "state = 'verified'",
                                           incoming_sha)),
            1);
  EXPECT_EQ(lines_with(capture,
                       "couldn't delete a removed item's file; it stays in the library "
                       "folder"),
            1u);
  EXPECT_TRUE(fs::is_directory(stuck_file));
  // A file that can't be deleted doesn't hold the purge back: the item counts as purged, and the
  // path stays noted in purged_files.
  EXPECT_NE(column(stuck, "purged_at"), "-");
  EXPECT_EQ(
      query_int(state(), fmt::format("SELECT COUNT(*) FROM purged_files WHERE path LIKE '%{}'",
                                     stuck_file.filename().string())),
      1);

  // The last item that held it takes it along with its own.
  EXPECT_EQ(state().delete_removed_now({twin}), (removal::Deleted{1, 2}));
  EXPECT_FALSE(fs::exists(shared_file));
  // Purged items can't come back, so neither key counts as restored.
  EXPECT_EQ(state().restore_items({shared, twin}), 0u);
}

// Index paths are not signed: only plain names below the library root are deleted, and inside
// the metadata folder only sidecars.
TEST_F(Removal, OnlyALibraryFilesPathIsDeleted) {
  const fs::path root = served_.library().root();
  glimmerbox_test::write_file(root / "2024" / "a.jpg", "a");
  glimmerbox_test::write_file(root / ".glimmerbox" / "sidecars" / "2024" / "a.aae", "a");
  // The upper-case folder name is refused because a file system that ignores case would lead it to
  // the metadata folder. An absent file counts as deleted, so a repeated deletion succeeds.
  // Backslashes and drive letters are refused since Windows reads them as parts of a path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024/a.jpg", "ok"},
      {".glimmerbox/sidecars/2024/a.aae", "ok"},
      {"2024/gone.jpg", "ok"},
      {"", "refused"},
      {"/etc/passwd", "refused"},
      {"2024/../../outside", "refused"},
      {"./2024/a.jpg", "refused"},
      {"2024//a.jpg", "refused"},
      {"2024/", "refused"},
      {"2024\\a.jpg", "refused"},
      {"c:/a.jpg", "refused"},
      {".glimmerbox/library.json", "refused"},
      {".GLIMMERBOX/library.json", "refused"},
      {".glimmerbox/sidecars", "refused"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    const auto deleted =
        with_store([&](store::Store& store) { return removal::delete_library_file(store, path); });
    // The refusal repeats the path as it was given, the empty one included.
    EXPECT_EQ(outcome(deleted),
              expected == "ok" ? "ok" : "500 internal: not a library file's path: " + path);
  }
  // The answers alone don't prove much: the accepted files must really be gone and the library's
  // own marker must still be there.
  EXPECT_FALSE(fs::exists(root / "2024" / "a.jpg"));
  EXPECT_FALSE(fs::exists(root / ".glimmerbox" / "sidecars" / "2024" / "a.aae"));
  EXPECT_TRUE(fs::exists(root / ".glimmerbox" / "library.json"));
}

TEST_F(Removal, TheWaitEndsThirtyDaysLaterToTheSecondAndMaintenancePurges) {
  const std::string a = item("a");
  const std::string album = *state().create_album("Trip");
  ASSERT_EQ(state().add_to_album(album, {a}), 1u);
  ASSERT_TRUE(state().set_album_cover(album, a));
  remove_at({a}, "2025-03-01T10:15:00Z");
  // Read after the removal, which gives the album a new number itself, so that the last check sees
  // the purge alone.
  const std::int64_t album_number = album_seq(album);
  EXPECT_EQ(column(a, "removed_at || ' ' || delete_after"),
            "2025-03-01T10:15:00Z 2025-03-31T10:15:00Z");
  // Runs one maintenance pass as if at the given time. The upload checks it hands back don't
  // matter here.
  const auto pass = [&](std::string_view when) {
    return with_store([&](store::Store& store) {
      std::vector<store::UploadCheck> checks;
      return store::maintenance_pass(store, /*first_pass=*/false, at(when), checks);
    });
  };
  // One second before the wait ends, the item must survive the pass.
  ASSERT_TRUE(pass("2025-03-31T10:14:59Z"));
  EXPECT_EQ(column(a, "purged_at"), "-");
  // The next pass comes a minute after the wait has ended, and purged_at takes the time of that
  // pass, not the date the item was due.
  ASSERT_TRUE(pass("2025-03-31T10:16:00Z"));
  EXPECT_EQ(column(a, "purged_at"), "2025-03-31T10:16:00Z");
  EXPECT_TRUE(state().recently_removed()->empty());
  EXPECT_EQ(state().removed_item_thumb(a), std::nullopt);
  // Its album entries are gone and the cover cleared, without a change number for the album.
  EXPECT_EQ(query_int(state(), "SELECT COUNT(*) FROM album_items"), 0);
  EXPECT_EQ(query_int(state(), "SELECT COUNT(*) FROM albums WHERE cover IS NOT NULL"), 0);
  // The album had stopped showing the item when it was removed, so the purge changes nothing that
  // phones could see.
  EXPECT_EQ(album_seq(album), album_number);
}

TEST_F(Removal, ARemovedItemsThumbnailIsServedUntilItIsPurged) {
  const std::string a = item("a");
  const std::string b = item("b");
  // Only the row is made, not the image: the lookup answers with the path from the index.
  run_sql(state(), fmt::format("INSERT INTO derived (asset_key, kind, source_sha256, sha256, size, "
                               "width, height, path, updated_at) VALUES ('{}', 'thumb', 's', "
                               "'0123456789abcdef0123', 3, 1, 1, '.glimmerbox/thumbs/aa/a.jpg', "
                               "'2025-01-01T00:00:00Z')",
                               a));
  EXPECT_EQ(state().removed_item_thumb(a), std::nullopt) << "not removed yet";
  ASSERT_TRUE(state().remove_items({a, b}));
  EXPECT_EQ(
      state().removed_item_thumb(a),
      (browse::ServedFile{served_.library().root() / ".glimmerbox/thumbs/aa/a.jpg", "image/jpeg"}));
  EXPECT_EQ(state().removed_item_thumb(b), std::nullopt) << "no thumbnail";
  const auto listed = state().recently_removed();
  ASSERT_TRUE(listed);
  for (const auto& entry : *listed) {
    // The list gives the first 16 characters of the thumbnail's hash, here cut from the 20 in the
    // row.
    EXPECT_EQ(entry.thumb,
              entry.asset_key == a ? std::optional<std::string>("0123456789abcdef") : std::nullopt);
  }
}

TEST_F(Removal, WithAnotherLibraryInTheFolderEveryChangeIsRefused) {
  const std::string a = item("a");
  const std::string b = item("b");
  // With b removed beforehand, restore, delete now and the purge each have an item they would
  // change if they weren't refused.
  ASSERT_TRUE(state().remove_items({b}));
  const fs::path marker = served_.library().root() / ".glimmerbox" / "library.json";
  auto content = json::parse(read_file(marker));
  ASSERT_TRUE(content);
  (*content)["library_id"] = uuid_text(*new_uuid());
  glimmerbox_test::write_file(marker, json::dump_pretty(*content));

  const std::string list = read_file(list_file());
  const std::int64_t before = seq();
  const std::vector<std::pair<std::string, std::function<std::string()>>> calls = {
      {"remove", [&] { return outcome(state().remove_items({a})); }},
      {"restore", [&] { return outcome(state().restore_items({b})); }},
      {"delete now", [&] { return outcome(state().delete_removed_now({b})); }},
      {"purge", [&] { return outcome(purge_at("2099-01-01T00:00:00Z")); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    const std::string answer = call();
    EXPECT_TRUE(answer.starts_with("503 library_unavailable: ")) << answer;
    EXPECT_TRUE(answer.contains("now contains a different library")) << answer;
  }
  // The refusals must come before any change: no number was taken, both items are as they were and
  // the list has the same bytes.
  EXPECT_EQ(seq(), before);
  EXPECT_EQ(column(a, "state"), "stored");
  EXPECT_EQ(column(b, "state || ' ' || coalesce(purged_at, '-')"), "removed -");
  EXPECT_EQ(read_file(list_file()), list);
}

// A commit that fails leaves the list as it was, which matches the rolled-back index.
TEST_F(Removal, AFailedCommitLeavesTheOldList) {
  const std::string a = item("a");
  const std::string b = item("b");
  ASSERT_TRUE(state().remove_items({b}));
  const std::string list = read_file(list_file());
  const std::string delete_after = column(b, "delete_after");
  {
    // The block takes the hook off again before the reopening below, while the connection it was
    // set on is still in use.
    FailingCommits failing(state());
    const auto removed = state().remove_items({a});
    EXPECT_TRUE(outcome(removed).starts_with("500 internal: database error: ")) << outcome(removed);
    const auto deleted = state().delete_removed_now({b});
    EXPECT_TRUE(outcome(deleted).starts_with("500 internal: database error: ")) << outcome(deleted);
  }
  EXPECT_EQ(column(a, "state"), "stored");
  EXPECT_EQ(column(b, "delete_after"), delete_after);
  EXPECT_EQ(read_file(list_file()), list);

  // The opening applies the list, and its maintenance pass purges what is due.
  log::Capture capture;
  served_.reopen([] {});
  // An entry for a left in the list would make the opening remove it again.
  EXPECT_EQ(lines_with(capture, "removed again"), 0u);
  EXPECT_EQ(column(a, "state"), "stored");
  // The date counts as much as the purge time: had the failed delete now left an earlier date
  // behind, the opening's pass would find b due.
  EXPECT_EQ(column(b, "delete_after || ' ' || coalesce(purged_at, '-')"), delete_after + " -");
}

// The list is moved into place before the commit: a move that fails rolls the change back, and
// no list is left that disagrees with the index.
TEST_F(Removal, AFailedMoveRollsTheChangeBackAndKeepsTheListInStep) {
  const std::string a = item("a");
  ASSERT_TRUE(state().remove_items({a}));
  const std::string list = read_file(list_file());
  {
    glimmerbox_test::FileCalls calls;
    // The failure is tied to the list's own path and lasts until the block ends, so it also hits
    // the attempt to put the old list back.
    calls.fail(FileCall::Replace, list_file(), EIO);
    const auto restored = state().restore_items({a});
    EXPECT_TRUE(outcome(restored).starts_with("500 internal: I/O error at ")) << outcome(restored);
  }
  // Every move failed, the one that would have put the old list back too: no list is left rather
  // than one that says the item was restored.
  EXPECT_EQ(column(a, "state"), "removed");
  EXPECT_FALSE(fs::exists(list_file()));
  log::Capture capture;
  // With no list to apply, the opening goes by the index and writes the list anew, with the same
  // bytes as before the failed restore.
  served_.reopen([] {});
  EXPECT_EQ(lines_with(capture, "removed again"), 0u);
  EXPECT_EQ(column(a, "state"), "removed");
  EXPECT_EQ(read_file(list_file()), list);
  // The same restore succeeds once moves work again, so the failure left nothing behind that
  // blocks it.
  EXPECT_TRUE(state().restore_items({a}));
  EXPECT_EQ(column(a, "state"), "stored");
}

// A list that can't be written rolls its change back before any file is touched.
TEST_F(Removal, AListThatCantBeWrittenRollsTheChangeBack) {
  const std::string a = item("a");
  const std::string b = item("b");
  // The date is set by hand so that the purge below, a day after the thirty days end, finds b due.
  remove_at({b}, "2025-03-01T10:15:00Z");
  const std::string list = read_file(list_file());
  const fs::path b_file = file_of(b);
  // A folder under the temporary file's name keeps the new list from being written, even for a
  // user whom permissions wouldn't stop. The += adds to the file name and doesn't start a new path
  // part.
  fs::create_directory(fs::path(list_file()) += ".tmp");

  EXPECT_TRUE(outcome(state().remove_items({a})).starts_with("500 internal: I/O error at "));
  EXPECT_TRUE(outcome(purge_at("2025-04-01T00:00:00Z")).starts_with("500 internal: I/O error at "));
  EXPECT_EQ(column(a, "state"), "stored");
  EXPECT_EQ(column(b, "state || ' ' || coalesce(purged_at, '-')"), "removed -");
  // The file must outlive the failed purge, since b is still listed and can be restored.
  EXPECT_TRUE(fs::exists(b_file));
  // The notes of files to delete are rolled back with the purge, so no later run can take b's file
  // on their account.
  EXPECT_EQ(query_int(state(), "SELECT COUNT(*) FROM purged_files"), 0);
  EXPECT_EQ(read_file(list_file()), list);
}

}  // namespace
}  // namespace glimmerbox_core::server
