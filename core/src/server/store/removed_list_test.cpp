// The list of removed items: its exact bytes and MAC, its rewrite under new keys, and what each
// opening of the store makes of it.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>

#include "core/src/log.h"
#include "core/src/server/store/assets.h"
#include "core/src/server/store/maintenance.h"
#include "core/src/server/store/removal.h"
#include "core/src/server/store/store_fixture.h"
#include "tests/support/file_calls.h"

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::read_file;
using glimmerbox_test::write_file;
using platform::FileCall;
using removal::ListedFile;
using removal::ListedRemoval;

// Gives an asset key of 64 equal characters, as long as a SHA-256 in hex. The tests also pass
// letters outside the hex digits, such as 'p' and 'r', so a key here is a label and not a real
// hash.
std::string key_of(char digit) {
  return std::string(64, digit);
}

// Counts captured lines and not occurrences: a line that holds the text twice adds one.
std::size_t lines_with(const log::Capture& capture, std::string_view text) {
  const auto lines = capture.lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.contains(text); }));
}

// Whether a reader would trust the file's text under the key.
bool trusted(std::string_view text, std::uint8_t key_seed = 1) {
  // The MAC input is built from the parsed items and not from the file's text, so layout and
  // unknown members don't affect the answer, while a changed value does. The format number isn't
  // part of that input and needs its own comparison. Text that doesn't parse gives false.
  auto file = json::parse_as<removal::RemovedItemsFile>(text);
  return file && file->format == removal::kRemovedItemsFormat &&
         identity::mac_checks(glimmerbox_test::TestLibrary::mac_key(key_seed),
                              removal::removed_list_mac(file->items), file->mac);
}

// Two entries given out of order: the second with the awkward texts and NULLs, its files out of
// order too.
std::vector<ListedRemoval> awkward_list() {
  // Has the larger key but comes first in the list, so the writer has to sort. Its empty file list
  // and its set purged_at cover the cases that the other entry lacks.
  ListedRemoval plain{key_of('b'),
                      "phone",
                      "local",
                      "photo",
                      "2024-01-01T00:00:00Z",
                      "2025-01-01T00:00:00Z",
                      "2025-01-31T00:00:00Z",
                      "2025-02-01T00:00:00Z",
                      {}};
  // Holds a quote, a backslash, a tab, a control character and a two-byte UTF-8 letter.
  // captured_at is NULL while removed_at is an empty text, and the two must stay different in the
  // output. Two files share the hash 11, so their order depends on the role: "edited" goes before
  // "original".
  ListedRemoval odd{key_of('a'),
                    "dev\"ice",
                    "back\\slash\ttab\x01/\xc3\xa9",
                    "video",
                    std::nullopt,
                    "",
                    "2025-01-31T00:00:00Z",
                    std::nullopt,
                    {ListedFile{"22", "original", 7, "b.mov", "video/quicktime"},
                     ListedFile{"11", "original", -1, "a.mov", std::nullopt},
                     ListedFile{"11", "edited", 0, "a2.mov", std::nullopt}}};
  return {plain, odd};
}

constexpr std::string_view kAwkwardMacInput =
    R"(["removed-items-mac",[{"asset_key":")"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    R"(","device_id":"dev\"ice","local_id":"back\\slash\ttab\u0001/)"
    "\xc3\xa9"
    R"(","media_type":"video","captured_at":null,"removed_at":"",)"
    R"("delete_after":"2025-01-31T00:00:00Z","purged_at":null,"files":[)"
    R"({"sha256":"11","role":"edited","size":0,"filename":"a2.mov","mime":null},)"
    R"({"sha256":"11","role":"original","size":-1,"filename":"a.mov","mime":null},)"
    R"({"sha256":"22","role":"original","size":7,"filename":"b.mov","mime":"video/quicktime"}]},)"
    R"({"asset_key":")"
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    R"(","device_id":"phone","local_id":"local","media_type":"photo",)"
    R"("captured_at":"2024-01-01T00:00:00Z","removed_at":"2025-01-01T00:00:00Z",)"
    R"("delete_after":"2025-01-31T00:00:00Z","purged_at":"2025-02-01T00:00:00Z","files":[]}]])";

// The whole file for the awkward list, with the given MAC put in last. Doubled braces are fmt's
// way to write a single one. The entries stand in sorted order, 'a' before 'b', and an empty file
// list stays on one line as [].
std::string awkward_file(std::string_view mac) {
  return fmt::format(R"({{
  "format": 1,
  "items": [
    {{
      "asset_key": "{}",
      "device_id": "dev\"ice",
      "local_id": "back\\slash\ttab\u0001/)"
                     "\xc3\xa9"
                     R"(",
      "media_type": "video",
      "captured_at": null,
      "removed_at": "",
      "delete_after": "2025-01-31T00:00:00Z",
      "purged_at": null,
      "files": [
        {{
          "sha256": "11",
          "role": "edited",
          "size": 0,
          "filename": "a2.mov",
          "mime": null
        }},
        {{
          "sha256": "11",
          "role": "original",
          "size": -1,
          "filename": "a.mov",
          "mime": null
        }},
        {{
          "sha256": "22",
          "role": "original",
          "size": 7,
          "filename": "b.mov",
          "mime": "video/quicktime"
        }}
      ]
    }},
    {{
      "asset_key": "{}",
      "device_id": "phone",
      "local_id": "local",
      "media_type": "photo",
      "captured_at": "2024-01-01T00:00:00Z",
      "removed_at": "2025-01-01T00:00:00Z",
      "delete_after": "2025-01-31T00:00:00Z",
      "purged_at": "2025-02-01T00:00:00Z",
      "files": []
    }}
  ],
  "mac": "{}"
}})",
                     key_of('a'), key_of('b'), mac);
}

// Pins the MAC input and the file's text byte for byte. A change in member order, escaping or
// sorting fails here; it would also make lists that are already on a drive fail their MAC.
TEST(RemovedItemsFile, GoldenBytes) {
  const auto key = glimmerbox_test::TestLibrary::mac_key(1);
  const std::vector<ListedRemoval> sorted = removal::sort_removed_list(awkward_list());
  EXPECT_EQ(removal::removed_list_mac(sorted), kAwkwardMacInput);
  const std::string mac = identity::mac_hex(key, kAwkwardMacInput);
  // The file writer gets the unsorted list, unlike the MAC call above, so it has to do the sorting
  // itself.
  EXPECT_EQ(removal::removed_list_file(key, awkward_list()), awkward_file(mac));

  // An empty list is still a signed file: its MAC covers the tag followed by an empty array.
  EXPECT_EQ(removal::removed_list_file(key, {}),
            fmt::format("{{\n  \"format\": 1,\n  \"items\": [],\n  \"mac\": \"{}\"\n}}",
                        identity::mac_hex(key, R"(["removed-items-mac",[]])")));
}

// Equal content must give equal bytes whatever order it comes in, and a one-character change
// anywhere that matters must be noticed, either by the parser, by the format check or by the MAC.
TEST(RemovedItemsFile, TheMacIgnoresInputOrderAndEveryChangedCharacterFailsIt) {
  const auto key = glimmerbox_test::TestLibrary::mac_key(1);
  std::vector<ListedRemoval> reversed = awkward_list();
  std::reverse(reversed.begin(), reversed.end());
  // After the reversal above, the first entry is the one with three files, so both the items and
  // the files inside one are out of their earlier order.
  std::reverse(reversed[0].files.begin(), reversed[0].files.end());
  const std::string text = removal::removed_list_file(key, awkward_list());
  EXPECT_EQ(removal::removed_list_file(key, reversed), text);
  ASSERT_TRUE(trusted(text));
  EXPECT_FALSE(trusted(text, /*key_seed=*/2));

  // Any character but the layout's white space, changed to another. A member whose value is null
  // reads the same when it is missing, so the names of those members are left out.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // On the first line rfind finds nothing and returns npos; adding 1 wraps it to 0, which is
    // that line's start.
    const std::size_t line_start = text.rfind('\n', i) + 1;
    const std::string_view line =
        std::string_view(text).substr(line_start, text.find('\n', i) - line_start);
    // True for a position before the colon of a null member. Turning "purged_at" into "xurged_at"
    // there makes an unknown member and leaves purged_at absent, which reads as NULL again, so the
    // MAC would rightly still check. The value null itself is still tested.
    const bool null_member_name = line.contains(": null") && i - line_start < line.find(": ");
    if (text[i] == ' ' || text[i] == '\n' || null_member_name) {
      continue;
    }
    std::string changed = text;
    // Writes 'y' where an 'x' already stands, so the text really differs at each tested position.
    changed[i] = changed[i] == 'x' ? 'y' : 'x';
    EXPECT_FALSE(trusted(changed)) << "at " << i << ": " << line;
  }
}

// A small library's index with items in every state, written with plain SQL.
class RemovedList : public StoreTest {
 protected:
  // Inserts the asset row alone, with delete_after and purged_at left NULL. A state of "removed"
  // given here bypasses remove_items, so the index knows a removal that the list file doesn't. The
  // seq is a plain 1 and leaves the counter alone.
  void add_item(char digit, std::string_view state, std::string_view device = "phone-1") {
    run_sql(fmt::format(
        "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
        "updated_at, stored_at, seq) VALUES ('{0}', '{1}', 'local-{2}', 'photo', '{3}', "
        "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', 1)",
        key_of(digit), device, digit, state));
  }
  // Adds a resource row without a blob row; the hash also serves to make the file name.
  void add_file(char digit, std::string_view sha256) {
    run_sql(fmt::format(
        "INSERT INTO resources (asset_key, sha256, role, size, filename, mime, added_at) "
        "VALUES ('{}', '{}', 'original', 4, 'IMG_{}.JPG', 'image/jpeg', '2025-01-01T00:00:00Z')",
        key_of(digit), sha256, sha256));
  }
  // Removes through the store, as opposed to add_item with a removed state. The time is fixed, so
  // delete_after can be compared exactly: 30 days after 2025-03-01T10:15:00Z is
  // 2025-03-31T10:15:00Z. A failed ASSERT leaves this helper but not the test that called it.
  void remove(std::vector<char> digits) {
    std::vector<std::string> keys;
    for (const char d : digits) {
      keys.push_back(key_of(d));
    }
    auto removed = removal::remove_items(store(), keys, at("2025-03-01T10:15:00Z"));
    ASSERT_TRUE(removed) << removed.error().message();
    ASSERT_EQ(removed->removed, digits.size());
  }
  // Gives the state, delete_after and purged_at in one text, such as "stored - -". In SQL, joining
  // a NULL makes the whole text NULL, so the columns that may be NULL get a dash. A key without a
  // row gives "none".
  std::string state_of(char digit) {
    return text(fmt::format("SELECT state || ' ' || coalesce(delete_after, '-') || ' ' || "
                            "coalesce(purged_at, '-') FROM assets WHERE asset_key = '{}'",
                            key_of(digit)))
        .value_or("none");
  }
  [[nodiscard]] fs::path list_file() const { return layout::removed_items_path(library_.layout()); }
  [[nodiscard]] fs::path index() const { return layout::index_path(library_.layout()); }
  // Copies the index as it is now; put_back_index brings the copy back, as a restore does.
  void save_index(const fs::path& where) {
    // The store is closed first because the main file alone is copied: SQLite folds a write-ahead
    // log into it when the last connection closes.
    close();
    fs::create_directories(where);
    fs::copy_file(index(), where / index().filename(), fs::copy_options::overwrite_existing);
  }
  void put_back_index(const fs::path& from) {
    close();
    // The log and shared-memory files go too, since SQLite could take a log left by the newer
    // index for part of the older one.
    for (const auto* suffix : {"", "-wal", "-shm"}) {
      fs::path file = index();
      file += suffix;
      fs::remove(file);
    }
    // Copies without the overwrite option, which works because the loop above has removed the
    // index.
    fs::copy_file(from / index().filename(), index());
  }
  // Writes the list file as given, under the key.
  void write_list(std::vector<ListedRemoval> list, std::uint8_t key_seed = 1) {
    // The list is signed properly for whichever key is chosen, so with another seed the MAC is the
    // one thing wrong with the file.
    write_file(list_file(), removal::removed_list_file(
                                glimmerbox_test::TestLibrary::mac_key(key_seed), std::move(list)));
  }
  // Matches the row that add_item makes for the same digit on "phone-1", including its local id,
  // so the entry refers to that item. It isn't purged and lists no files.
  ListedRemoval listed(char digit, std::string delete_after) {
    return ListedRemoval{key_of(digit),
                         "phone-1",
                         fmt::format("local-{}", digit),
                         "photo",
                         std::nullopt,
                         "2025-01-01T00:00:00Z",
                         std::move(delete_after),
                         std::nullopt,
                         {}};
  }
};

TEST_F(RemovedList, AfterATakeOverTheRewrittenFileVerifiesUnderTheNewKeyOnly) {
  add_item('a', "stored");
  remove({'a'});
  close();
  // Opens the same library under a second key, in a handle of the test's own and not through the
  // fixture's store().
  auto opened = open(/*key_seed=*/2);
  ASSERT_TRUE(opened) << opened.error().message();
  // The old key's file, as a take-over finds it before it signs everything again.
  const auto list = removal::gather_removed_list(opened->conn());
  ASSERT_TRUE(list);
  // An opening replaces a list whose MAC doesn't check, as another test here shows, so the old
  // key's file is written once more to be sure that reset_macs is what signs it again.
  write_list(*list, /*key_seed=*/1);
  ASSERT_TRUE(opened->reset_macs());
  const std::string text = read_file(list_file());
  EXPECT_TRUE(trusted(text, 2));
  EXPECT_FALSE(trusted(text, 1));
  // The new signature must not cost any entry: the file holds what the index gave before the keys
  // changed.
  EXPECT_EQ(json::parse_as<removal::RemovedItemsFile>(text)->items, *list);
}

// The index is put back from before three removals while the list file still has them. The first
// opening must repeat those removals, and the second must find nothing left to do.
TEST_F(RemovedList, AnOlderIndexLearnsItsLostRemovalsOnceAndLeavesTheFileAlone) {
  for (const char d : {'a', 'b', 'c', 'd'}) {
    add_item(d, "stored");
  }
  auto album = browse::create_album(store().conn(), "Trip");
  ASSERT_TRUE(album);
  ASSERT_EQ(browse::add_to_album(store().conn(), *album, {key_of('a')}), 1u);
  // Reads the album's seq afresh at each call, for comparing the values before and after the
  // removals are repeated.
  const auto album_seq = [&] {
    return count(fmt::format("SELECT seq FROM albums WHERE album_id = '{}'", *album));
  };
  const std::int64_t seq_before = album_seq();
  // The copy is taken while all four items are still stored, so it holds no trace of the removals
  // that follow.
  save_index(pc_ / "older");
  remove({'a', 'b', 'c'});
  const std::string list = read_file(list_file());
  put_back_index(pc_ / "older");

  {
    log::Capture capture;
    glimmerbox_test::FileCalls calls;
    reopen();
    EXPECT_EQ(lines_with(capture, "item removed again: the index had lost its removal"), 3u);
    // Equal to the count above it, so the opening logged nothing else under this target.
    EXPECT_EQ(lines_with(capture, removal::kLogTarget), 3u);
    EXPECT_EQ(store().items_removed_again(), 3u);
    EXPECT_FALSE(store().removed_items_problem());
    // Comparing the file's content later would miss a rewrite with the same bytes, so the recorded
    // calls must show that no temporary file for the list was created.
    EXPECT_EQ(calls.first(FileCall::CreateFile, fs::path(list_file()) += ".tmp"), std::nullopt);
  }
  EXPECT_EQ(read_file(list_file()), list);
  for (const char d : {'a', 'b', 'c'}) {
    // The date comes from the list and is still 30 days after the first removal; the time of the
    // reopening doesn't extend it.
    EXPECT_EQ(state_of(d), "removed 2025-03-31T10:15:00Z -");
  }
  EXPECT_EQ(state_of('d'), "stored - -");
  EXPECT_EQ(count("SELECT COUNT(*) FROM removed_assets"), 3);
  // Repeating the removal of 'a' must also mark the album it was in as changed.
  EXPECT_GT(album_seq(), seq_before);
  const auto status = index_backup_status(store());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->items_removed_again, 3u);

  // From here the second opening is watched: an unchanged seq counter shows that it recorded no
  // change, and its count of repeated removals starts again at 0.
  const std::int64_t seq = count("SELECT value FROM counters WHERE name = 'seq'");
  log::Capture capture;
  glimmerbox_test::FileCalls calls;
  reopen();
  EXPECT_EQ(lines_with(capture, removal::kLogTarget), 0u);
  EXPECT_EQ(store().items_removed_again(), 0u);
  EXPECT_EQ(count("SELECT value FROM counters WHERE name = 'seq'"), seq);
  EXPECT_EQ(calls.first(FileCall::CreateFile, fs::path(list_file()) += ".tmp"), std::nullopt);
  EXPECT_EQ(read_file(list_file()), list);
}

// The index has lost the removed item's row altogether, so the row is rebuilt from the list,
// including its files.
TEST_F(RemovedList, ALostRowComesBackWithItsFilesAndTakesThemFromARecoveredItem) {
  add_item('a', "stored");
  add_file('a', "51");
  add_file('a', "52");
  remove({'a'});
  // The index lost the item; its recovery found the item's file and filed it under a placeholder.
  run_sql("DELETE FROM resources; DELETE FROM removed_assets; DELETE FROM assets");
  // The placeholder holds one of the two listed files, "51"; the other is known from the list
  // alone.
  add_item('r', "stored", kRecoveredDeviceId);
  add_file('r', "51");
  close();

  log::Capture capture;
  reopen();
  EXPECT_EQ(lines_with(capture, "a removed item's row put back: the index had lost it"), 1u);
  EXPECT_EQ(store().items_removed_again(), 1u);
  // The list has no creation time, so created_at is expected to equal removed_at. The dash shows
  // that the rebuilt row has no seq.
  EXPECT_EQ(text(fmt::format("SELECT state || ' ' || removed_at || ' ' || delete_after || ' ' || "
                             "created_at || ' ' || coalesce(seq, '-') FROM assets WHERE "
                             "asset_key = '{}'",
                             key_of('a'))),
            "removed 2025-03-01T10:15:00Z 2025-03-31T10:15:00Z 2025-03-01T10:15:00Z -");
  // Both files are back under the item, though the index had a resource row for just one of them.
  EXPECT_EQ(
      count(fmt::format("SELECT COUNT(*) FROM resources WHERE asset_key = '{}'", key_of('a'))), 2);
  // The placeholder gave its one file back and is gone; both left the library for phones.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM assets WHERE asset_key = '{}'", key_of('r'))),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM removed_assets"), 2);
}

// The list and the index disagree on purpose: the list, signed with key 2, says 'a' was removed,
// while the index says 'b'. The index must win, and 'a' must stay stored.
TEST_F(RemovedList, AListUnderAnotherLibrarysKeyIsNotTrustedAndIsRewritten) {
  add_item('a', "stored");
  add_item('b', "removed");
  write_list({listed('a', "2025-01-31T00:00:00Z")}, /*key_seed=*/2);
  close();

  log::Capture capture;
  reopen();
  const std::string reason = list_file().string() + " was changed outside Glimmerbox";
  EXPECT_EQ(
      lines_with(capture, "the list of removed items can't be trusted; using the index's own"), 1u);
  EXPECT_EQ(lines_with(capture, reason), 1u);
  EXPECT_EQ(store().removed_items_problem(), reason);
  EXPECT_EQ(index_backup_status(store())->removed_items_problem, reason);
  EXPECT_EQ(store().items_removed_again(), 0u);
  EXPECT_EQ(state_of('a'), "stored - -");
  const auto file = json::parse_as<removal::RemovedItemsFile>(read_file(list_file()));
  ASSERT_TRUE(file);
  // The new file is made from the index: it names 'b', and the claim about 'a' is gone.
  ASSERT_EQ(file->items.size(), 1u);
  EXPECT_EQ(file->items[0].asset_key, key_of('b'));
  EXPECT_TRUE(trusted(read_file(list_file())));
}

TEST_F(RemovedList, AFileOfAnotherFormatIsNotTrustedAndUnknownMembersAreIgnored) {
  add_item('a', "stored");
  const auto key = glimmerbox_test::TestLibrary::mac_key(1);
  auto file = json::OrderedJson::parse(
      removal::removed_list_file(key, {listed('a', "2025-01-31T00:00:00Z")}));
  // The format isn't covered by the MAC, which therefore still checks; the format comparison alone
  // has to refuse this file.
  file["format"] = 2;
  write_file(list_file(), json::dump_pretty(file));
  close();
  reopen();
  EXPECT_EQ(store().removed_items_problem(),
            list_file().string() + " was changed outside Glimmerbox");
  EXPECT_EQ(state_of('a'), "stored - -");

  // The same object goes back to format 1 with two unknown members. They don't enter the MAC
  // input, so the old MAC still checks and the removal of 'a' takes effect this time.
  file["format"] = 1;
  file["items"][0]["note"] = "added by a newer program";
  file["extra"] = true;
  write_file(list_file(), json::dump_pretty(file));
  close();
  reopen();
  EXPECT_FALSE(store().removed_items_problem());
  EXPECT_EQ(store().items_removed_again(), 1u);
  EXPECT_EQ(state_of('a'), "removed 2025-01-31T00:00:00Z -");
}

// A record may be an array with its values in member order: format, items, mac for the file, and
// asset_key through files for an item.
TEST_F(RemovedList, RecordsMayBeGivenAsArraysOfTheirValues) {
  add_item('a', "stored");
  const auto key = glimmerbox_test::TestLibrary::mac_key(1);
  ListedRemoval item = listed('a', "2025-01-31T00:00:00Z");
  item.files = {ListedFile{"51", "original", 4, "IMG.JPG", std::nullopt}};
  // The MAC is taken over the usual object form of the item, so it doesn't depend on how the file
  // spells its records.
  const std::string mac = identity::mac_hex(key, removal::removed_list_mac({&item, 1}));
  write_file(list_file(), fmt::format(R"([1, [["{}", "phone-1", "local-a", "photo", null,
                 "2025-01-01T00:00:00Z", "2025-01-31T00:00:00Z", null,
                 [["51", "original", 4, "IMG.JPG", null]]]], "{}"])",
                                      key_of('a'), mac));
  close();
  reopen();
  EXPECT_FALSE(store().removed_items_problem());
  EXPECT_EQ(state_of('a'), "removed 2025-01-31T00:00:00Z -");

  // An array of the wrong length is no record.
  write_file(list_file(), fmt::format(R"([1, [["{}"]], "{}"])", key_of('a'), mac));
  close();
  reopen();
  EXPECT_TRUE(store().removed_items_problem()->contains("isn't valid: invalid length 1"))
      << *store().removed_items_problem();
}

// Covers both directions of the date rule. For 'a' the list's January 10 beats the index's January
// 20; for 'b' the index's January 10 beats the list's January 20. The purged 'p' keeps its January
// 20 although the list has an earlier date.
TEST_F(RemovedList, TheEarlierDeleteAfterWinsAndAPurgedItemStaysPurged) {
  add_item('a', "removed");
  add_item('b', "removed");
  add_item('p', "removed");
  run_sql(
      fmt::format("UPDATE assets SET delete_after = '2025-01-20T00:00:00Z' WHERE asset_key = '{}'",
                  key_of('a')));
  run_sql(
      fmt::format("UPDATE assets SET delete_after = '2025-01-10T00:00:00Z' WHERE asset_key = '{}'",
                  key_of('b')));
  run_sql(
      fmt::format("UPDATE assets SET delete_after = '2025-01-20T00:00:00Z', purged_at = "
                  "'2025-01-21T00:00:00Z' WHERE asset_key = '{}'",
                  key_of('p')));
  write_list({listed('a', "2025-01-10T00:00:00Z"), listed('b', "2025-01-20T00:00:00Z"),
              listed('p', "2025-01-10T00:00:00Z")});
  const std::int64_t seq = count("SELECT value FROM counters WHERE name = 'seq'");
  close();
  log::Capture capture;
  reopen();
  EXPECT_EQ(state_of('a'), "removed 2025-01-10T00:00:00Z -");
  EXPECT_EQ(state_of('b'), "removed 2025-01-10T00:00:00Z -");
  EXPECT_EQ(state_of('p'), "removed 2025-01-20T00:00:00Z 2025-01-21T00:00:00Z");
  // The three items were already removed, so taking an earlier date isn't counted as a repeated
  // removal, doesn't advance seq and logs no warning.
  EXPECT_EQ(store().items_removed_again(), 0u);
  EXPECT_EQ(count("SELECT value FROM counters WHERE name = 'seq'"), seq);
  EXPECT_EQ(lines_with(capture, "WARN"), 0u);
}

// Without a list file, an index that has no removals leaves the folder as it is, while one removed
// item is enough to make the file. Neither case counts as a problem.
TEST_F(RemovedList, NoFileAndNoRemovalsWriteNothingAndRemovalsInTheIndexMakeTheFile) {
  reopen();
  EXPECT_FALSE(fs::exists(list_file()));
  add_item('a', "removed");
  reopen();
  EXPECT_FALSE(store().removed_items_problem());
  EXPECT_EQ(store().items_removed_again(), 0u);
  const auto file = json::parse_as<removal::RemovedItemsFile>(read_file(list_file()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->items.size(), 1u);
}

}  // namespace
}  // namespace glimmerbox_core::server::store
