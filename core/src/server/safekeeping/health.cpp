/*
 * Works out the rows of the health report for a served library and writes them as JSON.
 * health_report copies the library's availability, folder and sync provider under the slot's
 * mutex, then gathers the index facts with read_store, and hands these copies and the probes to
 * the helpers that push rows. The order of the pushes is the order of the report: cloud sync,
 * library drive, index rows, relay, network, sleep, extra copy. The index facts are all or
 * nothing, so one failed query leaves out the whole group built from them. Ages are measured by
 * older_than against the caller's `now`, not against a clock read here.
 */
#include "core/src/server/safekeeping/health.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <variant>

#include "core/src/platform/drives.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/state.h"
#include "core/src/server/store/blob_checks.h"
#include "core/src/server/store/contacts.h"
#include "core/src/server/store/maintenance.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::health {
namespace {

// What the report reads from the index in one pass of the store lock.
struct StoreFacts {
  // Last contact by device id, merged in read_store from the index table and the times held in
  // memory.
  std::map<std::string, std::string> contacts;
  std::vector<store::DeviceRow> phones;
  // Bytes stored per calendar day, one entry for each day that has stored files; days without any
  // have no entry and so don't pull the median down.
  std::vector<std::uint64_t> day_sums;
  std::optional<std::string> newest_backup;
  std::optional<std::string> backup_failure;
  std::uint64_t changed = 0;
  std::uint64_t missing = 0;
  // One time for both kinds of marked files, so the changed and the missing row share it.
  std::optional<std::string> earliest_check;
};

// A null sum counts as 0. A negative number is raised to 0 before the cast, since as an unsigned
// value it would turn into a huge one.
std::uint64_t count_of(const sqlite::Statement& row, int column) {
  return row.is_null(column)
             ? 0
             : static_cast<std::uint64_t>(std::max<std::int64_t>(row.column_int64(column), 0));
}

// Runs under the caller's store lock. Each GX_TRY returns at the first failure, so a partly filled
// StoreFacts never reaches the caller.
ApiResult<StoreFacts> read_store(store::Store& store, const ServerState& state, UtcTime now) {
  auto& conn = store.conn();
  StoreFacts facts;
  auto contacts =
      GX_TRY(store::sql::prepare(conn, "SELECT device_id, last_seen_at FROM device_contacts"));
  while (GX_TRY(store::sql::step(contacts))) {
    facts.contacts[contacts.column_text(0).value_or("")] = contacts.column_text(1).value_or("");
  }
  for (const auto& [id, time] : phones_last_heard(state)) {
    // operator[] adds an empty text for a phone that has a time in memory but no row in the table,
    // so such a phone still gets an entry. The key must be the same text as device_id, because
    // add_store_rows looks it up by that.
    std::string& kept = facts.contacts[uuid_text(id)];
    // The newer time wins whichever side it comes from; on a tie the one from memory is taken.
    if (!later_than(kept, time)) {
      kept = time;
    }
  }
  facts.phones = GX_TRY(store.list_devices());

  // The window opens 2,592,000 s (30 days) before now. The bound is written as text because the
  // query compares it with stored_at as text.
  const auto from = format_rfc3339(now - kStoredDaysWindow);
  if (!from) {
    return std::unexpected(ApiError::internal("formatting a time: out of range"));
  }
  // The first ten characters of stored_at are its date, so files of 2 GB stored at 08:00 and at
  // 20:00 on one day make a single sum of 4 GB.
  auto sums = GX_TRY(
      store::sql::prepare(conn,
                          "SELECT SUM(size) FROM blobs WHERE state = 'stored' AND stored_at >= ?1 "
                          "GROUP BY substr(stored_at, 1, 10)",
                          {*from}));
  while (GX_TRY(store::sql::step(sums))) {
    facts.day_sums.push_back(count_of(sums, 0));
  }

  const store::IndexBackupStatus backups = GX_TRY(store::index_backup_status(store));
  if (backups.newest) {
    facts.newest_backup = backups.newest->made_at;
  }
  facts.backup_failure = backups.last_error;

  // The marked files of the periodic re-check.
  const recheck::CheckProblemCounts counts = GX_TRY(recheck::check_problem_counts(store));
  facts.changed = counts.changed;
  facts.missing = counts.missing;
  facts.earliest_check = counts.earliest;
  return facts;
}

HealthCheck row(std::string_view check, HealthLevel level) {
  HealthCheck line;
  line.check = std::string(check);
  line.level = level;
  return line;
}

// Pushes free space, then one row for each usable phone, then the index backups and the two counts
// of marked files. It works on the copied facts, so it needs no store lock while it calls the
// probe.
void add_store_rows(std::vector<HealthCheck>& rows, const StoreFacts& facts, bool connected,
                    const std::filesystem::path& folder, const HealthProbes& probes, UtcTime now) {
  // Free space is asked for only while the library is open, as the folder lies on the library's
  // drive.
  if (connected) {
    HealthCheck space = row("free_space", HealthLevel::good);
    space.limit = free_space_limit(facts.day_sums);
    space.value = probes.free_space(folder);
    // Having exactly the limit free is still good. When the probe gives no number the row stays
    // good and has a limit but no value.
    if (space.value && *space.value < *space.limit) {
      space.level = HealthLevel::act;
    }
    rows.push_back(std::move(space));
  }
  for (const store::DeviceRow& phone : facts.phones) {
    // A phone must be paired, correctly signed, past its pending state and not revoked to get a
    // row; the others are passed over without a word.
    if (!phone.paired || phone.integrity != store::RowIntegrity::Signed || phone.pending ||
        phone.revoked_at) {
      continue;
    }
    std::optional<std::string> since;
    // Keeps the newest of the times offered and skips absent ones. The text is kept as it was
    // written, so an offset such as +00:00 shows up unchanged in the row.
    const auto consider = [&](const std::optional<std::string>& candidate) {
      if (candidate && (!since || !later_than(*since, *candidate))) {
        since = candidate;
      }
    };
    if (const auto heard = facts.contacts.find(phone.device_id); heard != facts.contacts.end()) {
      consider(heard->second);
    }
    consider(phone.last_stored_at);
    consider(phone.paired_at);
    HealthCheck line = row("phone", HealthLevel::good);
    line.device_id = phone.device_id;
    // A phone without a usable time counts as silent, so it is act with no `since`.
    if (!since || older_than(*since, kPhoneSilentLimit, now)) {
      line.level = HealthLevel::act;
    }
    line.since = since;
    rows.push_back(std::move(line));
  }
  HealthCheck backups = row("index_backups", HealthLevel::good);
  backups.since = facts.newest_backup;
  // A recorded failure is enough for act even when the newest backup is recent; its text then
  // becomes the detail.
  if (!facts.newest_backup || older_than(*facts.newest_backup, kBackupAgeLimit, now) ||
      facts.backup_failure) {
    backups.level = HealthLevel::act;
    backups.detail = facts.backup_failure;
  }
  rows.push_back(std::move(backups));
  for (const auto& [check, count] :
       {std::pair{"changed_files", facts.changed}, std::pair{"missing_files", facts.missing}}) {
    HealthCheck marked = row(check, HealthLevel::good);
    marked.value = count;
    if (count > 0) {
      marked.level = HealthLevel::act;
      marked.since = facts.earliest_check;
    }
    rows.push_back(std::move(marked));
  }
}

// Pushes the network row and, where it adds something, the firewall row. Without a local address
// or a network for it there is neither.
void add_network_rows(std::vector<HealthCheck>& rows, const ServerState& state,
                      const HealthProbes& probes) {
  using platform::FirewallVerdict;
  using platform::NetworkCategory;
  const auto address = probes.local_ipv4();
  if (!address) {
    return;
  }
  const auto network = probes.network_of_address(*address);
  if (!network) {
    return;
  }
  // unknown stands for no verdict: the program's path or the firewall couldn't be had.
  FirewallVerdict verdict = FirewallVerdict::unknown;
  if (const auto program = probes.program_path()) {
    // Port 0 is passed when the state has no listening port.
    const std::uint16_t port = state.listening_port ? state.listening_port->load() : 0;
    verdict = probes.firewall_verdict(network->category, *program, port);
  }
  const bool is_public = network->category == NetworkCategory::public_network;
  HealthCheck net = row("network", HealthLevel::good);
  net.detail = network->name;
  if (is_public) {
    // On a public network nothing short of an allowing firewall is enough: allows gives note,
    // while blocks, no_rule and unknown give act. Other networks stay good here and leave the
    // firewall to its own row.
    net.level = verdict == FirewallVerdict::allows ? HealthLevel::note : HealthLevel::act;
  }
  rows.push_back(std::move(net));
  // An unknown verdict has nothing to report. On a public network a missing rule has already made
  // the network row act, so a second row would say the same thing twice.
  if (verdict == FirewallVerdict::unknown || (is_public && verdict == FirewallVerdict::no_rule)) {
    return;
  }
  HealthCheck wall = row("firewall", HealthLevel::act);
  switch (verdict) {
    case FirewallVerdict::allows:
      wall.level = HealthLevel::good;
      wall.detail = "allows";
      break;
    case FirewallVerdict::blocks:
      wall.detail = "blocks";
      break;
    // A missing rule gets this far only on a network that isn't public, and unknown has already
    // returned above; its label keeps the switch complete.
    case FirewallVerdict::no_rule:
    case FirewallVerdict::unknown:
      wall.detail = "no_rule";
      break;
  }
  rows.push_back(std::move(wall));
}

}  // namespace

std::string_view level_word(HealthLevel level) {
  switch (level) {
    case HealthLevel::note:
      return "note";
    case HealthLevel::act:
      return "act";
    case HealthLevel::good:
      break;
  }
  return "good";
}

json::OrderedJson to_json(const HealthCheck& row) {
  // The ordered object keeps its keys as they are inserted, so the order of these assignments is
  // the order in the output.
  json::OrderedJson out = json::OrderedJson::object();
  out["check"] = row.check;
  out["level"] = level_word(row.level);
  out["since"] = json::or_null(row.since);
  out["device_id"] = json::or_null(row.device_id);
  out["value"] = json::or_null(row.value);
  out["limit"] = json::or_null(row.limit);
  out["detail"] = json::or_null(row.detail);
  return out;
}

json::OrderedJson to_json(const std::vector<HealthCheck>& rows) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const HealthCheck& line : rows) {
    out.push_back(to_json(line));
  }
  return out;
}

bool older_than(std::string_view time, std::chrono::seconds seconds, UtcTime now) {
  const auto parsed = parse_rfc3339(time);
  if (!parsed) {
    return true;
  }
  // The fraction of a second is added back, so a time one millisecond past the limit already
  // counts as older.
  const UtcTime at = parsed->seconds + std::chrono::nanoseconds(parsed->nanos);
  return at < now - seconds;
}

std::uint64_t free_space_limit(std::vector<std::uint64_t> day_sums) {
  // This must come before the index below: size() - 1 on an empty vector wraps around to a huge
  // unsigned number.
  if (day_sums.empty()) {
    return kFreeSpaceFloor;
  }
  std::ranges::sort(day_sums);
  // For an even count this picks the smaller of the two middle sums: with 12 and 30 GB the index
  // is (2 - 1) / 2 = 0, so 12 GB. With 4, 20 and 50 GB it is 1, so 20 GB.
  return std::max(kFreeSpaceFloor, day_sums[(day_sums.size() - 1) / 2]);
}

HealthProbes system_probes() {
  return HealthProbes{
      .free_space = [](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
        const auto free = platform::free_space(path);
        return free ? std::optional(*free) : std::nullopt;
      },
      .local_ipv4 = [] { return platform::local_ipv4(); },
      .network_of_address =
          [](const platform::Ipv4Address& address) {
            return platform::network_of_address(address);
          },
      .firewall_verdict =
          [](platform::NetworkCategory category, std::string_view program, std::uint16_t port) {
            return platform::firewall_verdict(category, program, port);
          },
      .sleep_timeout = [] { return platform::sleep_timeout(); },
      .program_path = []() -> std::optional<std::string> {
        std::error_code error;
        // The error_code form reports a failed read without throwing, and the firewall verdict
        // then stays unknown.
        const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
          return std::nullopt;
        }
        return path.string();
      },
      .relay = {},
  };
}

ApiResult<std::vector<HealthCheck>> health_report(const ServerState& state, UtcTime now,
                                                  const HealthProbes& probes) {
  LibraryAvailability availability;
  std::filesystem::path folder;
  std::optional<std::string> provider;
  {
    // The slot's fields are copied together so that they belong to the same moment, and the mutex
    // is released before the store is locked.
    std::lock_guard lock(state.slot->mutex);
    availability = state.slot->slot.availability;
    folder = state.slot->slot.layout.root;
    provider = state.slot->slot.layout.drive.synced_by;
  }
  std::vector<HealthCheck> rows;
  if (provider) {
    HealthCheck cloud = row("cloud_sync", HealthLevel::note);
    cloud.detail = provider;
    rows.push_back(std::move(cloud));
  }
  HealthCheck drive = row("library_drive", HealthLevel::good);
  const auto went_away = [&](std::string_view word, const std::string& since) {
    drive.detail = std::string(word);
    drive.since = since;
    // A drive gone for up to an hour is a note, longer is act. A `since` that can't be parsed
    // counts as old and gives act at once.
    drive.level = older_than(since, kDriveAwayNote, now) ? HealthLevel::act : HealthLevel::note;
  };
  if (const auto* away = std::get_if<LibraryAvailability::Away>(&availability.value)) {
    went_away("away", away->since);
  } else if (const auto* off =
                 std::get_if<LibraryAvailability::Disconnected>(&availability.value)) {
    went_away("disconnected", off->since);
  }
  const bool connected = std::holds_alternative<LibraryAvailability::Open>(availability.value);
  rows.push_back(std::move(drive));

  std::optional<StoreFacts> facts;
  // The guard lives only as long as this if, so the store is unlocked again before the helpers
  // call the probes. A store that can't be locked or read leaves `facts` empty.
  if (auto guard = lock_store(state)) {
    auto read = read_store(store_of(*guard), state, now);
    if (read) {
      facts = std::move(*read);
    }
  }
  if (facts) {
    add_store_rows(rows, *facts, connected, folder, probes, now);
  }

  if (const auto relay = probes.relay ? probes.relay() : std::nullopt) {
    HealthCheck line = row("relay", HealthLevel::good);
    if (!relay->connected) {
      line.since = relay->down_since;
      line.detail = relay->last_error;
      // Without a known start of the outage there is no age to measure, so the row stays at note.
      line.level = relay->down_since && older_than(*relay->down_since, kRelayDownNote, now)
                       ? HealthLevel::act
                       : HealthLevel::note;
    }
    rows.push_back(std::move(line));
  }

  add_network_rows(rows, state, probes);

  HealthCheck sleep = row("sleep", HealthLevel::good);
  if (const auto timeout = probes.sleep_timeout()) {
    sleep.value = *timeout / 60;
    // The level is taken from the seconds, not from the rounded minutes: 3,659 s shows as 60
    // minutes but is past the limit and stays good.
    if (std::chrono::seconds(*timeout) <= kSleepNoteLimit) {
      sleep.level = HealthLevel::note;
    }
  }
  rows.push_back(std::move(sleep));

  // The copy's drive space through the same seam as the library's.
  const safekeeping::CopySpace space{probes.free_space, safekeeping::system_copy_space().disk_size};
  for (HealthCheck& line : safekeeping::extra_copy_health(state, now, space)) {
    rows.push_back(std::move(line));
  }
  return rows;
}

}  // namespace glimmerbox_core::server::health
