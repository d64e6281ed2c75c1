// Phones editing albums over real HTTP: a paired phone's sealed requests through the sealing
// middleware, alongside the window's edits on the same served library.

#include "core/src/server/phone_api/album_routes.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <functional>

#include "core/src/server/store/browse.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/server/server_fixture.h"

namespace glimmerbox_core::server {
namespace {

using browse::kFavoritesId;

// Builds the exact text an error answer must have. run compares whole bodies as strings, so the
// insertion order that OrderedJson keeps (code, message, retry) is part of what is tested.
std::string error_body(std::string_view code, std::string_view message, std::string_view retry) {
  json::OrderedJson error;
  error["code"] = code;
  error["message"] = message;
  error["retry"] = retry;
  json::OrderedJson body;
  body["error"] = std::move(error);
  return json::dump_compact(body);
}

// Each bad request in the table carries the retry word "never", so only the message varies.
std::string bad_request(std::string_view message) {
  return error_body("bad_request", message, "never");
}

std::string keys_json(const std::vector<std::string>& keys) {
  return json::dump_compact(json::Json(keys));
}

// `n` keys that name no item, different from each other.
std::vector<std::string> unknown_keys(std::size_t n, char digit) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) {
    // The index is zero-padded to 63 places after the leading character, giving 64 characters:
    // unknown_keys(2, 'a') ends in 0 and 1. Lists with different leading characters share no key,
    // so an add list under 'c' and a remove list under 'd' can't overlap.
    keys.push_back(fmt::format("{}{:063}", digit, i));
  }
  return keys;
}

// One request of the table with the status and exact body it must get. Rows run in order against
// one library, so a row may rest on what earlier rows left behind.
struct Row {
  std::string what;
  std::string method;
  std::string path;
  std::string body;
  int status;
  std::string answer;
  // Whether every album row and the counter must stay as they were.
  bool changes_nothing = false;
  // Does nothing by default, because run calls it for each row and calling an empty std::function
  // would throw.
  std::function<void()> check = [] {};
};

// Fixture with one served library and one paired phone. The tests send sealed requests through the
// phone or call the handlers' blocking work directly, then read the result from the same
// ServerState.
class AlbumRoutes : public ::testing::Test {
 public:
  void SetUp() override {
    phone_.emplace(served_.paired_phone());
    // The items are stored under the paired phone's own device id, so the phone has to exist
    // before the first stored_item call.
    owner_ = *parse_uuid_strict(phone_->device_id());
    k1_ = stored_item(state(), owner_, "k1", "one", "2024-05-01T10:00:00Z");
    k2_ = stored_item(state(), owner_, "k2", "two", "2024-05-02T10:00:00Z");
    k3_ = stored_item(state(), owner_, "k3", "three", "2024-05-03T10:00:00Z");
    k4_ = stored_item(state(), owner_, "k4", "four", "2024-05-04T10:00:00Z");
    away_ = stored_item(state(), owner_, "away", "away", "2024-05-05T10:00:00Z");
    // The window's own albums: one holding an item that then moves to recently removed, and
    // one that it deletes.
    window_album_ = *state().create_album("Window");
    // The item has to join while it is still present: once its state is 'removed', adding it
    // counts 0, as a later row of the table shows.
    ASSERT_EQ(state().add_to_album(window_album_, {away_}), 1u);
    run_sql(state(), "UPDATE assets SET state = 'removed' WHERE asset_key = '" + away_ + "'");
    // Created and then deleted, so that the id is one the library has known. The table expects 409
    // when a PUT names it and 404 when a POST does.
    deleted_ = *state().create_album("Gone");
    ASSERT_TRUE(state().delete_album(deleted_));
  }

  const ServerState& state() { return served_.state(); }
  // The library-wide change counter. Tests compare it before and after a request to see how many
  // numbers the request used.
  std::int64_t seq() { return query_int(state(), "SELECT value FROM counters WHERE name = 'seq'"); }
  // The counter value an album was last stamped with; it equals seq() right after a request whose
  // last change was to that album.
  std::int64_t album_seq(std::string_view id) {
    return query_int(state(), fmt::format("SELECT seq FROM albums WHERE album_id = '{}'", id));
  }
  // A failed lookup becomes a one-entry list holding a text that is no key, so it can't be
  // mistaken for an album that exists and is empty.
  std::vector<std::string> members(std::string_view id) {
    auto keys = state().album_items(id);
    return keys.value_or(std::vector<std::string>{"no such album"});
  }

  // Sends the rows one after another. A request that gets no answer ends this function at the
  // ASSERT, which skips the remaining rows but not the code after the call in the test.
  void run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      // Taken anew for each row, so a row is measured against the state its predecessors left, not
      // against the start of the test.
      const std::string before = album_rows(state());
      auto answer = phone_->request(row.method, row.path, row.body);
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status(), row.status);
      EXPECT_EQ(answer->body, row.answer);
      // A row that leaves this false isn't compared at all; its check, if it has one, looks at the
      // change.
      if (row.changes_nothing) {
        EXPECT_EQ(album_rows(state()), before);
      }
      row.check();
    }
  }

  ServedLibrary served_;
  // Optional because the phone can only be made in SetUp, from the served library. Declared after
  // served_, it is destroyed before it.
  std::optional<glimmerbox_test::SimulatedPhone> phone_;
  Uuid owner_{};
  std::string k1_, k2_, k3_, k4_, away_, window_album_, deleted_;
};

// Walks one library through a sequence of album requests, then closes it and asks again. The order
// of the rows matters: the counter marks, the album's members and the first use of Favorites all
// depend on the rows before.
TEST_F(AlbumRoutes, AnswerEachRequestAsTheTableSays) {
  // The phone picks the album's id and names it in the PUT path; the album exists only once that
  // PUT succeeds.
  const std::string album = uuid_text(*new_uuid());
  const std::string big = uuid_text(*new_uuid());
  const std::string too_big = uuid_text(*new_uuid());
  const std::string put = "/v2/library/albums/" + album;
  const std::string items = put + "/items";
  // Doubled braces come out as single ones and a bool prints as a JSON word: created(3, id, false)
  // gives "added":3 and "created":false around the id.
  const auto created = [](std::uint64_t added, std::string_view id, bool was_created) {
    return fmt::format(R"({{"added":{},"album_id":"{}","created":{}}})", added, id, was_created);
  };
  const auto changed = [](std::uint64_t added, std::uint64_t removed) {
    return fmt::format(R"({{"added":{},"removed":{}}})", added, removed);
  };
  std::int64_t seq_mark = 0;
  // Captured by reference, so the copies held in the rows' std::function fields all write the same
  // seq_mark, and later checks see the newest mark.
  const auto mark = [&] { seq_mark = seq(); };
  // 499 keys that name nothing and one real item make exactly 500. The request is accepted and its
  // answer counts 1 added, so unknown keys use up the limit but are otherwise passed over.
  std::vector<std::string> with_one = unknown_keys(499, 'a');
  with_one.push_back(k1_);

  run({
      {"a new album of a name only", "PUT", put, R"({"name": "  Holiday  "})", 200,
       created(0, album, true), false,
       [&] {
         // Creating the album took the newest counter value. The empty member list also proves
         // that the album exists, since members gives a placeholder entry otherwise.
         EXPECT_EQ(album_seq(album), seq());
         EXPECT_EQ(members(album), std::vector<std::string>{});
         mark();
       }},
      {"the same again", "PUT", put, R"({"name": "Holiday"})", 200, created(0, album, false), true},
      {"another name and three items: the name stays", "PUT", put,
       fmt::format(R"({{"name": "Other", "items": {}}})", keys_json({k1_, k2_, k3_})), 200,
       created(3, album, false), false,
       [&] {
         // The keys were sent as k1, k2, k3, and their items carry rising dates; the album lists
         // them the other way round.
         EXPECT_EQ(members(album), (std::vector<std::string>{k3_, k2_, k1_}));
         // Three items added in one request move the counter by one, not by three. The repeated
         // PUT in between changed nothing, so the mark from the first row still holds.
         EXPECT_EQ(seq(), seq_mark + 1);
         EXPECT_EQ(album_seq(album), seq());
         auto listed = state().albums();
         ASSERT_TRUE(listed);
         // Searched by id because the list holds other albums too, such as the window's own. The
         // name is still the trimmed "Holiday" of the first PUT, not the "Other" just sent.
         EXPECT_TRUE(std::ranges::any_of(*listed, [&](const browse::AlbumSummary& a) {
           return a.album_id == album && a.name == "Holiday";
         }));
       }},
      {"an empty name for an existing album rolls everything back", "PUT", put,
       fmt::format(R"({{"name": " ", "items": {}}})", keys_json({k4_})), 400,
       bad_request("An album needs a name"), true},
      {"500 items are taken", "PUT", "/v2/library/albums/" + big,
       fmt::format(R"({{"name": "Big", "items": {}}})", keys_json(with_one)), 200,
       created(1, big, true)},
      {"501 items are refused before any database work", "PUT", "/v2/library/albums/" + too_big,
       fmt::format(R"({{"name": "Big", "items": {}}})", keys_json(unknown_keys(501, 'b'))), 400,
       bad_request("at most 500 items at a time"), true},
      {"501 keys refused even for an album deleted in the window", "PUT",
       "/v2/library/albums/" + deleted_,
       fmt::format(R"({{"name": "Big", "items": {}}})", keys_json(unknown_keys(501, 'b'))), 400,
       bad_request("at most 500 items at a time"), true},
      {"300 to add and 201 to remove are 501", "POST", items,
       fmt::format(R"({{"add": {}, "remove": {}}})", keys_json(unknown_keys(300, 'c')),
                   keys_json(unknown_keys(201, 'd'))),
       400, bad_request("at most 500 items at a time"), true},
      {"250 and 250 are taken", "POST", items,
       fmt::format(R"({{"add": {}, "remove": {}}})", keys_json(unknown_keys(250, 'c')),
                   keys_json(unknown_keys(250, 'd'))),
       200, changed(0, 0), true},
      {"an empty body object", "POST", items, "{}", 200, changed(0, 0), true},
      {"an empty body object for an album never seen", "POST",
       fmt::format("/v2/library/albums/{}/items", uuid_text(*new_uuid())), "{}", 404,
       error_body("not_found", "no such album", "never"), true, mark},
      {"Favorites is made on first use, with its items", "POST",
       fmt::format("/v2/library/albums/{}/items", kFavoritesId),
       fmt::format(R"({{"add": {}}})", keys_json({k1_, k1_})), 200, changed(1, 0), false,
       [&] {
         // The request gave k1 twice, yet it is a member once and the answer counted 1 added.
         EXPECT_EQ(members(kFavoritesId), std::vector<std::string>{k1_});
         // SQLite gives the comparison as 1 or 0, so the name can be tested through an integer
         // query.
         EXPECT_EQ(query_int(state(), fmt::format("SELECT name = 'Favorites' FROM albums WHERE "
                                                  "album_id = '{}'",
                                                  kFavoritesId)),
                   1);
         // Made, then touched by the addition: two numbers, the album keeping the last.
         EXPECT_EQ(seq(), seq_mark + 2);
         EXPECT_EQ(album_seq(kFavoritesId), seq());
       }},
      {"the create route takes the Favorites id like any other", "PUT",
       fmt::format("/v2/library/albums/{}", kFavoritesId), R"({"name": "Mine"})", 200,
       created(0, kFavoritesId, false), true},
      {"a removed item and a member add nothing", "POST", items,
       fmt::format(R"({{"add": {}}})", keys_json({away_, k1_})), 200, changed(0, 0), true},
      {"an item in recently removed still leaves", "POST",
       fmt::format("/v2/library/albums/{}/items", window_album_),
       fmt::format(R"({{"remove": {}}})", keys_json({away_, away_})), 200, changed(0, 1), false,
       [&] {
         // Counted in the table itself, so the result doesn't rest on how album_items treats an
         // item in recently removed. The key was sent twice and counted as 1 removed.
         EXPECT_EQ(query_int(state(), fmt::format("SELECT count(*) FROM album_items WHERE "
                                                  "album_id = '{}'",
                                                  window_album_)),
                   0);
         mark();
       }},
      {"the same key in add and remove counts in both", "POST", items,
       fmt::format(R"({{"add": {}, "remove": {}}})", keys_json({k4_}), keys_json({k4_})), 200,
       changed(1, 1), false,
       [&] {
         // k4 was in neither the album before nor is it there after, while the answer says 1 added
         // and 1 removed. That only works when additions run before removals; the other way round
         // k4 would stay.
         EXPECT_EQ(members(album), (std::vector<std::string>{k3_, k2_, k1_}));
         // One number for the addition and one for the removal, counted from the mark set in the
         // row before.
         EXPECT_EQ(seq(), seq_mark + 2);
         EXPECT_EQ(album_seq(album), seq());
       }},
      {"an album deleted in the window can't come back", "PUT", "/v2/library/albums/" + deleted_,
       R"({"name": "Gone again"})", 409,
       error_body("conflict", "that album was deleted on the PC", "never"), true},
      {"nor be edited", "POST", fmt::format("/v2/library/albums/{}/items", deleted_),
       fmt::format(R"({{"add": {}}})", keys_json({k1_})), 404,
       error_body("not_found", "no such album", "never"), true},
      {"an id in upper case is no canonical path", "PUT",
       "/v2/library/albums/6F1C0A7E-1B2C-4D3E-8F40-5A6B7C8D9E0F", R"({"name": "X"})", 400,
       bad_request("path is not in canonical form (protocol §3.4)"), true},
      {"an id without hyphens", "PUT", "/v2/library/albums/6f1c0a7e1b2c4d3e8f405a6b7c8d9e0f",
       R"({"name": "X"})", 400, bad_request("an album ID is a lowercase UUID"), true},
      {"an id in braces", "POST", "/v2/library/albums/{6f1c0a7e-1b2c-4d3e-8f40-5a6b7c8d9e0f}/items",
       "{}", 400, bad_request("an album ID is a lowercase UUID"), true},
      {"a PUT without its name", "PUT", put, R"({"items": []})", 400,
       bad_request("invalid JSON: missing field `name`"), true},
      {"a body of another type", "POST", items, "[]", 400,
       bad_request("invalid JSON: invalid type: sequence, expected struct AlbumItemsRequest"),
       true},
      {"a key given twice", "POST", items, R"({"add": [], "add": []})", 400,
       bad_request(
           fmt::format("invalid JSON: {}", json::parse(R"({"add": [], "add": []})").error())),
       true},
      {"a body that isn't JSON", "PUT", put, "name=X", 400,
       bad_request(fmt::format("invalid JSON: {}", json::parse("name=X").error())), true},
  });

  // While the library is unavailable a phone hears that first, whatever the id.
  served_.close_library({LibraryAvailability::Disconnected{"2026-01-01T00:00:00Z", false}});
  // The retry word here is "later": the request itself isn't at fault and may succeed once the
  // library is back.
  const std::string unavailable =
      error_body("library_unavailable", "the library was disconnected on the desktop", "later");
  // The second id has no hyphens and got a 400 while the library was open; now it gets the same
  // 503 as the good one. The explicit std::string gives both list entries one type, which the
  // braced list needs.
  for (const auto& path :
       {put, std::string("/v2/library/albums/6f1c0a7e1b2c4d3e8f405a6b7c8d9e0f")}) {
    SCOPED_TRACE(path);
    auto answer = phone_->request("PUT", path, R"({"name": "X"})");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status(), 503);
    EXPECT_EQ(answer->body, unavailable);
  }
}

TEST(CheckAlbumId, TakesOnlyLowercaseHyphenatedText) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"6f1c0a7e-1b2c-4d3e-8f40-5a6b7c8d9e0f", true},
      // Version and variant bits are not looked at.
      {"00000000-0000-0000-0000-000000000000", true},
      {"6F1C0A7E-1B2C-4D3E-8F40-5A6B7C8D9E0F", false},
      {"6f1c0a7e-1b2c-4d3e-8f40-5a6b7c8d9e0F", false},
      {"6f1c0a7e1b2c4d3e8f405a6b7c8d9e0f", false},
      {"{6f1c0a7e-1b2c-4d3e-8f40-5a6b7c8d9e0f}", false},
      {"urn:uuid:6f1c0a7e-1b2c-4d3e-8f40-5a6b7c8d9e0f", false},
      {"6f1c0a7e-1b2c-4d3e-8f40-5a6b7c8d9e0", false},
      {"", false},
  };
  // An accepted id must come back unchanged, and each refused form, the empty text included, must
  // give the same message.
  for (const auto& [text, accepted] : cases) {
    const auto checked = viewing::check_album_id(text);
    EXPECT_EQ(checked.has_value(), accepted) << text;
    if (checked) {
      EXPECT_EQ(*checked, text);
    } else {
      EXPECT_EQ(checked.error().message(), "an album ID is a lowercase UUID");
    }
  }
}

// The work judges the id after the store lock is taken, so an id in any form hears first that
// the library is away; the key limit comes before the library's identity is read.
TEST_F(AlbumRoutes, TheWorkChecksInItsOrder) {
  // Over HTTP this id is refused as a non-canonical path, so the test calls the blocking work
  // directly to reach the album id check.
  const std::string upper = "6F1C0A7E-1B2C-4D3E-8F40-5A6B7C8D9E0F";
  // Both helpers flatten the result to "ok" or the error's message, so the order of the checks
  // shows in which message comes out.
  const auto put = [&](std::string id, std::vector<std::string> keys = {}) {
    auto answer = handlers::album_put_blocking(state(), id, {"Name", std::move(keys)});
    return answer ? std::string("ok") : answer.error().message();
  };
  const auto post = [&](std::string id, std::vector<std::string> add) {
    auto answer = handlers::album_items_blocking(state(), id, {std::move(add), {}});
    return answer ? std::string("ok") : answer.error().message();
  };
  EXPECT_EQ(put(upper), "an album ID is a lowercase UUID");
  EXPECT_EQ(post(upper, {}), "an album ID is a lowercase UUID");

  // Another library in the folder: the limit still answers first, then the identity check.
  const auto marker = served_.library().root() / ".glimmerbox" / "library.json";
  // Kept so that the marker can be restored once the identity checks are done.
  const std::string original = glimmerbox_test::read_file(marker);
  auto content = json::parse(original);
  ASSERT_TRUE(content);
  (*content)["library_id"] = uuid_text(*new_uuid());
  glimmerbox_test::write_file(marker, json::dump_pretty(*content));
  const std::string id = uuid_text(*new_uuid());
  // Both faults are present here, 501 keys and a foreign library id, and the message shows which
  // is judged first.
  EXPECT_EQ(put(id, unknown_keys(501, 'e')), "at most 500 items at a time");
  EXPECT_EQ(post(id, unknown_keys(501, 'e')), "at most 500 items at a time");
  // With the key count within the limit, the same album id now gets as far as the identity check.
  EXPECT_NE(put(id).find("now contains a different library"), std::string::npos);
  EXPECT_NE(post(std::string(kFavoritesId), {k1_}).find("now contains a different library"),
            std::string::npos);
  glimmerbox_test::write_file(marker, original);
  // Neither refused call may leave a row behind: not the new album, and not Favorites, which a
  // successful POST would have made on first use.
  EXPECT_EQ(query_int(state(), fmt::format("SELECT count(*) FROM albums WHERE album_id IN "
                                           "('{}', '{}')",
                                           id, kFavoritesId)),
            0);

  served_.close_library({LibraryAvailability::Away{"2026-01-01T00:00:00Z", "the drive is gone"}});
  // The same id that was refused for its form at the start of the test now gets the text of the
  // Away state.
  EXPECT_EQ(put(upper), "the drive is gone");
  EXPECT_EQ(post(upper, {}), "the drive is gone");
}

}  // namespace
}  // namespace glimmerbox_core::server
