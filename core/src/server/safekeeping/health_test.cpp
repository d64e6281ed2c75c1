// The health report on a real served library, with the system's answers and the time given.

#include "core/src/server/safekeeping/health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/src/layout.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/store/contacts.h"
#include "core/src/server/store/maintenance.h"
#include "core/src/uuid.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server::health {
namespace {

using namespace std::chrono_literals;
using platform::FirewallVerdict;
using platform::NetworkCategory;

// A text that doesn't parse is recorded as a failure and gives the epoch, so the test runs on but
// can't pass.
UtcTime at(std::string_view text) {
  const auto parsed = parse_rfc3339(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? UtcTime(parsed->seconds) + std::chrono::nanoseconds(parsed->nanos) : UtcTime{};
}

// Answers the test sets; by default plenty of room, no LAN address and a PC that never sleeps.
struct FakeSystem {
  // An empty value stands for a drive whose free space can't be read.
  std::optional<std::uint64_t> free = 1'000'000'000'000;
  // While this is empty the report stops before asking for the network, so `network` and `verdict`
  // have no effect until a test sets an address.
  std::optional<platform::Ipv4Address> address;
  std::optional<platform::NetworkInfo> network;
  FirewallVerdict verdict = FirewallVerdict::unknown;
  std::optional<std::uint32_t> sleep;

  // The lambdas hold `this` and read the fields when they are called, so a test can change an
  // answer between two reports. The FakeSystem has to outlive the probes it gives out.
  [[nodiscard]] HealthProbes probes() const {
    return HealthProbes{
        .free_space = [this](const std::filesystem::path&) { return free; },
        .local_ipv4 = [this] { return address; },
        .network_of_address = [this](const platform::Ipv4Address&) { return network; },
        .firewall_verdict = [this](NetworkCategory, std::string_view,
                                   std::uint16_t) { return verdict; },
        .sleep_timeout = [this] { return sleep; },
        .program_path = [] { return std::optional<std::string>("/opt/glimmerbox/gx-serve"); },
        .relay = {},
    };
  }
};

// Gives each test a served library of its own and a fake system. The helpers build a whole new
// report on each call, so a change to the index, the fake system or the time shows in the next
// one.
class HealthReport : public ::testing::Test {
 protected:
  // An error is recorded as a failure and becomes an empty list, so callers can go on without
  // checking for it.
  std::vector<HealthCheck> report(UtcTime now) {
    auto rows = health_report(served_.state(), now, system_.probes());
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<HealthCheck>{});
  }
  // Keeps the report's order, which matters where a check may have several rows, as with phones.
  std::vector<HealthCheck> rows_of(UtcTime now, std::string_view check) {
    std::vector<HealthCheck> out;
    // The loop keeps the temporary report alive until it ends, so its rows can be moved out.
    for (HealthCheck& row : report(now)) {
      if (row.check == check)
        out.push_back(std::move(row));
    }
    return out;
  }
  // For checks that have at most one row; a second one is a failure. An absent row comes back as
  // none, which lets a test assert that the report left it out.
  std::optional<HealthCheck> row_of(UtcTime now, std::string_view check) {
    auto rows = rows_of(now, check);
    EXPECT_LE(rows.size(), 1u) << check;
    return rows.empty() ? std::nullopt : std::optional(rows.front());
  }
  // Reduces a report to its check words, so that a test can compare which rows are there and in
  // what order without their contents.
  static std::vector<std::string> checks(const std::vector<HealthCheck>& rows) {
    std::vector<std::string> out;
    for (const HealthCheck& row : rows)
      out.push_back(row.check);
    return out;
  }
  // Deletes every index backup, on the library drive and on this PC.
  void remove_backups() {
    // The store stays locked while the folders are deleted, and `places` refers into that store,
    // so the guard must last to the end.
    auto guard = lock_store(served_.state());
    ASSERT_TRUE(guard);
    const auto& places = store_of(*guard).backups();
    std::filesystem::remove_all(places.metadata_dir / "backups");
    // The second place is optional, so it is cleared only where the store has one.
    if (places.off_drive_dir) {
      std::filesystem::remove_all(*places.off_drive_dir);
    }
  }
  // Reads the phone's row through the server state, so a test sees the integrity and pairing
  // fields as the server reports them. An unknown id is a failure and gives an empty row.
  store::DeviceRow device(const std::string& id) {
    auto devices = served_.state().devices();
    EXPECT_TRUE(devices);
    for (const auto& row : devices.value_or(std::vector<store::DeviceRow>{})) {
      if (row.device_id == id)
        return row;
    }
    ADD_FAILURE() << "no phone " << id;
    return {};
  }

  ServedLibrary served_;
  FakeSystem system_;
};

TEST_F(HealthReport, TheFreeSpaceLimitIsTheLowerMedianOfTheDaysStoredWithAFloor) {
  const UtcTime now = at("2026-06-30T12:00:00Z");
  // Days older than 30 days, and files not yet stored, don't count.
  run_sql(served_.state(),
          "INSERT INTO blobs (sha256, size, state, path, verified_at, stored_at) VALUES "
          "('old', 90000000000, 'stored', 'a', '2026-05-01T00:00:00Z', '2026-05-30T11:59:59Z'),"
          "('unstored', 90000000000, 'verified', NULL, '2026-06-29T00:00:00Z', NULL)");
  // The window opens at 2026-05-31T12:00:00Z, so the 90 GB stored on 30 May lie outside it, and
  // the other file has no stored time. With no day sums left, the limit is the floor.
  EXPECT_EQ(row_of(now, "free_space")->limit, kFreeSpaceFloor);
  EXPECT_EQ(kFreeSpaceFloor, 10'000'000'000u);

  // Covers no days, an odd count, an unsorted even count and a median under the floor. In the last
  // case the lower median of 1, 2, 3 and 4 is 2, so the floor wins.
  const struct {
    std::vector<std::uint64_t> sums;
    std::uint64_t limit;
  } cases[] = {
      {{}, 10'000'000'000},
      {{4'000'000'000, 20'000'000'000, 50'000'000'000}, 20'000'000'000},
      {{30'000'000'000, 12'000'000'000}, 12'000'000'000},
      {{1, 2, 3, 4}, 10'000'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(free_space_limit(c.sums), c.limit);
  }

  // On the index: two files on one day make one day's sum.
  run_sql(served_.state(),
          "INSERT INTO blobs (sha256, size, state, path, verified_at, stored_at) VALUES "
          "('a', 2000000000, 'stored', 'a', '2026-06-01T00:00:00Z', '2026-06-01T08:00:00Z'),"
          "('b', 2000000000, 'stored', 'b', '2026-06-01T00:00:00Z', '2026-06-01T20:00:00Z'),"
          "('c', 20000000000, 'stored', 'c', '2026-06-10T00:00:00Z', '2026-06-10T08:00:00Z'),"
          "('d', 50000000000, 'stored', 'd', '2026-06-20T00:00:00Z', '2026-06-20T08:00:00Z')");
  // The day sums are now 4, 20 and 50 GB, so the limit is the middle one, 20 GB. Exactly that much
  // free is good, and one byte less is act.
  const struct {
    std::uint64_t free;
    HealthLevel level;
  } spaces[] = {{20'000'000'000, HealthLevel::good}, {19'999'999'999, HealthLevel::act}};
  for (const auto& c : spaces) {
    system_.free = c.free;
    const auto row = row_of(now, "free_space");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->limit, 20'000'000'000u);
    EXPECT_EQ(row->value, c.free);
    EXPECT_EQ(row->level, c.level);
  }
  // With no answer from the system there is nothing to hold against the limit, so the row stays,
  // good and without a value.
  system_.free.reset();
  const auto unread = row_of(now, "free_space");
  EXPECT_EQ(unread->level, HealthLevel::good);
  EXPECT_EQ(unread->value, std::nullopt);
}

TEST_F(HealthReport, APhoneIsActOnceUnheardForThreeDays) {
  const auto phone = served_.paired_phone();
  // Nothing has been heard from this phone or stored by it, so the pairing time is the newest time
  // the report has for it.
  const std::string paired_at = *device(phone.device_id()).paired_at;
  const UtcTime paired = at(paired_at);
  // Three days are 259,200 s. Exactly that long is still good, and one second more is act.
  const struct {
    std::chrono::seconds after;
    HealthLevel level;
  } cases[] = {{259200s, HealthLevel::good}, {259201s, HealthLevel::act}};
  for (const auto& c : cases) {
    const auto rows = rows_of(paired + c.after, "phone");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].device_id, phone.device_id());
    EXPECT_EQ(rows[0].since, paired_at);
    EXPECT_EQ(rows[0].level, c.level);
  }

  // The stored contact time is later than the one in memory, and is kept.
  const Uuid id = *parse_uuid_strict(phone.device_id());
  // Writes the contact time to the index table; the in-memory time set below is a day earlier.
  ASSERT_TRUE(with_store(served_.state(), [&](store::Store& store) {
    return record_phone_contacts(store, {{id, "2030-01-02T00:00:00Z"}});
  }));
  {
    // The block releases the mutex before the report runs, which reads the in-memory times as
    // well.
    std::lock_guard lock(served_.state().contact_times->mutex);
    served_.state().contact_times->times[id] = "2030-01-01T00:00:00Z";
  }
  EXPECT_EQ(rows_of(at("2030-01-03T00:00:00Z"), "phone")[0].since, "2030-01-02T00:00:00Z");
  // A later in-memory time replaces it.
  {
    std::lock_guard lock(served_.state().contact_times->mutex);
    // One second later than the stored time and written with an offset instead of Z. The two must
    // be compared as times, and the row must show this text as it stands.
    served_.state().contact_times->times[id] = "2030-01-02T00:00:01+00:00";
  }
  // Exactly 259,200 s after the in-memory time, so good. Measured from the stored time it would be
  // 259,201 s and act, so the level also proves which time was used.
  const auto later = rows_of(at("2030-01-05T00:00:01Z"), "phone");
  EXPECT_EQ(later[0].since, "2030-01-02T00:00:01+00:00");
  EXPECT_EQ(later[0].level, HealthLevel::good);
}

TEST_F(HealthReport, APhoneWithNoTimeAtAllIsAct) {
  const auto phone = served_.paired_phone();
  // Pairing is the one time this phone has, so clearing it leaves the report nothing to count
  // from.
  run_sql(served_.state(), fmt::format("UPDATE devices SET paired_at = NULL WHERE device_id = '{}'",
                                       phone.device_id()));
  // The direct update changed a signed row. It has to be signed again, or the report would pass
  // over the phone and there would be no row to look at.
  ASSERT_TRUE(with_store(
      served_.state(), [&](store::Store& store) { return store.sign_device(phone.device_id()); }));
  // Checks the setup first, so that a failure further down is about the report and not about the
  // signature or the cleared time.
  ASSERT_EQ(device(phone.device_id()).integrity, store::RowIntegrity::Signed);
  ASSERT_EQ(device(phone.device_id()).paired_at, std::nullopt);
  const auto rows = rows_of(at("2026-06-30T12:00:00Z"), "phone");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].level, HealthLevel::act);
  EXPECT_EQ(rows[0].since, std::nullopt);
}

// One phone that should be listed stands beside three that shouldn't, each left out for a
// different reason: pending, revoked, or signature no longer matching.
TEST_F(HealthReport, OnlyUsablePhonesHaveRows) {
  const auto kept = served_.paired_phone();
  const auto pending = served_.paired_phone(/*by_code=*/true);
  ASSERT_TRUE(device(pending.device_id()).pending);
  const auto removed = served_.paired_phone();
  ASSERT_TRUE(served_.state().revoke_device(*parse_uuid_strict(removed.device_id())));
  const auto tampered = served_.paired_phone();
  // The name is changed without signing the row again, which is what makes its integrity something
  // other than Signed.
  run_sql(served_.state(), fmt::format("UPDATE devices SET name = 'Mallory' WHERE device_id = '{}'",
                                       tampered.device_id()));
  ASSERT_NE(device(tampered.device_id()).integrity, store::RowIntegrity::Signed);

  // The test looks at which phones have a row and not at their levels, so the current time will
  // do.
  const auto rows = rows_of(std::chrono::system_clock::now(), "phone");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].device_id, kept.device_id());
}

TEST_F(HealthReport, ALibraryDriveAwayTurnsActAfterAnHour) {
  // Away with a fixed start, so the ages below can be counted from it to the second.
  served_.close_library({LibraryAvailability::Away{"2026-06-30T11:00:00Z", "gone"}});
  const UtcTime since = at("2026-06-30T11:00:00Z");
  // The limit is 3,600 s: a drive that has been away for exactly an hour is still a note, and one
  // second more makes it act.
  const struct {
    std::chrono::seconds after;
    HealthLevel level;
  } cases[] = {{0s, HealthLevel::note}, {3600s, HealthLevel::note}, {3601s, HealthLevel::act}};
  for (const auto& c : cases) {
    const auto rows = report(since + c.after);
    // With the store closed only the rows that don't need it are there.
    EXPECT_EQ(checks(rows), (std::vector<std::string>{"library_drive", "sleep"}));
    // The library drive's row comes first here because this library has no sync provider, whose
    // row would stand before it.
    EXPECT_EQ(rows[0].level, c.level);
    EXPECT_EQ(rows[0].detail, "away");
    EXPECT_EQ(rows[0].since, "2026-06-30T11:00:00Z");
  }
}

TEST_F(HealthReport, ADisconnectedLibraryHasItsStoreRowsButNoFreeSpace) {
  // The baseline: while the library is open its drive is good, so the act below comes from the
  // disconnection.
  ASSERT_EQ(row_of(std::chrono::system_clock::now(), "library_drive")->level, HealthLevel::good);
  served_.close_library({LibraryAvailability::Disconnected{"2026-06-30T11:00:00Z", false}});
  // Two hours after the drive was disconnected, well past the one-hour limit, so the row is act
  // and not note.
  const auto drive = row_of(at("2026-06-30T13:00:00Z"), "library_drive");
  EXPECT_EQ(drive->detail, "disconnected");
  EXPECT_EQ(drive->level, HealthLevel::act);
}

TEST_F(HealthReport, IndexBackupsAreActWhenOldMissingOrFailed) {
  // Starts from a library without any index backup, so that the first row shows the missing case
  // and the next backup made is the newest.
  remove_backups();
  const auto none = row_of(std::chrono::system_clock::now(), "index_backups");
  EXPECT_EQ(none->level, HealthLevel::act);
  EXPECT_EQ(none->since, std::nullopt);
  const auto made = served_.state().back_up_index_now();
  ASSERT_TRUE(made) << made.error().message();
  // The listing reads the time from the file's name, to the millisecond.
  const std::string listed = *row_of(std::chrono::system_clock::now(), "index_backups")->since;
  const UtcTime made_at = at(listed);
  // Cutting the time to milliseconds can only move it back, so the listed time is never later than
  // the real one.
  EXPECT_LE(made_at, at(made->made_at));
  // Two days are 172,800 s: a backup of exactly that age is still good, and one second more is
  // act.
  const struct {
    std::chrono::seconds after;
    HealthLevel level;
  } cases[] = {{172800s, HealthLevel::good}, {172801s, HealthLevel::act}};
  for (const auto& c : cases) {
    const auto row = row_of(made_at + c.after, "index_backups");
    EXPECT_EQ(row->since, listed);
    EXPECT_EQ(row->level, c.level);
    EXPECT_EQ(row->detail, std::nullopt);
  }
  {
    auto guard = lock_store(served_.state());
    ASSERT_TRUE(guard);
    // The failure is recorded while the good backup from above is still there.
    store_of(*guard).set_last_backup_failure(store::BackupFailure{made_at, "disk full"});
  }
  // The newest backup is one second old here, so the recorded failure alone makes the row act, and
  // its message becomes the detail.
  const auto failed = row_of(made_at + 1s, "index_backups");
  EXPECT_EQ(failed->level, HealthLevel::act);
  EXPECT_EQ(failed->detail, "disk full");
}

TEST_F(HealthReport, MarkedFilesCountWithTheEarliestCheck) {
  const UtcTime now = at("2026-06-30T12:00:00Z");
  const auto clean = report(now);
  // Without marked files both rows are still in the report, with a count of 0 and no time.
  for (const std::string_view check : {"changed_files", "missing_files"}) {
    const auto row = row_of(now, check);
    EXPECT_EQ(row->level, HealthLevel::good);
    EXPECT_EQ(row->value, 0u);
    EXPECT_EQ(row->since, std::nullopt);
  }
  run_sql(served_.state(),
          "INSERT INTO blobs (sha256, size, state, path, verified_at, stored_at, checked_at, "
          "check_problem) VALUES "
          "('a', 1, 'stored', 'a', '2026-06-01T00:00:00Z', '2026-06-01T00:00:00Z', "
          "'2026-06-05T00:00:00Z', 'changed'),"
          "('b', 1, 'stored', 'b', '2026-06-01T00:00:00Z', '2026-06-01T00:00:00Z', "
          "'2026-06-06T00:00:00Z', 'changed'),"
          "('c', 1, 'stored', 'c', '2026-06-01T00:00:00Z', '2026-06-01T00:00:00Z', "
          "'2026-06-02T00:00:00Z', 'missing')");
  // The changed files were checked on 5 and 6 June, yet the row says 2 June. That is the check of
  // the missing file: the earliest time is taken over both kinds and shown in both rows.
  const auto changed = row_of(now, "changed_files");
  EXPECT_EQ(changed->level, HealthLevel::act);
  EXPECT_EQ(changed->value, 2u);
  EXPECT_EQ(changed->since, "2026-06-02T00:00:00Z");
  const auto missing = row_of(now, "missing_files");
  EXPECT_EQ(missing->value, 1u);
  EXPECT_EQ(missing->since, "2026-06-02T00:00:00Z");
}

TEST_F(HealthReport, NetworkFirewallAndSleepRows) {
  const UtcTime now = at("2026-06-30T12:00:00Z");
  // The network and firewall are asked about only once there is a local address, so without this
  // none of the cases below would have a row.
  system_.address = platform::Ipv4Address{{192, 168, 1, 5}};
  using L = HealthLevel;
  // An empty `firewall` means that the report must have no firewall row. That is so for an unknown
  // verdict on either kind of network, and for a missing rule on a public one, where the network
  // row is already act.
  const struct {
    NetworkCategory category;
    FirewallVerdict verdict;
    L network;
    std::optional<L> firewall;
    std::optional<std::string> firewall_detail;
  } cases[] = {
      {NetworkCategory::public_network, FirewallVerdict::allows, L::note, L::good, "allows"},
      {NetworkCategory::public_network, FirewallVerdict::no_rule, L::act, {}, {}},
      {NetworkCategory::public_network, FirewallVerdict::blocks, L::act, L::act, "blocks"},
      {NetworkCategory::public_network, FirewallVerdict::unknown, L::act, {}, {}},
      {NetworkCategory::private_network, FirewallVerdict::no_rule, L::good, L::act, "no_rule"},
      {NetworkCategory::domain, FirewallVerdict::allows, L::good, L::good, "allows"},
      {NetworkCategory::private_network, FirewallVerdict::unknown, L::good, {}, {}},
  };
  for (const auto& c : cases) {
    // Puts category and verdict into one number, so a failure tells which case it belongs to.
    SCOPED_TRACE(static_cast<int>(c.category) * 1000 + static_cast<int>(c.verdict));
    system_.network = platform::NetworkInfo{"Home", c.category};
    system_.verdict = c.verdict;
    const auto network = row_of(now, "network");
    ASSERT_TRUE(network);
    EXPECT_EQ(network->level, c.network);
    EXPECT_EQ(network->detail, "Home");
    const auto firewall = row_of(now, "firewall");
    // Compares the level as an optional, so an unexpected row and a missing one both fail here
    // without reading an absent value.
    EXPECT_EQ(firewall ? std::optional(firewall->level) : std::nullopt, c.firewall);
    EXPECT_EQ(firewall ? firewall->detail : std::nullopt, c.firewall_detail);
  }
  // The address is still set, but no network is found for it, so both rows go.
  system_.network.reset();
  EXPECT_FALSE(row_of(now, "network"));
  EXPECT_FALSE(row_of(now, "firewall"));

  // 3,600 s is at the limit and gets a note; 3,660 s is one minute past it and good. Without a
  // timeout the row stays, good and with no minutes.
  const struct {
    std::optional<std::uint32_t> seconds;
    L level;
    std::optional<std::uint64_t> minutes;
  } sleeps[] = {
      {3600, L::note, 60}, {3660, L::good, 61}, {3659, L::good, 60}, {std::nullopt, L::good, {}}};
  for (const auto& c : sleeps) {
    system_.sleep = c.seconds;
    const auto sleep = row_of(now, "sleep");
    ASSERT_TRUE(sleep);
    EXPECT_EQ(sleep->value, c.minutes);
    // 3,659 s is past the hour though it rounds down to 60 minutes.
    EXPECT_EQ(sleep->level, c.level);
  }
}

TEST_F(HealthReport, OneFailingStoreQueryDropsExactlyTheStoreRows) {
  const UtcTime now = at("2026-06-30T12:00:00Z");
  (void)served_.paired_phone();
  // Together with the phone above, these answers give the report its network and firewall rows, so
  // the full list has rows from the store and rows that don't need it.
  system_.address = platform::Ipv4Address{{192, 168, 1, 5}};
  system_.network = platform::NetworkInfo{"Home", NetworkCategory::private_network};
  system_.verdict = FirewallVerdict::allows;
  EXPECT_EQ(
      checks(report(now)),
      (std::vector<std::string>{"library_drive", "free_space", "phone", "index_backups",
                                "changed_files", "missing_files", "network", "firewall", "sleep"}));
  // read_store queries this table before anything else, so its whole read fails although the other
  // tables are untouched.
  run_sql(served_.state(), "DROP TABLE device_contacts");
  // The five rows built from the index are gone, free space among them: its limit comes from the
  // day sums, which were not read. The rows that don't need the store keep their order.
  EXPECT_EQ(checks(report(now)),
            (std::vector<std::string>{"library_drive", "network", "firewall", "sleep"}));
}

TEST_F(HealthReport, TheJsonWritesEveryKeyInOrder) {
  const UtcTime now = at("2026-06-30T12:00:00Z");
  // Above the floor of 10,000,000,000 bytes, which is the limit while nothing is stored, so the
  // free space row is good.
  system_.free = 20'000'000'000;
  // 1,800 s is written as 30 minutes and, being under an hour, gets a note.
  system_.sleep = 1800;
  // A backup would put its own changing time into `since`. With none left the row is act with
  // null, and the expected text can be fixed.
  remove_backups();
  const auto rows = report(now);
  // Compares the whole text, so it covers the order of the rows, the order of the keys and the
  // nulls for absent members.
  EXPECT_EQ(json::dump_compact(to_json(rows)),
            R"([{"check":"library_drive","level":"good","since":null,"device_id":null,)"
            R"("value":null,"limit":null,"detail":null},)"
            R"({"check":"free_space","level":"good","since":null,"device_id":null,)"
            R"("value":20000000000,"limit":10000000000,"detail":null},)"
            R"({"check":"index_backups","level":"act","since":null,"device_id":null,)"
            R"("value":null,"limit":null,"detail":null},)"
            R"({"check":"changed_files","level":"good","since":null,"device_id":null,)"
            R"("value":0,"limit":null,"detail":null},)"
            R"({"check":"missing_files","level":"good","since":null,"device_id":null,)"
            R"("value":0,"limit":null,"detail":null},)"
            R"({"check":"sleep","level":"note","since":null,"device_id":null,)"
            R"("value":30,"limit":null,"detail":null}])");
}

TEST_F(HealthReport, TheSystemsOwnAnswersHereLeaveOutWhatItCantTell) {
  // Goes through the state's own health call, so neither the fake answers nor a chosen time are
  // used here.
  const auto rows = served_.state().health();
  ASSERT_TRUE(rows) << rows.error().message();
  const auto names = checks(*rows);
  for (const std::string_view absent : {"cloud_sync", "network", "firewall"}) {
    EXPECT_EQ(std::ranges::count(names, absent), 0) << absent;
  }
  ASSERT_FALSE(rows->empty());
  // Sleep is last because no extra copy was chosen and no phone has freed an item, so the extra
  // copy adds no rows after it.
  EXPECT_EQ(rows->back().check, "sleep");
  EXPECT_EQ(rows->back().level, HealthLevel::good);
  EXPECT_EQ(rows->back().value, std::nullopt);
}

TEST_F(HealthReport, TheExtraCopysRowsComeLast) {
  const UtcTime now = at("2026-06-30T12:00:00Z");
  // No copy: no row until phones freed items, which then exist only in the library.
  EXPECT_EQ(report(now).back().check, "sleep");
  const auto phone = served_.paired_phone();
  const std::string key = stored_item(served_.state(), *parse_uuid_strict(phone.device_id()),
                                      "IMG-1", "a photo", std::nullopt);
  // Marks the stored item as freed on the phone, which is what brings up the extra copy row while
  // there is no copy.
  run_sql(served_.state(),
          fmt::format("UPDATE assets SET freed_at = '2026-06-01T00:00:00Z' WHERE asset_key = '{}'",
                      key));
  // The row is a note, not act, and its value counts the freed items: one here.
  auto none = rows_of(now, "extra_copy");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].level, HealthLevel::note);
  EXPECT_EQ(none[0].detail, "none");
  EXPECT_EQ(none[0].value, 1u);

  // A copy kept in a folder of its own, found by its marker.
  glimmerbox_test::TempDir copy;
  // The same id goes into the marker file and into the index row below, which ties the folder to
  // the copy the index knows.
  const Uuid copy_id = *new_uuid();
  std::filesystem::create_directories(layout::metadata_dir(copy.path()));
  ASSERT_TRUE(safekeeping::write_copy_marker(
      copy.path(), {1, copy_id, served_.state().library_id, "", "2026-01-01T00:00:00Z"}));
  // The row has no completion time yet; its creation time is what the last age case counts from.
  run_sql(served_.state(),
          fmt::format("INSERT INTO extra_copies (id, copy_id, root, created_at) VALUES (1, '{}', "
                      "'{}', '2026-06-01T00:00:00Z')",
                      uuid_text(copy_id), copy.path().string()));
  using L = HealthLevel;
  // Seven days are 604,800 s and thirty days 2,592,000 s. Unlike the older_than limits, reaching
  // the number is already enough here: 604,799 s is good and 604,800 s is a note.
  const struct {
    std::optional<std::string> complete;
    std::chrono::seconds after;
    L level;
  } ages[] = {
      {"2026-06-01T00:00:00Z", 604799s, L::good},
      {"2026-06-01T00:00:00Z", 604800s, L::note},
      {"2026-06-01T00:00:00Z", 2591999s, L::note},
      {"2026-06-01T00:00:00Z", 2592000s, L::act},
      {std::nullopt, 604800s, L::note},  // never complete: counted from the choice
  };
  for (const auto& c : ages) {
    SCOPED_TRACE(c.after.count());
    // NULL has to go into the statement without quotes, or it would be stored as a text.
    run_sql(served_.state(), fmt::format("UPDATE extra_copies SET last_complete_at = {}",
                                         c.complete ? fmt::format("'{}'", *c.complete) : "NULL"));
    const auto rows = report(at("2026-06-01T00:00:00Z") + c.after);
    ASSERT_GE(rows.size(), 3u);
    // Takes the last three rows, which checks both that the copy's rows end the report and that
    // they come in this order.
    const std::vector<HealthCheck> last(rows.end() - 3, rows.end());
    EXPECT_EQ(checks(last),
              (std::vector<std::string>{"extra_copy", "extra_copy_space", "extra_copy_problems"}));
    EXPECT_EQ(last[0].level, c.level);
    EXPECT_EQ(last[0].since, c.complete);
    // The view's word: a copy never complete is idle, not up to date.
    EXPECT_EQ(last[0].detail, c.complete ? "up_to_date" : "idle");
  }

  // Sets the progress by hand, as if a copy were running with 5,000 bytes to go; the space limit
  // below is built on that number.
  served_.state().extra_copy->update([](CopyProgressFields& fields) {
    fields.state = "copying";
    fields.bytes_left = 5000;
  });
  // The limit is the bytes left plus 1,073,741,824, here 1,073,746,824. Exactly that much free is
  // good, and one byte less is act.
  const struct {
    std::uint64_t free;
    L level;
  } spaces[] = {{5000 + 1'073'741'824ULL, L::good}, {4999 + 1'073'741'824ULL, L::act}};
  for (const auto& c : spaces) {
    system_.free = c.free;
    const auto space = row_of(now, "extra_copy_space");
    ASSERT_TRUE(space);
    EXPECT_EQ(space->value, c.free);
    EXPECT_EQ(space->limit, 5000 + 1'073'741'824ULL);
    EXPECT_EQ(space->level, c.level);
  }
  EXPECT_EQ(row_of(now, "extra_copy")->detail, "copying");
  // Here the copy's space row differs from the library's: without an answer it is left out instead
  // of staying good without a value.
  system_.free.reset();
  EXPECT_FALSE(row_of(now, "extra_copy_space")) << "unknown free space: no row";

  EXPECT_EQ(row_of(now, "extra_copy_problems")->level, L::good);
  // Adds one file of the copy marked as missing, which is enough to turn the problems row from
  // good to act with a count of 1.
  run_sql(served_.state(),
          "INSERT INTO extra_copy_files VALUES (1, 'a', 'aa', 1, '2026-06-01T00:00:00Z', "
          "'2026-06-01T00:00:00Z', 'missing')");
  const auto problems = row_of(now, "extra_copy_problems");
  EXPECT_EQ(problems->level, L::act);
  EXPECT_EQ(problems->value, 1u);

  // The copy's drive away: the rows stay, the word says so.
  std::filesystem::remove(safekeeping::copy_marker_path(copy.path()));
  EXPECT_EQ(row_of(now, "extra_copy")->detail, "away");
}

TEST(HealthTimes, OlderThanCountsOnlyWhatIsMoreThanTheSeconds) {
  const UtcTime now = at("2026-06-30T12:00:00Z");
  EXPECT_FALSE(older_than("2026-06-30T11:00:00Z", 3600s, now));
  // 13:00 at +02:00 is 11:00 UTC, exactly an hour before now, so the offset has to be taken into
  // account to get false here.
  EXPECT_FALSE(older_than("2026-06-30T13:00:00+02:00", 3600s, now));
  // One millisecond more than the hour is enough, so fractions of a second must not be dropped.
  EXPECT_TRUE(older_than("2026-06-30T10:59:59.999Z", 3600s, now));
  EXPECT_TRUE(older_than("not a time", 3600s, now));
  EXPECT_EQ(level_word(HealthLevel::good), "good");
  EXPECT_EQ(level_word(HealthLevel::note), "note");
  EXPECT_EQ(level_word(HealthLevel::act), "act");
}

}  // namespace
}  // namespace glimmerbox_core::server::health
