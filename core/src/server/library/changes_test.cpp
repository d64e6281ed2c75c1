// The changes feed on a served library's index: paging by change number, its limits, the exact
// JSON of its entries, and random histories read back page by page.

#include "core/src/server/library/changes.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "core/src/server/store/store.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/server/server_fixture.h"

namespace glimmerbox_core::server::viewing {
namespace {

// Each test gets its own served library and a fresh phone id. Tests read the feed through page()
// or ok_page(), which take the store lock for themselves, so a test that already holds the lock
// calls changes() on its connection instead.
class ChangesFeed : public ::testing::Test {
 protected:
  const ServerState& state() { return served_.state(); }

  // The guard lives until the return, which keeps the store lock for the whole of changes(), as
  // that call requires. The page that comes back is a copy, so tests read it after the lock is
  // gone.
  ApiResult<ChangesPage> page(std::int64_t since, std::optional<std::uint64_t> limit) {
    auto guard = lock_store(state());
    EXPECT_TRUE(guard);
    return changes(store_of(*guard).conn(), since, limit);
  }
  // A refused page is recorded as a failure but doesn't stop the test: the caller gets an empty
  // page instead, so tests that index into the result check its size first or use at().
  ChangesPage ok_page(std::int64_t since, std::optional<std::uint64_t> limit) {
    auto got = page(since, limit);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(ChangesPage{});
  }
  void sql(const std::string& text) { run_sql(state(), text); }
  // The last change number handed out, which a page that reaches the end of the feed should give
  // as `next`.
  std::int64_t seq() { return query_int(state(), "SELECT value FROM counters WHERE name = 'seq'"); }

  // The change numbers of a page, items and albums merged in order.
  static std::vector<std::int64_t> numbers(const ChangesPage& page) {
    std::vector<std::int64_t> out;
    for (const auto& asset : page.assets) {
      out.push_back(asset.seq);
    }
    for (const auto& album : page.albums) {
      out.push_back(album.seq);
    }
    // A page keeps items and albums in two lists, each in its own order, so their numbers
    // interleave only once sorted together: items 1 and 4 with album 2 give 1, 2, 4.
    std::sort(out.begin(), out.end());
    return out;
  }

  ServedLibrary served_;
  Uuid phone_ = *new_uuid();
};

// The numbers are set by hand to interleave the kinds: items at 1, 4 and 6, a deleted album at 2,
// a live one at 5. Nothing holds 3, so a limit must count entries and not numbers.
TEST_F(ChangesFeed, TakesTheLowestNumbersOverAllFourSources) {
  const std::string k1 = stored_item(state(), phone_, "a", "one", "2024-05-01T10:00:00Z");
  const std::string k4 = stored_item(state(), phone_, "b", "four", "2024-05-02T10:00:00Z");
  const std::string k6 = stored_item(state(), phone_, "c", "six", "2024-05-03T10:00:00Z");
  const std::string album = *state().create_album("Five");
  const std::string gone = *state().create_album("Two");
  ASSERT_TRUE(state().delete_album(gone));
  // The album updates need no WHERE, since each of the two tables holds a single row here. The
  // counter is set to the highest number in use, as it would be after real changes.
  sql(
      fmt::format("UPDATE assets SET seq = 1 WHERE asset_key = '{}';"
                  "UPDATE assets SET seq = 4 WHERE asset_key = '{}';"
                  "UPDATE assets SET seq = 6 WHERE asset_key = '{}';"
                  "UPDATE removed_albums SET seq = 2; UPDATE albums SET seq = 5;"
                  "UPDATE counters SET value = 6 WHERE name = 'seq'",
                  k1, k4, k6));

  // The three lowest numbers are 1, 2 and 4. A page filled with items first would hold 1, 4 and 6
  // and set `next` to 6, and the phone would then never hear of 2 and 5.
  const ChangesPage first = ok_page(0, 3);
  ASSERT_EQ(first.assets.size(), 2u);
  EXPECT_EQ(first.assets[0].asset_key, k1);
  EXPECT_EQ(first.assets[1].asset_key, k4);
  ASSERT_EQ(first.albums.size(), 1u);
  EXPECT_EQ(first.albums[0], (ChangedAlbum{gone, 2, std::nullopt}));
  EXPECT_EQ(first.next, 4);
  EXPECT_TRUE(first.more);

  const ChangesPage rest = ok_page(first.next, 3);
  EXPECT_EQ(numbers(rest), (std::vector<std::int64_t>{5, 6}));
  EXPECT_EQ(rest.albums.at(0).album_id, album);
  EXPECT_EQ(rest.next, 6);
  EXPECT_FALSE(rest.more);

  // Exactly L changes: all of them and no more; L + 1: the first L and more. Numbers start at 1,
  // so a negative `since` reads as 0 does.
  struct Case {
    std::int64_t since;
    std::uint64_t limit;
    std::vector<std::int64_t> numbers;
    std::int64_t next;
    bool more;
  };
  // Five entries exist, so limit 5 takes them all with `more` false and limit 4 stops at 5 with
  // `more` true. A `since` of 6 is already at the end and gets an empty page that repeats it. The
  // smallest 64-bit value shows that a far negative cursor does not overflow.
  const std::vector<Case> cases = {
      {0, 5, {1, 2, 4, 5, 6}, 6, false},
      {0, 4, {1, 2, 4, 5}, 5, true},
      {-7, 5, {1, 2, 4, 5, 6}, 6, false},
      {-7, 1, {1}, 1, true},
      {6, 1, {}, 6, false},
      {-3, 5000, {1, 2, 4, 5, 6}, 6, false},
      {std::numeric_limits<std::int64_t>::min(), 1, {1}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("since {} limit {}", c.since, c.limit));
    const ChangesPage got = ok_page(c.since, c.limit);
    EXPECT_EQ(numbers(got), c.numbers);
    EXPECT_EQ(got.next, c.next);
    EXPECT_EQ(got.more, c.more);
  }
  // With nothing to list, `next` echoes a negative `since`.
  sql("DELETE FROM album_items; DELETE FROM albums; DELETE FROM removed_albums;"
      "UPDATE assets SET state = 'pending'");
  // Pending items are not part of the feed, so with the albums gone nothing is left to list. The
  // cursor must come back as -9 and not be raised to 0.
  EXPECT_EQ(ok_page(-9, std::nullopt).next, -9);
}

TEST_F(ChangesFeed, RefusesLimitsOutsideOneToFiveThousand) {
  // The last value is the largest unsigned 64-bit number, which would turn into -1 if it were made
  // signed before the range check.
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{5001}, ~std::uint64_t{0}}) {
    const auto refused = page(0, limit);
    ASSERT_FALSE(refused) << limit;
    EXPECT_EQ(refused.error(), ApiError::bad_request("limit must be between 1 and 5000"));
  }
  for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{5000}}) {
    EXPECT_TRUE(page(0, limit)) << limit;
  }
  // Absent means 1000.
  for (int i = 0; i < 1001; ++i) {
    // One album more than the default page size, so that the page must stop at 1000 and report
    // more.
    ASSERT_TRUE(state().create_album(fmt::format("Album {}", i)));
  }
  const ChangesPage defaulted = ok_page(0, std::nullopt);
  EXPECT_EQ(defaulted.albums.size(), 1000u);
  EXPECT_TRUE(defaulted.more);
}

// One item and two albums are set up so that each rule for choosing a value shows in the exact
// JSON. The later steps change one source at a time and read the page again.
TEST_F(ChangesFeed, WritesItsEntriesExactly) {
  const std::string key = stored_item(state(), phone_, "x", "photo bytes", "2024-05-01T10:00:00Z");
  const std::string pending = stored_item(state(), phone_, "y", "other", "2024-05-02T10:00:00Z");
  const std::string phone = uuid_text(phone_);
  // SQLite reads 9e999 as infinity, which JSON can't hold, so the duration must be written as
  // null. The capture time can't be parsed, so sort_at falls back to stored_at. The window's name
  // for the phone must win over its own. The adjustment_data file must be left out of `files`, and
  // live_video must still be numbered 1. Doubled braces are fmt's escape for the literal ones in
  // platform_json.
  sql(fmt::format(
      "INSERT INTO devices (device_id, name, desktop_name, created_at) VALUES"
      " ('{0}', 'Pixel', 'Anna''s phone', '2024-01-01T00:00:00Z');"
      "UPDATE assets SET media_type = 'live_photo', captured_at = 'not a time', modified_at = "
      "'2024-05-01T10:00:00Z',"
      " pixel_width = 4032, pixel_height = 3024, duration_s = 9e999, freed_at = 'x',"
      " stored_at = '2024-06-01T00:00:00Z',"
      " platform_json = '{{\"android\": {{\"relative_path\": \"DCIM/Screenshots\"}}}}'"
      " WHERE asset_key = '{1}';"
      "INSERT INTO resources (asset_key, sha256, role, size, filename, mime, added_at) VALUES"
      " ('{1}', '{2}', 'adjustment_data', 3, 'x.plist', NULL, 'z'),"
      " ('{1}', '{2}', 'live_video', 7, 'x.mov', 'video/quicktime', 'z');"
      "INSERT INTO derived (asset_key, kind, modified_at, source_sha256, sha256, size, width,"
      " height, path, updated_at) VALUES ('{1}', 'preview', NULL, 's', 's', 1, 1, 1, 'p', 'z');"
      "UPDATE assets SET state = 'pending' WHERE asset_key = '{3}'",
      phone, key, std::string(64, 'e'), pending));
  const std::string live = *state().create_album("Trip");
  ASSERT_EQ(state().add_to_album(live, {key}), 1u);
  ASSERT_TRUE(state().set_album_cover(live, key));
  const std::string deleted = *state().create_album("Gone");
  ASSERT_TRUE(state().delete_album(deleted));
  // 42 is 2a in hex, so the epoch text must be padded with fourteen zeros to its 16 digits.
  sql("UPDATE counters SET value = 42 WHERE name = 'epoch'");

  const ChangesPage got = ok_page(0, std::nullopt);
  EXPECT_EQ(got.epoch, "000000000000002a");
  // Two items were made, but the one set to pending must not appear, neither as stored nor as
  // removed.
  ASSERT_EQ(got.assets.size(), 1u);
  ASSERT_EQ(got.albums.size(), 2u);
  const auto written = [](const auto& value) { return json::dump_compact(value); };
  const json::OrderedJson page_json = to_json(got);
  // Comparing text and not parsed values fixes the order of the keys as well. The size of 11 is
  // the length of "photo bytes", which serves as both the item's content and its filename.
  EXPECT_EQ(
      written(page_json["assets"][0]),
      fmt::format(
          R"({{"asset_key":"{}","seq":{},"media_type":"live_photo","captured_at":"not a time",)"
          R"("modified_at":"2024-05-01T10:00:00Z","sort_at":"2024-06-01T00:00:00Z",)"
          R"("pixel_width":4032,"pixel_height":3024,"duration_s":null,)"
          R"("device":{{"device_id":"{}","name":"Anna's phone"}},)"
          R"("files":[{{"n":0,"role":"original","sha256":"{}","size":11,"filename":"photo bytes",)"
          R"("mime":null}},{{"n":1,"role":"live_video","sha256":"{}","size":7,)"
          R"("filename":"x.mov","mime":"video/quicktime"}}],)"
          R"("derived":{{"thumb":false,"preview":true}},"screenshot":true,"freed":true}})",
          key, got.assets[0].seq, phone, hash::sha256_hex("photo bytes"), std::string(64, 'e')));
  EXPECT_EQ(written(page_json["albums"][0]),
            fmt::format(R"({{"album_id":"{}","seq":{},"name":"Trip","cover":"{}","items":["{}"]}})",
                        live, got.albums[0].seq, key, key));
  EXPECT_EQ(
      written(page_json["albums"][1]),
      fmt::format(R"({{"album_id":"{}","seq":{},"deleted":true}})", deleted, got.albums[1].seq));
  // Deleting the second album was the last change to take a number, so `next` must equal the
  // counter. The text also shows that these three keys follow the lists, in this order.
  EXPECT_TRUE(written(page_json).ends_with(
      fmt::format(R"(],"next":{},"more":false,"epoch":"000000000000002a"}})", seq())));

  // The phone's own name without one from the window; none for the placeholder phone; a valid
  // capture time is its own sort time; a chosen cover that isn't stored is null.
  sql(
      fmt::format("UPDATE devices SET desktop_name = NULL;"
                  "UPDATE assets SET captured_at = '2024-05-01T10:00:00+02:00', seq = seq + 100"
                  " WHERE asset_key = '{}'",
                  key));
  // The capture time is now valid, so it becomes sort_at exactly as written, with its +02:00
  // offset kept and not turned into UTC.
  StoredAsset entry = *ok_page(0, std::nullopt).assets.at(0).stored;
  EXPECT_EQ(entry.device, (ChangedDevice{phone, "Pixel"}));
  EXPECT_EQ(entry.sort_at, "2024-05-01T10:00:00+02:00");
  sql(fmt::format("DELETE FROM devices WHERE device_id = '{}'", phone));
  // Without a row in devices the phone's id is still sent, only without a name. This differs from
  // the `recovered` id below, which gives no device at all.
  EXPECT_EQ(ok_page(0, std::nullopt).assets.at(0).stored->device, (ChangedDevice{phone, {}}));
  sql("UPDATE assets SET device_id = 'recovered', captured_at = NULL, stored_at = NULL");
  entry = *ok_page(0, std::nullopt).assets.at(0).stored;
  EXPECT_EQ(entry.device, std::nullopt);
  EXPECT_EQ(entry.sort_at, std::nullopt);
  // The album still names this item as a member and as its cover, but only stored items count, so
  // both the list and the cover come back empty while the album stays live.
  sql("UPDATE assets SET state = 'removed'");
  EXPECT_EQ(ok_page(0, std::nullopt).albums.at(0).live, (LiveAlbum{"Trip", std::nullopt, {}}));

  // A missing epoch row is sixteen zeros; the request reads from an array too.
  sql("DELETE FROM counters WHERE name = 'epoch'");
  EXPECT_EQ(ok_page(0, std::nullopt).epoch, "0000000000000000");
  // The largest signed value fills all 16 digits, so nothing may be cut off or padded.
  EXPECT_EQ(epoch_hex(std::numeric_limits<std::int64_t>::max()), "7fffffffffffffff");
}

// Reading a request touches no index, so this test needs no served library.
TEST(ChangesRequestReader, TakesAnObjectOrAnArray) {
  struct Case {
    std::string body;
    // None when the body must be refused, in which case `error` holds the start of the expected
    // message. Otherwise it holds `since` and the limit as they were read.
    std::optional<std::pair<std::int64_t, std::optional<std::uint64_t>>> read;
    std::string error;
  };
  // Unknown keys such as "device" are ignored, but a repeated key is an error. In an array the
  // limit may be left off, while `since` may not, and a third element is refused.
  const std::vector<Case> cases = {
      {R"({"since": 5})", {{5, std::nullopt}}, ""},
      {R"({"since": -5, "limit": null, "device": "x"})", {{-5, std::nullopt}}, ""},
      {R"({"since": 0, "limit": 10})", {{0, 10}}, ""},
      {R"([7, 20])", {{7, 20}}, ""},
      {R"([7])", {{7, std::nullopt}}, ""},
      {R"({"limit": 10})", std::nullopt, "missing field `since`"},
      {R"([])", std::nullopt, "missing field `since`"},
      {R"([1, 2, 3])", std::nullopt,
       "invalid length 3, expected struct ChangesRequest with 2 elements"},
      {R"({"since": 1.5})", std::nullopt, "invalid type: floating point `1.5`"},
      {R"({"since": "1"})", std::nullopt, "invalid type: string \"1\""},
      {R"({"since": 0, "limit": -1})", std::nullopt, "invalid value: integer `-1`"},
      {R"({"since": 0, "since": 1})", std::nullopt, "duplicate field `since`"},
      {R"("since")", std::nullopt,
       "invalid type: string \"since\", expected struct ChangesRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto read = json::parse_as<ChangesRequest>(c.body);
    if (c.read) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->since, c.read->first);
      // Compared as optionals, so a missing or null limit must stay none here. The default of 1000
      // is applied by changes() and not by the reader.
      EXPECT_EQ(read->limit, c.read->second);
    } else {
      ASSERT_FALSE(read);
      // Only the start is compared, so a message may go on with further detail after it.
      EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
  }
}

// ---- Random histories ----

// What the test expects the feed to say of one item or album, kept beside the index as the
// history is made.
struct ItemModel {
  // Removing an item clears only this flag. The other fields keep their values, because the index
  // keeps the matching rows and the item must come back with them when it is restored.
  bool stored = true;
  std::string device;
  bool freed = false;
  bool thumb = false;
  bool preview = false;
};
// A deleted album stays in the model, since the feed must still report it once as deleted.
// `members` keeps removed items too, as the index does, and the test filters them out when it
// compares.
struct AlbumModel {
  bool deleted = false;
  std::string name;
  std::set<std::string> members;
};

// Makes random changes straight in the index's tables and records the expected outcome beside
// them. It keeps the rule the feed depends on: a change that alters what an entry says gives that
// entry a new change number. It takes no lock, so the caller must hold the store lock and keep the
// connection alive while it runs.
class History {
 public:
  History(sqlite::Connection& conn, std::uint32_t seed) : conn_(conn), random_(seed) {}

  // Storing an item and editing an album each have two chances in eight, the other steps one. A
  // step that finds nothing to work on does nothing, so a run may make fewer changes than `steps`.
  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      switch (pick(8)) {
        case 0:
        case 1:
          store_item();
          break;
        case 2:
          rename_phone();
          break;
        case 3:
          new_derived();
          break;
        case 4:
          free_or_remove_or_restore();
          break;
        case 5:
        case 6:
          edit_album();
          break;
        default:
          delete_album();
          break;
      }
    }
  }

  const std::map<std::string, ItemModel>& items() const { return items_; }
  const std::map<std::string, AlbumModel>& albums() const { return albums_; }
  std::map<std::string, std::string> device_names() const { return names_; }

 private:
  // `n` must be at least 1. With 0, n - 1 would wrap round to the largest size and the result
  // would index past the end, so callers check for an empty choice first.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  template <typename Map>
  std::optional<std::string> any_key(const Map& map, auto&& wanted) {
    // A random key among the entries `wanted` accepts, or none if there are none. The map is
    // walked in key order, so the choice depends only on the random numbers drawn.
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) {
      if (wanted(value)) {
        keys.push_back(key);
      }
    }
    if (keys.empty()) {
      return std::nullopt;
    }
    return keys[pick(keys.size())];
  }
  // The assertion leaves only this function when a statement fails. The history goes on, with the
  // failure and its SQL recorded.
  void exec(const std::string& text) {
    auto ran = conn_.execute(text);
    ASSERT_TRUE(ran) << text << ": " << ran.error().message;
  }
  // Raises the counter before reading it, so the first number after a reset to 0 is 1. Callers use
  // it while building their SQL text, which means the counter has moved before the statement that
  // stores the number runs.
  std::int64_t next() {
    exec("UPDATE counters SET value = value + 1 WHERE name = 'seq'");
    return *conn_.query_int64("SELECT value FROM counters WHERE name = 'seq'");
  }
  // The item's row holds one number, so a new one moves its entry to the end of the feed and
  // leaves nothing at the old place.
  void touch_item(const std::string& key) {
    exec(fmt::format("UPDATE assets SET seq = {} WHERE asset_key = '{}'", next(), key));
  }
  // An album's entry lists only its stored items, so removing or restoring an item changes each
  // live album that holds it. Without new numbers a phone that had read those albums would keep
  // the old lists. Each album takes a number of its own.
  void touch_albums_holding(const std::string& key) {
    for (auto& [id, album] : albums_) {
      if (!album.deleted && album.members.contains(key)) {
        exec(fmt::format("UPDATE albums SET seq = {} WHERE album_id = '{}'", next(), id));
      }
    }
  }

  void store_item() {
    // The running count as 64 hex digits: the first key is 63 zeros and a 1. Keys are therefore
    // unique and sort in the order they were made.
    const std::string key = fmt::format("{:064x}", ++made_);
    // With only three phones, several items soon share one, and a rename then has to reach all of
    // them.
    const std::string device = fmt::format("00000000-0000-4000-8000-00000000000{}", pick(3));
    if (!names_.contains(device)) {
      exec(
          fmt::format("INSERT INTO devices (device_id, name, created_at) VALUES ('{}', 'own',"
                      " 'z')",
                      device));
      names_[device] = "own";
    }
    // Each item gets the same capture time, so the order inside an album is decided by key alone.
    // The key also serves as the file's sha256, which lets the test tell whether an entry carries
    // its own file.
    exec(fmt::format(
        "INSERT INTO assets (asset_key, device_id, local_id, media_type, captured_at, state,"
        " created_at, updated_at, stored_at, seq) VALUES ('{0}', '{1}', '{0}', 'photo',"
        " '2024-01-01T00:00:00Z', 'stored', 'z', 'z', 'z', {2});"
        "INSERT INTO resources (asset_key, sha256, role, size, filename, added_at)"
        " VALUES ('{0}', '{0}', 'original', {3}, 'f', 'z')",
        key, device, next(), made_));
    items_[key] = ItemModel{true, device};
  }
  // An item's entry carries its phone's name, so each stored item of that phone needs a new
  // number. Removed items are skipped: their entries have no name, and a later restore gives them
  // a number and reads the name of that time.
  void rename_phone() {
    if (names_.empty()) {
      return;
    }
    auto it = std::next(names_.begin(), static_cast<std::ptrdiff_t>(pick(names_.size())));
    it->second = fmt::format("name {}", ++renames_);
    exec(fmt::format("UPDATE devices SET desktop_name = '{}' WHERE device_id = '{}'", it->second,
                     it->first));
    for (const auto& [key, item] : items_) {
      if (item.stored && item.device == it->first) {
        touch_item(key);
      }
    }
  }
  void new_derived() {
    const auto key = any_key(items_, [](const ItemModel& i) { return i.stored; });
    if (!key) {
      return;
    }
    const bool thumb = pick(2) == 0;
    // REPLACE covers the case where the item already has a picture of this kind. The item takes a
    // new number even then, though its flags stay as they were.
    exec(
        fmt::format("INSERT OR REPLACE INTO derived (asset_key, kind, source_sha256, sha256,"
                    " size, width, height, path, updated_at) VALUES ('{}', '{}', 's', 's', 1,"
                    " 1, 1, 'p', 'z')",
                    *key, thumb ? "thumb" : "preview"));
    (thumb ? items_[*key].thumb : items_[*key].preview) = true;
    touch_item(*key);
  }
  void free_or_remove_or_restore() {
    // 0 marks a stored item as freed, 1 removes one and 2 restores a removed one.
    const std::size_t what = pick(3);
    if (what == 2) {
      const auto key = any_key(items_, [](const ItemModel& i) { return !i.stored; });
      if (!key) {
        return;
      }
      // The row in removed_assets has to go when the item is stored again. If it stayed, the feed
      // would list the same key twice, once as stored and once as removed.
      exec(
          fmt::format("DELETE FROM removed_assets WHERE asset_key = '{0}';"
                      "UPDATE assets SET state = 'stored' WHERE asset_key = '{0}'",
                      *key));
      items_[*key].stored = true;
      touch_item(*key);
      touch_albums_holding(*key);
      return;
    }
    const auto key = any_key(items_, [](const ItemModel& i) { return i.stored; });
    if (!key) {
      return;
    }
    if (what == 0) {
      exec(fmt::format("UPDATE assets SET freed_at = 'z' WHERE asset_key = '{}'", *key));
      items_[*key].freed = true;
      touch_item(*key);
      return;
    }
    // The new number goes to the removed_assets row, and the assets row keeps its old one. Its
    // state keeps it out of the feed, so the item has one entry, at the new number.
    exec(
        fmt::format("UPDATE assets SET state = 'removed' WHERE asset_key = '{0}';"
                    "INSERT INTO removed_assets (asset_key, seq, removed_at) VALUES ('{0}', {1},"
                    " 'z')",
                    *key, next()));
    items_[*key].stored = false;
    touch_albums_holding(*key);
  }
  void edit_album() {
    auto id = any_key(albums_, [](const AlbumModel& a) { return !a.deleted; });
    // A new album is made when no live one exists, and otherwise one time in four. The random
    // number is drawn only if there is an album to edit.
    if (!id || pick(4) == 0) {
      id = fmt::format("00000000-0000-4000-8000-{:012x}", ++albums_made_);
      exec(
          fmt::format("INSERT INTO albums (album_id, name, seq, created_at, updated_at)"
                      " VALUES ('{}', 'new', {}, 'z', 'z')",
                      *id, next()));
      albums_[*id] = AlbumModel{false, "new", {}};
      return;
    }
    AlbumModel& album = albums_[*id];
    const auto key = any_key(items_, [](const ItemModel& i) { return i.stored; });
    // A stored item that isn't yet a member is added. If it is a member already, or no item is
    // stored, the album is renamed instead, so the step always changes something.
    if (key && !album.members.contains(*key)) {
      exec(
          fmt::format("INSERT INTO album_items (album_id, asset_key, added_at)"
                      " VALUES ('{}', '{}', 'z')",
                      *id, *key));
      album.members.insert(*key);
    } else {
      album.name = fmt::format("renamed {}", ++renames_);
      exec(fmt::format("UPDATE albums SET name = '{}' WHERE album_id = '{}'", album.name, *id));
    }
    exec(fmt::format("UPDATE albums SET seq = {} WHERE album_id = '{}'", next(), *id));
  }
  // The deletion's number is kept in removed_albums, since the album's own row goes away. Album
  // ids come from a count that only grows, so a deleted id is never used again.
  void delete_album() {
    const auto id = any_key(albums_, [](const AlbumModel& a) { return !a.deleted; });
    if (!id) {
      return;
    }
    exec(
        fmt::format("INSERT INTO removed_albums (album_id, seq, removed_at) VALUES ('{0}', {1},"
                    " 'z'); DELETE FROM album_items WHERE album_id = '{0}';"
                    " DELETE FROM albums WHERE album_id = '{0}'",
                    *id, next()));
    albums_[*id] = AlbumModel{true, "", {}};
  }

  sqlite::Connection& conn_;
  std::mt19937 random_;
  std::map<std::string, ItemModel> items_;
  std::map<std::string, AlbumModel> albums_;
  std::map<std::string, std::string> names_;
  std::uint64_t made_ = 0;
  std::uint64_t albums_made_ = 0;
  // Shared by phones and albums, so each rename gives a name not used before and an outdated name
  // in an entry can't pass for the current one.
  std::uint64_t renames_ = 0;
};

TEST_F(ChangesFeed, ReadFromZeroInRandomPagesGivesEachLatestStateOnce) {
  // Separate from the histories' own generator and seeded once, before the loop, so the page sizes
  // go on varying from one history to the next without affecting the changes made.
  std::mt19937 limits(20261226);
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(fmt::format("history {}", seed));
    // Held for the whole history and its reading, so no other writer can change the tables between
    // pages. This is also why changes() is called here on the open connection.
    auto guard = lock_store(state());
    ASSERT_TRUE(guard);
    sqlite::Connection& conn = store_of(*guard).conn();
    // Each history starts from empty tables and a counter at 0, so reading from 0 covers just its
    // own changes. Rows that refer to items and albums are deleted before the items and albums
    // themselves.
    ASSERT_TRUE(conn.execute(
        "DELETE FROM album_items; DELETE FROM albums; DELETE FROM removed_albums;"
        "DELETE FROM removed_assets; DELETE FROM derived; DELETE FROM resources;"
        "DELETE FROM assets; DELETE FROM devices; UPDATE counters SET value = 0 WHERE name = "
        "'seq'"));
    History history(conn, seed);
    history.run(60);
    const std::int64_t last = *conn.query_int64("SELECT value FROM counters WHERE name = 'seq'");

    std::map<std::string, ChangedAsset> assets;
    std::map<std::string, ChangedAlbum> albums;
    std::int64_t since = 0;
    for (int pages = 0;; ++pages) {
      // Stops the test if a page claims more without moving `next` forward, which would otherwise
      // loop for ever.
      ASSERT_LT(pages, 1000);
      const std::uint64_t limit = std::uniform_int_distribution<std::uint64_t>(1, 7)(limits);
      auto got = changes(conn, since, limit);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_LE(got->assets.size() + got->albums.size(), limit);
      for (auto& asset : got->assets) {
        EXPECT_GT(asset.seq, since);
        EXPECT_LE(asset.seq, got->next);
        // A second entry for the same key is a failure: however often an item changed, reading
        // from 0 must show it once, in its latest state.
        EXPECT_TRUE(assets.emplace(asset.asset_key, asset).second) << "twice: " << asset.asset_key;
      }
      for (auto& album : got->albums) {
        EXPECT_GT(album.seq, since);
        EXPECT_TRUE(albums.emplace(album.album_id, album).second) << "twice: " << album.album_id;
      }
      since = got->next;
      if (!got->more) {
        break;
      }
    }
    // The newest number always sits on a row that still exists, since later changes only replace
    // it with higher ones. Reading to the end must therefore arrive exactly at the counter.
    EXPECT_EQ(since, std::max<std::int64_t>(last, 0));

    const auto names = history.device_names();
    // Removed items count too: each item ever made must have an entry, either stored or removed.
    ASSERT_EQ(assets.size(), history.items().size());
    for (const auto& [key, item] : history.items()) {
      SCOPED_TRACE(key);
      const ChangedAsset& entry = assets.at(key);
      // The number is read from the table that speaks for the item now, because a removed item
      // still has an older number in assets.
      EXPECT_EQ(entry.seq,
                *conn.query_int64(fmt::format("SELECT seq FROM {} WHERE asset_key = '{}'",
                                              item.stored ? "assets" : "removed_assets", key)));
      ASSERT_EQ(entry.stored.has_value(), item.stored);
      if (item.stored) {
        EXPECT_EQ(entry.stored->device, (ChangedDevice{item.device, names.at(item.device)}));
        EXPECT_EQ(entry.stored->freed, item.freed);
        EXPECT_EQ(entry.stored->thumb, item.thumb);
        EXPECT_EQ(entry.stored->preview, item.preview);
        ASSERT_EQ(entry.stored->files.size(), 1u);
        EXPECT_EQ(entry.stored->files[0].sha256, key);
      }
    }
    ASSERT_EQ(albums.size(), history.albums().size());
    for (const auto& [id, album] : history.albums()) {
      SCOPED_TRACE(id);
      const ChangedAlbum& entry = albums.at(id);
      ASSERT_EQ(entry.live.has_value(), !album.deleted);
      if (!album.deleted) {
        std::vector<std::string> stored;
        // The set gives its keys in ascending order, which is the order the feed must use when the
        // times are equal. Members that were removed are left out here, as the feed must leave
        // them out.
        for (const auto& key : album.members) {
          if (history.items().at(key).stored) {
            stored.push_back(key);  // equal times: by key
          }
        }
        EXPECT_EQ(entry.live->name, album.name);
        EXPECT_EQ(entry.live->items, stored);
      }
    }
  }
}

TEST_F(ChangesFeed, WritesItsTextByteForByteAsTheTreeWould) {
  // Every kind of value a page holds: stored items with and without their optional values, a
  // finite and a non-finite duration, the placeholder phone and a phone without a row, texts
  // needing escapes, unicode and text that isn't UTF-8, removed items, live albums with and
  // without a cover and items, a deleted album.
  const std::string named = stored_item(state(), phone_, "a", "one", "2024-05-01T10:00:00Z");
  const std::string bare = stored_item(state(), phone_, "b", "two", std::nullopt);
  const std::string odd = stored_item(state(), phone_, "c", "three", "2024-05-03T10:00:00Z");
  const std::string video = stored_item(state(), phone_, "d", "four", "2024-05-04T10:00:00+02:00");
  // The bytes 6E FF 6F are "n", a byte that is not valid UTF-8, and "o". The removed item has no
  // row in assets, so removed_assets alone must be enough to list it. Its number of 900 lies far
  // above the counter and puts it last in the feed.
  sql(fmt::format(
      "INSERT INTO devices (device_id, name, desktop_name, created_at) VALUES"
      " ('{0}', 'Pixel \"7\"', NULL, '2024-01-01T00:00:00Z');"
      "UPDATE assets SET device_id = 'recovered', stored_at = NULL WHERE asset_key = '{1}';"
      "UPDATE assets SET device_id = 'gone phone', duration_s = 9e999, modified_at = 'x\ty',"
      " captured_at = 'not a time',"
      " pixel_width = -1, freed_at = 'now' WHERE asset_key = '{2}';"
      "UPDATE assets SET media_type = 'video', duration_s = 12.5, pixel_width = 1920,"
      " pixel_height = 1080, platform_json = '{{\"ios\": {{\"media_subtypes\": "
      "[\"screenshot\"]}}}}'"
      " WHERE asset_key = '{3}';"
      "UPDATE resources SET filename = CAST(X'6EFF6F' AS TEXT), mime = 'image/jpeg'"
      " WHERE asset_key = '{2}';"
      "INSERT INTO resources (asset_key, sha256, role, size, filename, mime, added_at) VALUES"
      " ('{3}', '{4}', 'edited', 3, 'e.mov', NULL, 'z'), ('{3}', '{4}', 'other', 3, 'o', NULL, "
      "'z');"
      "INSERT INTO derived (asset_key, kind, modified_at, source_sha256, sha256, size, width,"
      " height, path, updated_at) VALUES ('{3}', 'thumb', NULL, 's', 's', 1, 1, 1, 'p', 'z');"
      "INSERT INTO removed_assets (asset_key, seq, removed_at) VALUES ('{5}', 900, 'z');"
      "UPDATE resources SET filename = 'quote \" back \\ line\n tab\t \x01 \xc3\xbc "
      "\xf0\x9f\x93\xb7'"
      " WHERE asset_key = '{6}'",
      uuid_text(phone_), bare, odd, video, std::string(64, 'f'), std::string(64, 'd'), named));
  const std::string trip = *state().create_album("Trip");
  ASSERT_EQ(state().add_to_album(trip, {named, video, odd}), 3u);
  // The cover chosen is the item with the unusual values, while the next album has neither cover
  // nor items. Both forms of a live album are thus written out.
  ASSERT_TRUE(state().set_album_cover(trip, odd));
  const std::string empty = *state().create_album("Empty");
  sql(fmt::format("UPDATE albums SET name = 'Line\nbreak \"q\" \xe2\x80\x9c' WHERE album_id = '{}'",
                  empty));
  const std::string gone = *state().create_album("Gone");
  ASSERT_TRUE(state().delete_album(gone));
  sql("UPDATE counters SET value = 42 WHERE name = 'epoch'");

  const ChangesPage whole = ok_page(0, std::nullopt);
  ASSERT_EQ(whole.assets.size(), 5u);
  ASSERT_EQ(whole.albums.size(), 3u);
  // Every page of every size, the empty one after the last included.
  std::vector<std::int64_t> starts = numbers(whole);
  // Starting from 0 and from each of the eight numbers gives nine cursors, and the last one yields
  // the empty page. Limits 1 to 9 go from single entries to one more than there are, so commas and
  // empty lists are tried in many arrangements.
  starts.insert(starts.begin(), 0);
  for (std::uint64_t limit = 1; limit <= 9; ++limit) {
    for (const std::int64_t since : starts) {
      SCOPED_TRACE(fmt::format("since {} limit {}", since, limit));
      const ChangesPage got = ok_page(since, limit);
      EXPECT_EQ(to_json_text(got), json::dump_compact(to_json(got)));
    }
  }
  const std::string text = to_json_text(whole);
  // The invalid byte must come out as the three bytes of U+FFFD, the replacement character, with
  // the letters on both sides kept.
  EXPECT_NE(text.find("\"filename\":\"n\xef\xbf\xbdo\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("duration_s":12.5,)"), std::string::npos) << text;
}

TEST_F(ChangesFeed, EndsAPageEarlyAtItsByteBudgetAndStillDeliversEveryChangeOnce) {
  // 2,100 items whose keys are 4,000 characters long, two albums that each hold all of them and
  // so take more than a page's budget alone, and a deleted album after them.
  constexpr int kItems = 2100;
  // A key is five digits, a dash and 4,000 zeros, 4,006 bytes in all. An album holding 2,100 of
  // them needs about 8.4 million bytes, just over the budget of 8,388,608. Items take the numbers
  // 1 to 2100, the albums 2101 and 2102, and the deleted album 2103.
  sql(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
      " INSERT INTO assets (asset_key, device_id, local_id, media_type, captured_at, state,"
      " created_at, updated_at, stored_at, seq)"
      " SELECT printf('%05d-', i) || hex(zeroblob(2000)), 'recovered', 'l' || i, 'photo',"
      " printf('2024-01-01T00:00:%02dZ', i % 60), 'stored', 'z', 'z', 'z', i FROM n;"
      "INSERT INTO albums (album_id, name, cover, seq, created_at, updated_at) VALUES"
      " ('album-x', 'X', NULL, {1}, 'z', 'z'), ('album-y', 'Y', NULL, {2}, 'z', 'z');"
      "INSERT INTO album_items (album_id, asset_key, added_at)"
      " SELECT al.album_id, a.asset_key, 'z' FROM albums al, assets a;"
      "INSERT INTO removed_albums (album_id, seq, removed_at) VALUES ('album-z', {3}, 'z');"
      "UPDATE counters SET value = {3} WHERE name = 'seq'",
      kItems, kItems + 1, kItems + 2, kItems + 3));

  std::vector<std::int64_t> delivered;
  std::vector<std::size_t> entries_per_page;
  std::int64_t since = 0;
  // Five pages are expected. The bound of 20 only keeps a cursor that doesn't advance from looping
  // for ever.
  for (int pages = 0; pages < 20; ++pages) {
    // The largest limit is above the 2,103 entries there are, so only the byte budget can end a
    // page early.
    const ChangesPage got = ok_page(since, kChangesMaxLimit);
    const std::string text = to_json_text(got);
    const std::vector<std::int64_t> page_numbers = numbers(got);
    entries_per_page.push_back(page_numbers.size());
    // Within the budget, unless the page's one entry is larger than it alone.
    EXPECT_TRUE(text.size() <= kChangesPageBudget || page_numbers.size() == 1)
        << "page " << pages << ": " << text.size() << " bytes";
    if (!page_numbers.empty()) {
      // A page cut short by its size must point at the last entry it holds. A cursor further on
      // would skip the entry that didn't fit.
      EXPECT_EQ(got.next, page_numbers.back());
    }
    delivered.insert(delivered.end(), page_numbers.begin(), page_numbers.end());
    since = got.next;
    if (!got.more) {
      break;
    }
  }
  std::vector<std::int64_t> all(kItems + 3);
  std::iota(all.begin(), all.end(), 1);
  // Comparing with 1 to 2103 in order shows at once that nothing was lost, repeated or moved
  // between pages.
  EXPECT_EQ(delivered, all);
  // The items fill a page and a part of the next, which ends before the first album; each album
  // goes alone; the deleted album last.
  ASSERT_EQ(entries_per_page.size(), 5u);
  EXPECT_EQ(entries_per_page[0] + entries_per_page[1], static_cast<std::size_t>(kItems));
  // The keys alone come to more than the budget, so the items can't all fit on the first page.
  EXPECT_LT(entries_per_page[0], static_cast<std::size_t>(kItems));
  EXPECT_EQ(entries_per_page[2], 1u);
  EXPECT_EQ(entries_per_page[3], 1u);
  // The deleted album is tiny, but the page before it is already over the budget with its one
  // album, so it has to wait for a page of its own.
  EXPECT_EQ(entries_per_page[4], 1u);
  // Starting right after the last item makes the first album the page's first entry. It must go
  // out with its full list of members, not a shortened one.
  const ChangesPage x = ok_page(kItems, kChangesMaxLimit);
  ASSERT_EQ(x.albums.size(), 1u);
  EXPECT_EQ(x.albums[0].live->items.size(), static_cast<std::size_t>(kItems));
  EXPECT_TRUE(x.more);
}

}  // namespace
}  // namespace glimmerbox_core::server::viewing
