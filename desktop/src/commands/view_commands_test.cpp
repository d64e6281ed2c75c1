// The library view's commands through the dispatcher, on a real library filled by the store's own
// steps: exact answer texts, the names and ids the window sends, and that refused edits change
// nothing.

#include "desktop/src/commands/view_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/json.h"
#include "core/src/layout.h"
#include "tests/support/desktop/command_harness.h"
#include "tests/support/desktop/view_library.h"

namespace glimmerbox_desktop::commands {
namespace {

namespace store = glimmerbox_core::server::store;
using glimmerbox_test::CommandAnswer;
using glimmerbox_test::CommandHarness;
using glimmerbox_test::ItemSpec;
using glimmerbox_test::ViewLibrary;

}  // namespace
}  // namespace glimmerbox_desktop::commands

namespace glimmerbox_test {
// GoogleTest finds this printer by argument-dependent lookup, so it has to be in glimmerbox_test,
// the namespace of CommandAnswer, and not in the anonymous namespace below. The text is cut at
// 2000 bytes because an answer can hold a whole library page, which would bury the failure
// message.
void PrintTo(const CommandAnswer& answer, std::ostream* out) {
  *out << (answer.ok ? "ok " : "failed ") << answer.text.substr(0, 2000);
}
}  // namespace glimmerbox_test

namespace glimmerbox_desktop::commands {
namespace {

// A success is compared as raw JSON text, so a string result needs its quotes in the expected text
// and a command with nothing to return is "null".
CommandAnswer ok(std::string text) {
  return {true, std::move(text)};
}
// A refusal's text is plain, not JSON, so it is compared without surrounding quotes.
CommandAnswer failed(std::string text) {
  return {false, std::move(text)};
}
// Gives the text with its quotes and escapes, so format strings must place it without quotes of
// their own: Trip comes back as "Trip", quotes included.
std::string json_string(std::string_view text) {
  return glimmerbox_core::json::dump_compact(glimmerbox_core::json::Json(std::string(text)));
}

// One call and the complete answer it must give. The args and expected texts are built before the
// table starts to run, so any value read from the database for them dates from before the first
// row.
struct Row {
  std::string what;
  std::string command;
  std::string args;
  CommandAnswer expected;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own harness and
// library. Within a test the state carries over from one call to the next.
class ViewCommands : public ::testing::Test {
 protected:
  CommandAnswer call(std::string_view command, const std::string& args = "{}") {
    return harness_.invoke(command, args.c_str());
  }
  // Runs the rows in order on the same library, so an edit in one row is seen by the rows after
  // it. A mismatch is reported with the row's description and the table goes on.
  void run_table(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      EXPECT_EQ(call(row.command, row.args), row.expected) << row.command << " " << row.args;
    }
  }
  // The library-wide change counter. Tests read it before an edit to learn which numbers the edit
  // took, or that it took none.
  std::int64_t seq() { return view_.query_int("SELECT value FROM counters WHERE name = 'seq'"); }
  // The store sets this time while it stores the item, so a test can't know it beforehand and
  // reads it back for the expected text.
  std::string stored_at(const std::string& key) {
    return view_.query_text(fmt::format("SELECT stored_at FROM assets WHERE asset_key = '{}'", key))
        .value_or("");
  }
  // Every row that an edit could touch, with the counter, as one text.
  std::string rows_text() {
    // Columns that can be NULL go through quote(): in SQLite, joining a NULL with || makes the
    // whole row NULL, and group_concat would then skip that row, hiding it from the comparison.
    // The counter comes first, so a refused edit that used up a number also shows as a difference.
    std::string text = fmt::format("seq {}\n", seq());
    for (const char* select :
         {"SELECT group_concat(album_id || quote(name) || quote(cover) || seq || updated_at, ' ') "
          "FROM albums",
          "SELECT group_concat(album_id || asset_key, ' ') FROM album_items",
          "SELECT group_concat(album_id || seq, ' ') FROM removed_albums",
          "SELECT group_concat(device_id || quote(desktop_name), ' ') FROM devices",
          "SELECT group_concat(asset_key || state || seq || quote(delete_after), ' ') "
          "FROM assets"}) {
      // group_concat over an empty table gives NULL, which becomes "none", so a table that gains
      // its first row still changes the text.
      text += view_.query_text(select).value_or("none");
      text += "\n";
    }
    return text;
  }

  // Must be declared before view_, whose initializer takes a reference to it. Members are built in
  // this order and destroyed in reverse, so the harness outlives the view library.
  CommandHarness harness_;
  ViewLibrary view_{harness_};
};

TEST_F(ViewCommands, TimelineAndItemDetailsAnswerTheirRecordsExactly) {
  const std::string& phone = view_.phone_id();
  ItemSpec a_spec;
  a_spec.local_id = "a";
  // The offset makes the UTC date differ from the local one: this is 2026-11-01T04:30:00Z, so
  // sort_ts is 1793507400, while the day must stay the phone's own 2026-10-31.
  a_spec.captured_at = "2026-10-31T23:30:00-05:00";
  a_spec.width = 4000;
  a_spec.height = 3000;
  a_spec.files = {{store::ResourceRole::Original, "aaa", "a.jpg", "image/jpeg"}};
  const std::string a = view_.store_item(a_spec);
  ItemSpec b_spec;
  b_spec.local_id = "b";
  b_spec.captured_at = "2024-05-01T10:00:00Z";
  b_spec.media_type = store::MediaType::Video;
  b_spec.duration_s = 2.5;
  // The contents are 3 and 4 bytes long, which are the sizes the details must give. The timeline
  // names the item after the edited file, b-edit.mov, and the missing MIME type becomes null.
  b_spec.files = {{store::ResourceRole::Original, "bbb", "b.mov", "video/quicktime"},
                  {store::ResourceRole::Edited, "bbbb", "b-edit.mov", std::nullopt}};
  const std::string b = view_.store_item(b_spec);
  const std::string c = view_.store_simple("c", "ccc", "c.png", "2024-01-01T00:00:00Z");
  const std::string d = view_.store_simple("d", "ddd", "d.png", "2024-01-01T00:00:00Z");
  // Adding a derived picture gives the item a new change number. That is why a, stored first,
  // comes last in the timeline page below.
  const std::string thumb = view_.add_derived(a, "thumb");
  const std::string preview = view_.add_derived(a, "preview");
  // Times the phones' manifests can't carry.
  view_.sql(fmt::format(
      "UPDATE assets SET captured_at = 'not a time', stored_at = '2025-01-02T03:04:05Z' "
      "WHERE asset_key = '{}'",
      c));
  // With neither time readable, sort_ts falls to 0 and the day is null. Item c above still has a
  // readable stored_at, so its sort_ts comes from there: 2025-01-02T03:04:05Z is 1735787045, also
  // with a null day. These direct updates leave the items' change numbers alone, so the page order
  // stays b, c, d, a.
  view_.sql(
      fmt::format("UPDATE assets SET captured_at = 'x', stored_at = 'y', device_id = 'recovered' "
                  "WHERE asset_key = '{}'",
                  d));
  // The creation order differs from the name order, so the details of b can list Alpha, beta,
  // gamma only if the albums are sorted by name.
  for (const char* name : {"beta", "Alpha", "gamma"}) {
    const CommandAnswer made = call("create_album", fmt::format(R"({{"name":"{}"}})", name));
    ASSERT_TRUE(made.ok) << made.text;
    ASSERT_EQ(
        call("add_to_album", fmt::format(R"({{"albumId":{},"assetKeys":["{}"]}})", made.text, b)),
        ok("1"));
  }
  // Gives the bare id, without the JSON quotes that create_album's answer carries.
  const auto album_id = [&](std::string_view name) {
    return view_.query_text(fmt::format("SELECT album_id FROM albums WHERE name = '{}'", name))
        .value_or("");
  };

  const std::string item_b = fmt::format(
      R"({{"asset_key":"{}","media_type":"video","sort_ts":1714557600,"day":"2024-05-01",)"
      R"("width":null,"height":null,"duration_s":2.5,"thumb":null,"device_id":"{}",)"
      R"("screenshot":false,"freed":false,"name":"b-edit.mov"}})",
      b, phone);
  const std::string item_c =
      fmt::format(R"({{"asset_key":"{}","media_type":"photo","sort_ts":1735787045,"day":null,)"
                  R"("width":null,"height":null,"duration_s":null,"thumb":null,"device_id":"{}",)"
                  R"("screenshot":false,"freed":false,"name":"c.png"}})",
                  c, phone);
  const std::string item_d =
      fmt::format(R"({{"asset_key":"{}","media_type":"photo","sort_ts":0,"day":null,)"
                  R"("width":null,"height":null,"duration_s":null,"thumb":null,"device_id":null,)"
                  R"("screenshot":false,"freed":false,"name":"d.png"}})",
                  d);
  // Item a has a thumbnail and its record ends without a name, while the three items with no
  // thumbnail carry their file's name.
  const std::string item_a = fmt::format(
      R"({{"asset_key":"{}","media_type":"photo","sort_ts":1793507400,"day":"2026-10-31",)"
      R"("width":4000,"height":3000,"duration_s":null,"thumb":"{}","device_id":"{}",)"
      R"("screenshot":false,"freed":false}})",
      a, thumb, phone);
  // Read after the last setup edit, because "next" is the library's counter and not the number of
  // the last item on the page. Asking again with this value must therefore give an empty page,
  // even though the albums took the newest numbers.
  const std::int64_t now = seq();
  // The albums took change numbers of their own; the items keep theirs.
  const std::string page = fmt::format(R"({{"items":[{},{},{},{}],"removed":[],"next":{}}})",
                                       item_b, item_c, item_d, item_a, now);
  // These rows only read, so none of them affects another and the counter is still at now when the
  // table ends.
  run_table({
      {"the whole library from 0, in change order", "timeline", R"({"since":0})", ok(page)},
      {"since equal to the counter", "timeline", fmt::format(R"({{"since":{}}})", now),
       ok(fmt::format(R"({{"items":[],"removed":[],"next":{}}})", now))},
      {"an item with files of two roles and three albums", "item_details",
       fmt::format(R"({{"assetKey":"{}"}})", b),
       ok(fmt::format(
           R"({{"asset_key":"{}","media_type":"video","captured_at":"2024-05-01T10:00:00Z",)"
           R"("stored_at":"{}","sort_ts":1714557600,"day":"2024-05-01","width":null,)"
           R"("height":null,"duration_s":2.5,"device_id":"{}","files":[)"
           R"({{"n":0,"role":"original","filename":"b.mov","size":3,"mime":"video/quicktime"}},)"
           R"({{"n":1,"role":"edited","filename":"b-edit.mov","size":4,"mime":null}}],)"
           R"("albums":[{{"album_id":"{}","name":"Alpha"}},{{"album_id":"{}","name":"beta"}},)"
           R"({{"album_id":"{}","name":"gamma"}}],"thumb":null,"preview":null}})",
           b, stored_at(b), phone, album_id("Alpha"), album_id("beta"), album_id("gamma")))},
      {"an item with a thumbnail and a preview", "item_details",
       fmt::format(R"({{"assetKey":"{}"}})", a),
       ok(fmt::format(
           R"({{"asset_key":"{}","media_type":"photo","captured_at":"2026-10-31T23:30:00-05:00",)"
           R"("stored_at":"{}","sort_ts":1793507400,"day":"2026-10-31","width":4000,)"
           R"("height":3000,"duration_s":null,"device_id":"{}","files":[)"
           R"({{"n":0,"role":"original","filename":"a.jpg","size":3,"mime":"image/jpeg"}}],)"
           R"("albums":[],"thumb":"{}","preview":"{}"}})",
           a, stored_at(a), phone, thumb, preview))},
      {"the recovered placeholder gives no phone", "item_details",
       fmt::format(R"({{"assetKey":"{}"}})", d),
       ok(fmt::format(
           R"({{"asset_key":"{}","media_type":"photo","captured_at":"x","stored_at":"y",)"
           R"("sort_ts":0,"day":null,"width":null,"height":null,"duration_s":null,)"
           R"("device_id":null,"files":[{{"n":0,"role":"original","filename":"d.png","size":3,)"
           R"("mime":null}}],"albums":[],"thumb":null,"preview":null}})",
           d))},
      {"a key of the wrong form", "item_details", R"({"assetKey":"not a key"})", ok("null")},
      {"a key no item has", "item_details",
       fmt::format(R"({{"assetKey":"{}"}})", std::string(64, 'e')), ok("null")},
  });

  // Removed, then purged: neither has details, and the timeline says it left.
  ASSERT_EQ(call("remove_items", fmt::format(R"({{"assetKeys":["{}","{}"]}})", c, d)),
            ok(R"({"removed":2,"only_copy":0})"));
  EXPECT_EQ(call("item_details", fmt::format(R"({{"assetKey":"{}"}})", c)), ok("null"));
  // Each removed item takes one change number, so two removals move the counter from now to now +
  // 2.
  EXPECT_EQ(call("timeline", fmt::format(R"({{"since":{}}})", now)),
            // Removed in key order, whatever the order asked.
            ok(fmt::format(R"({{"items":[],"removed":["{}","{}"],"next":{}}})", std::min(c, d),
                           std::max(c, d), now + 2)));
  // Only d is listed. Item c was removed a moment ago and isn't overdue, so it stays and the
  // counts are 1 and 1.
  ASSERT_EQ(call("delete_removed_now", fmt::format(R"({{"assetKeys":["{}"]}})", d)),
            ok(R"({"items":1,"files":1})"));
  EXPECT_EQ(call("item_details", fmt::format(R"({{"assetKey":"{}"}})", d)), ok("null"));

  // An index without its counter row answers 0.
  view_.sql("DELETE FROM counters WHERE name = 'seq'");
  // The since value is far above any number used here, so nothing is listed, yet "next" is 0 and
  // not the value sent.
  const CommandAnswer empty = call("timeline", R"({"since":999999})");
  EXPECT_EQ(empty, ok(R"({"items":[],"removed":[],"next":0})"));
}

// The rename gives each of that phone's items a new change number, which makes the timeline send
// them again to a window that already has them. The second phone's item is there to show that its
// number stays the same.
TEST_F(ViewCommands, RenamingAPhoneSendsItsItemsAgainAndNothingElse) {
  const std::string mine_1 = view_.store_simple("m1", "m1", "m1.jpg");
  const std::string mine_2 = view_.store_simple("m2", "m2", "m2.jpg");
  const std::string other_phone = view_.pair_phone();
  ItemSpec theirs;
  theirs.local_id = "t1";
  theirs.files = {{store::ResourceRole::Original, "t1", "t1.jpg", std::nullopt}};
  (void)view_.store_item(theirs, other_phone);
  const std::int64_t before = seq();

  ASSERT_EQ(call("rename_device",
                 fmt::format(R"({{"deviceId":"{}","name":"Kitchen"}})", view_.phone_id())),
            ok("null"));
  const CommandAnswer page = call("timeline", fmt::format(R"({{"since":{}}})", before));
  ASSERT_TRUE(page.ok) << page.text;
  const auto parsed = glimmerbox_core::json::Json::parse(page.text);
  std::vector<std::string> keys;
  for (const auto& item : parsed["items"]) {
    keys.push_back(item["asset_key"].get<std::string>());
  }
  // ElementsAre also checks the order: the timeline lists by change number, so mine_1 must get its
  // new number before mine_2.
  EXPECT_THAT(keys, ::testing::ElementsAre(mine_1, mine_2));
  // Two items, two numbers: the rename takes no further number for the phone itself.
  EXPECT_EQ(parsed["next"], before + 2);
}

// Tries each name in three places: a new album, an existing album and the phone. Albums from
// earlier rows remain, and each accepted name is given to both a new album and the existing one,
// so the test also relies on album names not having to be unique.
TEST_F(ViewCommands, NamesAreTrimmedCheckedAndRefusalsChangeNothing) {
  const std::string& phone = view_.phone_id();
  const CommandAnswer made = call("create_album", R"({"name":"Trip"})");
  ASSERT_TRUE(made.ok);
  const std::string album = made.text;  // a JSON string
  // Repeats whole units, which may be several bytes or an escape sequence, so n counts characters
  // as the name limits do and not bytes.
  const auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += unit;
    return out;
  };
  const std::string album_long = "An album's name can be at most 100 characters";
  const std::string phone_long = "A phone's name can be at most 60 characters";
  const std::string album_breaks = "An album's name can't hold line breaks or tabs";
  const std::string phone_breaks = "A phone's name can't hold line breaks or tabs";
  // For an album exactly one of name and refusal is set. For the phone both may be empty, which
  // means that the call succeeds and clears the name.
  struct NameRow {
    std::string what;
    std::string name_json;
    // The stored name, or the refusal's text.
    std::optional<std::string> album_name;
    std::optional<std::string> album_refusal;
    std::optional<std::string> phone_name;  // none: cleared
    // This field decides which phone check runs. When it is set, phone_name isn't looked at.
    std::optional<std::string> phone_refusal;
  };
  // Each unit is a surrogate pair in JSON escapes, which the parser must join into one character.
  // A hundred of them are 400 bytes in UTF-8 and 200 UTF-16 units, so the row passes only if the
  // limit of 100 counts code points.
  const std::string smile = repeat("\\ud83d\\ude00", 100);
  // The padded row ends in a tab and is accepted, while a tab inside a name is refused, so
  // trimming comes before the check for control characters. Only spaces trims to nothing: an album
  // refuses that, a phone takes it as clearing its name. From 61 to 100 characters the two limits
  // give different results.
  const std::vector<NameRow> rows = {
      {"padded", R"("  Summer \t")", "Summer", {}, "Summer", {}},
      {"only spaces", R"("   ")", {}, "An album needs a name", std::nullopt, {}},
      {"60 characters", json_string(repeat("x", 60)), repeat("x", 60), {}, repeat("x", 60), {}},
      {"61 characters", json_string(repeat("x", 61)), repeat("x", 61), {}, {}, phone_long},
      {"100 characters", json_string(repeat("y", 100)), repeat("y", 100), {}, {}, phone_long},
      {"101 characters", json_string(repeat("y", 101)), {}, album_long, {}, phone_long},
      {"100 é", json_string(repeat("é", 100)), repeat("é", 100), {}, {}, phone_long},
      {"100 outside the BMP",
       "\"" + smile + "\"",
       repeat("\xF0\x9F\x98\x80", 100),
       {},
       {},
       phone_long},
      {"101 outside the BMP", "\"" + smile + "\\ud83d\\ude00\"", {}, album_long, {}, phone_long},
      {"1 MiB", json_string(repeat("z", 1024 * 1024)), {}, album_long, {}, phone_long},
      {"a tab", R"("a\tb")", {}, album_breaks, {}, phone_breaks},
      {"a line break", R"("a\nb")", {}, album_breaks, {}, phone_breaks},
      {"U+007F", R"("a\u007fb")", {}, album_breaks, {}, phone_breaks},
      {"U+009F", R"("a\u009fb")", {}, album_breaks, {}, phone_breaks},
  };
  const std::string album_id_text = glimmerbox_core::json::Json::parse(album).get<std::string>();
  for (const NameRow& row : rows) {
    SCOPED_TRACE(row.what);
    for (const std::string& command : {std::string("create_album"), std::string("rename_album")}) {
      SCOPED_TRACE(command);
      // Taken anew for each command, because a create that succeeded just before has already
      // changed the rows.
      const std::string before = rows_text();
      const std::string args =
          command == "create_album"
              ? fmt::format(R"({{"name":{}}})", row.name_json)
              : fmt::format(R"({{"albumId":{},"name":{}}})", album, row.name_json);
      const CommandAnswer answer = call(command, args);
      // The continue leaves only this command's pass. The rename and the phone check still run for
      // the same row.
      if (row.album_refusal) {
        EXPECT_EQ(answer, failed(*row.album_refusal));
        EXPECT_EQ(rows_text(), before);
        continue;
      }
      ASSERT_TRUE(answer.ok) << answer.text;
      // A create answers with the new album's id, while a rename answers null, so its row is
      // looked up by the id of the album made at the start.
      const std::string id =
          command == "create_album"
              ? glimmerbox_core::json::Json::parse(answer.text).get<std::string>()
              : album_id_text;
      if (command == "create_album") {
        // The form of a random, version 4 UUID in lower case: the third group starts with 4 and
        // the fourth with 8, 9, a or b.
        EXPECT_THAT(id, ::testing::MatchesRegex(
                            "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
      } else {
        EXPECT_EQ(answer, ok("null"));
      }
      // Reads the stored name, since neither answer repeats it. This is where trimming and the
      // joined surrogate pairs show.
      EXPECT_EQ(view_.query_text(fmt::format("SELECT name FROM albums WHERE album_id = '{}'", id)),
                row.album_name);
    }
    // Must come after the album commands, whose accepted edits would otherwise look like changes
    // made by a refused phone rename.
    const std::string before = rows_text();
    const CommandAnswer renamed = call(
        "rename_device", fmt::format(R"({{"deviceId":"{}","name":{}}})", phone, row.name_json));
    if (row.phone_refusal) {
      EXPECT_EQ(renamed, failed(*row.phone_refusal));
      EXPECT_EQ(rows_text(), before);
    } else {
      EXPECT_EQ(renamed, ok("null"));
      // A cleared name is stored as NULL and read as an empty optional, which equals the nullopt
      // of the row with only spaces.
      EXPECT_EQ(view_.query_text(
                    fmt::format("SELECT desktop_name FROM devices WHERE device_id = '{}'", phone)),
                row.phone_name);
    }
  }

  // Every usual form of the id names the same phone.
  std::string plain = phone;
  std::erase(plain, '-');
  std::string upper = phone;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& form :
       {upper, "{" + upper + "}", plain, "urn:uuid:" + phone, "URN:UUID:" + upper}) {
    SCOPED_TRACE(form);
    // Each form is also used as the name, so the stored name proves that this very call reached
    // the phone's row and not an earlier one. The longest form has 45 characters, within the phone
    // limit of 60.
    ASSERT_EQ(call("rename_device", fmt::format(R"({{"deviceId":"{}","name":"{}"}})", form, form)),
              ok("null"));
    EXPECT_EQ(
        view_.query_text("SELECT desktop_name FROM devices WHERE device_id = '" + phone + "'"),
        form);
  }
  const std::string before = rows_text();
  // An id that can't be read as a UUID and a well-formed id that no phone has get different texts,
  // and neither changes a row.
  EXPECT_EQ(call("rename_device", R"({"deviceId":"abc","name":"x"})"), failed("not a phone ID"));
  EXPECT_EQ(
      call("rename_device", R"({"deviceId":"0f0f0f0f-0000-4000-8000-000000000000","name":"x"})"),
      failed("no such phone"));
  EXPECT_EQ(rows_text(), before);
}

// With no library served, the answer shows which check runs first: a malformed id must be reported
// as such and not as the missing library.
TEST(ViewCommandsWithoutLibrary, APhoneIdIsCheckedBeforeTheLibrary) {
  CommandHarness harness;
  EXPECT_EQ(harness.invoke("rename_device", R"({"deviceId":"abc","name":null})"),
            (CommandAnswer{false, "not a phone ID"}));
  // The same arguments go to all three commands. Those that need no since ignore it, so the
  // missing library is what they report.
  for (const char* command : {"timeline", "albums", "recently_removed"}) {
    EXPECT_EQ(harness.invoke(command, R"({"since":0})"),
              (CommandAnswer{false, "No library is being served."}))
        << command;
  }
}

// One long scenario in which each part builds on the state left by the one before, so moving a
// step changes the counts and cards expected later.
TEST_F(ViewCommands, AlbumsAndRemovalAnswersReachTheWindowUnchanged) {
  const std::string& phone = view_.phone_id();
  const std::string old_item = view_.store_simple("old", "old", "old.jpg", "2020-01-01T00:00:00Z");
  const std::string new_item = view_.store_simple("new", "new", "new.jpg", "2024-01-01T00:00:00Z");
  const std::string gone = view_.store_simple("gone", "gone", "gone.jpg", "2023-01-01T00:00:00Z");
  const std::string thumb_new = view_.add_derived(new_item, "thumb");
  // Uses EXPECT because GoogleTest's ASSERT macros return without a value and can't be used in a
  // lambda that returns the id.
  const auto made = [&](std::string_view name) {
    const CommandAnswer answer = call("create_album", fmt::format(R"({{"name":"{}"}})", name));
    EXPECT_TRUE(answer.ok) << answer.text;
    return glimmerbox_core::json::Json::parse(answer.text).get<std::string>();
  };
  const std::string full = made("Full");
  const std::string empty = made("Empty");
  const std::string hidden = made("Hidden");
  // Joins the keys into a JSON array with their quotes, so the format strings place it bare.
  const auto keys = [](std::initializer_list<std::string> list) {
    std::string out;
    for (const std::string& k : list)
      out += (out.empty() ? "" : ",") + json_string(k);
    return "[" + out + "]";
  };
  ASSERT_EQ(call("add_to_album", fmt::format(R"({{"albumId":"{}","assetKeys":{}}})", full,
                                             keys({old_item, new_item}))),
            ok("2"));
  ASSERT_EQ(call("add_to_album",
                 fmt::format(R"({{"albumId":"{}","assetKeys":{}}})", hidden, keys({gone}))),
            ok("1"));
  // The older item is chosen because an album without a chosen cover shows its newest one. The
  // card can then tell the two cases apart.
  ASSERT_EQ(
      call("set_album_cover", fmt::format(R"({{"albumId":"{}","assetKey":"{}"}})", full, old_item)),
      ok("null"));
  // Gone is the sole member of Hidden. Removing it must bring that album's card to a count of 0
  // with no cover and no times.
  ASSERT_EQ(call("remove_items", fmt::format(R"({{"assetKeys":{}}})", keys({gone}))),
            ok(R"({"removed":1,"only_copy":0})"));
  const auto created = [&](const std::string& id) {
    return view_.query_text(fmt::format("SELECT created_at FROM albums WHERE album_id = '{}'", id))
        .value_or("");
  };
  // The cover, thumbnail and time arguments are placed without quotes, so the caller passes either
  // the word null or finished JSON.
  const auto card = [&](const std::string& id, std::string_view name, int count,
                        std::string_view cover, std::string_view cover_thumb, bool chosen,
                        std::string_view oldest, std::string_view newest) {
    return fmt::format(R"({{"album_id":"{}","name":"{}","count":{},"cover":{},"cover_thumb":{},)"
                       R"("cover_chosen":{},"oldest_ts":{},"newest_ts":{},"created_at":"{}"}})",
                       id, name, count, cover, cover_thumb, chosen, oldest, newest, created(id));
  };
  // Albums made now sort above the one whose newest item is from 2024; equal creation times keep
  // the order in which they are read.
  const std::string empty_card = card(empty, "Empty", 0, "null", "null", false, "null", "null");
  const std::string hidden_card = card(hidden, "Hidden", 0, "null", "null", false, "null", "null");
  std::vector<std::string> fresh = {empty_card, hidden_card};
  // The ids are random, so which of the two empty albums comes first is settled at run time: with
  // equal creation times the smaller id leads.
  if (empty > hidden)
    std::swap(fresh[0], fresh[1]);
  // The chosen cover has no thumbnail, so cover_thumb is null although the album's other item has
  // one. The times are 2020-01-01 and 2024-01-01 in seconds.
  const std::string full_card =
      card(full, "Full", 2, json_string(old_item), "null", true, "1577836800", "1704067200");
  const std::string list = fmt::format("[{},{},{}]", fresh[0], fresh[1], full_card);

  const std::string favorites = "Favorites is built in: it can't be renamed or deleted";
  // The built-in album has this fixed id. The exact list above holds no card for it.
  const std::string fav_id = "00000000-0000-4000-8000-000000000001";
  // The order of the rows matters. The cover is refused while new_item isn't yet in Empty; then
  // the item is added, taken out, and the album deleted. Adding answers 1 for three keys, because
  // the repeat counts once and the removed item is skipped. Renaming Favorites to an empty name
  // gives the Favorites text, so that check comes before the name's.
  run_table({
      {"albums", "albums", "{}", ok(list)},
      {"album_items of an unknown id", "album_items", R"({"albumId":"nope"})",
       failed("no such album")},
      {"album_items newest first", "album_items", fmt::format(R"({{"albumId":"{}"}})", full),
       ok(keys({new_item, old_item}))},
      {"rename_album on Favorites", "rename_album",
       fmt::format(R"({{"albumId":"{}","name":""}})", fav_id), failed(favorites)},
      {"delete_album on Favorites", "delete_album", fmt::format(R"({{"albumId":"{}"}})", fav_id),
       failed(favorites)},
      {"a cover that isn't a member", "set_album_cover",
       fmt::format(R"({{"albumId":"{}","assetKey":"{}"}})", empty, new_item),
       failed("the cover must be one of the album's items")},
      {"a key twice and a removed item's key", "add_to_album",
       fmt::format(R"({{"albumId":"{}","assetKeys":{}}})", empty, keys({new_item, new_item, gone})),
       ok("1")},
      {"remove_from_album of nothing", "remove_from_album",
       fmt::format(R"({{"albumId":"{}","assetKeys":[]}})", empty), ok("0")},
      {"remove_from_album", "remove_from_album",
       fmt::format(R"({{"albumId":"{}","assetKeys":{}}})", empty, keys({new_item})), ok("1")},
      {"delete_album", "delete_album", fmt::format(R"({{"albumId":"{}"}})", empty), ok("null")},
  });

  // Both a null and an absent key clear the chosen cover: the card falls back to the newest item.
  for (const std::string& args : {fmt::format(R"({{"albumId":"{}","assetKey":null}})", full),
                                  fmt::format(R"({{"albumId":"{}"}})", full)}) {
    // Chooses the old item again on each pass, so that both forms of the call have a cover to
    // clear.
    ASSERT_EQ(call("set_album_cover",
                   fmt::format(R"({{"albumId":"{}","assetKey":"{}"}})", full, old_item)),
              ok("null"));
    EXPECT_EQ(call("set_album_cover", args), ok("null")) << args;
    const CommandAnswer cards = call("albums");
    EXPECT_THAT(cards.text, ::testing::HasSubstr(card(full, "Full", 2, json_string(new_item),
                                                      json_string(thumb_new), false, "1577836800",
                                                      "1704067200")));
  }

  // Too many keys: refused before anything is added, the album's change number unchanged.
  std::string many = "[";
  // The bound is inclusive, which makes 100001 entries, one over the limit. They all repeat one
  // key, so the refusal also shows that the limit applies to the list as sent, before duplicates
  // are dropped.
  for (int i = 0; i <= 100'000; ++i)
    many += (i ? ",\"" : "\"") + new_item + "\"";
  many += "]";
  const std::int64_t album_seq =
      view_.query_int(fmt::format("SELECT seq FROM albums WHERE album_id = '{}'", hidden));
  EXPECT_EQ(call("add_to_album", fmt::format(R"({{"albumId":"{}","assetKeys":{}}})", hidden, many)),
            failed("at most 100000 items at a time"));
  EXPECT_EQ(view_.query_int(fmt::format("SELECT seq FROM albums WHERE album_id = '{}'", hidden)),
            album_seq);

  // Removal: a bad key anywhere refuses the whole list.
  const std::string upper_key = [&] {
    std::string k = new_item;
    std::transform(k.begin(), k.end(), k.begin(), ::toupper);
    return k;
  }();
  const std::string before = rows_text();
  // The valid key comes first and must not be removed before the bad ones are found. The message
  // names the first bad key, the upper-case one, and not "short".
  EXPECT_EQ(call("remove_items",
                 fmt::format(R"({{"assetKeys":{}}})", keys({old_item, upper_key, "short"}))),
            failed("not a valid asset key: " + upper_key));
  EXPECT_EQ(rows_text(), before);
  // The one removed item is gone, from earlier in the test.
  EXPECT_EQ(view_.query_int("SELECT COUNT(*) FROM assets WHERE state = 'removed'"), 1);

  // A freed item counts as the only copy.
  view_.sql(fmt::format(
      "UPDATE assets SET freed_at = '2024-02-02T00:00:00Z' WHERE asset_key = '{}'", old_item));
  // Two items removed at the same instant come in key order; a recovered item has no phone.
  view_.sql(
      fmt::format("UPDATE assets SET device_id = 'recovered' WHERE asset_key = '{}'", new_item));
  ASSERT_EQ(call("remove_items", fmt::format(R"({{"assetKeys":{}}})", keys({old_item, new_item}))),
            ok(R"({"removed":2,"only_copy":1})"));
  // Gives both items the same fixed times, so their order depends on the key alone and the
  // expected records can be written out.
  view_.sql(
      fmt::format("UPDATE assets SET removed_at = '2026-01-01T10:00:00Z', delete_after = "
                  "'2026-01-31T10:00:00Z' WHERE asset_key IN ('{}', '{}')",
                  old_item, new_item));
  // The thumbnail and device are placed as finished JSON. fmt writes a bool as true or false,
  // which is already valid JSON.
  const auto removed_item = [&](const std::string& key, std::string_view sort_ts,
                                std::string_view day, std::string_view thumb,
                                std::string_view device, bool only_copy) {
    return fmt::format(
        R"({{"asset_key":"{}","media_type":"photo","sort_ts":{},"day":"{}","width":null,)"
        R"("height":null,"duration_s":null,"thumb":{},"device_id":{},)"
        R"("removed_at":"2026-01-01T10:00:00Z","delete_after":"2026-01-31T10:00:00Z",)"
        R"("only_copy":{}}})",
        key, sort_ts, day, thumb, device, only_copy);
  };
  std::vector<std::string> pair = {
      removed_item(old_item, "1577836800", "2020-01-01", "null", json_string(phone), true),
      removed_item(new_item, "1704067200", "2024-01-01", json_string(thumb_new), "null", false)};
  // Keys follow from the stored data and not from the variables' names, so the expected order is
  // settled by comparing them.
  if (new_item < old_item)
    std::swap(pair[0], pair[1]);
  const CommandAnswer listed = call("recently_removed");
  ASSERT_TRUE(listed.ok) << listed.text;
  // The earlier removal comes after both (its removed_at is now, later than 2026-01-01? it isn't
  // necessarily), so only the pair's own order and records are compared.
  EXPECT_THAT(listed.text, ::testing::HasSubstr(pair[0] + "," + pair[1]));

  // Takes new_item out of the removed items before the purge. Its delete_after was set to a fixed
  // date, and once that has passed the item would be deleted as overdue and make the count 452.
  EXPECT_EQ(call("restore_items", fmt::format(R"({{"assetKeys":{}}})", keys({new_item}))), ok("1"));

  // One listed item and 450 overdue ones: all 451 go, in batches.
  std::vector<std::string> overdue;
  // Each item gets its own content, so the purge has one file to delete per item and both of its
  // counts come to 451.
  for (int i = 0; i < 450; ++i) {
    overdue.push_back(view_.store_simple(fmt::format("due{}", i), fmt::format("due{}", i),
                                         fmt::format("due{}.jpg", i)));
  }
  std::string overdue_keys = "[";
  for (const std::string& k : overdue)
    overdue_keys += (overdue_keys.size() > 1 ? "," : "") + json_string(k);
  overdue_keys += "]";
  ASSERT_EQ(call("remove_items", fmt::format(R"({{"assetKeys":{}}})", overdue_keys)),
            ok(R"({"removed":450,"only_copy":0})"));
  view_.sql("UPDATE assets SET delete_after = '2000-01-01T00:00:00Z' WHERE local_id LIKE 'due%'");
  // Only old_item is listed, so the other 450 go because their delete_after has passed. Gone was
  // removed during this test, isn't overdue and isn't counted.
  EXPECT_EQ(call("delete_removed_now", fmt::format(R"({{"assetKeys":{}}})", keys({old_item}))),
            ok(R"({"items":451,"files":451})"));
}

TEST_F(ViewCommands, EditsOnAnotherLibraryInTheFolderAnswerTheIdentityText) {
  const std::string item = view_.store_simple("x", "x", "x.jpg");
  const CommandAnswer made = call("create_album", R"({"name":"Kept"})");
  ASSERT_TRUE(made.ok);
  // Read after the setup edits and before the marker is replaced, so any later rise could come
  // only from the two edits that must be refused.
  const std::int64_t before = seq();
  // Another library's marker in the served folder.
  glimmerbox_test::TestLibrary other;
  // Only this marker file is overwritten while the library is being served. The index stays the
  // same, so the edits can notice the change only by reading the marker again.
  const std::filesystem::path marker = view_.library().root() / ".glimmerbox" / "library.json";
  std::filesystem::copy_file(other.root() / ".glimmerbox" / "library.json", marker,
                             std::filesystem::copy_options::overwrite_existing);
  const CommandAnswer renamed =
      call("rename_album", fmt::format(R"({{"albumId":{},"name":"New"}})", made.text));
  const CommandAnswer removed =
      call("remove_items", fmt::format(R"({{"assetKeys":["{}"]}})", item));
  // An album edit and a removal must both give the identity text. Only its fixed part is compared.
  for (const CommandAnswer& answer : {renamed, removed}) {
    EXPECT_FALSE(answer.ok);
    EXPECT_THAT(answer.text, ::testing::HasSubstr("now contains a different library"));
  }
  // The index can still be read, and an unchanged counter shows that neither edit took a change
  // number.
  EXPECT_EQ(seq(), before);
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
