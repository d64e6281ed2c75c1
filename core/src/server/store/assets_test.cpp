/*
 * Tests the words, the asset key rule and the readers of the index. The first two need no store;
 * the reader test inserts its rows with plain SQL and then damages them step by step, expecting
 * the error that names the bad value. The order of those edits matters, since each read stops at
 * the first bad value it meets.
 */
#include "core/src/server/store/assets.h"

#include <gtest/gtest.h>

#include "core/src/server/store/files_fixture.h"

namespace glimmerbox_core::server::store {
namespace {

TEST(AssetWords, RoundTripAndRefuseEverythingElse) {
  // Walks the enum by number up to Other, so Other has to stay the last role for the loop to cover
  // them all.
  for (int i = 0; i <= static_cast<int>(ResourceRole::Other); ++i) {
    const auto role = static_cast<ResourceRole>(i);
    EXPECT_EQ(resource_role_from_text(resource_role_word(role)), role);
  }
  EXPECT_EQ(resource_role_word(ResourceRole::EditedLiveVideo), "edited_live_video");
  EXPECT_EQ(resource_role_from_text("adjustment_data"), ResourceRole::AdjustmentData);
  // Near misses: a capital letter, a space at the end, nothing at all, a word outside the set, and
  // a hyphen in place of the underscore.
  for (const auto* text : {"Original", "original ", "", "thumbnail", "live-video"}) {
    EXPECT_EQ(resource_role_from_text(text), std::nullopt) << text;
  }
  EXPECT_EQ(media_type_from_text("live_photo"), MediaType::LivePhoto);
  EXPECT_EQ(media_type_from_text("Photo"), std::nullopt);
  EXPECT_EQ(asset_state_word(AssetState::Unknown), "unknown");
}

TEST(AssetKey, IsTheHashOfTheLowercaseDeviceIdAndTheLocalIdAsSent) {
  const auto device = *parse_uuid_strict("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(asset_key(device, "ABC/1"),
            hash::sha256_hex("67e55044-10b1-426f-9247-bb680e5fe0c8:ABC/1"));
  EXPECT_NE(asset_key(device, "abc/1"), asset_key(device, "ABC/1"));
  EXPECT_NE(asset_key(id(2), "ABC/1"), asset_key(device, "ABC/1"));
  // The key is made from the lower-case form of the device id, so hashing the upper-case text
  // gives something else.
  EXPECT_NE(asset_key(device, "ABC/1"),
            hash::sha256_hex("67E55044-10B1-426F-9247-BB680E5FE0C8:ABC/1"));
}

class AssetReadersTest : public FilesTest {};

TEST_F(AssetReadersTest, ReadWhatTheIndexHoldsAndRefuseValuesOutsideTheirSets) {
  EXPECT_EQ(ok(blob_state(store(), std::string(64, 'a'))), std::nullopt);
  run_sql(
      "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
      "updated_at, pixel_width, duration_s) VALUES ('k', 'd', 'l', 'photo', 'stored', 'c', "
      "'u', 640, 1.5)");
  // Rows added at the same time come back in the order they were inserted.
  for (const auto* sha : {"c", "a", "b"}) {
    // The hashes go in as c, a, b with one added_at, so sorting by hash would be noticed in the
    // order read back.
    run_sql(
        fmt::format("INSERT INTO resources (asset_key, sha256, role, size, filename, "
                    "added_at) VALUES ('k', '{}', 'alternate', 1, 'f', 't')",
                    sha));
  }
  auto row = ok(asset_row(store(), "k"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, AssetState::Stored);
  EXPECT_EQ(row->pixel_width, 640);
  EXPECT_EQ(row->pixel_height, std::nullopt);
  EXPECT_EQ(row->duration_s, 1.5);
  std::vector<std::string> order;
  for (const auto& resource : ok(resources_of(store(), "k"))) {
    order.push_back(resource.sha256);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));

  // Hand edits outside the sets (the checks are dropped to make them).
  run_sql("PRAGMA ignore_check_constraints = ON");
  // One of the three files is damaged, yet the read of the whole item fails.
  run_sql("UPDATE resources SET role = 'thumb' WHERE sha256 = 'a'");
  EXPECT_EQ(resources_of(store(), "k").error().message(), "bad role in index: thumb");
  // The role is made valid again along with the bad size, because the role is tested first and
  // would otherwise be reported again.
  run_sql("UPDATE resources SET role = 'other', size = -1 WHERE sha256 = 'a'");
  EXPECT_EQ(resources_of(store(), "k").error().message(), "bad size in index: -1");
  run_sql("UPDATE assets SET state = 'lost'");
  EXPECT_EQ(asset_row(store(), "k").error().message(), "bad asset state in index: lost");
  run_sql("INSERT INTO blobs (sha256, size, state, verified_at) VALUES ('s', 1, 'gone', 'x')");
  EXPECT_EQ(blob_state(store(), "s").error().message(), "bad blob state in index: gone");
}

}  // namespace
}  // namespace glimmerbox_core::server::store
