// The window's albums through the server state's operations: each edit in one transaction on a
// served library, whole or not at all.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <functional>

#include "core/src/server/desktop.h"
#include "core/src/server/store/browse.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server {
namespace {

namespace fs = std::filesystem;
using browse::AlbumSummary;
using browse::kFavoritesId;

// Turns a result into one line that tests can compare: "404 not_found: no such album" for an
// error, "ok 3" for a count, "ok" for other values. The value is printed inside if constexpr, so
// the template also compiles for void and for types that fmt can't print.
template <typename T>
std::string outcome(const std::expected<T, ApiError>& result) {
  if (!result) {
    return fmt::format("{} {}: {}", result.error().status(), result.error().code(),
                       result.error().message());
  }
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return fmt::format("ok {}", *result);
  } else {
    return "ok";
  }
}

// A served library with items of one phone and one album, "Trip", holding three of them.
class AlbumEdits : public ::testing::Test {
 public:
  void SetUp() override {
    april_ = item("april", "2024-04-01T12:00:00Z");
    june_ = item("june", "2024-06-01T12:00:00Z");
    // Both twins have the same time, so their order in a list rests on their asset keys alone.
    twin_b_ = item("twin-b", "2024-05-15T12:00:00Z");
    twin_a_ = item("twin-a", "2024-05-15T12:00:00Z");
    // Newer than june: a list or cover that failed to leave out removed items would show this one
    // first.
    removed_ = item("removed", "2024-07-01T12:00:00Z");
    // An item that waits for its file.
    {
      // The guard lives only in this block, so the store lock is released before the state's own
      // operations run below.
      auto guard = lock_store(state());
      ASSERT_TRUE(guard);
      store::Manifest manifest;
      manifest.manifest_version = 1;
      manifest.device_id = phone_;
      manifest.local_id = "pending";
      // The manifest names a file that is never delivered, which leaves the item in the Pending
      // state that the assertion below expects.
      manifest.resources = {{store::ResourceRole::Original, hash::sha256_hex("never sent"), 10,
                             "pending.jpg", std::nullopt}};
      pending_ = store::asset_key(phone_, "pending");
      ASSERT_EQ(store::ingest_manifest(store_of(*guard), phone_, pending_, manifest)->state,
                store::AssetState::Pending);
    }
    trip_ = *state().create_album("Trip");
    // All three are added while they are still stored. The item must be marked as removed
    // afterwards, since adding an item in recently removed makes no membership.
    ASSERT_EQ(state().add_to_album(trip_, {april_, june_, removed_}), 3u);
    // Moved to recently removed: it keeps its membership, but isn't shown.
    run_sql(state(), "UPDATE assets SET state = 'removed' WHERE asset_key = '" + removed_ + "'");
  }

  const ServerState& state() { return served_.state(); }
  std::string item(std::string_view name, std::string captured_at) {
    return stored_item(state(), phone_, name, name, std::move(captured_at));
  }
  // The store's change counter. An edit that changes an album raises it by one and writes the new
  // value to that album's row, so tests compare it with album_seq to see whether an edit counted.
  std::int64_t seq() { return query_int(state(), "SELECT value FROM counters WHERE name = 'seq'"); }
  std::int64_t album_seq(std::string_view id) {
    return query_int(state(), fmt::format("SELECT seq FROM albums WHERE album_id = '{}'", id));
  }
  // Looks the album up in the full list, as the window gets it. A missing album marks the test as
  // failed but doesn't stop it: the caller goes on with an empty summary.
  AlbumSummary summary(std::string_view id) {
    auto listed = state().albums();
    EXPECT_TRUE(listed);
    for (const auto& album : listed.value_or(std::vector<AlbumSummary>{})) {
      if (album.album_id == id) {
        return album;
      }
    }
    ADD_FAILURE() << "no album " << id;
    return {};
  }

  ServedLibrary served_;
  // A new id in each test, and store::asset_key takes it as input. Which twin has the smaller key
  // therefore isn't fixed, and the tests use std::min and std::max.
  const Uuid phone_ = *new_uuid();
  std::string april_, june_, twin_a_, twin_b_, removed_, pending_, trip_;
};

// One edit that must be refused, with the exact answer expected. The edit gets the fixture as
// AlbumEdits& and reads its items through it; that is why the fixture's members are public, as
// protected ones can't be reached through a base reference from a derived test class.
struct Refusal {
  std::string what;
  std::function<std::string(AlbumEdits&, const ServerState&, const std::string& trip)> edit;
  std::string expected;
};

// Every refusal leaves every album row and the counter as they were.
TEST_F(AlbumEdits, RefusedEditsChangeNothing) {
  const std::string missing = "6f1c0a7e-0000-4000-8000-00000000abcd";
  // One key more than allowed, and the same key throughout: the limit counts listed keys, not
  // different ones. The lambdas below hold this vector and `missing` by reference, so both must
  // outlive the loop.
  const std::vector<std::string> too_many(browse::kMaxAlbumEditKeys + 1, std::string(64, 'f'));
  const std::vector<Refusal> cases = {
      {"renaming Favorites, before its empty name is looked at",
       [](auto&, const ServerState& s, auto&) { return outcome(s.rename_album(kFavoritesId, "")); },
       "400 bad_request: Favorites is built in: it can't be renamed or deleted"},
      {"deleting Favorites",
       [](auto&, const ServerState& s, auto&) { return outcome(s.delete_album(kFavoritesId)); },
       "400 bad_request: Favorites is built in: it can't be renamed or deleted"},
      {"Favorites before a phone made it",
       [](auto& t, const ServerState& s, auto&) {
         // A fresh library has no row for Favorites, so the built-in id is answered like any
         // missing album, even with a stored item to add.
         return outcome(s.add_to_album(kFavoritesId, {t.june_}));
       },
       "404 not_found: no such album"},
      {"a name of spaces only",
       [](auto&, const ServerState& s, auto& trip) { return outcome(s.rename_album(trip, "   ")); },
       "400 bad_request: An album needs a name"},
      {"a name of 101 characters",
       [](auto&, const ServerState& s, auto&) {
         // One character over the limit of 100.
         return outcome(s.create_album(std::string(101, 'x')));
       },
       "400 bad_request: An album's name can be at most 100 characters"},
      {"a tab inside a new name",
       [](auto&, const ServerState& s, auto&) { return outcome(s.create_album("Tr\tip")); },
       "400 bad_request: An album's name can't hold line breaks or tabs"},
      {"renaming a missing album",
       [&](auto&, const ServerState& s, auto&) { return outcome(s.rename_album(missing, "X")); },
       "404 not_found: no such album"},
      {"adding to a missing album",
       [&](auto& t, const ServerState& s, auto&) {
         // june is a stored item, so the missing album is the only possible cause of the refusal.
         // The same holds for the next two cases.
         return outcome(s.add_to_album(missing, {t.june_}));
       },
       "404 not_found: no such album"},
      {"removing from a missing album",
       [&](auto& t, const ServerState& s, auto&) {
         return outcome(s.remove_from_album(missing, {t.june_}));
       },
       "404 not_found: no such album"},
      {"a cover for a missing album",
       [&](auto& t, const ServerState& s, auto&) {
         return outcome(s.set_album_cover(missing, t.june_));
       },
       "404 not_found: no such album"},
      {"deleting a missing album",
       [&](auto&, const ServerState& s, auto&) { return outcome(s.delete_album(missing)); },
       "404 not_found: no such album"},
      {"adding 100,001 keys",
       [&](auto&, const ServerState& s, auto& trip) {
         // Trip exists, so the answer comes from the number of keys and not from the album.
         return outcome(s.add_to_album(trip, too_many));
       },
       "400 bad_request: at most 100000 items at a time"},
      {"removing 100,001 keys",
       [&](auto&, const ServerState& s, auto& trip) {
         return outcome(s.remove_from_album(trip, too_many));
       },
       "400 bad_request: at most 100000 items at a time"},
      {"a cover that is not a member",
       [](auto& t, const ServerState& s, auto& trip) {
         // twin_a is stored but was never put into Trip, which separates "not a member" from "no
         // such item".
         return outcome(s.set_album_cover(trip, t.twin_a_));
       },
       "400 bad_request: the cover must be one of the album's items"},
      {"the items of a missing album",
       [&](auto&, const ServerState& s, auto&) { return outcome(s.album_items(missing)); },
       "404 not_found: no such album"},
  };
  // All cases run on one library. That works because each must leave it unchanged, and the
  // snapshot is taken anew for each case so that a failure stays with the case that caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = album_rows(state());
    EXPECT_EQ(c.edit(*this, state(), trip_), c.expected);
    EXPECT_EQ(album_rows(state()), before);
  }
}

TEST_F(AlbumEdits, DeletingTwiceAnswersNoSuchAlbumTheSecondTime) {
  ASSERT_TRUE(state().delete_album(trip_));
  // Deleting takes the album's memberships with it and leaves one row in removed_albums, stamped
  // with the counter's new value.
  EXPECT_EQ(query_int(state(), "SELECT count(*) FROM album_items"), 0);
  EXPECT_EQ(query_int(state(), "SELECT seq FROM removed_albums"), seq());
  // The second attempt must neither add another removed row nor raise the counter.
  const std::string before = album_rows(state());
  EXPECT_EQ(outcome(state().delete_album(trip_)), "404 not_found: no such album");
  EXPECT_EQ(album_rows(state()), before);
}

TEST_F(AlbumEdits, AddingCountsOnlyNewMembershipsOfStoredItems) {
  // Adding to Trip in SetUp was the last counted edit, so the album's seq and the store's counter
  // are equal at this point.
  const std::int64_t before = album_seq(trip_);
  // Members already, an item in recently removed, one still pending, one never heard of.
  EXPECT_EQ(state().add_to_album(trip_, {june_, june_, removed_, pending_, std::string(64, '0')}),
            0u);
  // With no new membership the edit doesn't count as a change, and neither number moves.
  EXPECT_EQ(album_seq(trip_), before);
  EXPECT_EQ(seq(), before);

  // 100,000 keys are taken; a key listed twice counts once.
  std::vector<std::string> keys(browse::kMaxAlbumEditKeys - 2, std::string(64, 'e'));
  // 99,998 unknown keys and twin_a twice make exactly 100,000, the most that is accepted. Only one
  // of them is a new membership.
  keys.push_back(twin_a_);
  keys.push_back(twin_a_);
  EXPECT_EQ(state().add_to_album(trip_, keys), 1u);
  // The step is one for the whole edit, however many keys it was given.
  EXPECT_EQ(album_seq(trip_), before + 1);
  EXPECT_EQ(seq(), before + 1);
}

TEST_F(AlbumEdits, RemovingAnEmptyListTouchesNothing) {
  const std::string before = album_rows(state());
  // Both calls succeed although there is nothing to do; a removal without effect is not an error.
  ASSERT_TRUE(state().remove_from_album(trip_, {}));
  EXPECT_EQ(album_rows(state()), before);
  // Removing what isn't a member touches nothing either.
  ASSERT_TRUE(state().remove_from_album(trip_, {twin_a_}));
  EXPECT_EQ(album_rows(state()), before);
}

TEST_F(AlbumEdits, ACoverThatLeavesOrIsAwayFallsBackToTheNewestStoredItem) {
  // Trip has three memberships, but the removed item is neither counted nor shown, although its
  // time is the newest. With no chosen cover, june stands in.
  AlbumSummary trip = summary(trip_);
  EXPECT_EQ(trip.count, 2u);
  EXPECT_EQ(trip.cover, june_);
  EXPECT_FALSE(trip.cover_chosen);
  // 2024-06-01 and 2024-04-01, both at 12:00 UTC, in seconds since 1970: the times of june and
  // april.
  EXPECT_EQ(trip.newest_ts, 1'717'243'200);
  EXPECT_EQ(trip.oldest_ts, 1'711'972'800);

  // april is the older of the two shown items, so it can be the cover only by being chosen.
  ASSERT_TRUE(state().set_album_cover(trip_, april_));
  trip = summary(trip_);
  EXPECT_EQ(trip.cover, april_);
  EXPECT_TRUE(trip.cover_chosen);

  // A member in recently removed may be chosen; the list shows the newest stored item.
  const std::int64_t before = seq();
  // The choice is stored and counted as a change, even though the summary goes on showing june as
  // a cover that wasn't chosen.
  ASSERT_TRUE(state().set_album_cover(trip_, removed_));
  EXPECT_EQ(album_seq(trip_), before + 1);
  trip = summary(trip_);
  EXPECT_EQ(trip.cover, june_);
  EXPECT_FALSE(trip.cover_chosen);

  // A chosen cover removed from the album is cleared.
  ASSERT_TRUE(state().set_album_cover(trip_, april_));
  ASSERT_TRUE(state().remove_from_album(trip_, {april_}));
  // Looks at the row itself: the summary falls back to june in either case and so couldn't tell a
  // cleared cover from one that is merely no longer a member.
  EXPECT_EQ(query_int(state(), "SELECT cover IS NULL FROM albums WHERE album_id = '" + trip_ + "'"),
            1);
  trip = summary(trip_);
  EXPECT_EQ(trip.cover, june_);
  EXPECT_FALSE(trip.cover_chosen);
  EXPECT_EQ(trip.count, 1u);

  // None goes back to the newest item.
  ASSERT_TRUE(state().set_album_cover(trip_, june_));
  ASSERT_TRUE(state().set_album_cover(trip_, std::nullopt));
  EXPECT_FALSE(summary(trip_).cover_chosen);
}

TEST_F(AlbumEdits, AlbumsComeNewestFirstAndEmptyOnesByTheirCreation) {
  // Trip's newest item is from June; "Spring" holds April's; "Empty" was made on 2024-05-01.
  const std::string spring = *state().create_album("  Spring  ");
  ASSERT_EQ(state().add_to_album(spring, {april_}), 1u);
  const std::string empty = *state().create_album("Empty");
  // The offset matters to the order: this is 2024-04-30T22:00:00Z, later than april's noon on
  // April 1 and earlier than the twins on May 15.
  run_sql(state(), "UPDATE albums SET created_at = '2024-05-01T00:00:00+02:00' WHERE album_id = '" +
                       empty + "'");
  // Two albums whose newest items are equally new come by album id.
  run_sql(state(),
          "INSERT INTO albums (album_id, name, cover, seq, created_at, updated_at) VALUES "
          "('ffffffff-0000-4000-8000-000000000000', 'Twins 2', NULL, 1, 'x', 'x'), "
          "('00000000-0000-4000-8000-00000000ffff', 'Twins 1', NULL, 1, 'x', 'x')");
  // The rows were inserted with the higher id first, so the order in which they were made can't
  // produce the expected result. One album holds both twins and the other only twin_b, which gives
  // both the same newest time.
  ASSERT_EQ(state().add_to_album("ffffffff-0000-4000-8000-000000000000", {twin_a_, twin_b_}), 2u);
  ASSERT_EQ(state().add_to_album("00000000-0000-4000-8000-00000000ffff", {twin_b_}), 1u);

  auto listed = state().albums();
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& album : *listed) {
    names.push_back(album.name);
  }
  // By newest item: June 1 for Trip, May 15 for both twin albums with the lower id first, April 30
  // for Empty by its creation, April 1 for Spring.
  EXPECT_EQ(names, (std::vector<std::string>{"Trip", "Twins 1", "Twins 2", "Empty", "Spring"}));
  const AlbumSummary& shown_empty = (*listed)[3];
  // An empty album has null for its cover and times instead of leaving the fields out, and
  // created_at keeps the text and offset it was stored with. The doubled braces in the format
  // string stand for single ones.
  EXPECT_EQ(json::dump_compact(browse::to_json(shown_empty)),
            fmt::format(R"({{"album_id":"{}","name":"Empty","count":0,"cover":null,)"
                        R"("cover_thumb":null,"cover_chosen":false,"oldest_ts":null,)"
                        R"("newest_ts":null,"created_at":"2024-05-01T00:00:00+02:00"}})",
                        empty));

  // Items of equal time come by asset key.
  auto twins = state().album_items("ffffffff-0000-4000-8000-000000000000");
  ASSERT_TRUE(twins);
  EXPECT_EQ(*twins,
            (std::vector<std::string>{std::min(twin_a_, twin_b_), std::max(twin_a_, twin_b_)}));
  // Newest first, and without the removed item, although its membership still exists.
  EXPECT_EQ(state().album_items(trip_), (std::vector<std::string>{june_, april_}));
}

TEST_F(AlbumEdits, RenamingTouchesTheAlbumEvenWithTheSameName) {
  const std::int64_t before = seq();
  // Trimmed, this is the name the album already has. A rename doesn't compare old and new, so the
  // album's seq goes up all the same.
  ASSERT_TRUE(state().rename_album(trip_, "  Trip  "));
  EXPECT_EQ(summary(trip_).name, "Trip");
  EXPECT_EQ(album_seq(trip_), before + 1);
}

TEST_F(AlbumEdits, FavoritesIsMadeAgainEvenAfterItsIdWasListedAsDeleted) {
  // Sets up an index that lists the Favorites id as deleted, a state the operations can't produce
  // since deleting Favorites is refused.
  run_sql(state(), fmt::format("INSERT INTO removed_albums (album_id, seq, removed_at) VALUES "
                               "('{}', 1, '2024-01-01T00:00:00Z')",
                               kFavoritesId));
  {
    auto guard = lock_store(state());
    ASSERT_TRUE(guard);
    auto& conn = store_of(*guard).conn();
    // Makes the album and takes its id off the list of deleted ones, which the count of 0 at the
    // end confirms.
    ASSERT_TRUE(browse::ensure_favorites(conn));
    // False means that the id is already in use and nothing was created. Comparing with a plain
    // false also fails on an error, since a result that holds an error equals no value.
    EXPECT_EQ(browse::create_album_with_id(conn, kFavoritesId, "Other"), false);
    EXPECT_EQ(browse::create_album_with_id(conn, trip_, "Other"), false);
  }
  // Both albums keep their own names: creating with an id in use doesn't rename the album that has
  // it.
  EXPECT_EQ(summary(kFavoritesId).name, "Favorites");
  EXPECT_EQ(summary(trip_).name, "Trip");
  EXPECT_EQ(query_int(state(), "SELECT count(*) FROM removed_albums"), 0);
}

// A library folder that now holds another library: every edit is refused before it begins.
TEST_F(AlbumEdits, EveryEditIsRefusedWhileTheFolderHoldsAnotherLibrary) {
  // Only library_id is replaced in the marker file. The rest stays valid, so the refusal has to
  // come from the id and not from a marker that can't be read.
  const fs::path marker = served_.library().root() / ".glimmerbox" / "library.json";
  auto content = json::parse(glimmerbox_test::read_file(marker));
  ASSERT_TRUE(content);
  (*content)["library_id"] = uuid_text(*new_uuid());
  glimmerbox_test::write_file(marker, json::dump_pretty(*content));

  const std::string before = album_rows(state());
  // Each of these would succeed and change rows in the right library, so unchanged rows at the end
  // show that the refusal came before the edit.
  const std::vector<std::pair<std::string, std::function<std::string()>>> edits = {
      {"create", [&] { return outcome(state().create_album("New")); }},
      {"rename", [&] { return outcome(state().rename_album(trip_, "New")); }},
      {"delete", [&] { return outcome(state().delete_album(trip_)); }},
      {"add", [&] { return outcome(state().add_to_album(trip_, {twin_a_})); }},
      {"remove", [&] { return outcome(state().remove_from_album(trip_, {june_})); }},
      {"cover", [&] { return outcome(state().set_album_cover(trip_, june_)); }},
  };
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    const std::string answer = edit();
    // The start of the answer fixes status and code; of the message only the part that names the
    // cause is checked.
    EXPECT_TRUE(answer.starts_with("503 library_unavailable: ")) << answer;
    EXPECT_NE(answer.find("now contains a different library"), std::string::npos) << answer;
  }
  EXPECT_EQ(album_rows(state()), before);
}

TEST_F(AlbumEdits, EachCardAgreesWithItsAlbumsItemsInTheirOrder) {
  // Cards read in one pass of every membership must show what each album's own sorted list
  // says: its count, times, newest item (equal times by key) or chosen cover, and that item's
  // thumbnail. Albums with twins only, with a chosen cover among twins, with a removed cover,
  // and empty ones, with thumbnails on some items.
  run_sql(state(),
          fmt::format("INSERT INTO derived (asset_key, kind, modified_at, source_sha256, sha256,"
                      " size, width, height, path, updated_at) VALUES"
                      " ('{}', 'thumb', NULL, 's', '{}', 1, 1, 1, 'p', 'z'),"
                      " ('{}', 'thumb', NULL, 's', '{}', 1, 1, 1, 'q', 'z'),"
                      " ('{}', 'preview', NULL, 's', '{}', 1, 1, 1, 'r', 'z')",
                      twin_a_, std::string(64, 'a'), june_, std::string(64, 'b'), twin_b_,
                      std::string(64, 'c')));
  const std::string twins = *state().create_album("Twins");
  ASSERT_EQ(state().add_to_album(twins, {twin_b_, twin_a_}), 2u);
  const std::string chosen_twin = *state().create_album("Chosen twin");
  ASSERT_EQ(state().add_to_album(chosen_twin, {twin_a_, twin_b_, april_}), 3u);
  // Without a choice the smaller key would be the cover, so choosing the larger one makes a lost
  // choice visible.
  ASSERT_TRUE(state().set_album_cover(chosen_twin, std::max(twin_a_, twin_b_)));
  // A chosen cover that isn't shown: Trip's card has to fall back to june, with june's thumbnail.
  ASSERT_TRUE(state().set_album_cover(trip_, removed_));
  const std::string empty = *state().create_album("Empty");
  const std::string all = *state().create_album("All");
  ASSERT_EQ(state().add_to_album(all, {twin_a_, twin_b_, april_, june_}), 4u);
  // april is the oldest of the four items, as far as possible from the cover that would be used
  // without a choice.
  ASSERT_TRUE(state().set_album_cover(all, april_));

  auto listed = state().albums();
  ASSERT_TRUE(listed);
  // Trip from SetUp and the four made here; Favorites has no row yet.
  ASSERT_EQ(listed->size(), 5u);
  for (const AlbumSummary& card : *listed) {
    SCOPED_TRACE(card.name);
    // The album's own list, sorted as the album's page shows it, and its chosen cover.
    std::optional<std::string> chosen;
    std::vector<browse::AlbumItem> list;
    {
      // The list and the cover are copied out in this block, so the store lock isn't held during
      // the comparisons.
      auto guard = lock_store(state());
      ASSERT_TRUE(guard);
      sqlite::Connection& conn = store_of(*guard).conn();
      auto read = browse::album_items(conn, card.album_id);
      ASSERT_TRUE(read);
      list = *std::move(read);
      // Reads the stored choice itself, not the one that is shown. coalesce turns a NULL cover
      // into empty text, which the check below takes as no choice.
      auto cover = conn.query_text(fmt::format(
          "SELECT coalesce(cover, '') FROM albums WHERE album_id = '{}'", card.album_id));
      ASSERT_TRUE(cover);
      if (!cover->empty()) {
        chosen = *cover;
      }
    }
    const std::vector<browse::AlbumItem>* items = &list;
    EXPECT_EQ(card.count, items->size());
    // Handled first because front() and back() below need at least one item.
    if (items->empty()) {
      EXPECT_EQ(card.cover, std::nullopt);
      EXPECT_EQ(card.newest_ts, std::nullopt);
      EXPECT_EQ(card.oldest_ts, std::nullopt);
      EXPECT_FALSE(card.cover_chosen);
      continue;
    }
    // The list runs from newest to oldest, so its two ends give the card's times.
    EXPECT_EQ(card.newest_ts, items->front().sort_ts);
    EXPECT_EQ(card.oldest_ts, items->back().sort_ts);
    // When nothing was chosen, `chosen` is empty and equals no key. When the chosen item was
    // removed, its key isn't in the list. Both end at items->end(), and the newest item is
    // expected instead.
    const auto at = std::find_if(items->begin(), items->end(),
                                 [&](const auto& item) { return item.asset_key == chosen; });
    const auto& shown = at != items->end() ? *at : items->front();
    EXPECT_EQ(card.cover, shown.asset_key);
    EXPECT_EQ(card.cover_thumb, shown.thumb);
    EXPECT_EQ(card.cover_chosen, at != items->end());
  }
  // The loop compares two readings of the same store, which could be wrong in the same way; these
  // lines name the expected covers outright.
  EXPECT_EQ(summary(twins).cover, std::min(twin_a_, twin_b_));
  // A card carries the first 16 characters of the thumbnail's hash. Only twin_a has a thumbnail
  // and twin_b just a preview, so the expected value depends on which twin has the smaller key.
  EXPECT_EQ(summary(twins).cover_thumb,
            twin_a_ < twin_b_ ? std::optional(std::string(16, 'a')) : std::nullopt);
  EXPECT_EQ(summary(chosen_twin).cover, std::max(twin_a_, twin_b_));
  EXPECT_EQ(summary(all).cover, april_);
  EXPECT_EQ(summary(empty).count, 0u);
}

}  // namespace
}  // namespace glimmerbox_core::server
