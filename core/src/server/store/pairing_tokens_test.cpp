/*
 * Drives pairing tokens through a store: making, using, repeating, refusing, cancelling and
 * replacing. The fixture's helpers wrap the store's calls and unpack their two-layer results,
 * while direct SQL edits create states that the tested calls wouldn't leave behind. Where a call
 * must write nothing, a snapshot of both tables is compared before and after. Times are passed in,
 * usually kNoon, so expiry doesn't depend on the clock.
 */
#include <fmt/core.h>

#include "core/src/hash.h"
#include "core/src/log.h"
#include "core/src/server/store/store_fixture.h"

namespace glimmerbox_core::server::store {
namespace {

using index_backup::RemovedPhonesRead;

class Pairing : public StoreTest {
 protected:
  std::string token(std::optional<Uuid> replaces = std::nullopt, bool by_code = false,
                    std::optional<std::string_view> name = std::nullopt, UtcTime now = kNoon) {
    auto made = store().create_pairing_token(replaces, by_code, name, now);
    // The message after << is evaluated only when the expectation fails, so error() isn't touched
    // on a successful result. A failure is recorded and the test carries on with an empty token.
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or("");
  }
  // Name and platform are fixed, so tests vary just the token, the key and the time.
  ApiResult<std::optional<PairOutcome>> complete(std::string_view token, std::string_view key,
                                                 UtcTime now = kNoon) {
    return store().complete_pairing(token, key, "Anna's phone", "android", now);
  }
  Uuid completed(std::string_view token, std::string_view key, UtcTime now = kNoon) {
    auto outcome = complete(token, key, now);
    // Both layers must hold: the call succeeded, and the optional inside it isn't empty. The
    // failure text tells a refusal from an error.
    EXPECT_TRUE(outcome && *outcome) << (outcome ? "refused" : outcome.error().message());
    return outcome && *outcome ? (*outcome)->device_id : Uuid{};
  }
  // True just for a successful call with an empty answer. An error fails the test here instead of
  // passing as a refusal.
  bool refused(std::string_view token, std::string_view key, UtcTime now = kNoon) {
    auto outcome = complete(token, key, now);
    EXPECT_TRUE(outcome) << outcome.error().message();
    return outcome && !*outcome;
  }
  PairingTokenRow row_of(std::string_view token) {
    auto row = store().load_pairing_token(hash::sha256_hex(token));
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : PairingTokenRow{};
  }
  // Changes the row without signing it again, so an edit to a column under the MAC makes the token
  // fail its check. The assignment goes into the SQL as written and must bring its own quotes.
  void edit_token(std::string_view token, std::string_view assignment) {
    run_sql(fmt::format("UPDATE pairing_tokens SET {} WHERE token_sha256 = '{}'", assignment,
                        hash::sha256_hex(token)));
  }
  // Covers the MACs and times as well as the plain values, so a repeat that rewrote or re-signed a
  // row with new values would show. A column must be listed here for a change in it to be noticed.
  std::string snapshot() {
    return json::dump_compact(json::Json{
        store()
            .select_texts("SELECT json_array(device_id, name, public_key, platform, paired_at, "
                          "revoked_at, pending, mac, desktop_name) FROM devices")
            .value_or(std::vector<std::string>{"error"}),
        store()
            .select_texts("SELECT json_array(token_sha256, expires_at, used_at, device_id, "
                          "mac) FROM pairing_tokens")
            .value_or(std::vector<std::string>{"error"})});
  }
};

TEST_F(Pairing, ATokenServesOnePhoneWhichMayAskAgain) {
  const auto t = token();
  ASSERT_EQ(t.size(), 32u);
  EXPECT_TRUE(
      std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  // The token exists but has no phone yet, which reads the same as an unknown token.
  EXPECT_EQ(ok(store().find_pairing_token(t)), std::optional<Uuid>{});

  log::Capture capture;
  const auto first = complete(t, phone_key('a'));
  ASSERT_TRUE(first && *first);
  // The values are replaced, pending and device_id, in that order.
  EXPECT_EQ(**first, (PairOutcome{false, false, (*first)->device_id}));
  EXPECT_TRUE(capture.contains("phone paired device_id=" + uuid_text((*first)->device_id) +
                               " name=\"Anna's phone\" platform=android replaced=false "
                               "by_code=false"));
  EXPECT_EQ(ok(store().find_pairing_token(t)), std::optional<Uuid>((*first)->device_id));
  const auto auth = store().check_device((*first)->device_id);
  ASSERT_TRUE(auth && *auth);
  EXPECT_EQ(**auth, (DeviceAuth{phone_key('a'), false, false}));

  // The same key again, even long after the ten minutes: the same answer, nothing written.
  const auto before = snapshot();
  EXPECT_EQ(completed(t, phone_key('a'), kNoon + std::chrono::hours(48)), (*first)->device_id);
  EXPECT_EQ(snapshot(), before);
  // Another key: refused.
  EXPECT_TRUE(refused(t, phone_key('b')));
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices"), 1);
}

TEST_F(Pairing, ATokenIsGoodUntilTheVeryMomentOfItsExpiry) {
  const auto made = at("2024-06-01T10:00:00.25Z");
  const auto t = token(std::nullopt, false, std::nullopt, made);
  EXPECT_EQ(row_of(t).created_at, "2024-06-01T10:00:00.25Z");
  EXPECT_EQ(row_of(t).expires_at, "2024-06-01T10:10:00.25Z");
  // This refusal has to come first. It leaves the token unused, so the next line can still pair at
  // the exact expiry; after that pairing the same key would get its repeat answer at any time.
  EXPECT_TRUE(refused(t, phone_key('a'), at("2024-06-01T10:10:00.26Z")));
  completed(t, phone_key('a'), at("2024-06-01T10:10:00.25Z"));

  const auto whole = token(std::nullopt, false, std::nullopt, at("2024-06-01T10:00:00Z"));
  EXPECT_TRUE(refused(whole, phone_key('b'), at("2024-06-01T10:10:01Z")));
  // One microsecond too late. As text, 10:10:00.000001Z sorts before 10:10:00Z because a dot
  // precedes Z, so comparing texts would wrongly accept it.
  EXPECT_TRUE(refused(whole, phone_key('b'), at("2024-06-01T10:10:00.000001Z")));
  completed(whole, phone_key('b'), at("2024-06-01T10:10:00Z"));

  // Within the last second the moment counts, not how the time text sorts.
  const auto fraction = token(std::nullopt, false, std::nullopt, at("2024-06-01T10:00:00.5Z"));
  // The reverse case: the expiry is 10:10:00.5Z, so half a second remains, yet as text it sorts
  // before 10:10:00Z and would look past.
  completed(fraction, phone_key('c'), at("2024-06-01T10:10:00Z"));
}

TEST_F(Pairing, ARefusedTokenIsUnknownUnsignedTamperedOrCancelled) {
  EXPECT_TRUE(refused(std::string(32, '0'), phone_key('a')));

  const auto unsigned_token = token();
  // A row without a MAC is turned away before the MAC check, so no warning is logged, unlike the
  // altered token below.
  edit_token(unsigned_token, "mac = NULL");
  {
    log::Capture capture;
    EXPECT_TRUE(refused(unsigned_token, phone_key('a')));
    EXPECT_TRUE(capture.lines().empty());
  }

  const auto tampered = token();
  // The later expiry would itself be acceptable, so the refusal can come only from the MAC.
  edit_token(tampered, "expires_at = '2099-01-01T00:00:00Z'");
  {
    log::Capture capture;
    EXPECT_TRUE(refused(tampered, phone_key('a')));
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"WARN glimmerbox_core::server::store: pairing token fails "
                                       "its MAC (changed outside Glimmerbox): refused"});
  }

  // The desktop's name is outside the MAC.
  const auto renamed = token(std::nullopt, false, "Kitchen");
  // The name is read when the pairing completes, so the edited one reaches the device row.
  edit_token(renamed, "name = 'Hall'");
  const auto phone = completed(renamed, phone_key('a'));
  EXPECT_EQ(ok(store().device_display_name(phone)), std::optional<std::string>("Hall"));

  // Cancelling sets the expiry to now, signed: a moment later the token is refused.
  const auto cancelled = token();
  EXPECT_EQ(ok(store().extend_pairing_token(cancelled, kNoon)), true);
  EXPECT_EQ(row_of(cancelled).expires_at, "2024-06-01T12:00:00Z");
  // At kNoon itself the cancelled token would still be good, since the moment of expiry counts as
  // valid; hence the extra second.
  EXPECT_TRUE(refused(cancelled, phone_key('b'), kNoon + std::chrono::seconds(1)));
  // This token was used above, so the update's used_at condition matches no row.
  EXPECT_EQ(ok(store().extend_pairing_token(renamed, kNoon)), false) << "used";
  EXPECT_EQ(ok(store().extend_pairing_token(std::string(32, '0'), kNoon)), false) << "unknown";
  EXPECT_EQ(ok(store().find_pairing_token(tampered)), std::optional<Uuid>{});
}

TEST_F(Pairing, MakingATokenChecksTheNameAndThePhoneToReplace) {
  const auto spaces = token(std::nullopt, true, "   ");
  EXPECT_EQ(ok(store().pairing_token_name(hash::sha256_hex(spaces))), std::optional<std::string>{});
  EXPECT_TRUE(row_of(spaces).by_code);
  const auto named = token(std::nullopt, false, "  Kitchen  ");
  EXPECT_EQ(ok(store().pairing_token_name(hash::sha256_hex(named))),
            std::optional<std::string>("Kitchen"));

  // One character over the limit of 60.
  const auto long_name =
      store().create_pairing_token(std::nullopt, false, std::string(61, 'x'), kNoon);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message(), "A phone's name can be at most 60 characters");
  // The tab sits inside the name, where trimming the ends can't remove it.
  const auto tab = store().create_pairing_token(std::nullopt, false, "Kit\tchen", kNoon);
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error().message(), "A phone's name can't hold line breaks or tabs");

  // Counted before the failed attempt and compared after it, to show that a refused replacement
  // leaves no token row.
  const auto tokens = count("SELECT COUNT(*) FROM pairing_tokens");
  // A well-formed id that belongs to no device, so parsing succeeds and the lookup is what fails.
  const auto stranger = *parse_uuid_strict("ffffffff-0000-4000-8000-000000000000");
  const auto unknown = store().create_pairing_token(stranger, false, std::nullopt, kNoon);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status(), 400);
  EXPECT_EQ(unknown.error().message(), "no device ffffffff-0000-4000-8000-000000000000 to replace");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pairing_tokens"), tokens);
}

TEST_F(Pairing, ByCodeAPhoneWaitsToBeAllowedAndAsksAgainWithItsCurrentState) {
  const auto t = token(std::nullopt, /*by_code=*/true, "Kitchen");
  const auto first = complete(t, phone_key('a'));
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->pending);
  const auto id = (*first)->device_id;
  // The token's name becomes what the device row holds for the desktop, separate from the name the
  // phone gave for itself.
  EXPECT_EQ(ok(store().device_display_name(id)), std::optional<std::string>("Kitchen"));
  EXPECT_EQ(ok(store().device_name(id)), std::optional<std::string>("Anna's phone"));
  ASSERT_EQ(store().allow_pending_phone(id), true);
  // The second false is pending: the first answer said true, and the repeat reads the device row
  // again after the phone was allowed.
  EXPECT_EQ(ok(complete(t, phone_key('a'))),
            std::optional<PairOutcome>(PairOutcome{false, false, id}));

  // Removed since: the same answer, and nothing changes.
  ASSERT_EQ(store().remove_device(id), true);
  const auto before = snapshot();
  // Removal keeps the device row, so the id is still found. The snapshot includes revoked_at and
  // thus shows that asking again doesn't lift the removal.
  EXPECT_EQ(completed(t, phone_key('a')), id);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Pairing, ReplacingARemovedPhoneLiftsItsRemovalEverywhere) {
  const auto old = pair(phone_key('a'));
  // Set directly so that the test can tell whether replacing the phone leaves these two columns
  // alone.
  run_sql(
      fmt::format("UPDATE devices SET desktop_name = 'Kitchen', folder = 'Kitchen' "
                  "WHERE device_id = '{}'",
                  uuid_text(old)));
  // A second removed phone shows that replacing the first takes just one entry off the list.
  const auto other = pair(phone_key('c'));
  ASSERT_EQ(store().remove_device(old), true);
  ASSERT_EQ(store().remove_device(other), true);

  // A replacement doesn't write the token's name to the device row, so Kitchen must survive below.
  const auto t = token(old, false, "ignored for a replaced phone");
  const auto outcome = complete(t, phone_key('b'));
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, (PairOutcome{true, false, old}));
  const auto auth = store().check_device(old);
  ASSERT_TRUE(auth && *auth);
  EXPECT_EQ(**auth, (DeviceAuth{phone_key('b'), false, false}));
  EXPECT_EQ(ok(store().device_display_name(old)), std::optional<std::string>("Kitchen"));
  EXPECT_EQ(text(fmt::format("SELECT folder FROM devices WHERE device_id = '{}'", uuid_text(old))),
            "Kitchen");
  const auto removed = read_removed_phones();
  ASSERT_TRUE(std::holds_alternative<std::vector<RemovedPhone>>(removed));
  const auto& list = std::get<std::vector<RemovedPhone>>(removed);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().device_id, uuid_text(other));

  // Opening again keeps the replaced phone in and the other one out.
  reopen();
  // Zero means that the removal file and the index already agreed: the replaced phone is removed
  // in neither, the other one in both.
  EXPECT_EQ(store().removals_reapplied(), 0u);
  EXPECT_FALSE((*store().check_device(old))->revoked);
  EXPECT_TRUE((*store().check_device(other))->revoked);
}

TEST_F(Pairing, ReplacingAPhoneWhoseRowIsGoneFailsAndChangesNothing) {
  const auto old = pair(phone_key('a'));
  const auto t = token(old);
  // Deleted after the token is made, because making it requires the device to exist. The later
  // UPDATE then matches no row without failing, and it is signing the device that reports the
  // error.
  run_sql(fmt::format("DELETE FROM devices WHERE device_id = '{}'", uuid_text(old)));
  const auto before = snapshot();
  const auto outcome = complete(t, phone_key('b'));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), "internal");
  EXPECT_EQ(outcome.error().message(), fmt::format("no device {} to sign", uuid_text(old)));
  // The token had already been marked used when signing failed, so equal snapshots show that the
  // transaction was rolled back.
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace glimmerbox_core::server::store
