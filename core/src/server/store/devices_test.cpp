/*
 * These tests run a real store on an index and change its rows behind the store's back with plain
 * SQL, then look at what the store still accepts. Such an edit skips the signing, which is how a
 * test gets a tampered or unsigned row; a test that wants a changed row to stay valid signs it
 * again itself. The rest follows phones through allowing, removal and a change of key, comparing
 * the index with the signed file of removed phones. The list of phones is checked for its order,
 * its counts and its freshness after writes from two connections.
 */
#include <sqlite3.h>

#include <fmt/core.h>

#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/server/store/store_fixture.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::read_file;
using index_backup::RemovedPhonesRead;

// Helpers to edit a phone's row directly and to read back its MAC and its standing.
class Phones : public StoreTest {
 protected:
  // The assignment goes into the SQL as it is, so it can set several columns at once. The MAC is
  // left as it was: changing a signed column here makes the row tampered until sign_device is
  // called.
  void set(const Uuid& phone, std::string_view assignment) {
    run_sql(
        fmt::format("UPDATE devices SET {} WHERE device_id = '{}'", assignment, uuid_text(phone)));
  }
  std::optional<std::string> mac_of(const Uuid& phone) {
    return text(fmt::format("SELECT mac FROM devices WHERE device_id = '{}'", uuid_text(phone)));
  }
  // Asks list_devices, not check_device, because the latter gives the same empty answer for
  // unsigned and tampered rows. A phone that isn't listed fails the test; the value returned after
  // that only satisfies the signature.
  RowIntegrity integrity_of(const Uuid& phone) {
    const auto rows = store().list_devices();
    EXPECT_TRUE(rows) << rows.error().message();
    for (const auto& row : *rows) {
      if (row.device_id == uuid_text(phone)) {
        return row.integrity;
      }
    }
    ADD_FAILURE() << "not listed";
    return RowIntegrity::Unsigned;
  }
};

// Pins the exact bytes that are signed. Any change to them, even in spacing or order, would make
// the MACs already stored in an index fail.
TEST_F(Phones, TheMacInputIsTheCompactArrayOfTheSignedColumns) {
  DeviceRecord record{.device_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                      .name = "Ann\u00e9e \"2\"",
                      .public_key = "04ab",
                      .platform = "ios",
                      .paired_at = "2024-06-01T12:00:00Z",
                      .revoked_at = std::nullopt,
                      .paired_by_code = true,
                      .pending = false,
                      .mac = "not part of it"};
  // The array opens with a fixed tag, a missing revoked_at is a bare null and the flags are JSON
  // booleans. The quotes in the name are escaped, so a name can't run over into the next field.
  EXPECT_EQ(device_mac_input(record),
            "[\"device-mac\",\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\",\"Ann\u00e9e \\\"2\\\"\","
            "\"04ab\",\"ios\",\"2024-06-01T12:00:00Z\",null,true,false]");
  auto empty = record;
  empty.name = "";
  auto null = record;
  null.name.reset();
  // If both gave the same text, a NULL name could be swapped for an empty one without the MAC
  // noticing.
  EXPECT_NE(device_mac_input(empty), device_mac_input(null));
}

TEST_F(Phones, AnEditedSignedColumnMakesTheRowTamperedEverywhere) {
  // One edit for each signed column apart from device_id. Each value must differ from what pair()
  // stores, or the MAC would still check and the round would prove nothing.
  const std::vector<std::string> signed_columns = {
      "name = 'Mallory'",
      "public_key = '04ff'",
      "platform = 'android'",
      "paired_at = '2020-01-01T00:00:00Z'",
      "revoked_at = '2024-01-01T00:00:00Z'",
      "paired_by_code = 1",
      "pending = 1",
  };
  // The phone is paired again before each edit, so that a failure points to the one column named
  // in the message.
  for (const auto& edit : signed_columns) {
    const auto phone = pair(phone_key('a'));
    set(phone, edit);
    log::Capture capture;
    EXPECT_EQ(ok(store().check_device(phone)), std::optional<DeviceAuth>{}) << edit;
    EXPECT_TRUE(capture.contains(
        "WARN glimmerbox_core::server::store: device row fails its MAC (changed outside "
        "Glimmerbox): refused device=" +
        uuid_text(phone)))
        << edit;
    // The call as a whole must succeed: one tampered row is left out and doesn't keep the other
    // phones from being known.
    const auto known = store().device_ids_with_keys();
    ASSERT_TRUE(known);
    EXPECT_TRUE(std::none_of(known->begin(), known->end(), [&](const KnownDevice& d) {
      return d.device_id == phone;
    })) << edit;
    EXPECT_EQ(integrity_of(phone), RowIntegrity::Tampered) << edit;
    const auto allowed = store().allow_pending_phone(phone);
    // The conflict comes even for the edits that set revoked_at or leave pending at 0, where the
    // update would match no row, because the MAC is checked before it.
    ASSERT_FALSE(allowed) << edit;
    EXPECT_EQ(allowed.error().status(), 409);
    EXPECT_EQ(allowed.error().message(), "this phone's record isn't trusted: pair it again");
  }

  // The desktop's own columns are outside the MAC.
  const auto phone = pair(phone_key('b'));
  set(phone, "desktop_name = 'Kitchen', folder = 'Kitchen', created_at = '2000-01-01T00:00:00Z'");
  const auto auth = store().check_device(phone);
  ASSERT_TRUE(auth && *auth);
  // The fields are the key, revoked and pending, in that order.
  EXPECT_EQ(**auth, (DeviceAuth{phone_key('b'), false, false}));
  EXPECT_EQ(integrity_of(phone), RowIntegrity::Signed);
}

TEST_F(Phones, AnUnsignedRowAuthenticatesNobodyAndIsNotLogged) {
  const auto phone = pair(phone_key('a'));
  set(phone, "mac = NULL");
  log::Capture capture;
  EXPECT_EQ(ok(store().check_device(phone)), std::optional<DeviceAuth>{});
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(integrity_of(phone), RowIntegrity::Unsigned);
  // This tests the result itself, not a bool inside it: it passes because the call gives an error.
  // Where a plain false is expected, other tests compare with EXPECT_EQ.
  EXPECT_FALSE(store().allow_pending_phone(phone));
  // Unknown phones and rows without a key are nobody too.
  EXPECT_EQ(ok(store().check_device(*parse_uuid_strict("ffffffff-0000-4000-8000-000000000000"))),
            std::optional<DeviceAuth>{});
}

// A phone paired by code starts out pending; allowing it works once, and a second call finds
// nothing to change.
TEST_F(Phones, AllowingTurnsAWaitingPhoneIntoAServedOneOnce) {
  const auto phone = pair(phone_key('a'), /*by_code=*/true);
  EXPECT_TRUE((*store().check_device(phone))->pending);
  log::Capture capture;
  EXPECT_EQ(ok(store().allow_pending_phone(phone)), true);
  EXPECT_TRUE(capture.contains("phone allowed device=" + uuid_text(phone)));
  // Allowing changes a signed column, so without a new MAC check_device would give an empty answer
  // here.
  EXPECT_FALSE((*store().check_device(phone))->pending) << "signed again";
  const auto mac = mac_of(phone);
  EXPECT_EQ(ok(store().allow_pending_phone(phone)), false);
  EXPECT_EQ(mac_of(phone), mac);

  // Removal leaves pending at 1 and signs the row, so this phone passes the MAC check and matches
  // the pending condition. What stops it from being allowed is the condition that revoked_at is
  // NULL.
  const auto removed = pair(phone_key('b'), /*by_code=*/true);
  ASSERT_EQ(store().remove_device(removed), true);
  const auto removed_mac = mac_of(removed);
  EXPECT_EQ(ok(store().allow_pending_phone(removed)), false);
  EXPECT_EQ(mac_of(removed), removed_mac);
  EXPECT_EQ(store().allow_pending_phone(*parse_uuid_strict("ffffffff-0000-4000-8000-000000000000")),
            false);
}

// Follows one removal through the log, the index and the signed file, then repeats it to see that
// nothing more is written.
TEST_F(Phones, RemovingListsThePhoneInTheSignedFileOnce) {
  const auto phone = pair(phone_key('a'));
  log::Capture capture;
  ASSERT_EQ(store().remove_device(phone), true);
  EXPECT_TRUE(capture.contains("phone removed device=" + uuid_text(phone)));
  const auto revoked_at =
      text(fmt::format("SELECT revoked_at FROM devices WHERE device_id = '{}'", uuid_text(phone)));
  ASSERT_TRUE(revoked_at);
  // The file and the row must carry the very same time, which is why remove_device reads the clock
  // once and uses the value for both.
  EXPECT_EQ(read_removed_phones(),
            RemovedPhonesRead(std::vector<RemovedPhone>{{uuid_text(phone), *revoked_at}}));
  const auto auth = store().check_device(phone);
  ASSERT_TRUE(auth && *auth) << "the removed row is signed again";
  EXPECT_TRUE((*auth)->revoked);

  const auto file = read_file(removed_phones_file());
  EXPECT_EQ(ok(store().remove_device(phone)), false);
  EXPECT_EQ(store().remove_device(*parse_uuid_strict("ffffffff-0000-4000-8000-000000000000")),
            false);
  // Neither the second removal nor the unknown phone may change a byte of the file.
  EXPECT_EQ(read_file(removed_phones_file()), file);
}

TEST_F(Phones, ARemovalThatTheFileCantHoldChangesNothing) {
  const auto phone = pair(phone_key('a'));
  // A directory in the place of the temporary file makes writing the list fail. Since
  // remove_device writes the file before it touches the index, the error returns while the phone's
  // row is still unchanged.
  fs::create_directory(fs::path(removed_phones_file()) += ".tmp");
  const auto removed = store().remove_device(phone);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code(), "internal");
  EXPECT_TRUE(removed.error().message().starts_with("I/O error at ")) << removed.error().message();
  EXPECT_FALSE((*store().check_device(phone))->revoked);
}

TEST_F(Phones, TheKnownPhonesAreTheSignedOnesWithKeysRemovedOnesIncluded) {
  const auto served = pair(phone_key('a'), false, "Anna's phone");
  const auto removed = pair(phone_key('b'), false, "Old phone");
  ASSERT_EQ(store().remove_device(removed), true);
  // This row has no public key, so the query behind device_ids_with_keys doesn't pick it up at
  // all.
  run_sql(
      "INSERT INTO devices (device_id, name, created_at) VALUES "
      "('11111111-2222-4333-8444-555555555555', 'never paired', '2024-01-01T00:00:00Z')");
  auto known = store().device_ids_with_keys();
  ASSERT_TRUE(known);
  // The query sets no order, so the test makes one: false sorts before true, which puts the served
  // phone first and the removed one second.
  std::sort(known->begin(), known->end(), [](const KnownDevice& a, const KnownDevice& b) {
    return a.auth.revoked < b.auth.revoked;
  });
  EXPECT_EQ(*known, (std::vector<KnownDevice>{
                        {served, {phone_key('a'), false, false}, "Anna's phone"},
                        {removed, {phone_key('b'), true, false}, "Old phone"},
                    }));

  set(served, "desktop_name = 'Kitchen'");
  EXPECT_EQ(ok(store().device_display_name(served)), std::optional<std::string>("Kitchen"));
  EXPECT_EQ(ok(store().device_display_name(removed)), std::optional<std::string>("Old phone"));
  // device_name keeps giving the phone's own name, whatever the desktop calls it.
  EXPECT_EQ(ok(store().device_name(served)), std::optional<std::string>("Anna's phone"));

  // This row has no MAC either, but its id is parsed before the MAC is looked at, so the call
  // fails instead of skipping the row.
  run_sql(
      "INSERT INTO devices (device_id, created_at, public_key) VALUES "
      "('NOT-A-UUID', '2024-01-01T00:00:00Z', '04aa')");
  const auto bad = store().device_ids_with_keys();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad UUID in index: NOT-A-UUID");
}

TEST_F(Phones, TheListPutsPhonesWithKeysFirstNewestPairedFirstWithTheirStoredItems) {
  const auto older = pair(phone_key('a'), false, "Older");
  const auto newer = pair(phone_key('b'), false, "Newer");
  set(older, "paired_at = '2024-01-01T00:00:00Z'");
  // paired_at is a signed column, so the row has to be signed again, or it would be listed as
  // tampered below.
  ASSERT_TRUE(store().sign_device(uuid_text(older)));
  // Its paired_at is the latest of the three, yet it must come last: having no key outweighs the
  // date.
  run_sql(
      "INSERT INTO devices (device_id, name, created_at, paired_at) VALUES "
      "('11111111-2222-4333-8444-555555555555', 'never paired', '2024-01-01T00:00:00Z', "
      "'2030-01-01T00:00:00Z')");
  // Two stored items of the older phone (one file shared by two roles counts once), one
  // pending item that doesn't count.
  run_sql(fmt::format(
      "INSERT INTO blobs (sha256, size, state, path, verified_at) VALUES "
      "('aa', 100, 'stored', 'Older/a.jpg', 't'), ('bb', 20, 'stored', 'Older/b.mov', 't'), "
      "('cc', 7, 'verified', NULL, 't');"
      "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
      "updated_at, stored_at) VALUES "
      "('k1', '{0}', 'l1', 'photo', 'stored', 't', 't', '2024-03-01T00:00:00Z'), "
      "('k2', '{0}', 'l2', 'live_photo', 'stored', 't', 't', '2024-04-01T00:00:00Z'), "
      "('k3', '{0}', 'l3', 'photo', 'pending', 't', 't', NULL);"
      "INSERT INTO resources (asset_key, sha256, role, size, filename, added_at) VALUES "
      "('k1', 'aa', 'original', 100, 'a.jpg', 't'), ('k2', 'aa', 'original', 100, 'a.jpg', 't'), "
      "('k2', 'aa', 'edited', 100, 'a.jpg', 't'), ('k2', 'bb', 'live_video', 20, 'b.mov', 't'), "
      "('k3', 'cc', 'original', 7, 'c.jpg', 't');",
      uuid_text(older)));

  const auto rows = store().list_devices();
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].device_id, uuid_text(newer));
  EXPECT_EQ((*rows)[0].stored_assets, 0);
  EXPECT_EQ((*rows)[0].last_stored_at, std::nullopt);
  DeviceRow expected;
  expected.device_id = uuid_text(older);
  expected.name = "Older";
  expected.platform = "ios";
  expected.paired = true;
  expected.integrity = RowIntegrity::Signed;
  expected.paired_at = "2024-01-01T00:00:00Z";
  expected.stored_assets = 2;
  // k1 brings 100 and k2 brings 100 + 20, with 'aa' counted once within k2 although two roles use
  // it. Across items it counts for each, hence 220 and not 120; the 7 bytes of the pending k3 are
  // left out.
  expected.stored_bytes = 220;
  expected.last_stored_at = "2024-04-01T00:00:00Z";
  EXPECT_EQ((*rows)[1], expected);
  EXPECT_EQ((*rows)[2].device_id, "11111111-2222-4333-8444-555555555555");
  EXPECT_FALSE((*rows)[2].paired);
  EXPECT_EQ((*rows)[2].integrity, RowIntegrity::Unsigned);

  // Compares the text as a whole, so the order of the keys and the nulls for absent values are
  // fixed too.
  EXPECT_EQ(
      json::dump_compact(to_json((*rows)[1])),
      "{\"device_id\":\"" + uuid_text(older) +
          "\",\"name\":\"Older\",\"desktop_name\":null,\"platform\":\"ios\",\"paired\":true,"
          "\"integrity\":\"signed\",\"paired_by_code\":false,\"pending\":false,"
          "\"paired_at\":\"2024-01-01T00:00:00Z\",\"revoked_at\":null,\"stored_assets\":2,"
          "\"stored_bytes\":220,\"last_stored_at\":\"2024-04-01T00:00:00Z\",\"folder\":null}");
}

// The list is read again after every change, whichever connection made it, and never keeps
// what a transaction that was rolled back had changed.
TEST_F(Phones, TheListFollowsEveryChangeOfTheIndex) {
  const Uuid phone = pair("04ab");
  // Gives -1 when the list can't be read or doesn't hold exactly one phone, a value that no
  // expected count equals.
  const auto stored = [&] {
    const auto rows = store().list_devices();
    EXPECT_TRUE(rows && rows->size() == 1u);
    return rows && rows->size() == 1u ? (*rows)[0].stored_assets : -1;
  };
  const auto item = [&](std::string_view key) {
    return fmt::format(
        "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
        "updated_at, stored_at) VALUES ('{}', '{}', 'l', 'photo', 'stored', 't', 't', 't')",
        key, uuid_text(phone));
  };
  EXPECT_EQ(stored(), 0);
  run_sql(item("k1"));
  EXPECT_EQ(stored(), 1);

  {
    // A second connection's writes don't show in the store connection's own total of changes, only
    // in its data_version, so this covers the other half of the index version.
    auto other =
        sqlite::Connection::open(layout::index_path(library_.layout()), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute("PRAGMA busy_timeout = 5000"));
    ASSERT_TRUE(other->execute(item("k2")));
  }
  EXPECT_EQ(stored(), 2);

  // The transaction is open on the store's own connection, which is why the uncommitted k3 is
  // already counted. After the rollback the count must fall back to 2, though SQLite's total of
  // changes doesn't go back; a count kept from inside the transaction would still say 3.
  run_sql("BEGIN");
  run_sql(item("k3"));
  EXPECT_EQ(stored(), 3);
  run_sql("ROLLBACK");
  EXPECT_EQ(stored(), 2);
}

// Leaves two phones in use, one removed phone and one open token under the first key, then opens
// the same library with another key and resets it.
TEST_F(Phones, NewKeysUnsignEveryRowAndDeleteEveryToken) {
  const auto a = pair(phone_key('a'));
  pair(phone_key('b'), /*by_code=*/true);
  const auto gone = pair(phone_key('c'));
  ASSERT_EQ(store().remove_device(gone), true);
  ASSERT_TRUE(store().create_pairing_token(std::nullopt, false, std::nullopt, kNoon));
  close();

  auto opened = open(/*key_seed=*/2);
  ASSERT_TRUE(opened) << opened.error().message();
  const auto must_pair = opened->reset_macs();
  ASSERT_TRUE(must_pair) << must_pair.error().message();
  // Three phones were paired and one of them removed, so 3 - 1 = 2 have to pair again.
  EXPECT_EQ(*must_pair, 2u);
  const auto rows = opened->list_devices();
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.integrity, RowIntegrity::Unsigned) << row.device_id;
  }
  EXPECT_EQ(opened->conn().query_int64("SELECT COUNT(*) FROM pairing_tokens"), 0);
  EXPECT_EQ(ok(opened->check_device(a)), std::optional<DeviceAuth>{});
  // The list is read with the new key, which shows that it was signed again. The removed phone is
  // still in it, because the reset clears MACs and not revoked_at.
  const auto list = read_removed_phones(/*key_seed=*/2);
  ASSERT_TRUE(std::holds_alternative<std::vector<RemovedPhone>>(list));
  EXPECT_EQ(std::get<std::vector<RemovedPhone>>(list).front().device_id, uuid_text(gone));
}

}  // namespace
}  // namespace glimmerbox_core::server::store
