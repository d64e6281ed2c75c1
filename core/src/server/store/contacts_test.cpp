/*
 * Checks that a phone's last contact time moves only forward in the index. later_than is tested
 * alone on pairs of texts, since record_phone_contacts relies on it to decide whether a row is
 * replaced. The fixture tests then write times for two phones and read the table directly,
 * covering a later, an older and an unreadable stored time, a write that fails halfway and a
 * library whose marker is gone.
 */
#include "core/src/server/store/contacts.h"

#include <fmt/core.h>

#include "core/src/server/store/store_fixture.h"

namespace glimmerbox_core::server::health {
namespace {

using store::StoreTest;

// Anna's id is the smaller one, and the map of contacts is walked in order of id, so her row is
// written before Ben's. The all-or-nothing test depends on that.
const Uuid kAnna = *parse_uuid_strict("11111111-1111-4111-8111-111111111111");
const Uuid kBen = *parse_uuid_strict("22222222-2222-4222-8222-222222222222");

TEST(LaterThan, ComparesInstantsAndCountsAnUnreadableTimeAsOld) {
  struct Case {
    std::string_view a, b;
    bool later;
  };
  // Equal times aren't later, so a repeated time causes no write. 14:00 at +02:00 is 12:00:00 UTC,
  // one second after 11:59:59, though its local date and hour alone would mislead.
  for (const auto& c : std::vector<Case>{
           {"2024-06-01T12:00:01Z", "2024-06-01T12:00:00Z", true},
           {"2024-06-01T12:00:00Z", "2024-06-01T12:00:01Z", false},
           {"2024-06-01T12:00:00Z", "2024-06-01T12:00:00Z", false},
           // Text order gets these wrong: "Z" sorts after "." and after the digits.
           {"2024-06-01T12:00:00.5Z", "2024-06-01T12:00:00Z", true},
           {"2024-06-01T12:00:00.50001Z", "2024-06-01T12:00:00.5Z", true},
           {"2024-06-01T12:00:00Z", "2024-06-01T12:00:00.5Z", false},
           {"2024-06-01T14:00:00+02:00", "2024-06-01T11:59:59Z", true},
           {"2024-06-01T12:00:00Z", "yesterday", true},
           {"yesterday", "2024-06-01T12:00:00Z", false},
           {"yesterday", "tomorrow", false},
       }) {
    EXPECT_EQ(later_than(c.a, c.b), c.later) << c.a << " vs " << c.b;
  }
}

class PhoneContacts : public StoreTest {
 protected:
  std::optional<std::string> stored(const Uuid& phone) {
    return text(fmt::format("SELECT last_seen_at FROM device_contacts WHERE device_id = '{}'",
                            uuid_text(phone)));
  }
};

TEST_F(PhoneContacts, KeepTheLaterOfTheStoredAndTheNewTime) {
  ASSERT_TRUE(record_phone_contacts(
      store(), {{kAnna, "2024-06-01T12:00:00Z"}, {kBen, "2024-06-01T12:00:00.5Z"}}));
  EXPECT_EQ(stored(kAnna), "2024-06-01T12:00:00Z");
  EXPECT_EQ(stored(kBen), "2024-06-01T12:00:00.5Z");

  // Anna's new time is later, if only by a fraction; Ben's is older and leaves his alone.
  ASSERT_TRUE(record_phone_contacts(
      store(), {{kAnna, "2024-06-01T12:00:00.25Z"}, {kBen, "2024-06-01T12:00:00Z"}}));
  EXPECT_EQ(stored(kAnna), "2024-06-01T12:00:00.25Z");
  EXPECT_EQ(stored(kBen), "2024-06-01T12:00:00.5Z");

  // A stored time that can't be read gives way to one that can.
  run_sql("UPDATE device_contacts SET last_seen_at = 'garbled'");
  // The new time is a month older than the first one, yet it is taken, because the garbled text
  // can't be compared.
  ASSERT_TRUE(record_phone_contacts(store(), {{kAnna, "2024-05-01T00:00:00Z"}}));
  EXPECT_EQ(stored(kAnna), "2024-05-01T00:00:00Z");
  // Anna's row was updated in place, and Ben's stays although he wasn't in the map.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_contacts"), 2);
}

TEST_F(PhoneContacts, AreWrittenAllOrNothing) {
  // Ben's row fails after Anna's was written in the same call.
  run_sql(fmt::format(
      "CREATE TRIGGER no_ben BEFORE INSERT ON device_contacts WHEN NEW.device_id = '{}' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END",
      uuid_text(kBen)));
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open with Anna's row
  // in it. That row goes away only if the whole transaction is rolled back.
  const auto recorded = record_phone_contacts(
      store(), {{kAnna, "2024-06-01T12:00:00Z"}, {kBen, "2024-06-01T12:00:00Z"}});
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error(), ApiError::internal("database error: refused"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_contacts"), 0);
  // A transaction left open would make the next one on this connection fail to begin.
  EXPECT_FALSE(store().conn().in_transaction());
}

TEST_F(PhoneContacts, AreNotWrittenToALibraryThatIsGone) {
  // Without its marker file the library fails the identity check, which comes before the first
  // write. The open database can still be read for the count below.
  std::filesystem::remove(layout::marker_path(library_.root()));
  const auto recorded = record_phone_contacts(store(), {{kAnna, "2024-06-01T12:00:00Z"}});
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().code(), "library_unavailable");
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_contacts"), 0);
  // An empty map asks nothing of the library.
  EXPECT_TRUE(record_phone_contacts(store(), {}));
}

}  // namespace
}  // namespace glimmerbox_core::server::health
