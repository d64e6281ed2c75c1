/*
 * Makes, checks, lists and thins out copies of the index. A new backup is written under a
 * temporary name, checked, flushed and only then given its final name; after that it is copied off
 * the drive and older ones are removed, and failures of these last two steps are only logged. The
 * file name alone carries a backup's time and kind, so the listing parses names and keeps no
 * catalogue, and the code that writes names and the code that parses them must stay in step. The
 * listing's newest-first order is what pruning and the daily check build on. One mutex lets a
 * single backup run at a time in the process.
 */
#include "core/src/index_backup.h"

#include <sqlite3.h>
#include <stdio.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/base/utf8.h"
#include "core/src/index.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"

namespace glimmerbox_core::index_backup {

namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::floor;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kPrefix = "library-";
constexpr std::string_view kExtension = ".db";
constexpr std::string_view kDailyText = "daily";
constexpr std::string_view kBeforeUpgradeText = "before-v";
constexpr std::string_view kTempSuffix = ".tmp";
// "library-" (8) + stamp (20) + "-" (1) + "daily" (5) + ".db" (3) = 37.
constexpr std::size_t kDailyNameLength = 37;
// "library-" (8) + stamp (20) + "-" (1) + "before-v" (8) + at least one digit (1) + ".db" (3) =
// 41.
constexpr std::size_t kBeforeUpgradeNameMin = 41;

// Empty text is no number, which is how a version of "" or a lone "+" gets refused.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that all_digits has passed. Callers give it at most four digits, so the value can't
// overflow.
int digits_value(std::string_view text) {
  int value = 0;
  for (const char c : text) {
    value = value * 10 + (c - '0');
  }
  return value;
}

// The time of a stamp "YYYYMMDDTHHMMSS.mmmZ"; nothing unless it names a real moment.
std::optional<UtcTime> parse_stamp(std::string_view stamp) {
  // The length comes first, as it makes the fixed positions after it valid to read.
  if (stamp.size() != 20 || stamp[8] != 'T' || stamp[15] != '.' || stamp[19] != 'Z') {
    return std::nullopt;
  }
  const auto part = [&](std::size_t at, std::size_t length) { return stamp.substr(at, length); };
  // The date, the clock and the milliseconds: with the four marks checked above, these runs cover
  // all 20 characters.
  for (const auto& [at, length] : {std::pair{0, 8}, std::pair{9, 6}, std::pair{16, 3}}) {
    if (!all_digits(part(at, length))) {
      return std::nullopt;
    }
  }
  const std::chrono::year_month_day date{std::chrono::year{digits_value(part(0, 4))},
                                         std::chrono::month{unsigned(digits_value(part(4, 2)))},
                                         std::chrono::day{unsigned(digits_value(part(6, 2)))}};
  const int hour = digits_value(part(9, 2));
  const int minute = digits_value(part(11, 2));
  const int second = digits_value(part(13, 2));
  // ok() knows the length of each month, so 20230229 is refused while 20240229 passes. A leap
  // second written as 60 is refused too.
  if (!date.ok() || hour >= 24 || minute >= 60 || second >= 60) {
    return std::nullopt;
  }
  return UtcTime{std::chrono::sys_days{date} + std::chrono::hours{hour} +
                 std::chrono::minutes{minute} + seconds{second} +
                 milliseconds{digits_value(part(16, 3))}};
}

// The before-upgrade version of a name: an optional "+", then decimal digits, at least 1 and
// within a signed 64-bit integer.
std::optional<std::int64_t> parse_version(std::string_view text) {
  // from_chars takes no plus sign, so it is dropped here. Only one is: "++1" fails the digit
  // check.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (!all_digits(text)) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number above 9223372036854775807 gives an error from from_chars, and "0" falls to the last
  // condition.
  if (error != std::errc() || end != text.data() + text.size() || value < 1) {
    return std::nullopt;
  }
  return value;
}

struct ParsedName {
  UtcTime time;
  BackupKind kind;
};

// Byte for byte, case sensitive: anything else in a backups folder is not a backup.
std::optional<ParsedName> parse_backup_name(std::string_view name) {
  // The prefix and the stamp fill positions 0 to 27, so the dash is at 28. The size is tested
  // before that position is read.
  if (!name.starts_with(kPrefix) || !name.ends_with(kExtension) || name.size() < 29 ||
      name[28] != '-') {
    return std::nullopt;
  }
  BackupKind kind;
  // The length alone tells the two kinds apart: 37 is daily, 41 or more is before an upgrade, and
  // lengths between them are no backup. A daily name leaves `kind` as it was made.
  if (name.size() == kDailyNameLength) {
    if (name.substr(29, 5) != kDailyText) {
      return std::nullopt;
    }
  } else {
    if (name.size() < kBeforeUpgradeNameMin || name.substr(29, 8) != kBeforeUpgradeText) {
      return std::nullopt;
    }
    // The version runs from position 37 to the extension.
    // "library-20240229T235959.123Z-before-v11.db" has 42 characters, so 42 - 37 - 3 = 2 of them
    // are taken: "11".
    const auto version = parse_version(name.substr(37, name.size() - 37 - kExtension.size()));
    if (!version) {
      return std::nullopt;
    }
    kind = BackupKind::before_upgrade(*version);
  }
  const auto time = parse_stamp(name.substr(8, 20));
  if (!time) {
    return std::nullopt;
  }
  return ParsedName{*time, kind};
}

// For cleaning up where another error is already on its way to the caller, or where a leftover
// does no harm; the result is dropped on purpose.
void remove_quietly(const fs::path& path) {
  (void)platform::remove_file(path);
}

// A backup cut short leaves its copy under "<name>.tmp", and as a backup's name carries its moment,
// no later backup takes that name again. Backups of one folder are made one at a time, so every
// such copy found there before a backup is a leftover of an earlier one.
void remove_leftover_copies(const fs::path& folder) {
  // A folder that can't be read, or a failing step through it, ends the scan without an error:
  // clearing leftovers must not stop a backup.
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // Without its suffix the name must be a full backup name, so other programs' .tmp files stay
    // where they are.
    if (!name.ends_with(kTempSuffix) ||
        !parse_backup_name(std::string_view(name).substr(0, name.size() - kTempSuffix.size()))) {
      continue;
    }
    std::error_code ignored;
    // is_regular_file follows links, so a link to a file would pass it; the second test keeps
    // links out.
    if (entry->is_regular_file(ignored) && !entry->is_symlink(ignored)) {
      remove_quietly(entry->path());
    }
  }
}

// A backups folder, private to this user whatever the umask, with the folders above it made as
// the umask says (they are the user's own) when they are missing.
CoreResult<void> make_backups_folder(const fs::path& folder) {
  if (auto made =
          platform::make_folders_flushed(folder.parent_path(), platform::FolderAccess::FollowUmask);
      !made) {
    return std::unexpected(io_error_at(made.error().path, made.error().error));
  }
  if (auto made = platform::make_private_folder(folder); !made) {
    return std::unexpected(io_error_at(folder, made.error().error));
  }
  return {};
}

// Runs the places' test seam once from SQLite's progress handler while the copy is made, and
// takes the handler off again at the end.
class WhileCopying {
 public:
  WhileCopying(sqlite::Connection& connection, const std::function<void()>& seam)
      : connection_(connection), seam_(seam) {
    // SQLite keeps one progress handler per connection, so without a seam nothing is set and a
    // handler already there is left alone.
    if (seam_) {
      sqlite3_progress_handler(connection_.handle(), kSeamSteps, &WhileCopying::step, this);
    }
  }
  // SQLite holds a pointer to this object, so the handler must be gone before the object is.
  ~WhileCopying() {
    if (seam_) {
      sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr);
    }
  }
  WhileCopying(const WhileCopying&) = delete;
  WhileCopying& operator=(const WhileCopying&) = delete;

 private:
  static constexpr int kSeamSteps = 100;

  // SQLite calls back through a plain function pointer, so the object comes in as `self`.
  // Returning 0 lets the statement go on; any other value would interrupt it.
  static int step(void* self) {
    auto& seam = *static_cast<WhileCopying*>(self);
    if (!seam.called_) {
      // Set before the call, so that the seam doesn't run a second time if it causes another
      // callback itself.
      seam.called_ = true;
      seam.seam_();
    }
    return 0;
  }

  // Both are held by reference and must outlive this object.
  sqlite::Connection& connection_;
  const std::function<void()>& seam_;
  bool called_ = false;
};

// A backup removes the leftover copies in its folder before it starts, which is only right while
// no other backup is being made there.
std::mutex& backups_in_progress() {
  static std::mutex mutex;
  return mutex;
}

std::string made_at_text(UtcTime time) {
  // Only times whose year has four digits reach here: stamps are parsed from four digits, and
  // making a backup checks its time first.
  return format_rfc3339(time).value_or(std::string());
}

}  // namespace

// This text becomes part of the file name, "before-v11" for version 11, and parse_backup_name must
// be able to read it back.
std::string BackupKind::text() const {
  if (is_daily()) {
    return std::string(kDailyText);
  }
  return fmt::format("{}{}", kBeforeUpgradeText, version);
}

// Takes exactly the words that to_json writes for a location; other text, or another case, gives
// nothing.
std::optional<Location> parse_location(std::string_view text) {
  if (text == "library") {
    return Location::library;
  }
  if (text == "this_pc") {
    return Location::this_pc;
  }
  return std::nullopt;
}

BackupPlaces backup_places(fs::path metadata_dir, const Uuid& library_id,
                           const std::optional<fs::path>& index_backups_dir,
                           IdentityCheck check_identity) {
  BackupPlaces places{std::move(metadata_dir), std::nullopt, std::move(check_identity), {}};
  if (index_backups_dir) {
    // Each library gets a folder of its own named by its id. copy_backup_off_drive deletes every
    // other backup in that folder, so two libraries must never share one.
    places.off_drive_dir = *index_backups_dir / uuid_text(library_id);
  }
  return places;
}

fs::path backups_dir(const fs::path& metadata_dir) {
  return metadata_dir / kBackupsDirName;
}

// Cuts to milliseconds and never rounds up: 23:59:59.1239 becomes "235959.123". Flooring also
// keeps the clock parts from going negative for times before 1970.
std::string backup_stamp(UtcTime time) {
  const auto in_ms = floor<milliseconds>(time);
  const auto day = floor<days>(in_ms);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{in_ms - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

// A missing folder means no backups yet and gives an empty list. Any other failure fails the whole
// listing, so that a caller never acts on part of it.
CoreResult<std::vector<BackupFile>> read_backup_folder(const fs::path& folder, Location location) {
  std::vector<BackupFile> backups;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      return backups;
    }
    return std::unexpected(io_error_at(folder, error));
  }
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) {
      return std::unexpected(io_error_at(folder, error));
    }
    const auto name = entries->path().filename().native();
    const auto parsed = parse_backup_name(name);
    if (!parsed) {
      continue;
    }
    std::error_code status_error;
    // Links are left out even when they lead to a regular file.
    if (!entries->is_regular_file(status_error) || entries->is_symlink(status_error)) {
      continue;
    }
    // Time and kind come from the name, not from the file's dates, so a copied or restored file
    // keeps its place in the list.
    backups.push_back(BackupFile{name, location, parsed->kind, made_at_text(parsed->time),
                                 entries->path(), parsed->time});
  }
  // A failed increment turns the iterator into the end one and so ends the loop; the error must be
  // looked at once more here, or a half-read folder would pass for a full list.
  if (error) {
    return std::unexpected(io_error_at(folder, error));
  }
  // prune_index_backups and back_up_if_due take the first matching entries as the newest, so this
  // order must stay.
  std::stable_sort(backups.begin(), backups.end(),
                   [](const BackupFile& a, const BackupFile& b) { return a.time > b.time; });
  return backups;
}

// Meant for a copy that nothing else has open: it is opened for writing, since changing the
// journal mode can change the file.
CoreResult<void> check_backup_file(const fs::path& path) {
  auto connection = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE);
  if (!connection) {
    return std::unexpected(index::index_error(connection.error()));
  }
  // One file with no write-ahead log beside it, so that it can be copied and restored alone.
  if (auto mode = connection->query_text("PRAGMA journal_mode = DELETE"); !mode) {
    return std::unexpected(index::index_error(mode.error()));
  }
  // A badly damaged file can give a great many answers; three are enough for the message.
  return index::check_quick_check(*connection, "PRAGMA integrity_check", 3);
}

// Keeps a single backup off the drive. The new copy is finished under its temporary name and put
// in place first, and only then do the others go, so a failure on the way leaves the earlier copy
// there.
CoreResult<void> copy_backup_off_drive(const BackupPlaces& places, const BackupFile& backup) {
  if (!places.off_drive_dir) {
    return {};
  }
  const auto& folder = *places.off_drive_dir;
  // The folder of every library's backups and this library's own in it are both private.
  GX_TRY(make_backups_folder(folder.parent_path()));
  GX_TRY(make_backups_folder(folder));
  remove_leftover_copies(folder);
  const auto final_path = folder / backup.name;
  const auto temp_path = folder / (backup.name + std::string(kTempSuffix));
  if (auto copied = platform::copy_file_flushed(backup.path, temp_path); !copied) {
    return std::unexpected(io_error_at(copied.error().path, copied.error().error));
  }
  if (auto replaced = platform::replace_file(temp_path, final_path); !replaced) {
    return std::unexpected(io_error_at(replaced.error().path, replaced.error().error));
  }
  const std::vector<BackupFile> listed = GX_TRY(read_backup_folder(folder, Location::this_pc));
  // Every other backup in the folder goes, whatever its kind or time.
  for (const auto& old : listed) {
    if (old.name == backup.name) {
      continue;
    }
    if (auto removed = platform::remove_file(old.path); !removed) {
      return std::unexpected(io_error_at(old.path, removed.error().error));
    }
  }
  return {};
}

// Walks the list from newest to oldest. Backups made before upgrades have a limit of their own, so
// daily ones never push them out. The newest daily ones are kept outright, and of the older ones
// the newest of each week, until kWeeksKept weeks are filled.
CoreResult<void> prune_index_backups(const fs::path& metadata_dir) {
  const std::vector<BackupFile> listed =
      GX_TRY(read_backup_folder(backups_dir(metadata_dir), Location::library));
  std::vector<const BackupFile*> doomed;
  std::size_t daily_kept = 0;
  std::size_t before_upgrade_kept = 0;
  std::set<std::int64_t> weeks;
  for (const auto& backup : listed) {
    if (!backup.kind.is_daily()) {
      if (before_upgrade_kept < kBeforeUpgradeKept) {
        ++before_upgrade_kept;
      } else {
        doomed.push_back(&backup);
      }
      continue;
    }
    if (daily_kept < kDailyKept) {
      ++daily_kept;
      continue;
    }
    if (weeks.size() < kWeeksKept) {
      // Weeks are counted from the start of 1970, not from a calendar's Monday. Second 0 is in
      // week 0; second -1 divides to 0 with remainder -1, which makes it week -1.
      const auto unix_seconds = floor<seconds>(backup.time).time_since_epoch().count();
      // Floor division, so that times before 1970 fall into their own weeks too.
      const auto week =
          unix_seconds / kSecondsPerWeek - (unix_seconds % kSecondsPerWeek < 0 ? 1 : 0);
      // The insert succeeds only for the first backup met of a week, which is its newest. Once the
      // set is full, all older daily backups go.
      if (weeks.insert(week).second) {
        continue;
      }
    }
    doomed.push_back(&backup);
  }
  // The first removal that fails ends the run; what is left is listed again at the next pruning.
  for (const auto* backup : doomed) {
    if (auto removed = platform::remove_file(backup->path); !removed) {
      return std::unexpected(io_error_at(backup->path, removed.error().error));
    }
    log::info(kLogTarget, "old index backup removed", {{"name", backup->name}});
  }
  return {};
}

CoreResult<sqlite::Connection> open_backup_reader(const fs::path& path) {
  // Opened without SQLite's mutex, so the connection may be used by one thread at a time only.
  auto connection = sqlite::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!connection) {
    return std::unexpected(index::index_error(connection.error()));
  }
  if (auto set = connection->set_busy_timeout(index::kBusyTimeoutMs); !set) {
    return std::unexpected(sqlite::database_error(set.error()));
  }
  return *std::move(connection);
}

// The connection must not be inside a transaction, as SQLite refuses VACUUM there. An error means
// that no backup has its final name; once it has, the call succeeds.
CoreResult<BackupFile> make_index_backup(const BackupPlaces& places, sqlite::Connection& connection,
                                         const BackupKind& kind, UtcTime now) {
  assert(places.check_identity && "backup places always carry the library's identity check");
  // Held to the end of the function: the copy off the drive and the pruning delete files in these
  // folders as well.
  const std::lock_guard one_at_a_time(backups_in_progress());
  // Comes before any folder is made or file removed, so that nothing is touched at this path when
  // the check fails.
  GX_TRY(places.check_identity());
  // A year of more than four digits would shift the fixed positions in the name, and the backup
  // could never be listed.
  const auto made_at = format_rfc3339(now);
  if (!made_at) {
    return std::unexpected(CoreError::invalid_input(
        "the clock reads a time whose year can't be written in four digits"));
  }
  const auto folder = backups_dir(places.metadata_dir);
  GX_TRY(make_backups_folder(folder));
  remove_leftover_copies(folder);
  const auto name = fmt::format("library-{}-{}.db", backup_stamp(now), kind.text());
  const auto final_path = folder / name;
  const auto temp_path = folder / (name + std::string(kTempSuffix));
  // The scan above skips what isn't a regular file and ignores failures. The path has to be free
  // now, so here a failure counts.
  if (auto removed = platform::remove_file(temp_path); !removed) {
    return std::unexpected(io_error_at(temp_path, removed.error().error));
  }
  // SQLite takes file names as UTF-8, while a Linux path may hold any bytes.
  if (!utf8::is_valid(temp_path.native())) {
    return std::unexpected(
        CoreError::invalid_input(fmt::format("{} isn't valid text", path_text(temp_path))));
  }
  // The target goes in SQLite's URI form, so that no folder name can be read as a URI parameter.
  auto target = sqlite::file_uri(temp_path);
  if (!target) {
    return std::unexpected(index::index_error(target.error()));
  }
  // SQLite writes into an empty file that is there already, keeping its mode; a file it made
  // itself would have the umask's.
  if (auto made = platform::make_private_file(temp_path); !made) {
    return std::unexpected(io_error_at(temp_path, made.error().error));
  }
  // The lambda lets GX_TRY return an SQLite error, and it ends the statement before the file is
  // checked or removed.
  auto vacuumed = [&]() -> sqlite::Result<void> {
    // Writes the committed content, including what is still in the write-ahead log, into one
    // compact file and leaves the source as it is.
    sqlite::Statement statement = GX_TRY(connection.prepare("VACUUM INTO ?1"));
    GX_TRY(statement.bind(1, std::string_view(*target)));
    const WhileCopying seam(connection, places.while_copying);
    return statement.run();
  }();
  if (!vacuumed) {
    remove_quietly(temp_path);
    return std::unexpected(index::index_error(vacuumed.error()));
  }
  auto checked = check_backup_file(temp_path);
  // The copy is removed before the next line returns the error, so a failed check leaves nothing
  // behind.
  if (!checked) {
    remove_quietly(temp_path);
  }
  GX_TRY(std::move(checked));
  // The content must be on disk before the final name is given, or a power cut could leave a
  // listed backup with missing data.
  if (auto flushed = platform::flush_file(temp_path); !flushed) {
    remove_quietly(temp_path);
    return std::unexpected(io_error_at(flushed.error().path, flushed.error().error));
  }
  if (auto moved = platform::move_file(temp_path, final_path); !moved) {
    // After a move that did take place nothing is left under the temporary name, so this removes a
    // file only when the move failed.
    remove_quietly(temp_path);
    if (!moved.error().moved) {
      return std::unexpected(io_error_at(moved.error().path, moved.error().error));
    }
    // The backup lies under its name, so it is made.
    log::warn(
        kLogTarget, "index backup moved into place, but finishing the move failed",
        {{"path", final_path}, {"error", io_error_at(moved.error().path, moved.error().error)}});
  }
  log::info(kLogTarget, "index backed up", {{"name", name}});

  // The time here is `now` in full; a later listing reads it back from the name, cut to
  // milliseconds.
  BackupFile backup{name, Location::library, kind, *made_at, final_path, now};
  // The backup is complete by now, so trouble with the second copy must not make the call fail,
  // nor stop an upgrade that waits for it.
  if (auto copied = copy_backup_off_drive(places, backup); !copied) {
    log::warn(kLogTarget, "couldn't copy the index backup off the library drive",
              {{"error", copied.error()}});
  }
  // Runs after the new backup has its name, so that it counts towards the limits.
  if (auto pruned = prune_index_backups(places.metadata_dir); !pruned) {
    log::warn(kLogTarget, "couldn't remove old index backups", {{"error", pruned.error()}});
  }
  return backup;
}

// Gives nothing when no backup is due. Only daily backups in the library's own folder count: one
// made before an upgrade, or a copy off the drive, doesn't put the next one off.
CoreResult<std::optional<BackupFile>> back_up_if_due(const BackupPlaces& places,
                                                     sqlite::Connection& connection, UtcTime now) {
  const std::vector<BackupFile> listed =
      GX_TRY(read_backup_folder(backups_dir(places.metadata_dir), Location::library));
  // A backup dated in the future says nothing about how old the newest real one is; taking it
  // would stop daily backups until a day after its date.
  const auto newest = std::find_if(listed.begin(), listed.end(), [&](const BackupFile& b) {
    return b.kind.is_daily() && b.time <= now;
  });
  // A backup exactly kDailyInterval old is already due for a successor.
  if (newest != listed.end() && now - newest->time < kDailyInterval) {
    return std::optional<BackupFile>{};
  }
  return std::optional<BackupFile>(
      GX_TRY(make_index_backup(places, connection, BackupKind::daily(), now)));
}

CoreResult<std::vector<BackupFile>> list_index_backups(const BackupPlaces& places) {
  std::vector<BackupFile> backups =
      GX_TRY(read_backup_folder(backups_dir(places.metadata_dir), Location::library));
  if (places.off_drive_dir) {
    // If this folder exists but can't be read, the whole listing fails, even though the library's
    // own backups were read.
    std::vector<BackupFile> on_pc =
        GX_TRY(read_backup_folder(*places.off_drive_dir, Location::this_pc));
    backups.insert(backups.end(), std::make_move_iterator(on_pc.begin()),
                   std::make_move_iterator(on_pc.end()));
  }
  // A backup and its copy off the drive have the same name and so the same time; the location then
  // settles their order.
  std::stable_sort(backups.begin(), backups.end(), [](const BackupFile& a, const BackupFile& b) {
    if (a.time != b.time) {
      return a.time > b.time;
    }
    return a.location < b.location;
  });
  return backups;
}

// Opens the file read-only, so looking at a backup neither changes it nor makes a missing one. The
// count needs the `assets` table; without it the result is an error.
CoreResult<BackupSummary> read_backup_summary(const BackupFile& backup) {
  std::error_code error;
  const auto size = fs::file_size(backup.path, error);
  if (error) {
    return std::unexpected(io_error_at(backup.path, error));
  }
  auto connection = sqlite::Connection::open(backup.path, SQLITE_OPEN_READONLY);
  if (!connection) {
    return std::unexpected(index::index_error(connection.error()));
  }
  const auto version = connection->query_int64("PRAGMA user_version");
  if (!version) {
    return std::unexpected(index::index_error(version.error()));
  }
  const auto stored = connection->query_int64("SELECT COUNT(*) FROM assets WHERE state = 'stored'");
  if (!stored) {
    return std::unexpected(index::index_error(stored.error()));
  }
  return BackupSummary{*version, *stored, size};
}

BackupView backup_view(BackupFile file) {
  // Read before `file` is moved into the view. Exactly one of summary and problem is then set, so
  // one unreadable backup still shows up in a list, with its reason.
  auto summary = read_backup_summary(file);
  BackupView view{std::move(file), std::nullopt, std::nullopt};
  if (summary) {
    view.summary = *summary;
  } else {
    view.problem = summary.error().display();
  }
  return view;
}

json::OrderedJson to_json(Location location) {
  return location == Location::library ? "library" : "this_pc";
}

// The two kinds differ in shape: "daily" is a bare string, the other an object such as
// {"before_upgrade": 11}.
json::OrderedJson to_json(const BackupKind& kind) {
  if (kind.is_daily()) {
    return "daily";
  }
  json::OrderedJson object = json::OrderedJson::object();
  object["before_upgrade"] = kind.version;
  return object;
}

// The path and the raw time stay out; name and location together identify the backup to a reader.
json::OrderedJson to_json(const BackupFile& backup) {
  json::OrderedJson object = json::OrderedJson::object();
  object["name"] = backup.name;
  object["location"] = to_json(backup.location);
  object["kind"] = to_json(backup.kind);
  object["made_at"] = backup.made_at;
  return object;
}

json::OrderedJson to_json(const BackupSummary& summary) {
  json::OrderedJson object = json::OrderedJson::object();
  object["schema_version"] = summary.schema_version;
  object["stored_items"] = summary.stored_items;
  object["size_bytes"] = summary.size_bytes;
  return object;
}

// Adds to the file's own keys. Both extra keys are written in each case, with null for the one
// that doesn't apply.
json::OrderedJson to_json(const BackupView& view) {
  json::OrderedJson object = to_json(view.file);
  object["summary"] = view.summary ? to_json(*view.summary) : json::OrderedJson(nullptr);
  object["problem"] = json::or_null(view.problem);
  return object;
}

}  // namespace glimmerbox_core::index_backup
