/*
 * Runs a series of writes against a library and, after each one, compares the figures the store
 * keeps with the same figures read whole by plain SQL. The fixture turns both sides into equal
 * tuples and counts, so one check serves for every write. The writes form a chain: each starts
 * from the rows and the kept figures the one before it left, so their order matters. A second,
 * separate test asks SQLite for a query plan and looks at the index it names.
 */
#include <sqlite3.h>

#include <functional>

#include <fmt/core.h>

#include "core/src/layout.h"
#include "core/src/server/store/files_fixture.h"
#include "core/src/server/store/freed.h"
#include "core/src/server/store/phone_activity.h"
#include "core/src/server/store/removal.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::store {
namespace {

// The window's figures read whole, each in one statement over the whole library: what the kept
// figures must always equal.
constexpr std::string_view kWholePhones = R"sql(
SELECT d.device_id, COALESCE(s.assets, 0), COALESCE(s.bytes, 0), s.last
FROM devices d
LEFT JOIN (
  SELECT a.device_id, COUNT(*) AS assets,
         SUM((SELECT COALESCE(SUM(b.size), 0) FROM blobs b
              WHERE b.sha256 IN (SELECT r.sha256 FROM resources r
                                 WHERE r.asset_key = a.asset_key))) AS bytes,
         MAX(a.stored_at) AS last
  FROM assets a
  WHERE a.state = 'stored'
  GROUP BY a.device_id
) s ON s.device_id = d.device_id
ORDER BY d.public_key IS NULL, d.paired_at DESC, s.last DESC, d.device_id
)sql";
// Counts image rows, while the store counts items; the two agree because an item has at most one
// row of kind 'preview'.
constexpr std::string_view kWholeMade =
    "SELECT COUNT(*) FROM derived d JOIN assets a ON a.asset_key = d.asset_key "
    "WHERE d.kind = 'preview' AND d.made_by_pc = 1 AND a.state = 'stored'";
// This counts tries where the store only asks whether one exists, so the numbers agree as long as
// an item has a single failed try. An image row of any kind takes the item out.
constexpr std::string_view kWholeCouldnt =
    "SELECT COUNT(*) FROM pc_preview_tries t JOIN assets a ON a.asset_key = t.asset_key "
    "WHERE t.problem IS NOT NULL AND a.state = 'stored' "
    "AND NOT EXISTS (SELECT 1 FROM derived d WHERE d.asset_key = t.asset_key)";

class WindowFigures : public FilesTest {
 protected:
  // Each phone's line as the window shows it: device id, items, bytes, last stored time.
  using Line = std::tuple<std::string, std::int64_t, std::int64_t, std::optional<std::string>>;

  // A phone without items still gives a line, through the LEFT JOIN: 0 items, 0 bytes and no last
  // time.
  std::vector<Line> whole_phones() {
    std::vector<Line> lines;
    auto rows = store().conn().prepare(kWholePhones);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can't be used in a function that
    // returns a value; the loop checks rows again for that reason.
    EXPECT_TRUE(rows);
    // A failing step ends the loop just as the last row does, so an error here shows up as missing
    // lines in the comparison.
    while (rows && rows->step().value_or(false)) {
      lines.emplace_back(rows->column_text(0).value_or(""), rows->column_int64(1),
                         rows->column_int64(2), rows->column_text(3));
    }
    return lines;
  }
  std::vector<Line> kept_phones() {
    std::vector<Line> lines;
    for (const DeviceRow& row : ok(store().list_devices())) {
      lines.emplace_back(row.device_id, row.stored_assets, row.stored_bytes, row.last_stored_at);
    }
    return lines;
  }
  // The kept figures against the whole ones, asked twice (the second answer is the kept one
  // when nothing changed in between).
  void expect_current(std::string_view after) {
    SCOPED_TRACE(after);
    for (int ask = 0; ask < 2; ++ask) {
      // Vectors compare in order, so the phones must also be listed in the order of the ORDER BY
      // in kWholePhones, not just with the right figures.
      EXPECT_EQ(kept_phones(), whole_phones());
      const Store::WindowCounts counts = ok(store().window_counts());
      EXPECT_EQ(counts.freed_items, ok(health::freed_asset_count(store().conn())));
      EXPECT_EQ(counts.previews_made, static_cast<std::uint64_t>(count(kWholeMade)));
      EXPECT_EQ(counts.previews_couldnt, static_cast<std::uint64_t>(count(kWholeCouldnt)));
    }
  }

  // A photo sent and recorded as a phone does; its key.
  std::string store_photo(const Uuid& phone, std::string_view local_id,
                          std::vector<std::string_view> files) {
    std::vector<ManifestResource> resources;
    for (const std::string_view content : files) {
      // Content the library already has isn't sent again: the second item names "first photo" as
      // well, and only "its edit" is uploaded for it.
      if (count(fmt::format("SELECT COUNT(*) FROM blobs WHERE sha256 = '{}'",
                            hash::sha256_hex(content))) == 0) {
        EXPECT_EQ(upload(phone, id(static_cast<std::uint8_t>(++uploads_)), content),
                  UploadState::Verified);
      }
      // The first file of the list becomes the original, each later one an edited version.
      resources.push_back(
          resource(content, fmt::format("{}.jpg", content),
                   resources.empty() ? ResourceRole::Original : ResourceRole::Edited));
    }
    auto answer = ingest(phone, manifest(phone, local_id, std::move(resources)));
    EXPECT_TRUE(answer) << answer.error().message();
    return asset_key(phone, local_id);
  }

  // Numbers the uploads so that each gets an id of its own; it is cut to one byte, so ids would
  // repeat after 256 uploads.
  int uploads_ = 0;
};

// After each write of the table the figures kept across them equal the whole reads: items
// stored, freed, given images by the PC or not, their files changed, removed, restored, deleted
// for good, phones renamed and removed, a rolled-back write, another program's commit, and a
// write touching more items than are worth reading one by one.
TEST_F(WindowFigures, KeptFiguresEqualTheWholeReadsAfterEveryWrite) {
  use_small_limits();
  const Uuid anna = pair(phone_key('a'), false, "Anna");
  const Uuid ben = pair(phone_key('b'), false, "Ben");
  // Asking before the first write makes the store set up its triggers and its first whole read, so
  // the writes below can be followed by their recorded keys.
  expect_current("two phones without items");

  std::string first;
  std::string second;
  std::string third;
  const auto some = [](std::initializer_list<std::string_view> keys) {
    return std::vector<std::string>(keys.begin(), keys.end());
  };
  // The lambdas capture the three keys by reference: the keys are still empty while this list is
  // built and are filled in when the storing steps run.
  const std::vector<std::pair<std::string_view, std::function<void()>>> writes = {
      {"an item stored", [&] { first = store_photo(anna, "one", {"first photo"}); }},
      {"an item of another phone sharing a file",
       [&] {
         second = store_photo(ben, "two", {"first photo", "its edit"});
       }},
      {"a third item", [&] { third = store_photo(anna, "three", {"third photo!"}); }},
      {"an item freed on its phone",
       [&] { EXPECT_EQ(ok(mark_freed(store(), anna, some({first}))), 1u); }},
      {"a preview made on the PC",
       [&] {
         run_sql(fmt::format(
             "INSERT INTO derived (asset_key, kind, source_sha256, sha256, size, width, height, "
             "path, updated_at, made_by_pc) VALUES ('{}', 'preview', 's', 'p', 1, 1, 1, 'p', 't', "
             "1)",
             first));
       }},
      {"an item the PC couldn't do",
       [&] {
         run_sql(
             fmt::format("INSERT INTO pc_preview_tries (asset_key, source_sha256, tried_at, "
                         "problem) VALUES ('{}', 's', 't', 'not an image')",
                         third));
       }},
      {"a phone's thumbnail for that item",
       [&] {
         // The failed try stays, but any image row ends the "couldn't" state, so that count drops
         // by one; a 'thumb' doesn't count as a preview made.
         run_sql(fmt::format(
             "INSERT INTO derived (asset_key, kind, source_sha256, sha256, size, width, height, "
             "path, updated_at) VALUES ('{}', 'thumb', 's', 't', 1, 1, 1, 't', 't')",
             third));
       }},
      {"an item's files changed: another one named",
       [&] {
         // Takes the hash from the blob that the second item brought, so the third item now names
         // 12 + 8 = 20 bytes.
         run_sql(fmt::format(
             "INSERT INTO resources (asset_key, sha256, role, size, filename, added_at) "
             "SELECT '{}', sha256, 'alternate', size, 'alt.jpg', 't' FROM blobs "
             "WHERE sha256 = '{}'",
             third, hash::sha256_hex("its edit")));
       }},
      {"a file's size changed", [&] { run_sql("UPDATE blobs SET size = size + 1000"); }},
      {"an item's phone changed",
       [&] {
         // The item's 2020 bytes must leave Anna's line and join Ben's; the store drops the item
         // under the phone it kept for it before adding it again.
         run_sql(fmt::format("UPDATE assets SET device_id = '{}' WHERE asset_key = '{}'",
                             uuid_text(ben), third));
       }},
      {"an item removed",
       [&] {
         const auto keys = some({first});
         EXPECT_EQ(ok(removal::remove_items(store(), keys, kNoon)).removed, 1u);
       }},
      {"the item restored",
       [&] {
         const auto keys = some({first});
         EXPECT_EQ(ok(removal::restore_items(store(), keys)), 1u);
       }},
      {"an item removed and deleted for good",
       [&] {
         const auto keys = some({second});
         // A failing ASSERT leaves only this lambda; the loop still goes on to compare the
         // figures.
         ASSERT_TRUE(removal::remove_items(store(), keys, kNoon));
         ASSERT_TRUE(removal::delete_removed_now(store(), keys, kNoon));
       }},
      {"an item's row deleted",
       [&] {
         // All four deletes record the same key, which is kept once. Reading it again finds no
         // item, so after the drop nothing is added back.
         run_sql(
             fmt::format("DELETE FROM pc_preview_tries WHERE asset_key = '{0}';"
                         "DELETE FROM derived WHERE asset_key = '{0}';"
                         "DELETE FROM resources WHERE asset_key = '{0}';"
                         "DELETE FROM assets WHERE asset_key = '{0}'",
                         third));
       }},
      {"a phone renamed on the PC",
       [&] {
         // No trigger watches the devices table, so a new name touches no item and the kept
         // figures stand.
         ASSERT_TRUE(browse::rename_device(store().conn(), uuid_text(anna), "Anna's old phone"));
       }},
      {"a phone removed", [&] { EXPECT_EQ(ok(store().remove_device(ben)), true); }},
      {"a write rolled back",
       [&] {
         run_sql("BEGIN");
         run_sql(fmt::format("UPDATE assets SET state = 'pending' WHERE asset_key = '{}'", first));
         // Compares while the uncommitted state is visible; the loop compares again after the
         // rollback, when figures taken from that state must be gone.
         expect_current("inside the transaction");
         run_sql("ROLLBACK");
       }},
      {"another program's commit",
       [&] {
         // The store's temporary triggers don't fire for a second connection, so only the changed
         // data version can reveal this commit and force a whole read.
         auto other =
             sqlite::Connection::open(layout::index_path(library_.layout()), SQLITE_OPEN_READWRITE);
         ASSERT_TRUE(other);
         // Waits up to 5000 ms for a lock held by the store's connection instead of failing at
         // once.
         ASSERT_TRUE(other->execute("PRAGMA busy_timeout = 5000"));
         ASSERT_TRUE(other->execute(fmt::format(
             "UPDATE assets SET freed_at = NULL WHERE asset_key = '{}';"
             "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
             "updated_at, stored_at) VALUES ('other', '{}', 'o', 'photo', 'stored', 't', 't', "
             "'2030-01-01T00:00:00Z')",
             first, uuid_text(anna))));
       }},
      {"a write touching more items than are read one by one",
       [&] {
         // 1500 touched items exceed the limit, which is 1000 here as half of the few kept items
         // is far less, so the whole is read. The even numbers, 750 items, are marked freed.
         run_sql(fmt::format(
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
             "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
             "updated_at, stored_at, freed_at) SELECT 'bulk' || i, '{}', 'b' || i, 'photo', "
             "'stored', 't', 't', '2020-01-01T00:00:00Z', CASE WHEN i % 2 = 0 THEN 't' END "
             "FROM n",
             uuid_text(ben)));
       }},
      {"one of those items freed again",
       [&] { run_sql("UPDATE assets SET freed_at = NULL WHERE asset_key = 'bulk2'"); }},
  };
  for (const auto& [what, write] : writes) {
    write();
    expect_current(what);
  }
}

// The phone's last stored time comes from an index of its own rather than a walk through the
// library.
TEST_F(WindowFigures, TheLastStoredTimeIsOneStepOfAnIndex) {
  // Only the plan is asked for, so no phone 'd' has to exist.
  auto plan = store().conn().prepare(
      "EXPLAIN QUERY PLAN SELECT a.stored_at FROM assets a WHERE a.device_id = 'd' "
      "AND a.state = 'stored' AND a.stored_at IS NOT NULL ORDER BY a.stored_at DESC LIMIT 1");
  ASSERT_TRUE(plan);
  std::string details;
  while (plan->step().value_or(false)) {
    // Column 3 of a query plan row is its readable detail text.
    details += plan->column_text(3).value_or("") + "\n";
  }
  // The wording has to match: a plan that says USING COVERING INDEX wouldn't contain this text.
  EXPECT_NE(details.find("USING INDEX assets_by_device_stored_at"), std::string::npos) << details;
  // SQLite reports a separate sort as a temporary B-tree. Without one the index already gives the
  // newest time first, and LIMIT 1 stops there.
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
}

}  // namespace
}  // namespace glimmerbox_core::server::store
