#include "core/src/server/safekeeping/extra_copy_round.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/base/utf8.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/phone_activity.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::safekeeping {
namespace {

constexpr std::string_view kIncomingFolder = "incoming";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kTemporarySuffix = ".tmp";
// Thumbnails and previews, by their library-relative paths: copied after every other file, and
// deleted from the copy once the library no longer lists them.
constexpr std::string_view kThumbsPrefix = ".glimmerbox/thumbs/";
constexpr std::string_view kMetadataPrefix = ".glimmerbox/";

using PurgedList = std::unordered_map<std::string, std::string>;

// Deletes the index snapshots of earlier rounds that ended without cleaning up (the process was
// killed or the PC lost power): each is a whole copy of the index. Only one round runs at a time,
// and this one holds the store lock, so none of them is in use.
void delete_old_snapshots(const std::filesystem::path& incoming) {
  auto entries = platform::list_folder(incoming);
  if (!entries) {
    return;
  }
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.name.starts_with(kSnapshotPrefix) && entry.name.ends_with(kTemporarySuffix)) {
      (void)platform::remove_file(incoming / entry.name);
    }
  }
}

// What the round read under the store lock for the file work that follows.
struct RoundPlan {
  ExtraCopyRow row;
  std::filesystem::path copy_root;
  std::filesystem::path library_root;
  LibraryList library;
  CopyList copy;
  PurgedList purged;
};

// Deletes the index snapshot on every way out of the round.
class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    if (path_) {
      (void)platform::remove_file(*path_);
    }
  }
  void set(std::filesystem::path path) { path_ = std::move(path); }
  [[nodiscard]] const std::filesystem::path& path() const { return *path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

bool is_thumb(std::string_view path) {
  return path.starts_with(kThumbsPrefix);
}

void set_away(CopyProgress& progress) {
  progress.update([](CopyProgressFields& fields) {
    fields.state = std::string(kCopyAway);
    fields.problem.reset();
    fields.root.reset();
  });
}

ApiResult<LibraryList> read_library_list(sqlite::Connection& conn) {
  LibraryList list;
  sqlite::Statement statement = GX_TRY(store::sql::prepare(
      conn,
      "SELECT path, sha256, size FROM blobs WHERE state = 'stored' AND path IS NOT NULL "
      "UNION ALL SELECT path, sha256, size FROM derived"));
  while (GX_TRY(store::sql::step(statement))) {
    list.insert_or_assign(statement.column_text(0).value_or(std::string()),
                          LibraryFile{statement.column_text(1).value_or(std::string()),
                                      static_cast<std::uint64_t>(
                                          std::max<std::int64_t>(statement.column_int64(2), 0))});
  }
  return list;
}

ApiResult<CopyList> read_copy_list(sqlite::Connection& conn, std::int64_t copy_id) {
  CopyList list;
  sqlite::Statement statement = GX_TRY(store::sql::prepare(
      conn,
      "SELECT path, sha256, size, checked_at, problem FROM extra_copy_files WHERE copy_id = ?1",
      {copy_id}));
  while (GX_TRY(store::sql::step(statement))) {
    list.insert_or_assign(
        statement.column_text(0).value_or(std::string()),
        CopyFile{statement.column_text(1).value_or(std::string()),
                 static_cast<std::uint64_t>(std::max<std::int64_t>(statement.column_int64(2), 0)),
                 statement.column_text(3).value_or(std::string()), statement.column_text(4)});
  }
  return list;
}

ApiResult<PurgedList> read_purged_list(sqlite::Connection& conn) {
  PurgedList list;
  sqlite::Statement statement =
      GX_TRY(store::sql::prepare(conn, "SELECT path, sha256 FROM purged_files"));
  while (GX_TRY(store::sql::step(statement))) {
    // Of several rows for one path, the one read last counts.
    list.insert_or_assign(statement.column_text(0).value_or(std::string()),
                          statement.column_text(1).value_or(std::string()));
  }
  return list;
}

// The opening of a round, under the store lock: none when the round ends here (no copy, its
// drive not found, ejected, phones busy), an error when it failed before the snapshot.
ApiResult<std::optional<RoundPlan>> plan_round(const ServerState& state, UtcTime now,
                                               Snapshot& snapshot) {
  const StoreGuard guard = GX_TRY(lock_store(state));
  store::Store& store = store_of(guard);
  std::optional<ExtraCopyRow> row = GX_TRY(load_extra_copy(store.conn()));
  if (!row) {
    return std::nullopt;
  }
  CopyProgress& progress = *state.extra_copy;
  const std::optional<std::filesystem::path> found = locate_copy(*row);
  if (!found) {
    // A drive that was ejected and is plugged in again is copied to again.
    progress.ejected = false;
    progress.update([](CopyProgressFields& fields) {
      fields.root.reset();
      fields.state = std::string(kCopyAway);
    });
    return std::nullopt;
  }
  progress.update([&](CopyProgressFields& fields) { fields.root = *found; });
  if (progress.ejected.load()) {
    set_copy_state(progress, kCopyEjected, std::nullopt);
    return std::nullopt;
  }
  GX_TRY(layout::check_library_identity(store.layout()));
  const std::string time = GX_TRY(rfc3339_text(now));
  GX_TRY(store::sql::execute(store.conn(),
                             "UPDATE extra_copies SET last_seen_at = ?2, root = ?3 WHERE id = ?1",
                             {row->id, time, path_text(*found)}));
  if (phones_busy(state, store, now)) {
    set_copy_state(progress, kCopyWaiting, std::nullopt);
    return std::nullopt;
  }
  RoundPlan plan{*row, *found, store.layout().root, {}, {}, {}};
  plan.library = GX_TRY(read_library_list(store.conn()));
  plan.copy = GX_TRY(read_copy_list(store.conn(), row->id));
  plan.purged = GX_TRY(read_purged_list(store.conn()));

  const std::filesystem::path incoming = layout::metadata_dir(plan.library_root) / kIncomingFolder;
  if (auto made = platform::make_folders_flushed(incoming, platform::FolderAccess::Private);
      !made) {
    return std::unexpected(file_step_failed(incoming, made.error().error.message()));
  }
  delete_old_snapshots(incoming);
  const Uuid name = GX_TRY(new_copy_uuid());
  std::filesystem::path path =
      incoming / fmt::format("{}{}{}", kSnapshotPrefix, uuid_text(name), kTemporarySuffix);
  const std::string path_string = path.string();
  if (!utf8::is_valid(path_string)) {
    return std::unexpected(library_path_not_text());
  }
  // Set before the snapshot is made, so that a part of one left by a failure goes too.
  snapshot.set(path);
  // The snapshot is the whole index: private from its creation, as the index is. VACUUM INTO
  // fills an empty file that is there already.
  if (auto made = platform::make_private_file(path); !made) {
    return std::unexpected(file_step_failed(path, made.error().error.message()));
  }
  GX_TRY(store::sql::execute(store.conn(), "VACUUM INTO ?1", {path_string}));
  return plan;
}

// Deletes what an earlier round left half-copied on the copy.
void delete_leftovers(const std::filesystem::path& copy_root) {
  const std::filesystem::path incoming = layout::metadata_dir(copy_root) / kIncomingFolder;
  auto entries = platform::list_folder(incoming);
  if (!entries) {
    return;
  }
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.name.ends_with(kPartSuffix)) {
      (void)platform::remove_file(incoming / entry.name);
    }
  }
}

// The library files the copy lacks, in path order, thumbnails and previews last.
std::vector<std::pair<std::string, LibraryFile>> choose_files(const RoundPlan& plan) {
  std::vector<std::pair<std::string, LibraryFile>> chosen;
  for (const auto& [path, file] : plan.library) {
    const auto held = plan.copy.find(path);
    if (held == plan.copy.end() || held->second.sha256 != file.sha256 || held->second.problem) {
      chosen.emplace_back(path, file);
    }
  }
  std::ranges::stable_partition(chosen, [](const auto& entry) { return !is_thumb(entry.first); });
  return chosen;
}

// How one chosen file went.
enum class FileStep {
  recorded,
  not_as_stored,
  // The round ends with the state word as it is now.
  end_round,
  // The copy's drive couldn't be written: `write_error` says why.
  write_failed,
};

struct FileOutcome {
  FileStep step = FileStep::recorded;
  std::string why;
};

ApiResult<void> record_copied(const ServerState& state, const RoundPlan& plan,
                              const std::string& path, const LibraryFile& file,
                              const std::string& time) {
  const StoreGuard guard = GX_TRY(lock_store(state));
  store::Store& store = store_of(guard);
  GX_TRY(layout::check_library_identity(store.layout()));
  GX_TRY(store::sql::execute(
      store.conn(),
      "INSERT INTO extra_copy_files (copy_id, path, sha256, size, copied_at, checked_at, problem) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5, NULL) "
      "ON CONFLICT (copy_id, path) DO UPDATE SET "
      "sha256 = excluded.sha256, size = excluded.size, copied_at = excluded.copied_at, "
      "checked_at = excluded.checked_at, problem = NULL",
      {plan.row.id, path, file.sha256, static_cast<std::int64_t>(file.size), time}));
  return {};
}

// One chosen file: onto the copy unless it is there already, then recorded.
FileOutcome copy_one(const ServerState& state, const RoundPlan& plan, const std::string& path,
                     const LibraryFile& file, const std::string& time, const StopTest& stop) {
  auto source = browse::resolve_index_path(plan.library_root, path);
  if (!source) {
    return {FileStep::not_as_stored, source.error().message()};
  }
  auto target = browse::resolve_index_path(plan.copy_root, path);
  if (!target) {
    return {FileStep::not_as_stored, target.error().message()};
  }
  bool present = false;
  std::error_code exists_error;
  if (std::filesystem::exists(std::filesystem::symlink_status(*target, exists_error))) {
    auto found = sha256_file_stoppable(*target, stop);
    if (found && !*found) {
      return {FileStep::end_round, {}};
    }
    if (found && **found == file.sha256) {
      present = true;
    } else if (auto aside = set_aside_damaged(plan.copy_root, *target); !aside) {
      // A file in the way with other bytes is never overwritten.
      return {FileStep::write_failed, aside.error().message};
    }
  }
  if (!present) {
    const std::filesystem::path incoming = layout::metadata_dir(plan.copy_root) / kIncomingFolder;
    if (auto made = platform::make_folders_flushed(incoming, platform::FolderAccess::Private);
        !made) {
      return {FileStep::write_failed, made.error().error.message()};
    }
    auto name = new_copy_uuid();
    if (!name) {
      return {FileStep::write_failed, name.error().message()};
    }
    const std::filesystem::path part = incoming / (uuid_text(*name) + std::string(kPartSuffix));
    const CopyOutcome copied = [&] {
      const FileWork counted(*state.upload_checks);
      return copy_file_verified(*source, part, file.sha256, stop);
    }();
    if (std::holds_alternative<CopySucceeded>(copied)) {
      // Asked again before the target's folders are made: a drive that went away meanwhile
      // leaves an empty mount point behind, and folders made there would land on another drive.
      if (auto there = check_copy_drive(plan.copy_root, plan.row); !there) {
        (void)platform::remove_file(part);
        return {FileStep::write_failed, there.error().message};
      }
      // Thumbnails, previews and sidecars lie in the metadata folder: private there as in the
      // library; the photos and their folders follow the umask as the library's do.
      const bool in_metadata = path.starts_with(kMetadataPrefix);
      if (auto made = platform::make_folders_flushed(
              target->parent_path(),
              in_metadata ? platform::FolderAccess::Private : platform::FolderAccess::FollowUmask);
          !made) {
        (void)platform::remove_file(part);
        return {FileStep::write_failed, made.error().error.message()};
      }
      if (in_metadata) {
        if (auto made = platform::set_private_mode(part); !made) {
          (void)platform::remove_file(part);
          return {FileStep::write_failed, made.error().error.message()};
        }
      }
      if (auto moved = platform::move_file(part, *target); !moved) {
        (void)platform::remove_file(part);
        return {FileStep::write_failed, moved.error().error.message()};
      }
    } else {
      (void)platform::remove_file(part);
      if (std::holds_alternative<CopyStopped>(copied)) {
        return {FileStep::end_round, {}};
      }
      if (const auto* write = std::get_if<WriteFailure>(&copied)) {
        return {FileStep::write_failed, write->error.message};
      }
      const std::string& reason = std::get<SourceFailure>(copied).reason;
      if (library_gone(state)) {
        // The library's drive went away while copying: the next round starts afresh.
        return {FileStep::end_round, reason};
      }
      return {FileStep::not_as_stored, reason};
    }
  }
  if (!record_copied(state, plan, path, file, time)) {
    // The file stays on the copy without a row; the next round finds it and records it.
    return {FileStep::end_round, {}};
  }
  return {FileStep::recorded, {}};
}

// The library's key and marker files onto the copy, each rewritten whole only when it
// differs. They are copied as they lie in the library, in the form the key protection gave them.
std::expected<void, std::string> copy_metadata_files(const RoundPlan& plan) {
  const std::filesystem::path from = layout::metadata_dir(plan.library_root);
  const std::filesystem::path to = layout::metadata_dir(plan.copy_root);
  // A copy made before its metadata folder was private becomes so; where the mode can't be
  // changed the files are still copied.
  (void)platform::make_folder_private(to);
  for (const std::string_view name : kCopiedMetadataFiles) {
    auto bytes = platform::read_file(from / name, kMetadataFileMaxBytes);
    if (!bytes) {
      continue;
    }
    if (auto held = platform::read_file(to / name, kMetadataFileMaxBytes);
        held && *held == *bytes) {
      continue;
    }
    if (auto there = check_copy_drive(plan.copy_root, plan.row); !there) {
      return std::unexpected(there.error().message);
    }
    const std::filesystem::path temporary =
        to / (std::string(name) + std::string(kTemporarySuffix));
    if (auto written = platform::write_file_synced(temporary, *bytes); !written) {
      return std::unexpected(written.error().error.message());
    }
    if (auto replaced = platform::replace_file(temporary, to / name); !replaced) {
      return std::unexpected(replaced.error().error.message());
    }
  }
  return {};
}

// Deletes from the copy what the library deleted for good.
void delete_purged(const ServerState& state, const RoundPlan& plan, const StopTest& stop,
                   RoundReport& report) {
  for (const auto& [path, held] : plan.copy) {
    if (plan.library.contains(path)) {
      continue;
    }
    const auto purged = plan.purged.find(path);
    // A file merely missing from the library's list (an older index put back) stays.
    if (!is_thumb(path) && (purged == plan.purged.end() || purged->second != held.sha256)) {
      continue;
    }
    if (stop() || !check_copy_drive(plan.copy_root, plan.row)) {
      return;
    }
    auto file = browse::resolve_index_path(plan.copy_root, path);
    if (!file) {
      continue;
    }
    auto removed = platform::remove_file(*file);
    if (!removed) {
      log::warn(kLogTarget, "extra copy: couldn't delete a file the library deleted",
                {{"path", *file}, {"error", removed.error().error.message()}});
      continue;
    }
    if (forget_copy_file(state, plan.row, path)) {
      ++report.deleted;
    }
  }
}

}  // namespace

bool phones_busy(const ServerState& state, store::Store& store, UtcTime now) {
  if (state.upload_checks->in_flight.load() != 0) {
    return true;
  }
  const auto cutoff = store::sql::time_text(now - kPhonesQuiet);
  if (!cutoff) {
    return true;
  }
  const auto active = browse::active_uploads(store.conn(), *cutoff);
  return !active || !active->empty();
}

RoundReport extra_copy_round(const ServerState& state, UtcTime now, const std::atomic<bool>& stop,
                             const RoundHooks& hooks) {
  RoundReport report;
  CopyProgress& progress = *state.extra_copy;
  const StopTest stopping = [&] {
    return stop.load() || progress.ejected.load() || state.upload_checks->stop.load();
  };
  // A round cut short by an eject or a stop shows that, never the step's failure it caused.
  const auto settle_stopped = [&] {
    set_copy_state(progress, progress.ejected.load() ? kCopyEjected : kCopyIdle, std::nullopt);
  };
  const auto end_with_problem = [&](std::string problem) {
    if (stopping()) {
      settle_stopped();
    } else {
      set_copy_state(progress, kCopyProblem, std::move(problem));
    }
  };
  Snapshot snapshot;
  auto planned = plan_round(state, now, snapshot);
  if (!planned || !*planned) {
    // A failure before the snapshot ends the round with nothing done; the next round tries again.
    return report;
  }
  const RoundPlan& plan = **planned;
  const auto time = rfc3339_text(now);
  if (!time) {
    return report;
  }

  delete_leftovers(plan.copy_root);
  const auto chosen = choose_files(plan);
  std::uint64_t bytes = 0;
  for (const auto& entry : chosen) {
    bytes += entry.second.size;
  }
  progress.update([&](CopyProgressFields& fields) {
    fields.root = plan.copy_root;
    fields.files_left = chosen.size();
    fields.bytes_left = bytes;
    fields.problem.reset();
    fields.state = std::string(progress.ejected.load() ? kCopyEjected
                               : chosen.empty()        ? kCopyIdle
                                                       : kCopyCopying);
  });

  std::uint64_t not_as_stored = 0;
  for (std::size_t n = 0; n < chosen.size(); ++n) {
    const auto& [path, file] = chosen[n];
    if (hooks.before_file) {
      hooks.before_file(n, path);
    }
    if (stopping()) {
      settle_stopped();
      return report;
    }
    if (n > 0 && n % kPhonesCheckEvery == 0) {
      const bool busy = [&] {
        auto guard = lock_store(state);
        return !guard || phones_busy(state, store_of(*guard), std::chrono::system_clock::now());
      }();
      if (busy) {
        set_copy_state(progress, kCopyWaiting, std::nullopt);
        return report;
      }
    }
    if (!check_copy_drive(plan.copy_root, plan.row)) {
      set_away(progress);
      return report;
    }
    const FileOutcome outcome = copy_one(state, plan, path, file, *time, stopping);
    switch (outcome.step) {
      case FileStep::recorded:
        ++report.copied;
        break;
      case FileStep::not_as_stored:
        ++not_as_stored;
        log::warn(kLogTarget, "extra copy: a library file isn't as stored; not copied",
                  {{"path", path}, {"why", outcome.why}});
        break;
      case FileStep::end_round:
        return report;
      case FileStep::write_failed:
        if (!check_copy_drive(plan.copy_root, plan.row)) {
          set_away(progress);
        } else {
          end_with_problem(fmt::format("Couldn't write to the extra copy's drive: {}", outcome.why));
        }
        log::warn(kLogTarget, "extra copy: couldn't copy a file",
                  {{"path", path}, {"error", outcome.why}});
        return report;
    }
    progress.update([&](CopyProgressFields& fields) {
      fields.files_left = fields.files_left > 0 ? fields.files_left - 1 : 0;
      fields.bytes_left = fields.bytes_left > file.size ? fields.bytes_left - file.size : 0;
    });
  }

  if (auto copied = copy_metadata_files(plan); !copied) {
    end_with_problem(fmt::format("Couldn't copy the library's keys and marker: {}", copied.error()));
    return report;
  }
  if (not_as_stored > 0) {
    end_with_problem(fmt::format("{} library file(s) aren't as they were stored, so they weren't "
                               "copied. The Health card has more.",
                               not_as_stored));
    return report;
  }
  if (auto indexed = copy_index_to_copy(snapshot.path(), plan.copy_root, plan.row, stopping);
      !indexed) {
    end_with_problem(fmt::format("Couldn't copy the index: {}", indexed.error()));
    return report;
  }
  report.complete = true;
  if (auto guard = lock_store(state)) {
    store::Store& store = store_of(*guard);
    if (layout::check_library_identity(store.layout())) {
      (void)store::sql::execute(store.conn(),
                                "UPDATE extra_copies SET last_complete_at = ?2, last_seen_at = ?2, "
                                "root = ?3 WHERE id = ?1",
                                {plan.row.id, *time, path_text(plan.copy_root)});
    }
  }
  delete_purged(state, plan, stopping, report);
  if (stopping()) {
    settle_stopped();
    return report;
  }
  set_copy_state(progress, kCopyChecking, std::nullopt);
  recheck_copy_files(state, plan.row, plan.copy_root, plan.copy, plan.library, now, stopping,
                     report);
  if (stopping()) {
    settle_stopped();
    return report;
  }
  progress.update([](CopyProgressFields& fields) {
    if (fields.state == kCopyChecking) {
      fields.state = std::string(kCopyIdle);
    }
  });
  return report;
}

void report_round(const RoundReport& report) {
  // A round that only re-checked files and found nothing wrong says nothing.
  if (report.copied + report.deleted + report.changed > 0) {
    log::info(kLogTarget, "extra copy brought up to date",
              {{"copied", report.copied},
               {"deleted", report.deleted},
               {"checked", report.checked},
               {"changed", report.changed},
               {"complete", report.complete}});
  }
}

void extra_copy_thread(ServerState state, std::shared_ptr<const std::atomic<bool>> stop) {
  while (!stop->load()) {
    const RoundReport report =
        extra_copy_round(state, UtcTime(std::chrono::system_clock::now()), *stop);
    report_round(report);
    for (int step = 0; step < kCopyWaitSteps && !stop->load(); ++step) {
      if (state.extra_copy->copy_now.exchange(false)) {
        break;
      }
      std::this_thread::sleep_for(kCopyWaitStep);
    }
  }
}

}  // namespace glimmerbox_core::server::safekeeping
