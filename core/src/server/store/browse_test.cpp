/*
 * Checks the read side of the library index: how an item's sort time, day and screenshot mark are
 * worked out, how an index path becomes a file path, and what the timeline, details and file
 * lookups answer. The first three tests feed tables of cases to plain functions. The Browse tests
 * build a real library through uploads and manifests, then bend its rows with SQL into states that
 * ingest wouldn't leave. Change numbers tie the timeline tests together: storing an item, giving
 * it a thumbnail or recording a removal moves the counter, and a page holds what lies after a
 * given number.
 */
#include "core/src/server/store/browse.h"

#include <gtest/gtest.h>

#include "core/src/server/store/derived.h"
#include "core/src/server/store/files_fixture.h"

namespace glimmerbox_core::server::browse {
namespace {

namespace fs = std::filesystem;
using store::id;
using store::ManifestResource;
using store::ok;
using store::ResourceRole;

TEST(SortTimeAndDay, TakesTheCaptureTimeThenTheStorageTime) {
  struct Case {
    std::optional<std::string> captured_at;
    std::optional<std::string> stored_at;
    SortTime expected;
  };
  // The first case is 04:30 UTC on March 6 but keeps March 5, the day on the camera's own
  // calendar. The second drops its .75 s. A storage time gives an instant but no day, and February
  // 30 counts as unreadable, so that case falls through to "neither" and ends at 0.
  const std::vector<Case> cases = {
      // The day as written; the instant in UTC.
      {"2024-03-05T23:30:00-05:00", "2024-01-01T00:00:00Z", {1'709'699'400, "2024-03-05"}},
      {"2024-03-06T01:30:00.75+02:00", std::nullopt, {1'709'681'400, "2024-03-06"}},
      {std::nullopt, "2024-01-01T00:00:00Z", {1'704'067'200, std::nullopt}},
      {"not a time", "2024-01-01T00:00:00Z", {1'704'067'200, std::nullopt}},
      {"2024-02-30T00:00:00Z", "neither", {0, std::nullopt}},
      {std::nullopt, std::nullopt, {0, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sort_time_and_day(c.captured_at, c.stored_at), c.expected)
        << c.captured_at.value_or("-") << " " << c.stored_at.value_or("-");
  }
}

TEST(IsScreenshot, ReadsTheIosSubtypesAndTheAndroidPath) {
  // The Android folder must be a whole path part named "screenshots", in upper or lower case, so
  // "MyScreenshots" doesn't count. The iOS subtype must match exactly and sit in an array. A value
  // of the wrong JSON type counts as absent: the text "screenshot" under ios is passed over and
  // the Android path decides.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {R"({"android": {"relative_path": "DCIM/Screenshots/"}})", true},
      {R"({"android": {"relative_path": "Pictures/MyScreenshots"}})", false},
      {R"({"ios": {"media_subtypes": ["hdr", "screenshot"]}})", true},
      {R"({"ios": {"media_subtypes": ["Screenshot"]}})", false},
      {R"({"ios": {"media_subtypes": "screenshot"}, "android": {"relative_path": "x/SCREENSHOTS"}})",
       true},
      {R"({"ios": [{"media_subtypes": ["screenshot"]}]})", false},
      {R"({"android": {"relative_path": ["Screenshots"]}})", false},
      {R"({"ios": {"media_subtypes": ["screenshot"]})", false},  // not valid JSON
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [platform, expected] : cases) {
    EXPECT_EQ(is_screenshot(platform), expected) << platform.value_or("(none)");
  }
}

TEST(ResolveIndexPath, AcceptsPlainNamesAndRefusesEverythingElse) {
  const fs::path root = "/media/drive/Library";
  // Empty and "." parts inside a path are dropped, but a leading "." is refused, and so is
  // "2024/..", though it would still end inside the root. Backslashes and drive letters are
  // refused on every platform. The last two cases pass a length to std::string because a plain
  // literal would stop at the zero byte and test "a" and ".." instead.
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"2024/2024-03/IMG_0001.HEIC", root / "2024" / "2024-03" / "IMG_0001.HEIC"},
      {"2024//IMG_0001.HEIC", root / "2024" / "IMG_0001.HEIC"},
      {"2024/./IMG_0001.HEIC", root / "2024" / "IMG_0001.HEIC"},
      {".glimmerbox/thumbs/ab/abcd.thumb.0123456789abcdef.jpg",
       root / ".glimmerbox" / "thumbs" / "ab" / "abcd.thumb.0123456789abcdef.jpg"},
      {"", std::nullopt},
      {"../etc/passwd", std::nullopt},
      {"2024/../../etc", std::nullopt},
      {"2024/..", std::nullopt},
      {"./2024/a.jpg", std::nullopt},
      {".", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"C:/Windows", std::nullopt},
      {"\\\\server\\share\\a.jpg", std::nullopt},
      {"x/C:\\y", std::nullopt},
      {"a/\\b", std::nullopt},
      {"a\\b", std::nullopt},
      {"C:x", std::nullopt},
      {std::string("a\0/../b", 7), std::nullopt},
      {std::string("..\0", 3), std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto resolved = resolve_index_path(root, text);
    if (expected) {
      // ASSERT leaves the whole test here, since the next line reads through the result and can't
      // run without one.
      ASSERT_TRUE(resolved) << resolved.error().message();
      EXPECT_EQ(*resolved, *expected);
    } else {
      ASSERT_FALSE(resolved) << *resolved;
      // A bad path is the index's fault and not the caller's, so it comes back as an internal
      // error that may be tried again later.
      EXPECT_EQ(resolved.error().code(), "internal");
      EXPECT_EQ(resolved.error().retry(), RetryAdvice::Later);
    }
  }
  // The text is quoted with its backslashes, quotes and control characters escaped.
  EXPECT_EQ(resolve_index_path(root, "a\\\"b\n").error().message(),
            R"(unsafe path in the index: "a\\\"b\n")");
}

// The space after \xe0 is needed: a hex escape takes in all hex digits that follow it, so an "a"
// right behind it would become part of the number.
const std::string kThumb = "\xff\xd8\xff\xe0 a thumbnail";

class Browse : public store::FilesTest {
 protected:
  void SetUp() override { use_small_limits(); }

  // An item of phone 1 stored with these files (each file's content is its name).
  std::string stored(std::string_view local_id, std::vector<ManifestResource> files,
                     std::optional<std::string> captured_at = "2024-03-05T10:00:00Z") {
    // The files go up before the manifest, so ingest finds all their contents verified and the
    // item is stored at once. Without the uploads it would stay pending, as item "P" does in the
    // timeline test.
    for (const auto& file : files) {
      EXPECT_EQ(upload(id(1), id(++uploads_), file.filename), store::UploadState::Verified);
    }
    auto m = manifest(id(1), local_id, std::move(files));
    m.captured_at = std::move(captured_at);
    auto answer = ok(ingest(id(1), m));
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(answer.state, store::AssetState::Stored) << local_id;
    return answer.asset_key;
  }
  static ManifestResource file(std::string_view name, ResourceRole role = ResourceRole::Original) {
    return resource(name, name, role);
  }
  // The phone's thumbnail, made from the item's file of this content.
  void give_thumbnail(const std::string& key, std::string_view source) {
    // The pack is a four-byte length, a JSON header and then the image bytes. The header names the
    // source file by the hash of its content, which here is the hash of its name.
    std::string pack = fmt::format(R"({{"source_sha256": "{}", "width": 4, "height": 3}})",
                                   hash::sha256_hex(source));
    // The length covers the JSON alone, so it is taken before the image is appended. The header is
    // 110 bytes long, which gives the bytes 0, 0, 0, 110, highest first.
    const auto n = static_cast<std::uint32_t>(pack.size());
    // The list of chars keeps the leading zero bytes, which a C string would end at. The casts are
    // required, as braces refuse a narrowing conversion.
    const std::string length{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                             static_cast<char>(n >> 8), static_cast<char>(n)};
    pack = length + pack + kThumb;
    ok(store::store_phone_derived(store(), id(1), key, store::DerivedKind::Thumb,
                                  hash::bytes_of(pack)));
  }
  // A key that left the library under the next change number, as removing an item records it.
  void record_removed(std::string_view key) {
    // The counter goes up first and the row then copies the new value. In the other order the
    // removal would share its number with the change before it, and a reader already past that
    // change would miss it.
    run_sql(
        fmt::format("UPDATE counters SET value = value + 1 WHERE name = 'seq';"
                    "INSERT INTO removed_assets (asset_key, seq, removed_at) "
                    "SELECT '{}', value, '2024-06-01T00:00:00Z' FROM counters WHERE name = 'seq'",
                    key));
  }
  std::vector<std::string> rows(std::string_view sql) {
    // A failed query gives a row that no test expects, so it can't pass for an empty result.
    return store().select_texts(sql).value_or(std::vector<std::string>{"error"});
  }

  // Raised before use, so uploads get ids from 101 on, apart from the phone's id 1. A test has 155
  // of them before the byte wraps to 0.
  std::uint8_t uploads_ = 100;
};

TEST_F(Browse, TheTimelineGivesEveryChangeAfterItsNumberOnce) {
  // The thumbnail must name a file the item has, so its source is the same "a.jpg".
  const auto pictured = stored("L1", {file("a.jpg")});
  give_thumbnail(pictured, "a.jpg");
  const auto edited = stored("L2", {file("b.jpg"), file("b-edit.jpg", ResourceRole::Edited)});
  // A manifest always brings an original; an item found without one keeps its other files.
  const auto alternate_first =
      stored("L3", {file("c.jpg"), file("c-alt.mov", ResourceRole::Alternate),
                    file("c-live.mov", ResourceRole::LiveVideo)});
  const auto live_first = stored("L4", {file("d.jpg"), file("d-live.mov", ResourceRole::LiveVideo),
                                        file("d-alt.mov", ResourceRole::Alternate)});
  // With the originals gone, the order of the remaining files in the manifest decides the name: L3
  // lists its alternate first and L4 its live video.
  run_sql("DELETE FROM resources WHERE role = 'original' AND filename IN ('c.jpg', 'd.jpg')");
  const auto only_sidecar =
      stored("L5", {file("e.jpg"), file("e.plist", ResourceRole::AdjustmentData)});
  const auto recovered = stored("L6", {file("f.jpg")}, std::nullopt);
  run_sql("UPDATE assets SET device_id = 'recovered' WHERE asset_key = '" + recovered + "'");
  // This key was never an item here. The removed list comes from removed_assets and needs no
  // matching row in assets.
  record_removed(std::string(64, '1'));
  // Neither a pending nor a removed item shows.
  ok(ingest(id(1), manifest(id(1), "P", {file("never sent")})));
  const auto removed = stored("L7", {file("g.jpg")});
  run_sql("UPDATE assets SET state = 'removed' WHERE asset_key = '" + removed + "'");
  record_removed(removed);

  const TimelinePage page = ok(timeline(store().conn(), 0));
  EXPECT_EQ(page.next, seq());
  std::vector<std::string> keys;
  for (const auto& item : page.items) {
    keys.push_back(item.asset_key);
  }
  // The index's own order by change number is the yardstick, so both a missing item and a wrong
  // order fail here.
  EXPECT_EQ(keys, rows("SELECT asset_key FROM assets WHERE state = 'stored' ORDER BY seq"));
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_EQ(page.removed, (std::vector<std::string>{std::string(64, '1'), removed}));

  // A key that isn't on the page gives an empty item, so the lookup doesn't read through end().
  const auto item = [&](const std::string& key) {
    const auto found = std::find_if(page.items.begin(), page.items.end(),
                                    [&](const TimelineItem& i) { return i.asset_key == key; });
    return found == page.items.end() ? TimelineItem{} : *found;
  };
  // Named only without a thumbnail: edited before original, else the first-added media file.
  EXPECT_EQ(item(pictured).thumb, hash::sha256_hex(kThumb).substr(0, 16));
  EXPECT_EQ(item(pictured).name, std::nullopt);
  EXPECT_EQ(item(edited).name, "b-edit.jpg");
  EXPECT_EQ(item(alternate_first).name, "c-alt.mov");
  EXPECT_EQ(item(live_first).name, "d-live.mov");
  EXPECT_EQ(item(only_sidecar).name, "e.jpg");
  EXPECT_EQ(item(edited).device_id, uuid_text(id(1)));
  // The device text 'recovered' stands for no known phone and is given out as none.
  EXPECT_EQ(item(recovered).device_id, std::nullopt);
  EXPECT_EQ(item(recovered).day, std::nullopt);
  EXPECT_EQ(item(edited).day, "2024-03-05");

  // The writer leaves "name" out when there is none.
  EXPECT_EQ(json::dump_compact(to_json(item(pictured))),
            fmt::format(R"({{"asset_key":"{}","media_type":"photo","sort_ts":1709632800,)"
                        R"("day":"2024-03-05","width":null,"height":null,"duration_s":null,)"
                        R"("thumb":"{}","device_id":"{}","screenshot":false,"freed":false}})",
                        pictured, hash::sha256_hex(kThumb).substr(0, 16), uuid_text(id(1))));
  EXPECT_TRUE(json::dump_compact(to_json(item(edited))).ends_with(R"("name":"b-edit.jpg"})"));

  // After the last change: nothing, and the counter as it is; a number above it (an index
  // restored from an older backup) gives the same.
  for (const std::int64_t since : {page.next, page.next + 50}) {
    const TimelinePage after = ok(timeline(store().conn(), since));
    EXPECT_TRUE(after.items.empty());
    EXPECT_TRUE(after.removed.empty());
    EXPECT_EQ(after.next, page.next);
  }
  // A change after `next` shows alone.
  give_thumbnail(edited, "b.jpg");
  // The new thumbnail gives an old item a fresh change number, so a reader that already has the
  // item gets it again, now with a thumbnail and no name.
  const TimelinePage later = ok(timeline(store().conn(), page.next));
  ASSERT_EQ(later.items.size(), 1u);
  EXPECT_EQ(later.items[0].asset_key, edited);
  EXPECT_EQ(later.items[0].name, std::nullopt);
  EXPECT_EQ(later.next, page.next + 1);

  // A missing counter row reads as 0 and is no error.
  run_sql("DELETE FROM counters WHERE name = 'seq'");
  EXPECT_EQ(ok(current_seq(store().conn())), 0);
}

TEST_F(Browse, TimelinePagesFromEachNextDeliverEveryChangeOnceAndInOrder) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) {
    keys.push_back(stored(fmt::format("L{}", i), {file(fmt::format("{}.jpg", i))}));
    // The keys are 64 times 'b' after item 1 and 64 times 'd' after item 3, both at the edge of a
    // page of 2, where a removal is easiest to lose or repeat.
    if (i == 1 || i == 3) {
      // A removal between two items' change numbers comes with the page that reaches it.
      record_removed(std::string(64, static_cast<char>('a' + i)));
    }
  }
  const std::int64_t counter = seq();
  const TimelinePage whole = ok(timeline(store().conn(), 0));

  // Pages of 2 from 0: [0 1] then the removal of 'b', [2 3] then 'd', [4] with the counter.
  std::vector<std::string> items;
  std::vector<std::string> removed;
  std::vector<std::int64_t> nexts;
  std::int64_t since = 0;
  // The bound of 10 ends the test if `next` ever stops moving forward. Five items at 2 a page need
  // three pages.
  for (int page_no = 0; page_no < 10; ++page_no) {
    const TimelinePage page = ok(timeline(store().conn(), since, 2));
    ASSERT_LE(page.items.size(), 2u);
    for (const auto& item : page.items) {
      items.push_back(item.asset_key);
    }
    // Pages are joined as they come, with no duplicates dropped, so a removal given twice makes
    // the list longer than the one from the unlimited page.
    removed.insert(removed.end(), page.removed.begin(), page.removed.end());
    nexts.push_back(page.next);
    since = page.next;
    // A page below the limit is the last one. After a full page the reader has to ask again, even
    // if nothing is left.
    if (page.items.size() < 2) {
      break;
    }
  }
  EXPECT_EQ(items, keys);
  EXPECT_EQ(removed, whole.removed);
  ASSERT_EQ(nexts.size(), 3u);
  EXPECT_LT(nexts[0], nexts[1]);
  EXPECT_EQ(nexts.back(), counter);
  // A page that isn't full ends at the counter, as an unlimited one does; 0 is no limit.
  EXPECT_EQ(ok(timeline(store().conn(), nexts[1], 2)).next, counter);
  EXPECT_EQ(ok(timeline(store().conn(), 0, 0)).items.size(), 5u);
}

TEST_F(Browse, AnItemsDetailsAndFilesGoByFileNumber) {
  const auto key = stored("L1", {file("a.jpg"), file("a.plist", ResourceRole::AdjustmentData),
                                 file("a-edit.jpg", ResourceRole::Edited)});
  give_thumbnail(key, "a.jpg");
  // The albums are made out of name order, so a list in order of creation would fail below.
  ok(create_album_with_id(store().conn(), "album-b", "Bananas"));
  ok(create_album_with_id(store().conn(), "album-a", "apples"));
  ok(create_album_with_id(store().conn(), "album-c", "Cherries"));
  for (const auto* album : {"album-b", "album-a", "album-c"}) {
    EXPECT_EQ(ok(add_to_album(store().conn(), album, {key})), 1u);
  }

  const auto details = ok(item_details(store().conn(), key));
  ASSERT_TRUE(details);
  // Adjustment data isn't served and takes no number: the edited file is 1, though it came third
  // in the manifest. The sizes 5 and 10 are the lengths of the names, which are the contents.
  EXPECT_EQ(details->files,
            (std::vector<MediaFile>{{0, "original", "a.jpg", 5, std::nullopt},
                                    {1, "edited", "a-edit.jpg", 10, std::nullopt}}));
  // NOCASE: "apples" before "Bananas".
  EXPECT_EQ(details->albums,
            (std::vector<AlbumRef>{
                {"album-a", "apples"}, {"album-b", "Bananas"}, {"album-c", "Cherries"}}));
  EXPECT_EQ(details->device_id, uuid_text(id(1)));
  EXPECT_EQ(details->thumb, hash::sha256_hex(kThumb).substr(0, 16));
  EXPECT_EQ(details->preview, std::nullopt);
  EXPECT_EQ(details->captured_at, "2024-03-05T10:00:00Z");
  std::vector<std::string> written_keys;
  const json::OrderedJson written = to_json(*details);
  for (const auto& [name, value] : written.items()) {
    written_keys.push_back(name);
  }
  // The details write "preview" even when it is null, unlike the timeline's "name", which is left
  // out.
  EXPECT_EQ(written_keys,
            (std::vector<std::string>{"asset_key", "media_type", "captured_at", "stored_at",
                                      "sort_ts", "day", "width", "height", "duration_s",
                                      "device_id", "files", "albums", "thumb", "preview"}));

  const fs::path root = library_.root();
  const auto first = ok(item_file(store().conn(), root, key, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(glimmerbox_test::read_file(first->path), "a.jpg");
  // Number 2 would be the third file of the manifest, but numbers run over the two media files, so
  // there is no such file. That is an empty answer and not an error.
  EXPECT_EQ(ok(item_file(store().conn(), root, key, 2)), std::nullopt);
  const auto thumb = ok(derived_path(store().conn(), root, key, "thumb"));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(glimmerbox_test::read_file(thumb->path), kThumb);
  EXPECT_EQ(thumb->mime, "image/jpeg");
  EXPECT_EQ(ok(derived_path(store().conn(), root, key, "preview")), std::nullopt);

  // A file whose content isn't stored keeps its number, but has no place to serve from.
  run_sql(fmt::format("UPDATE blobs SET state = 'verified', path = NULL WHERE sha256 = '{}'",
                      hash::sha256_hex("a-edit.jpg")));
  const auto files = ok(item_files(store().conn(), key));
  ASSERT_EQ(files.size(), 2u);
  // Numbers must not shift when a file can't be served, or a number handed out earlier would lead
  // to another file.
  EXPECT_EQ(files[1].n, 1u);
  EXPECT_EQ(files[1].path, std::nullopt);
  EXPECT_EQ(ok(item_file(store().conn(), root, key, 1)), std::nullopt);

  // A path in the index that leads out of the library is refused, not served.
  run_sql(fmt::format("UPDATE blobs SET path = '../../etc/passwd' WHERE sha256 = '{}'",
                      hash::sha256_hex("a.jpg")));
  // An unsafe path is an error, while a missing file is an empty answer, so the two can be told
  // apart.
  const auto refused = item_file(store().conn(), root, key, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(unsafe path in the index: "../../etc/passwd")");

  // Only stored items have details, files and images.
  run_sql("UPDATE assets SET state = 'removed', device_id = 'recovered'");
  EXPECT_EQ(ok(item_details(store().conn(), key)), std::nullopt);
  EXPECT_EQ(ok(derived_path(store().conn(), root, key, "thumb")), std::nullopt);
  // The unsafe path is still in the index, so an empty answer here shows that the item's state
  // rules it out before its path is looked at.
  EXPECT_EQ(ok(item_file(store().conn(), root, key, 0)), std::nullopt);
  run_sql("UPDATE assets SET state = 'stored'");
  // The update above also changed the device, which shows once the item is stored again.
  EXPECT_EQ(ok(item_details(store().conn(), key))->device_id, std::nullopt);
  EXPECT_EQ(ok(item_details(store().conn(), std::string(64, '0'))), std::nullopt);
  EXPECT_TRUE(ok(item_files(store().conn(), std::string(64, '0'))).empty());
}

}  // namespace
}  // namespace glimmerbox_core::server::browse
