// Recently removed: remove, restore, delete now, the list of removed items and the purge.

#include "core/src/server/store/removal.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/error.h"
#include "core/src/index.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/store/albums.h"
#include "core/src/server/store/derived.h"
#include "core/src/server/store/placement.h"
#include "core/src/server/store/removal_internal.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::removal {

namespace fs = std::filesystem;
namespace sql = store::sql;

namespace {

constexpr std::size_t kAssetKeyChars = 64;

// A key must have exactly 64 characters, all digits or lowercase a to f. Uppercase letters are
// refused rather than folded, so one asset can't be asked for under two spellings.
bool is_asset_key(std::string_view key) {
  return key.size() == kAssetKeyChars && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ASCII letters without regard to case: the library's drive may be one whose names are.
bool same_name(std::string_view a, std::string_view b) {
  // The form of std::equal with both ends returns false for different lengths, so a mere prefix
  // doesn't match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Adds the item's albums to a set that the caller moves in and gets back, so one set grows over
// many items. An album that holds several of them appears once and is touched once.
ApiResult<std::set<std::string>> albums_of(sqlite::Connection& conn, std::string_view asset_key,
                                           std::set<std::string> into) {
  for (auto& id : GX_TRY(sql::texts(conn, "SELECT album_id FROM album_items WHERE asset_key = ?1",
                                    {asset_key}))) {
    into.insert(std::move(id));
  }
  return into;
}

// Runs a change of removed items in one transaction, with the list of removed items written and
// moved into place before the commit: the list takes effect at its move, so a stop between the
// move and the commit leaves a list that the next opening applies, never one that undoes a
// committed change. None from `work` means nothing changed: the transaction is abandoned and no
// list is written.
template <typename T, typename Work>
ApiResult<std::optional<T>> change_with_list(store::Store& store, Work&& work) {
  sqlite::Connection& conn = store.conn();
  sqlite::Transaction transaction = GX_TRY(sqlite::Transaction::begin(conn));
  // The work runs inside the open transaction. If it fails, its error returns here, before any
  // list has been written.
  std::optional<T> changed = GX_TRY(work());
  if (!changed) {
    transaction.rollback();
    return std::nullopt;
  }
  // Gathered after the work and on the same connection, so the list already holds the changes that
  // aren't committed yet.
  std::vector<ListedRemoval> list = GX_TRY(gather_removed_list(conn));
  GX_TRY(write_removed_list_temporary(store, store.mac_key(), std::move(list)));
  auto moved = move_removed_list_into_place(store);
  if (!moved) {
    // The rollback comes before list_not_committed in both failure paths, so that the latter runs
    // with the index back in its state before the change.
    transaction.rollback();
    list_not_committed(store, /*moved=*/true);
  }
  // The error is passed on only now: a GX_TRY around the move itself would return before the
  // rollback and list_not_committed.
  GX_TRY(std::move(moved));
  if (auto committed = transaction.commit(); !committed) {
    transaction.rollback();
    list_not_committed(store, /*moved=*/true);
    GX_TRY(std::move(committed));
  }
  return changed;
}

}  // namespace

// ---- Records ----

json::OrderedJson to_json(const Removed& removed) {
  // only_copy is a count here, of those among the removed items whose freed_at was set. In a
  // RemovedItem the same field is a yes or no for one item.
  json::OrderedJson out = json::OrderedJson::object();
  out["removed"] = removed.removed;
  out["only_copy"] = removed.only_copy;
  return out;
}

// items counts what was purged in the index, files the library files really deleted. Previews are
// in neither number.
json::OrderedJson to_json(const Deleted& deleted) {
  json::OrderedJson out = json::OrderedJson::object();
  out["items"] = deleted.items;
  out["files"] = deleted.files;
  return out;
}

json::OrderedJson to_json(const RemovedItem& item) {
  json::OrderedJson out = json::OrderedJson::object();
  out["asset_key"] = item.asset_key;
  out["media_type"] = item.media_type;
  out["sort_ts"] = item.sort_ts;
  out["day"] = json::or_null(item.day);
  out["width"] = json::or_null(item.width);
  out["height"] = json::or_null(item.height);
  out["duration_s"] = json::or_null(item.duration_s);
  out["thumb"] = json::or_null(item.thumb);
  out["device_id"] = json::or_null(item.device_id);
  out["removed_at"] = item.removed_at;
  out["delete_after"] = item.delete_after;
  out["only_copy"] = item.only_copy;
  return out;
}

// ---- Steps ----

ApiResult<std::vector<std::string>> check_item_keys(std::span<const std::string> asset_keys) {
  // The limit applies to the list as sent, before duplicates are dropped, so too many copies of
  // one key are refused as well. An empty list passes and leads to no change.
  if (asset_keys.size() > kMaxItemKeys) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("at most {} items at a time", kMaxItemKeys)));
  }
  // One malformed key refuses the whole request before anything is changed.
  for (const auto& key : asset_keys) {
    if (!is_asset_key(key)) {
      return std::unexpected(ApiError::bad_request(fmt::format("not a valid asset key: {}", key)));
    }
  }
  std::vector<std::string> keys(asset_keys.begin(), asset_keys.end());
  // std::unique only drops equal neighbours, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b. The callers rely on each key coming up once.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Doesn't look at the item's present state, so the caller must have checked that it is stored, and
// must run this in a transaction because the two tables have to change together.
ApiResult<void> mark_removed(sqlite::Connection& conn, std::string_view asset_key,
                             std::string_view removed_at, std::string_view delete_after) {
  const std::string updated_at = now_rfc3339();
  GX_TRY(sql::execute(conn,
                      "UPDATE assets SET state = 'removed', removed_at = ?2, delete_after = ?3, "
                      "updated_at = ?4\nWHERE asset_key = ?1",
                      {asset_key, removed_at, delete_after, updated_at}));
  const std::int64_t seq = GX_TRY(index::next_seq(conn));
  // A row left from an earlier removal of the same item is replaced, so the item has one row, with
  // the newest seq.
  GX_TRY(sql::execute(
      conn,
      "INSERT OR REPLACE INTO removed_assets (asset_key, seq, removed_at) VALUES (?1, ?2, ?3)",
      {asset_key, seq, removed_at}));
  return {};
}

ApiResult<void> touch_albums(sqlite::Connection& conn, const std::set<std::string>& album_ids) {
  for (const auto& id : album_ids) {
    GX_TRY(browse::touch_album(conn, id));
  }
  return {};
}

// Lists the files an item has in the library. The inner join leaves out resources whose blob isn't
// in state 'stored', and DISTINCT gives a file once when two resources of the item have the same
// content.
ApiResult<std::vector<StoredFile>> stored_files_of(sqlite::Connection& conn,
                                                   std::string_view asset_key) {
  sqlite::Statement statement = GX_TRY(
      sql::prepare(conn,
                   "SELECT DISTINCT r.sha256, b.path\n"
                   "FROM resources r JOIN blobs b ON b.sha256 = r.sha256 AND b.state = 'stored'\n"
                   "WHERE r.asset_key = ?1",
                   {asset_key}));
  std::vector<StoredFile> files;
  while (GX_TRY(sql::step(statement))) {
    files.push_back(StoredFile{GX_TRY(statement.column_text_checked(0)),
                               GX_TRY(statement.column_text_checked(1))});
  }
  return files;
}

// Deletes one file named by an index path, after checking every part of that path. A path that
// fails the check is an internal error and nothing is deleted.
ApiResult<void> delete_library_file(store::Store& store, std::string_view path) {
  GX_TRY(layout::check_library_identity(store.layout()));
  std::vector<std::string_view> parts;
  // Splits by hand so that each part can be checked as it is written: "2024/2024-03/a.jpg" gives
  // three parts, and "a//b" an empty middle one, which isn't plain. Even an empty path gives one
  // part, so parts.front() below is valid.
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    // Without a further slash the length is npos, and substr then runs to the end of the path.
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  bool plain = !path.empty();
  fs::path relative;
  for (const auto part : parts) {
    plain = plain && store::is_plain_relative_path(fs::path(part));
    relative /= fs::path(part);
  }
  // Inside the metadata folder only the sidecars that lie beside an item's files are the item's.
  if (plain && same_name(parts.front(), layout::kMetadataFolder)) {
    // The size is tested first, which keeps parts[1] in range. More than two parts means at least
    // one name below the sidecars folder, so neither that folder nor a file such as library.db
    // directly in the metadata folder can be deleted here.
    plain = parts.size() > 2 && same_name(parts[1], store::kSidecarsFolder);
  }
  if (!plain) {
    return std::unexpected(ApiError::internal(fmt::format("not a library file's path: {}", path)));
  }
  const fs::path full = store.layout().root / relative;
  if (auto removed = platform::remove_file(full); !removed) {
    return std::unexpected(ApiError::from_store_error(io_error_at(full, removed.error().error)));
  }
  return {};
}

// ---- Remove, restore, delete now ----

ApiResult<Removed> remove_items(store::Store& store, std::span<const std::string> asset_keys,
                                UtcTime now) {
  const std::vector<std::string> keys = GX_TRY(check_item_keys(asset_keys));
  // Both times are made once from the same moment, so all items of one request share their removal
  // time and fall due together, kRetention later.
  const std::string removed_at = GX_TRY(sql::time_text(now));
  const std::string delete_after = GX_TRY(sql::time_text(now + kRetention));
  GX_TRY(layout::check_library_identity(store.layout()));
  sqlite::Connection& conn = store.conn();
  const std::optional<Removed> done =
      GX_TRY(change_with_list<Removed>(store, [&]() -> ApiResult<std::optional<Removed>> {
        Removed removed;
        std::set<std::string> albums;
        for (const auto& key : keys) {
          // A key that is unknown or already removed gives no row and is skipped. Removing an item
          // twice therefore doesn't push back its delete_after.
          std::optional<sqlite::Statement> row = GX_TRY(sql::query_row(
              conn,
              "SELECT freed_at IS NOT NULL FROM assets WHERE asset_key = ?1 AND state = 'stored'",
              {key}));
          if (!row) {
            continue;
          }
          // The column must be read before the reset, which destroys the statement it comes from.
          const bool only_copy = row->column_int64(0) != 0;
          row.reset();
          GX_TRY(mark_removed(conn, key, removed_at, delete_after));
          // The item's rows in album_items are still there, as mark_removed doesn't touch them.
          // They stay until the purge, so a restored item is back in its albums.
          albums = GX_TRY(albums_of(conn, key, std::move(albums)));
          ++removed.removed;
          removed.only_copy += only_copy ? 1 : 0;
        }
        if (removed.removed == 0) {
          return std::nullopt;
        }
        // Done once after the loop: three removed items of one album touch that album once, not
        // three times.
        GX_TRY(touch_albums(conn, albums));
        return removed;
      }));
  // Nothing to remove is a success with zero counts, not an error.
  if (!done) {
    return Removed{};
  }
  log::info(kLogTarget, "items removed from the library",
            {{"items", done->removed}, {"only_copy", done->only_copy}});
  return *done;
}

// Undoes mark_removed: the item is stored again, its two times are cleared and its removed_assets
// row goes. The new seq is written to the asset itself, whereas a removal writes it to
// removed_assets.
ApiResult<std::uint64_t> restore_items(store::Store& store,
                                       std::span<const std::string> asset_keys) {
  const std::vector<std::string> keys = GX_TRY(check_item_keys(asset_keys));
  const std::string updated_at = now_rfc3339();
  GX_TRY(layout::check_library_identity(store.layout()));
  sqlite::Connection& conn = store.conn();
  const std::optional<std::uint64_t> done = GX_TRY(
      change_with_list<std::uint64_t>(store, [&]() -> ApiResult<std::optional<std::uint64_t>> {
        std::uint64_t restored = 0;
        std::set<std::string> albums;
        for (const auto& key : keys) {
          // A purged item keeps the state 'removed', so purged_at has to be tested too; its index
          // entries for files are gone and it can't come back.
          const bool removed =
              GX_TRY(sql::query_int64(conn,
                                      "SELECT EXISTS (SELECT 1 FROM assets\n"
                                      "WHERE asset_key = ?1 AND state = 'removed' AND purged_at IS "
                                      "NULL)",
                                      {key})) != 0;
          if (!removed) {
            continue;
          }
          const std::int64_t seq = GX_TRY(index::next_seq(conn));
          GX_TRY(sql::execute(conn,
                              "UPDATE assets SET state = 'stored', removed_at = NULL, delete_after "
                              "= NULL,\nseq = ?2, updated_at = ?3\nWHERE asset_key = ?1",
                              {key, seq, updated_at}));
          GX_TRY(sql::execute(conn, "DELETE FROM removed_assets WHERE asset_key = ?1", {key}));
          albums = GX_TRY(albums_of(conn, key, std::move(albums)));
          ++restored;
        }
        if (restored == 0) {
          return std::nullopt;
        }
        GX_TRY(touch_albums(conn, albums));
        return restored;
      }));
  if (!done) {
    return std::uint64_t{0};
  }
  log::info(kLogTarget, "removed items restored", {{"items", *done}});
  return *done;
}

// Works in two steps: it makes the chosen items due now, commits that, and lets purge_due do the
// deleting. If a purge fails, the items stay due and a later purge takes them.
ApiResult<Deleted> delete_removed_now(store::Store& store, std::span<const std::string> asset_keys,
                                      UtcTime now) {
  const std::vector<std::string> keys = GX_TRY(check_item_keys(asset_keys));
  const std::string now_text = GX_TRY(sql::time_text(now));
  GX_TRY(layout::check_library_identity(store.layout()));
  sqlite::Connection& conn = store.conn();
  const std::optional<bool> made_due =
      GX_TRY(change_with_list<bool>(store, [&]() -> ApiResult<std::optional<bool>> {
        std::int64_t changed = 0;
        for (const auto& key : keys) {
          // The same now goes to purge_due, whose test is delete_after <= now, so an item made due
          // at exactly this moment is included. Keys that aren't removed, or are purged already,
          // change no row.
          changed += GX_TRY(sql::execute(conn,
                                         "UPDATE assets SET delete_after = ?2\n"
                                         "WHERE asset_key = ?1 AND state = 'removed' AND "
                                         "purged_at IS NULL",
                                         {key, now_text}));
        }
        return changed == 0 ? std::nullopt : std::optional<bool>(true);
      }));
  Deleted total;
  if (!made_due) {
    return total;
  }
  // Every pass takes every due item, not only these: others whose time is up go as well.
  for (;;) {
    const Deleted pass = GX_TRY(purge_due(store, now));
    total.items += pass.items;
    total.files += pass.files;
    // A pass smaller than the batch means nothing due is left. With a batch of P items, 2P + 1 due
    // items take passes of P, P and 1, while exactly P take a second pass that finds none. The
    // count is of items, so a file that can't be deleted doesn't prolong the loop.
    if (pass.items < static_cast<std::uint64_t>(kPurgeBatch)) {
      return total;
    }
  }
}

// ---- Recently removed ----

ApiResult<std::vector<RemovedItem>> recently_removed(sqlite::Connection& conn) {
  // The LEFT JOIN keeps items without a thumbnail in the list, with an empty thumb. The column
  // numbers read below follow the order of this SELECT, so both must be changed together.
  sqlite::Statement statement =
      GX_TRY(sql::prepare(conn,
                          "SELECT a.asset_key, a.media_type, a.captured_at, a.stored_at,\n"
                          "a.pixel_width, a.pixel_height, a.duration_s, a.device_id, d.sha256,\n"
                          "a.removed_at, a.delete_after, a.freed_at IS NOT NULL\n"
                          "FROM assets a\n"
                          "LEFT JOIN derived d ON d.asset_key = a.asset_key AND d.kind = 'thumb'\n"
                          "WHERE a.state = 'removed' AND a.purged_at IS NULL\n"
                          "ORDER BY a.removed_at DESC, a.asset_key"));
  std::vector<RemovedItem> items;
  while (GX_TRY(sql::step(statement))) {
    RemovedItem item;
    item.asset_key = GX_TRY(statement.column_text_checked(0));
    item.media_type = statement.column_text(1).value_or("");
    browse::SortTime sort =
        browse::sort_time_and_day(statement.column_text(2), statement.column_text(3));
    item.sort_ts = sort.sort_ts;
    item.day = std::move(sort.day);
    item.width = statement.optional_int64(4);
    item.height = statement.optional_int64(5);
    // SQLite reads NULL as 0.0 through column_double, so without this test an item with no
    // duration would seem to last zero seconds.
    if (!statement.is_null(6)) {
      item.duration_s = statement.column_double(6);
    }
    item.device_id = browse::phone_device_id(statement.column_view(7));
    if (auto sha256 = statement.column_text(8)) {
      // Only the first characters of the thumbnail's hash are given out, as a tag that changes
      // when the thumbnail's content does.
      item.thumb = sha256->substr(0, browse::kVersionTagChars);
    }
    item.removed_at = statement.column_text(9).value_or("");
    item.delete_after = statement.column_text(10).value_or("");
    item.only_copy = statement.column_int64(11) != 0;
    items.push_back(std::move(item));
  }
  return items;
}

// Finds the thumbnail of an item that is removed but not purged. An item in any other state, or
// without a thumbnail, gives nullopt, which callers can tell from an error.
ApiResult<std::optional<browse::ServedFile>> removed_thumb_path(sqlite::Connection& conn,
                                                                const fs::path& root,
                                                                std::string_view asset_key) {
  const std::optional<std::string> path = GX_TRY(sql::query_optional_text(
      conn,
      "SELECT d.path FROM derived d JOIN assets a ON a.asset_key = d.asset_key\n"
      "WHERE d.asset_key = ?1 AND d.kind = 'thumb'\n"
      "AND a.state = 'removed' AND a.purged_at IS NULL",
      {asset_key}));
  if (!path) {
    return std::nullopt;
  }
  fs::path full = GX_TRY(browse::resolve_index_path(root, *path));
  return browse::ServedFile{std::move(full), std::string(browse::kJpegMime)};
}

// ---- The purge ----

ApiResult<Deleted> purge_due(store::Store& store, UtcTime now) {
  const std::string now_text = GX_TRY(sql::time_text(now));
  GX_TRY(layout::check_library_identity(store.layout()));
  sqlite::Connection& conn = store.conn();
  // Times are compared as text, so delete_after and now must be written in the same form; here
  // both come from sql::time_text. The longest overdue go first, and the key settles ties, so that
  // the limit cuts at a definite place.
  const std::vector<std::string> due =
      GX_TRY(sql::texts(conn,
                        "SELECT asset_key FROM assets\n"
                        "WHERE state = 'removed' AND purged_at IS NULL AND delete_after <= ?1\n"
                        "ORDER BY delete_after, asset_key LIMIT ?2",
                        {now_text, kPurgeBatch}));
  if (due.empty()) {
    return Deleted{};
  }
  // Both lists live outside the transaction's work: it only collects paths, and the files
  // themselves are deleted after the commit.
  std::vector<std::string> library_files;
  std::vector<std::string> derived_files;
  GX_TRY(change_with_list<bool>(store, [&]() -> ApiResult<std::optional<bool>> {
    for (const auto& key : due) {
      for (const auto& file : GX_TRY(stored_files_of(conn, key))) {
        // A file stays while any other item that isn't purged uses it, even a removed one, since
        // that could be restored. If A and B are both due and share a file, A leaves it because B
        // isn't purged yet. A is then marked, so B finds no other user and the file goes with B.
        const bool used_elsewhere =
            GX_TRY(sql::query_int64(
                conn,
                "SELECT EXISTS (SELECT 1 FROM resources r JOIN assets a ON a.asset_key = "
                "r.asset_key\nWHERE r.sha256 = ?1 AND r.asset_key != ?2 AND a.purged_at IS NULL)",
                {file.sha256, key})) != 0;
        if (used_elsewhere) {
          continue;
        }
        GX_TRY(sql::execute(conn, "DELETE FROM blobs WHERE sha256 = ?1", {file.sha256}));
        // The path is recorded in the same transaction that drops the blob, so a file that can't
        // be deleted later is still known. A record that exists already is left as it is.
        GX_TRY(sql::execute(
            conn,
            "INSERT OR IGNORE INTO purged_files (path, sha256, purged_at) VALUES (?1, ?2, ?3)",
            {file.path, file.sha256, now_text}));
        library_files.push_back(file.path);
      }
      // The paths have to be read before the rows are deleted. The check below then runs after the
      // deletion, so a path still found belongs to another row and its file is kept.
      const std::vector<std::string> derived =
          GX_TRY(sql::texts(conn, "SELECT path FROM derived WHERE asset_key = ?1", {key}));
      GX_TRY(sql::execute(conn, "DELETE FROM derived WHERE asset_key = ?1", {key}));
      for (const auto& path : derived) {
        if (GX_TRY(sql::query_int64(conn, "SELECT EXISTS (SELECT 1 FROM derived WHERE path = ?1)",
                                    {path})) == 0) {
          derived_files.push_back(path);
        }
      }
      // The albums keep their change numbers: the item had left them when it was removed.
      GX_TRY(sql::execute(conn, "DELETE FROM album_items WHERE asset_key = ?1", {key}));
      GX_TRY(sql::execute(conn, "UPDATE albums SET cover = NULL WHERE cover = ?1", {key}));
      // The asset's row stays, marked as purged. It must be marked inside the loop, because the
      // check for shared files of the next items reads it.
      GX_TRY(sql::execute(conn,
                          "UPDATE assets SET purged_at = ?2, updated_at = ?2 WHERE asset_key = ?1",
                          {key, now_text}));
    }
    return std::optional<bool>(true);
  }));

  // Files go only now that the purge is committed and the list says so: a file whose deletion
  // fails stays in the folder, listed in purged_files.
  Deleted deleted{due.size(), 0};
  for (const auto& path : library_files) {
    // A failure is logged and the loop goes on, because the purge is already committed. With three
    // items and five files of which one fails, the result is 3 items and 4 files.
    if (auto removed = delete_library_file(store, path); !removed) {
      log::warn(kLogTarget, "couldn't delete a removed item's file; it stays in the library folder",
                {{"path", path}, {"error", removed.error().message()}});
    } else {
      ++deleted.files;
    }
  }
  for (const auto& path : derived_files) {
    if (auto removed = store::remove_derived_file(store, path); !removed) {
      log::warn(kLogTarget, "couldn't delete a removed item's preview",
                {{"path", path}, {"error", removed.error()}});
    }
  }
  log::info(kLogTarget, "removed items deleted for good",
            {{"items", deleted.items}, {"files", deleted.files}});
  return deleted;
}

}  // namespace glimmerbox_core::server::removal
