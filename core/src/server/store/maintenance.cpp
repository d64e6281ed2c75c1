// Crash recovery, housekeeping and the daily index backup.

#include "core/src/server/store/maintenance.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "core/src/hash.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/store/assets.h"
#include "core/src/server/store/derived.h"
#include "core/src/server/store/placement.h"
#include "core/src/server/store/removal.h"
#include "core/src/server/store/results.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"
#include "core/src/server/store/store_files.h"
#include "core/src/server/store/verification.h"

namespace glimmerbox_core::server::store {

namespace fs = std::filesystem;

namespace {

// Fails the verified uploads of a file that is gone, in the caller's transaction.
ApiResult<void> fail_verified_uploads(Store& store, std::string_view sha256,
                                      std::string_view message) {
  GX_TRY(sql::execute(store.conn(),
                      "UPDATE uploads SET state = 'failed', failure_code = 'blob_lost',"
                      " failure_message = ?2, updated_at = ?3"
                      " WHERE seal_sha256 = ?1 AND state = 'verified'",
                      {sha256, message, now_rfc3339()}));
  return {};
}

// Deletes the blob row and fails the uploads that proved it, in one transaction.
ApiResult<void> forget_blob(Store& store, std::string_view sha256, std::string_view message) {
  return sql::in_transaction(store.conn(), [&]() -> ApiResult<void> {
    GX_TRY(sql::execute(store.conn(), "DELETE FROM blobs WHERE sha256 = ?1", {sha256}));
    return fail_verified_uploads(store, sha256, message);
  });
}

// The library-relative path of the file of this hash among the numbered names of one resource's
// place, if it is there.
ApiResult<std::optional<fs::path>> search_place(Store& store, const fs::path& folder,
                                                std::string_view name, std::string_view sha256,
                                                std::uint64_t size) {
  const std::string safe = safe_file_name(name);
  std::uint32_t misses = 0;
  for (std::uint32_t n = 1; n <= kMaxNumberedNames; ++n) {
    const fs::path relative = folder / numbered_name(safe, n);
    const fs::path candidate = store.layout().root / relative;
    std::error_code error;
    const auto status = fs::status(candidate, error);
    if (error || !fs::exists(status)) {
      if (++misses >= kAdoptionMissesInARow) {
        return std::nullopt;
      }
      continue;
    }
    misses = 0;
    const auto found_size = fs::file_size(candidate, error);
    if (error || found_size != size) {
      continue;
    }
    const auto hashed = GX_TRY(hash::sha256_file_hex(candidate));
    if (hashed && *hashed == sha256) {
      return relative;
    }
  }
  return std::nullopt;
}

// Where store_asset_files would have put the file of this hash for any item that uses it.
ApiResult<std::optional<fs::path>> search_placed_file(Store& store, std::string_view sha256,
                                                      std::uint64_t size) {
  const std::vector<std::string> keys = GX_TRY(sql::texts(
      store.conn(), "SELECT DISTINCT asset_key FROM resources WHERE sha256 = ?1", {sha256}));
  for (const std::string& key : keys) {
    const std::optional<AssetRow> asset = GX_TRY(asset_row(store, key));
    if (!asset) {
      continue;
    }
    const std::vector<ResourceRow> resources = GX_TRY(resources_of(store, key));
    const std::string name = asset_name(resources);
    const fs::path dated = asset_dated_folder(*asset);
    const fs::path item_folder = GX_TRY(phone_folder_for(store, asset->device_id, dated));
    for (const ResourceRow& resource : resources) {
      if (resource.sha256 != sha256) {
        continue;
      }
      const auto [folder, file_name] =
          resource_place(resource.role, resource.filename, name, item_folder, dated);
      std::optional<fs::path> found = GX_TRY(search_place(store, folder, file_name, sha256, size));
      if (found) {
        return found;
      }
    }
  }
  return std::nullopt;
}

// A verified blob whose waiting file is gone: adopted where it was placed, else forgotten so
// that its phone sends it again.
ApiResult<void> recover_blob(Store& store, std::string_view sha256) {
  const std::int64_t size =
      GX_TRY(sql::query_int64(store.conn(), "SELECT size FROM blobs WHERE sha256 = ?1", {sha256}));
  const std::optional<fs::path> found =
      GX_TRY(search_placed_file(store, sha256, static_cast<std::uint64_t>(size)));
  if (found) {
    const std::string path = index_path_text(*found);
    GX_TRY(sql::execute(
        store.conn(),
        "UPDATE blobs SET state = 'stored', path = ?2, stored_at = ?3 WHERE sha256 = ?1",
        {sha256, path, now_rfc3339()}));
    log::info(kLogTarget, "adopted a file placed just before a crash",
              {{"sha256", sha256}, {"path", path}});
    return {};
  }
  // A library that went away hides every file: nothing is lost then.
  GX_TRY(layout::check_library_identity(store.layout()));
  log::warn(kLogTarget, "verified file is missing; the phone will be asked to upload it again",
            {{"sha256", sha256}});
  return forget_blob(store, sha256, "the verified file went missing on the desktop");
}

ApiResult<void> recover_blobs(Store& store) {
  const std::vector<std::string> hashes =
      GX_TRY(sql::texts(store.conn(), "SELECT sha256 FROM blobs WHERE state = 'verified'"));
  for (const std::string& sha256 : hashes) {
    const fs::path waiting = GX_TRY(layout::blob_path(store.layout(), sha256));
    std::error_code error;
    if (fs::exists(fs::status(waiting, error)) && !error) {
      continue;
    }
    if (auto recovered = recover_blob(store, sha256); !recovered) {
      log::warn(kLogTarget, "could not recover blob",
                {{"sha256", sha256}, {"error", recovered.error().message()}});
    }
  }
  return {};
}

// A stored file with a second name among the waiting files: a move by link (on a file system
// that can't rename without replacing) that stopped before removing the old name. The waiting
// name goes; the file stays where the index says. Only the same file is such remains.
ApiResult<void> remove_waiting_names_of_stored_files(Store& store) {
  const fs::path folder = layout::blobs_dir(store.layout());
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!is_sha256_hex(name)) {
      continue;
    }
    const std::optional<std::string> path = GX_TRY(sql::query_optional_text(
        store.conn(), "SELECT path FROM blobs WHERE sha256 = ?1 AND state = 'stored'", {name}));
    if (!path || !platform::is_same_file(it->path(), store.layout().root / *path)) {
      continue;
    }
    if (auto removed = platform::remove_file(it->path()); !removed) {
      log::warn(kLogTarget, "could not remove a stored file's second name",
                {{"path", it->path()}, {"error", io_error_at(it->path(), removed.error().error)}});
    }
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    log::warn(kLogTarget, "could not list the waiting files",
              {{"error", io_error_at(folder, error)}});
  }
  return {};
}

// Uploads whose check a stop cut off after their file was proven: set verified now, or their
// check would look for a staging file that is gone (and, for a file still waiting, hash it while
// this very pass moves it into the library) and fail a good upload. The items that wait for their
// files are stored later in the pass.
// The uploads in one of `states` (an SQL list of state words) whose every chunk has arrived.
ApiResult<std::vector<Uuid>> complete_uploads(Store& store, std::string_view states) {
  const std::vector<std::string> texts = GX_TRY(sql::texts(
      store.conn(), fmt::format("SELECT upload_id FROM uploads AS u WHERE state IN ({})"
                                " AND seal_chunk_count = (SELECT COUNT(*) FROM upload_chunks AS c"
                                " WHERE c.upload_id = u.upload_id)",
                                states)));
  std::vector<Uuid> ids;
  for (const std::string& text : texts) {
    const std::optional<Uuid> id = parse_uuid(text);
    if (!id) {
      return std::unexpected(sql::bad_uuid(text));
    }
    ids.push_back(*id);
  }
  return ids;
}

ApiResult<void> finish_proven_uploads(Store& store) {
  for (const Uuid& id : GX_TRY(complete_uploads(store, "'sealed', 'verifying'"))) {
    if (auto finished = finish_proven_upload(store, id); !finished) {
      log::warn(kLogTarget, "could not finish a proven upload",
                {{"upload_id", uuid_text(id)}, {"error", finished.error().message()}});
    }
  }
  return {};
}

ApiResult<void> restart_sealed_checks(Store& store, std::vector<UploadCheck>& checks) {
  for (const Uuid& id : GX_TRY(complete_uploads(store, "'sealed'"))) {
    auto check = begin_verification(store, id);
    if (!check) {
      log::warn(kLogTarget, "could not start verification",
                {{"upload_id", uuid_text(id)}, {"error", check.error().message()}});
      continue;
    }
    if (*check) {
      checks.push_back(**std::move(check));
    }
  }
  return {};
}

ApiResult<void> store_pending_assets(Store& store) {
  const std::vector<std::string> keys =
      GX_TRY(sql::texts(store.conn(), "SELECT asset_key FROM assets WHERE state = 'pending'"));
  for (const std::string& key : keys) {
    if (auto stored = store_asset_files(store, key); !stored) {
      log::warn(kLogTarget, "commit failed; will retry",
                {{"asset_key", key}, {"error", stored.error().message()}});
    }
  }
  return {};
}

ApiResult<std::string> cutoff_text(UtcTime now, std::chrono::seconds age) {
  return sql::time_text(now - age);
}

// Deletes one upload row and then its staging file.
ApiResult<void> delete_idle_upload(Store& store, const std::string& text) {
  const std::optional<Uuid> id = parse_uuid(text);
  if (!id) {
    return std::unexpected(sql::bad_uuid(text));
  }
  GX_TRY(sql::execute(store.conn(), "DELETE FROM uploads WHERE upload_id = ?1", {text}));
  GX_TRY(delete_part_file(store, *id));
  return {};
}

ApiResult<std::uint64_t> delete_stray_staging_files(Store& store) {
  const fs::path folder = layout::uploads_dir(store.layout());
  const std::vector<fs::directory_entry> entries = GX_TRY(list_folder(folder));
  std::uint64_t deleted = 0;
  constexpr std::string_view kPart = ".part";
  for (const fs::directory_entry& entry : entries) {
    const std::string name = path_text(entry.path().filename());
    if (name.size() <= 4 || !name.ends_with(kPart)) {
      continue;
    }
    const std::optional<Uuid> id = parse_uuid(std::string_view(name).substr(0, name.size() - 5));
    if (!id) {
      continue;
    }
    const std::int64_t live =
        GX_TRY(sql::query_int64(store.conn(),
                                "SELECT COUNT(*) FROM uploads WHERE upload_id = ?1"
                                " AND state IN ('receiving', 'sealed', 'verifying')",
                                {uuid_text(*id)}));
    if (live > 0) {
      continue;
    }
    GX_TRY(delete_part_file(store, *id));
    ++deleted;
  }
  return deleted;
}

ApiResult<std::uint64_t> delete_unused_blobs(Store& store, UtcTime now) {
  const std::string cutoff = GX_TRY(cutoff_text(now, kUnusedBlobAge));
  const std::vector<std::string> hashes =
      GX_TRY(sql::texts(store.conn(),
                        "SELECT sha256 FROM blobs AS b WHERE state = 'verified'"
                        " AND verified_at < ?1"
                        " AND NOT EXISTS (SELECT 1 FROM resources AS r WHERE r.sha256 = b.sha256)",
                        {cutoff}));
  std::uint64_t deleted = 0;
  for (const std::string& sha256 : hashes) {
    // Checked before the row goes, so that a bad row leaves everything as it was.
    const fs::path waiting = GX_TRY(layout::blob_path(store.layout(), sha256));
    GX_TRY(forget_blob(store, sha256,
                       "no asset used this file for 30 days, so the desktop removed it"));
    if (auto removed = platform::remove_file(waiting); !removed) {
      return std::unexpected(
          ApiError::from_store_error(io_error_at(waiting, removed.error().error)));
    }
    ++deleted;
  }
  return deleted;
}

// The temporary files of crash-safe writes (layout::temporary_beside) in the metadata folder
// that a crash or a failed write left behind. Only the metadata folder itself: the other place
// such writes happen, the thumbnails' folders, is swept at start by the derived-file check, and
// the minute's pass stays one small listing.
ApiResult<std::uint64_t> delete_old_temporary_files(Store& store, UtcTime now) {
  const fs::path folder = layout::metadata_dir(store.layout().root);
  const std::vector<fs::directory_entry> entries = GX_TRY(list_folder(folder));
  std::uint64_t deleted = 0;
  for (const fs::directory_entry& entry : entries) {
    if (!layout::is_temporary_name(entry.path().filename().native())) {
      continue;
    }
    // Only files: a link or a folder of that name isn't one of ours.
    std::error_code unreadable;
    if (!entry.is_regular_file(unreadable) || entry.is_symlink(unreadable)) {
      continue;
    }
    const auto written = entry.last_write_time(unreadable);
    if (unreadable || now - std::chrono::file_clock::to_sys(written) <= kTemporaryFileAge) {
      continue;
    }
    const auto removed = platform::remove_file(entry.path());
    if (!removed) {
      return std::unexpected(
          ApiError::from_store_error(io_error_at(entry.path(), removed.error().error)));
    }
    deleted += *removed ? 1 : 0;
  }
  return deleted;
}

// The derived rows as the file check reads them: a large library has a hundred thousand, so
// their texts lie one after the other in one string rather than three strings each.
class DerivedFileRows {
 public:
  struct Row {
    std::size_t start;
    std::uint32_t key_size;
    std::uint32_t kind_size;
    std::uint32_t path_size;
  };

  void add(std::string_view key, std::string_view kind, std::string_view path) {
    rows_.push_back(Row{text_.size(), static_cast<std::uint32_t>(key.size()),
                        static_cast<std::uint32_t>(kind.size()),
                        static_cast<std::uint32_t>(path.size())});
    text_.append(key).append(kind).append(path);
  }
  [[nodiscard]] const std::vector<Row>& rows() const { return rows_; }
  [[nodiscard]] std::string_view key(const Row& row) const {
    return std::string_view(text_).substr(row.start, row.key_size);
  }
  [[nodiscard]] std::string_view kind(const Row& row) const {
    return std::string_view(text_).substr(row.start + row.key_size, row.kind_size);
  }
  [[nodiscard]] std::string_view path(const Row& row) const {
    return std::string_view(text_).substr(row.start + row.key_size + row.kind_size, row.path_size);
  }

 private:
  std::string text_;
  std::vector<Row> rows_;
};

ApiResult<DerivedFileRows> derived_file_rows(Store& store) {
  sqlite::Statement statement =
      GX_TRY(sql::prepare(store.conn(), "SELECT asset_key, kind, path FROM derived"));
  DerivedFileRows rows;
  while (GX_TRY(sql::step(statement))) {
    rows.add(statement.column_view(0), statement.column_view(1), statement.column_view(2));
  }
  return rows;
}

// What the derived-file check found: files that no row names (in the listing's order) and rows
// whose file isn't there (in row order).
struct DerivedMismatch {
  std::vector<std::string_view> stray_files;
  std::vector<const DerivedFileRows::Row*> missing_rows;
};

// Both sides walked once in path order; `files` is sorted, as list_derived_files gives it.
DerivedMismatch compare_derived(const DerivedFileRows& rows,
                                const std::vector<std::string>& files) {
  std::vector<const DerivedFileRows::Row*> by_path;
  by_path.reserve(rows.rows().size());
  for (const DerivedFileRows::Row& row : rows.rows()) {
    by_path.push_back(&row);
  }
  const auto path_order = [&](const DerivedFileRows::Row* a, const DerivedFileRows::Row* b) {
    return rows.path(*a) < rows.path(*b);
  };
  // The rows come in key order, and a derived file's path begins with its item's key and kind,
  // so they are usually in path order already.
  if (!std::is_sorted(by_path.begin(), by_path.end(), path_order)) {
    std::stable_sort(by_path.begin(), by_path.end(), path_order);
  }
  DerivedMismatch found;
  auto row = by_path.begin();
  auto file = files.begin();
  while (row != by_path.end() || file != files.end()) {
    if (file == files.end() || (row != by_path.end() && rows.path(**row) < *file)) {
      found.missing_rows.push_back(*row++);
    } else if (row == by_path.end() || *file < rows.path(**row)) {
      found.stray_files.emplace_back(*file++);
    } else {
      // Every row that names this file has it.
      const std::string_view path = *file++;
      while (row != by_path.end() && rows.path(**row) == path) {
        ++row;
      }
    }
  }
  // Back to row order: the rows lie in one vector.
  std::sort(found.missing_rows.begin(), found.missing_rows.end());
  return found;
}

// Deletes the rows whose file is gone, each item with a new change number so that phones and
// the window see it change; inside the caller's transaction.
ApiResult<void> forget_missing_derived(Store& store, const DerivedFileRows& rows,
                                       const std::vector<const DerivedFileRows::Row*>& missing) {
  for (const DerivedFileRows::Row* row : missing) {
    const std::string key(rows.key(*row));
    GX_TRY(sql::execute(store.conn(), "DELETE FROM derived WHERE asset_key = ?1 AND kind = ?2",
                        {key, std::string(rows.kind(*row))}));
    const std::int64_t seq = GX_TRY(take_seq(store));
    GX_TRY(
        sql::execute(store.conn(), "UPDATE assets SET seq = ?2 WHERE asset_key = ?1", {key, seq}));
  }
  return {};
}

}  // namespace

json::OrderedJson to_json(const IndexBackupStatus& status) {
  json::OrderedJson out;
  out["newest"] = status.newest ? index_backup::to_json(*status.newest) : json::OrderedJson();
  out["copies"] = status.copies;
  out["last_error"] =
      status.last_error ? json::OrderedJson(*status.last_error) : json::OrderedJson();
  out["removed_phones_problem"] = status.removed_phones_problem
                                      ? json::OrderedJson(*status.removed_phones_problem)
                                      : json::OrderedJson();
  out["removals_reapplied"] = status.removals_reapplied;
  out["removed_items_problem"] = status.removed_items_problem
                                     ? json::OrderedJson(*status.removed_items_problem)
                                     : json::OrderedJson();
  out["items_removed_again"] = status.items_removed_again;
  return out;
}

std::vector<UploadCheck> run_maintenance(Store& store, bool first_pass) {
  return run_maintenance(store, first_pass, UtcTime(std::chrono::system_clock::now()));
}

std::vector<UploadCheck> run_maintenance(Store& store, bool first_pass, UtcTime now) {
  MaintenanceRun run = begin_maintenance(store, first_pass, now);
  if (run.backup) {
    record_backup(store, run_daily_backup(*run.backup, now), now);
  }
  return std::move(run.checks);
}

BackupJob backup_job(const Store& store) {
  return BackupJob{store.backups(), layout::index_path(store.layout())};
}

namespace {

ApiResult<void> pass(Store& store, bool first_pass, UtcTime now, std::vector<UploadCheck>& checks,
                     const ListedFiles* listed_files);

MaintenanceRun begin_run(Store& store, bool first_pass, UtcTime now,
                         const ListedFiles* listed_files) {
  MaintenanceRun run;
  if (auto passed = pass(store, first_pass, now, run.checks, listed_files); !passed) {
    log::warn(kLogTarget, "maintenance pass failed", {{"error", passed.error().message()}});
  }
  if (const auto& failure = store.last_backup_failure();
      !failure || now - failure->at >= kBackupRetryWait) {
    run.backup = backup_job(store);
  }
  return run;
}

}  // namespace

MaintenanceRun begin_maintenance(Store& store, bool first_pass, UtcTime now) {
  return begin_run(store, first_pass, now, nullptr);
}

std::vector<UploadCheck> run_first_maintenance(Store& store, const ListedFiles& listed_files) {
  const UtcTime now(std::chrono::system_clock::now());
  MaintenanceRun run = begin_run(store, /*first_pass=*/true, now, &listed_files);
  if (run.backup) {
    record_backup(store, run_daily_backup(*run.backup, now), now);
  }
  return std::move(run.checks);
}

CoreResult<std::optional<index_backup::BackupFile>> run_daily_backup(const BackupJob& job,
                                                                     UtcTime now) {
  auto made = [&]() -> CoreResult<std::optional<index_backup::BackupFile>> {
    sqlite::Connection reader = GX_TRY(index_backup::open_backup_reader(job.index_path));
    return index_backup::back_up_if_due(job.places, reader, now);
  }();
  if (!made) {
    log::warn(kLogTarget, "index backup failed; trying again in an hour",
              {{"error", made.error().display()}});
  }
  return made;
}

CoreResult<index_backup::BackupFile> run_backup_now(const BackupJob& job, UtcTime now) {
  sqlite::Connection reader = GX_TRY(index_backup::open_backup_reader(job.index_path));
  return index_backup::make_index_backup(job.places, reader, index_backup::BackupKind::daily(),
                                         now);
}

namespace {

template <typename T>
void record_outcome(Store& store, const CoreResult<T>& outcome, UtcTime now) {
  if (!outcome) {
    store.set_last_backup_failure(BackupFailure{now, outcome.error().display()});
  } else {
    store.set_last_backup_failure(std::nullopt);
  }
}

}  // namespace

void record_backup(Store& store, const CoreResult<std::optional<index_backup::BackupFile>>& outcome,
                   UtcTime now) {
  record_outcome(store, outcome, now);
}

void record_backup(Store& store, const CoreResult<index_backup::BackupFile>& outcome, UtcTime now) {
  record_outcome(store, outcome, now);
}

ApiResult<void> maintenance_pass(Store& store, bool first_pass, UtcTime now,
                                 std::vector<UploadCheck>& checks) {
  return pass(store, first_pass, now, checks, nullptr);
}

namespace {

ApiResult<void> pass(Store& store, bool first_pass, UtcTime now, std::vector<UploadCheck>& checks,
                     const ListedFiles* listed_files) {
  GX_TRY(layout::check_library_identity(store.layout()));
  // The thumbnail folders are listed while the index work up to the derived-file check runs (its
  // rows included): on a large library each takes about as long as the other. Nothing before
  // that check writes a derived file.
  std::future<CoreResult<std::vector<std::string>>> derived_files;
  if (first_pass && listed_files == nullptr) {
    derived_files = std::async(std::launch::async, [&store] { return list_derived_files(store); });
  }
  const ListedFiles own_listing = [&derived_files] { return derived_files.get(); };
  if (first_pass) {
    GX_TRY(finish_proven_uploads(store));
    const std::int64_t reset = GX_TRY(sql::execute(
        store.conn(), "UPDATE uploads SET state = 'sealed' WHERE state = 'verifying'"));
    if (reset > 0) {
      log::info(kLogTarget, "re-verifying uploads interrupted by a restart", {{"count", reset}});
    }
  }
  GX_TRY(restart_sealed_checks(store, checks));
  if (first_pass) {
    GX_TRY(recover_blobs(store));
    GX_TRY(remove_waiting_names_of_stored_files(store));
    if (auto derived =
            check_derived_files(store, listed_files != nullptr ? *listed_files : own_listing);
        !derived) {
      log::warn(kLogTarget, "could not check the derived files",
                {{"error", derived.error().message()}});
    }
  }
  GX_TRY(store_pending_assets(store));
  const HousekeepingCounts counts = GX_TRY(housekeeping(store, now));
  if (counts != HousekeepingCounts{}) {
    log::info(kLogTarget, "housekeeping removed abandoned data",
              {{"uploads", counts.uploads},
               {"staging_files", counts.staging_files},
               {"blobs", counts.blobs},
               {"temporary_files", counts.temporary_files}});
  }
  GX_TRY(removal::purge_due(store, now));
  return {};
}

}  // namespace

ApiResult<HousekeepingCounts> housekeeping(Store& store, UtcTime now) {
  HousekeepingCounts counts;
  const std::string idle_cutoff = GX_TRY(cutoff_text(now, kIdleUploadAge));
  const std::vector<std::string> idle =
      GX_TRY(sql::texts(store.conn(),
                        "SELECT upload_id FROM uploads WHERE state IN ('receiving', 'sealed')"
                        " AND updated_at < ?1",
                        {idle_cutoff}));
  for (const std::string& id : idle) {
    GX_TRY(delete_idle_upload(store, id));
    ++counts.uploads;
  }

  counts.staging_files = GX_TRY(delete_stray_staging_files(store));

  const std::string now_text = GX_TRY(sql::time_text(now));
  const std::string token_cutoff = GX_TRY(cutoff_text(now, kUsedTokenAge));
  GX_TRY(sql::execute(store.conn(),
                      "DELETE FROM pairing_tokens WHERE"
                      " (used_at IS NULL AND expires_at < ?1)"
                      " OR (used_at IS NOT NULL AND used_at < ?2)",
                      {now_text, token_cutoff}));

  counts.blobs = GX_TRY(delete_unused_blobs(store, now));
  counts.temporary_files = GX_TRY(delete_old_temporary_files(store, now));
  return counts;
}

ApiResult<void> check_derived_files(Store& store) {
  return check_derived_files(store, [&store] { return list_derived_files(store); });
}

ApiResult<void> check_derived_files(Store& store, const ListedFiles& listed_files) {
  const DerivedFileRows rows = GX_TRY(derived_file_rows(store));
  const std::vector<std::string> files = GX_TRY(listed_files());
  const DerivedMismatch found = compare_derived(rows, files);
  for (const std::string_view file : found.stray_files) {
    GX_TRY(remove_derived_file(store, file));
  }
  // A library that went away lists no files: its rows must stay.
  GX_TRY(layout::check_library_identity(store.layout()));
  if (!found.missing_rows.empty()) {
    GX_TRY(sql::in_transaction(store.conn(), [&]() -> ApiResult<void> {
      return forget_missing_derived(store, rows, found.missing_rows);
    }));
  }
  if (!found.stray_files.empty() || !found.missing_rows.empty()) {
    log::info(
        kLogTarget, "derived files checked",
        {{"stray_files", found.stray_files.size()}, {"missing_files", found.missing_rows.size()}});
  }
  return {};
}

ApiResult<index_backup::BackupFile> back_up_index_now(Store& store) {
  const UtcTime now(std::chrono::system_clock::now());
  auto made = run_backup_now(backup_job(store), now);
  record_backup(store, made, now);
  return GX_TRY(std::move(made));
}

ApiResult<IndexBackupStatus> index_backup_status(Store& store) {
  const auto backups = GX_TRY(index_backup::list_index_backups(store.backups()));
  IndexBackupStatus status;
  if (!backups.empty()) {
    status.newest = backups.front();
  }
  status.copies = backups.size();
  if (const auto& failure = store.last_backup_failure()) {
    status.last_error = failure->text;
  }
  status.removed_phones_problem = store.removed_phones_problem();
  status.removals_reapplied = store.removals_reapplied();
  status.removed_items_problem = store.removed_items_problem();
  status.items_removed_again = store.items_removed_again();
  return status;
}

}  // namespace glimmerbox_core::server::store
