/*
 * Runs the name rule over a table of names, and the album edits against a small index seeded for
 * each test. The edits are called directly on the store's connection, and their effect is then
 * read back with SQL. The counter named 'seq' is read before each edit and compared afterwards, so
 * the tests depend on how far it moved and not on where it started.
 */
#include "core/src/server/store/albums.h"

#include "core/src/server/store/store_fixture.h"

namespace glimmerbox_core::server::browse {
namespace {

TEST(CheckName, TrimsAndRefusesByTheRule) {
  struct Case {
    const char* what;
    std::string name;
    std::size_t max;
    std::string expected;  // the stored name, or the refusal's message
  };
  const std::string e_acute = "\u00e9";  // 2 bytes
  std::string hundred_e;
  // 100 characters in 200 bytes: a limit that counted bytes would refuse this name, which has to
  // pass at 100.
  for (int i = 0; i < 100; ++i) {
    hundred_e += e_acute;
  }
  const std::string combining = "e\u0301";  // 2 characters, 3 bytes
  std::string thirty_combining;
  // 30 pairs make exactly 60 characters, the largest length tried with them; one more mark makes
  // 61 and is refused.
  for (int i = 0; i < 30; ++i) {
    thirty_combining += combining;
  }
  // The loop below passes the album's subject for every row, so the rows with a phone's length
  // also expect messages about an album. The NUL row gives its length of 5, because a string built
  // from the plain literal would stop at the NUL and hold just "Tr".
  const std::vector<Case> cases = {
      {"plain", "Holidays", 100, "Holidays"},
      {"spaces around", "  Holidays  ", 100, "Holidays"},
      {"empty", "", 100, "An album needs a name"},
      {"spaces only", "   ", 100, "An album needs a name"},
      {"Unicode white space only", "\u3000\u00a0\u2028", 100, "An album needs a name"},
      {"100 characters of 200 bytes", hundred_e, 100, hundred_e},
      {"101 characters", hundred_e + "x", 100, "An album's name can be at most 100 characters"},
      {"60 for a phone", std::string(60, 'p'), 60, std::string(60, 'p')},
      {"61 for a phone", std::string(61, 'p'), 60, "An album's name can be at most 60 characters"},
      {"combining marks count as characters", thirty_combining, 60, thirty_combining},
      {"one combining mark over", thirty_combining + "\u0301", 60,
       "An album's name can be at most 60 characters"},
      {"tab, line break and U+0085 at the ends are trimmed", "\t\nTrip\u0085", 100, "Trip"},
      {"a tab inside", "Tr\tip", 100, "An album's name can't hold line breaks or tabs"},
      {"a line break inside", "Tr\nip", 100, "An album's name can't hold line breaks or tabs"},
      {"U+0085 inside", "Tr\u0085ip", 100, "An album's name can't hold line breaks or tabs"},
      {"U+007F at the end", "Trip\x7f", 100, "An album's name can't hold line breaks or tabs"},
      {"U+009F", "Tr\u009fip", 100, "An album's name can't hold line breaks or tabs"},
      {"NUL", std::string("Tr\0ip", 5), 100, "An album's name can't hold line breaks or tabs"},
      {"U+00A0 inside is fine", "Tr\u00a0ip", 100, "Tr\u00a0ip"},
  };
  for (const auto& c : cases) {
    const auto checked = check_name(c.name, c.max, kAlbumNameSubject);
    // The stored name or the refusal's message, so one expected text serves both outcomes.
    const auto got = checked ? *checked : checked.error().message();
    EXPECT_EQ(got, c.expected) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().status(), 400) << c.what;
      EXPECT_EQ(checked.error().retry(), RetryAdvice::Never) << c.what;
    }
  }
  EXPECT_EQ(check_name("", kPhoneNameMaxChars, kPhoneNameSubject).error().message(),
            "A phone needs a name");
}

class Albums : public store::StoreTest {
 protected:
  void SetUp() override {
    // Three albums for three cases of a move from 'goes' to 'stays': A already holds both items, B
    // holds 'goes' and has it as its cover, and C holds neither. Each added_at differs, so a
    // surviving row shows which one it came from.
    run_sql(
        "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
        "updated_at) VALUES ('goes', 'd', '1', 'photo', 'stored', 't', 't'), "
        "('stays', 'd', '2', 'photo', 'stored', 't', 't'), "
        "('other', 'd', '3', 'photo', 'stored', 't', 't');"
        "INSERT INTO albums (album_id, name, cover, seq, created_at, updated_at) VALUES "
        "('A', 'A', NULL, 1, 't', 't'), ('B', 'B', 'goes', 2, 't', 't'), "
        "('C', 'C', 'other', 3, 't', 't');"
        "INSERT INTO album_items (album_id, asset_key, added_at) VALUES "
        "('A', 'goes', 'a-goes'), ('A', 'stays', 'a-stays'), ('B', 'goes', 'b-goes'), "
        "('C', 'other', 'c-other');");
  }
  // A failed query gives the single row "error", which then shows up in the failed comparison.
  std::vector<std::string> rows(std::string_view sql) {
    return store().select_texts(sql).value_or(std::vector<std::string>{"error"});
  }
};

TEST_F(Albums, TouchingGivesTheNextChangeNumber) {
  const auto seq = count("SELECT value FROM counters WHERE name = 'seq'");
  ASSERT_TRUE(touch_album(store().conn(), "C"));
  EXPECT_EQ(count("SELECT seq FROM albums WHERE album_id = 'C'"), seq + 1);
  EXPECT_NE(text("SELECT updated_at FROM albums WHERE album_id = 'C'"), "t");
  // The UPDATE matches no row here, but the number was drawn before it ran, so the counter stands
  // at seq + 2 after both calls.
  ASSERT_TRUE(touch_album(store().conn(), "no such album"));
  EXPECT_EQ(count("SELECT value FROM counters WHERE name = 'seq'"), seq + 2);
}

TEST_F(Albums, MovingMembershipsKeepsEveryAlbumWholeAndTouchesEachOnce) {
  const auto seq = count("SELECT value FROM counters WHERE name = 'seq'");
  ASSERT_TRUE(move_album_memberships(store().conn(), "goes", "stays"));
  // A keeps its own row, a-stays, because the copied one is ignored. B's row is a copy and brings
  // b-goes along.
  EXPECT_EQ(rows("SELECT album_id || ' ' || asset_key || ' ' || added_at FROM album_items "
                 "ORDER BY album_id, asset_key"),
            (std::vector<std::string>{"A stays a-stays", "B stays b-goes", "C other c-other"}));
  EXPECT_EQ(rows("SELECT album_id || ' ' || coalesce(cover, '-') FROM albums ORDER BY album_id"),
            (std::vector<std::string>{"A -", "B stays", "C other"}));
  // A and B are affected, which makes two numbers. B is found twice, by its membership and by its
  // cover, so seq + 3 would mean that it was touched twice.
  EXPECT_EQ(count("SELECT value FROM counters WHERE name = 'seq'"), seq + 2);
  const auto a = count("SELECT seq FROM albums WHERE album_id = 'A'");
  const auto b = count("SELECT seq FROM albums WHERE album_id = 'B'");
  EXPECT_NE(a, b);
  EXPECT_GT(std::min(a, b), seq);
  // C still has the number it was seeded with, so phones aren't told of a change that didn't
  // happen.
  EXPECT_EQ(count("SELECT seq FROM albums WHERE album_id = 'C'"), 3);
}

}  // namespace
}  // namespace glimmerbox_core::server::browse
