// Opening the store: the guard against starting an empty index in place of a lost one, the
// putting back of phone removals that an index restored from an older backup forgot, and the
// report of a take-over that didn't finish.

#include <algorithm>
#include <filesystem>

#include <fmt/core.h>

#include "core/src/index.h"
#include "core/src/index_restore.h"
#include "core/src/log.h"
#include "core/src/server/store/removal.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"
#include "core/src/server/store/take_over.h"

namespace glimmerbox_core::server::store {

namespace fs = std::filesystem;

namespace {

// Missing, or empty. SQLite would take an empty file for a new database and write a fresh, empty
// index into it, so that a library full of photos would look empty to every phone. No index in
// use is ever empty: switching it to WAL writes its first page.
bool index_is_missing(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error || !fs::exists(status)) {
    return true;
  }
  if (!fs::is_regular_file(status)) {
    return false;
  }
  const auto size = fs::file_size(path, error);
  return !error && size == 0;
}

// A missing index is damage, not a new library, when the library has index backups or already
// holds dated folders of placed files.
ApiResult<void> check_missing_index(const fs::path& index_path,
                                    const index_backup::BackupPlaces& backups,
                                    const fs::path& root) {
  const auto missing = [&] {
    return std::unexpected(ApiError::from_store_error(
        CoreError::index_damaged(fmt::format("{} is missing", path_text(index_path)))));
  };
  if (!GX_TRY(index_backup::list_index_backups(backups)).empty()) {
    return missing();
  }
  if (GX_TRY(index_backup::has_year_folders(root))) {
    return missing();
  }
  return {};
}

// Indexes that only make the store's reads faster. They aren't part of the schema's version:
// made when missing, they leave a file that every program of this version, older or newer, opens
// as before.
ApiResult<void> prepare_connection(sqlite::Connection& conn) {
  for (const std::string_view statement :
       {"CREATE INDEX IF NOT EXISTS uploads_by_state ON uploads (state)",
        "CREATE INDEX IF NOT EXISTS uploads_by_seal_sha256 ON uploads (seal_sha256)",
        // An item's files in the order they were added, without a sort for each item.
        "CREATE INDEX IF NOT EXISTS resources_by_asset_added ON resources (asset_key, added_at)",
        // The removed items, which the opening's reconcile, the minute's purge and Recently
        // removed read, without a walk through every item.
        "CREATE INDEX IF NOT EXISTS assets_removed ON assets (asset_key) WHERE state = "
        "'removed'",
        // A file's size by its content hash without a visit to its row, for the phones' list,
        // which sums every stored item's files.
        "CREATE INDEX IF NOT EXISTS blobs_sizes ON blobs (sha256, size)",
        // An item's state and times by its key without a visit to its row, for the album list,
        // which looks up every membership's item.
        "CREATE INDEX IF NOT EXISTS assets_times_by_key ON assets (asset_key, state, captured_at, "
        "stored_at)",
        // The items in the order the PC's previews are chosen in (newest stored first, then by
        // key): a choice seeks its place rather than sorting the whole library. Not limited to
        // stored items: such an index would draw the planner to walk every stored item in
        // queries that need only a few.
        "CREATE INDEX IF NOT EXISTS assets_by_stored_at ON assets (stored_at, asset_key)",
        // A phone's items by the time they were stored, for its last stored time in the
        // window's list of phones.
        "CREATE INDEX IF NOT EXISTS assets_by_device_stored_at ON assets (device_id, stored_at)",
        // The previews the PC made, counted for the window without a walk through every image.
        "CREATE INDEX IF NOT EXISTS derived_made_by_pc ON derived (asset_key) "
        "WHERE made_by_pc = 1 AND kind = 'preview'",
        // The verified files that wait for their item, which the first pass of every start
        // reads, without a walk through every stored file.
        "CREATE INDEX IF NOT EXISTS blobs_verified ON blobs (sha256) WHERE state = 'verified'"}) {
    GX_TRY(sql::execute(conn, statement));
  }
  return {};
}

}  // namespace

ApiResult<Store> Store::open(layout::LibraryLayout layout, ServerConfig config,
                             identity::IndexMacKey mac_key, OpenFor opener) {
  // The check runs on a copy of the layout, so the places stay valid however the Store moves.
  auto backups = index_backup::backup_places(
      layout::metadata_dir(layout.root), layout.library_id, config.index_backups_dir,
      [checked = layout] { return layout::check_library_identity(checked); });

  const auto index_path = layout::index_path(layout);
  if (index_is_missing(index_path)) {
    GX_TRY(check_missing_index(index_path, backups, layout.root));
  }
  sqlite::Connection conn = GX_TRY(index::open_index(
      index_path, &backups,
      index::IndexReading{.page_cache_kib = kIndexPageCacheKiB, .map_bytes = kIndexMapBytes}));
  GX_TRY(prepare_connection(conn));
  // Opened after the schema is current, so that it never reads an older one.
  sqlite::Connection reader = GX_TRY(index::open_index_reader(
      index_path,
      index::IndexReading{.page_cache_kib = kReaderPageCacheKiB, .map_bytes = kIndexMapBytes}));
  Store store(std::move(layout), std::move(backups), std::move(config), std::move(conn),
              std::move(reader), std::move(mac_key));

  std::vector<RemovedPhone> listed;
  auto read = index_backup::read_removed_phones(store.layout_, store.mac_key_);
  if (auto* problem = std::get_if<index_backup::RemovedPhonesProblem>(&read)) {
    log::warn(kLogTarget, "the list of removed phones can't be trusted; using the index's own",
              {{"reason", problem->reason}});
    store.removed_phones_problem_ = std::move(problem->reason);
  } else if (auto* entries = std::get_if<std::vector<RemovedPhone>>(&read)) {
    listed = std::move(*entries);
  }

  GX_TRY(store.reapply_removals(listed));
  GX_TRY(store.align_removed_phones_file(std::move(listed)));

  auto reconciled = GX_TRY(removal::reconcile_removed_list(store));
  store.removed_items_problem_ = std::move(reconciled.problem);
  store.items_removed_again_ = reconciled.items_removed_again;

  const std::vector<fs::path> unfinished = GX_TRY(unfinished_take_overs(store.layout_));
  if (!unfinished.empty()) {
    store.unfinished_take_over_ = unfinished.back();
    if (opener == OpenFor::Serving) {
      log::warn(kLogTarget,
                "the library's take-over didn't finish; its phones are refused until it does",
                {{"old_keys", unfinished.back()}});
    }
  }
  return store;
}

ApiResult<void> Store::reapply_removals(const std::vector<RemovedPhone>& listed) {
  // One transaction each, in the file's order: a failure leaves the ones before it committed.
  for (const auto& entry : listed) {
    if (GX_TRY(mark_removed(entry.device_id, entry.removed_at))) {
      log::warn(kLogTarget, "phone removed again: the index had lost its removal",
                {{"device", entry.device_id}});
      ++removals_reapplied_;
    }
  }
  return {};
}

ApiResult<void> Store::align_removed_phones_file(std::vector<RemovedPhone> listed) {
  std::vector<RemovedPhone> in_index = GX_TRY(removed_phones_in_index());
  std::stable_sort(listed.begin(), listed.end(), [](const RemovedPhone& a, const RemovedPhone& b) {
    return a.device_id < b.device_id;
  });
  std::error_code error;
  const bool file_exists = fs::exists(index_backup::removed_phones_path(layout_), error);
  // A missing file and an index without removed phones agree: nothing is written then.
  if (listed != in_index || (file_exists && removed_phones_problem_)) {
    if (auto written = index_backup::write_removed_phones(layout_, mac_key_, std::move(in_index));
        !written) {
      log::warn(kLogTarget, "couldn't update the list of removed phones",
                {{"error", written.error()}});
    }
  }
  return {};
}

ApiResult<std::vector<std::string>> Store::select_texts(std::string_view sql) {
  return sql::texts(conn_, sql);
}

ApiResult<std::vector<std::string>> Store::select_texts_with(std::string_view sql,
                                                             std::string_view value) {
  return sql::texts(conn_, sql, {value});
}

}  // namespace glimmerbox_core::server::store
