/*
 * Checks renames and upload queries against the fixture's store. Uploads and assets are inserted
 * with plain SQL, so that each test picks their states, times and seq values itself, while phones
 * to be renamed are paired through the fixture. Results are read back partly from the return
 * values and partly from the devices, assets and counters tables.
 */
#include "core/src/server/store/phone_activity.h"

#include <fmt/core.h>

#include "core/src/server/store/store_fixture.h"

namespace glimmerbox_core::server::browse {
namespace {

using store::ok;
using store::StoreTest;

constexpr std::string_view kCutoff = "2024-06-01T12:00:00Z";

class PhoneActivity : public StoreTest {
 protected:
  void add_upload(std::string_view device, std::string_view state, std::string_view updated_at) {
    // The counter gives each row its own upload_id: u1, u2 and so on. GoogleTest builds a new
    // fixture object for each test, so the ids start at u1 again.
    run_sql(fmt::format(
        "INSERT INTO uploads (upload_id, device_id, chunk_size, state, created_at, updated_at) "
        "VALUES ('u{}', '{}', 8388608, '{}', '{}', '{}')",
        ++uploads_, device, state, updated_at, updated_at));
  }
  void add_asset(std::string_view key, std::string_view device, std::string_view state,
                 std::int64_t seq) {
    // The seq is written as given and this insert doesn't advance the counter, so a test that goes
    // on to renumber sets the counter itself.
    run_sql(fmt::format(
        "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
        "updated_at, seq) VALUES ('{}', '{}', '{}', 'photo', '{}', '{}', '{}', {})",
        key, device, key, state, kCutoff, kCutoff, seq));
  }
  std::int64_t seq_counter() { return count("SELECT value FROM counters WHERE name = 'seq'"); }
  std::int64_t seq_of(std::string_view key) {
    return count(fmt::format("SELECT seq FROM assets WHERE asset_key = '{}'", key));
  }
  std::optional<std::string> desktop_name(const Uuid& phone) {
    return text(
        fmt::format("SELECT desktop_name FROM devices WHERE device_id = '{}'", uuid_text(phone)));
  }

  int uploads_ = 0;
};

TEST_F(PhoneActivity, RenameStoresTheTrimmedNameOrClearsIt) {
  const auto phone = pair(store::phone_key('a'));
  const auto id = uuid_text(phone);
  struct Case {
    std::optional<std::string_view> name;
    std::optional<std::string> stored;
  };
  // The longest name accepted; the next test refuses 61 characters.
  const std::string sixty(60, 'x');
  for (const auto& c : std::vector<Case>{
           {"  Anna   Smith  ", "Anna   Smith"},
           {"\nAnna\t", "Anna"},
           {sixty, sixty},
           {"", std::nullopt},
           {" \t ", std::nullopt},
           {std::nullopt, std::nullopt},
       }) {
    // Each case starts from a name already set, so a clear that did nothing would leave "before"
    // and fail.
    ASSERT_TRUE(rename_device(store().conn(), id, "before"));
    ASSERT_TRUE(rename_device(store().conn(), id, c.name)) << c.name.value_or("(none)");
    EXPECT_EQ(desktop_name(phone), c.stored) << c.name.value_or("(none)");
  }
  // The name shown on the PC isn't part of the signed row.
  EXPECT_TRUE(ok(store().check_device(phone)));
}

TEST_F(PhoneActivity, RenameRefusesBadNamesAndUnknownPhonesWritingNothing) {
  const auto phone = pair(store::phone_key('a'));
  // A stored item makes a stray renumbering visible, since a rename that got that far would take a
  // number.
  add_asset("k1", uuid_text(phone), "stored", 1);
  ASSERT_TRUE(rename_device(store().conn(), uuid_text(phone), "kept"));
  // Read after the rename to "kept", which itself takes a number for k1.
  const auto counter = seq_counter();
  struct Case {
    std::string name;
    ApiError error;
  };
  // The line breaks sit inside the names because trimming happens before the check: at the ends
  // they would be dropped, as with "\nAnna\t" in the test before. U+0085 is the next-line control
  // character.
  for (const auto& c : std::vector<Case>{
           {std::string(61, 'x'),
            ApiError::bad_request("A phone's name can be at most 60 characters")},
           {"Anna\nSmith", ApiError::bad_request("A phone's name can't hold line breaks or tabs")},
           {"An\u0085na", ApiError::bad_request("A phone's name can't hold line breaks or tabs")},
       }) {
    EXPECT_EQ(rename_device(store().conn(), uuid_text(phone), c.name),
              ApiResult<void>(std::unexpected(c.error)))
        << c.name;
  }
  // The name is good here, so the refusal comes from the UPDATE matching no row.
  EXPECT_EQ(rename_device(store().conn(), "33333333-3333-4333-8333-333333333333", "Ben"),
            ApiResult<void>(std::unexpected(ApiError::not_found("no such phone"))));
  EXPECT_EQ(desktop_name(phone), "kept");
  EXPECT_EQ(seq_counter(), counter);
}

TEST_F(PhoneActivity, RenameRenumbersOnlyThePhonesStoredItemsInTheirOrder) {
  const auto phone = pair(store::phone_key('a'));
  const auto other = pair(store::phone_key('b'), false, "Ben's phone");
  const auto id = uuid_text(phone);
  ASSERT_TRUE(store().remove_device(phone));
  // Stored out of key order; a pending, a removed item and another phone's item stay as they are.
  run_sql("UPDATE counters SET value = 10 WHERE name = 'seq'");
  // k-late goes in first although its seq is higher, so numbering in insertion order would swap
  // the two and fail.
  add_asset("k-late", id, "stored", 9);
  add_asset("k-early", id, "stored", 3);
  add_asset("k-pending", id, "pending", 5);
  add_asset("k-removed", id, "removed", 6);
  add_asset("k-other", uuid_text(other), "stored", 7);

  // The same name again renumbers all the same; a removed phone can be renamed.
  for (int round = 0; round < 2; ++round) {
    // With the counter at 10, the first round gives k-early 11 and k-late 12, and the second gives
    // them 13 and 14.
    const auto counter = seq_counter();
    ASSERT_TRUE(rename_device(store().conn(), id, "Anna"));
    EXPECT_EQ(seq_of("k-early"), counter + 1);
    EXPECT_EQ(seq_of("k-late"), counter + 2);
    EXPECT_EQ(seq_counter(), counter + 2);
  }
  EXPECT_EQ(seq_of("k-pending"), 5);
  EXPECT_EQ(seq_of("k-removed"), 6);
  EXPECT_EQ(seq_of("k-other"), 7);

  // A phone without stored items uses no change number.
  const auto counter = seq_counter();
  // This was the other phone's only item, so its rename finds nothing to renumber.
  run_sql("DELETE FROM assets WHERE asset_key = 'k-other'");
  ASSERT_TRUE(rename_device(store().conn(), uuid_text(other), "Ben"));
  EXPECT_EQ(seq_counter(), counter);
  EXPECT_EQ(desktop_name(other), "Ben");
}

TEST_F(PhoneActivity, UnfinishedUploadsAreCountedPerPhoneAfterTheCutoff) {
  constexpr std::string_view kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  constexpr std::string_view kB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  constexpr std::string_view kC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
  // An empty table gives an empty list, not an error.
  EXPECT_EQ(ok(active_uploads(store().conn(), kCutoff)), std::vector<ActiveUpload>{});

  for (const auto state : {"receiving", "sealed", "verifying"}) {
    // As texts, these times and the cut-off first differ in the last digit of the seconds, "2"
    // against "0", so the fraction plays no part.
    add_upload(kA, state, "2024-06-01T12:00:02.5Z");
  }
  add_upload(kB, "receiving", "2024-06-01T12:00:01Z");
  // Ties with kB at one counted upload. It is the newer of the two, so an order by time would put
  // kC first, while the order by device id puts it last.
  add_upload(kC, "receiving", "2024-06-01T13:00:00Z");
  // Not counted: exactly at the cut-off, before it, finished.
  add_upload(kB, "receiving", kCutoff);
  add_upload(kC, "sealed", "2024-06-01T11:59:59Z");
  add_upload(kB, "verified", "2024-06-01T12:30:00Z");
  add_upload(kC, "failed", "2024-06-01T12:30:00Z");

  const auto active = ok(active_uploads(store().conn(), kCutoff));
  EXPECT_EQ(active, (std::vector<ActiveUpload>{
                        {std::string(kA), 3}, {std::string(kB), 1}, {std::string(kC), 1}}));
  EXPECT_EQ(to_json(active.front()).dump(), fmt::format(R"({{"device_id":"{}","uploads":3}})", kA));
}

TEST_F(PhoneActivity, AnyUploadSinceCountsUploadsInEveryState) {
  constexpr std::string_view kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  EXPECT_FALSE(ok(any_upload_since(store().conn(), kCutoff)));
  // The comparison is strict, so an upload exactly at the cut-off doesn't count.
  add_upload(kA, "receiving", kCutoff);
  EXPECT_FALSE(ok(any_upload_since(store().conn(), kCutoff)));
  // A failed upload counts here, whereas active_uploads leaves it out.
  add_upload(kA, "failed", "2024-06-01T12:00:01Z");
  EXPECT_TRUE(ok(any_upload_since(store().conn(), kCutoff)));
  // With the cut-off moved to the newest upload's own time, nothing lies after it.
  EXPECT_FALSE(ok(any_upload_since(store().conn(), "2024-06-01T12:00:01Z")));
}

}  // namespace
}  // namespace glimmerbox_core::server::browse
