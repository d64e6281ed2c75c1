// removed-items.json: its records, its canonical writer and MAC, gathering it from the index,
// writing it, and reconciling the index with it when the store opens.

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/error.h"
#include "core/src/index.h"
#include "core/src/json_writer.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/store/albums.h"
#include "core/src/server/store/removal.h"
#include "core/src/server/store/removal_internal.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"
#include "core/src/server/store/store_files.h"

namespace glimmerbox_core::server::removal {

namespace fs = std::filesystem;
namespace sql = store::sql;

namespace {

// Appended to the list's whole file name, so the temporary file lies in the same folder as the
// list and the later replacement stays within one folder.
constexpr std::string_view kTempSuffix = ".tmp";
// Spaces a level of the file's layout is indented by.
constexpr std::size_t kIndent = 2;

// A record's member by name, or by place when the record is given as an array of its members'
// values in order (which must then hold exactly `count` values).
template <typename T>
json::Read<T> part(const json::Json& record, std::size_t index, std::size_t count,
                   std::string_view name) {
  // With the array form a member is found by place alone, so the index must match the member's
  // place in the writer's order. A file record given as 4 values instead of 5 is refused with
  // "invalid length 4, expected 5 elements"; without this check a short array would be read past
  // its end.
  if (record.is_array()) {
    if (record.size() != count) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} elements", record.size(), count));
    }
    return json::member<T>(&record[index], name);
  }
  return json::field<T>(record, name);
}

// A text as the list writes it: JSON's escapes, every other byte as it is.
void append_text(std::string& out, std::string_view text) {
  glimmerbox_core::json::append_quoted(out, text);
}

// An absent value is written as a bare null and an empty text as a quoted "", so the two stay
// distinct in the file and in the bytes under the MAC.
void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_text(out, *text);
  } else {
    out += "null";
  }
}

// The one writer of the list's JSON, compact (the MAC input) or in the file's layout: two-space
// indentation, one member or element a line, ": " after a key, an empty array as [].
class ListWriter {
 public:
  // Both layouts run through the same methods, and pretty_ changes only whitespace. The members
  // and values in the file are therefore the same ones the MAC was computed over.
  explicit ListWriter(bool pretty) : pretty_(pretty) {}

  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    // A fresh bracket has no elements yet, so the next element gets no comma. The outer level's
    // flag needn't be saved, because close sets it to false: the outer level then holds at least
    // the value just closed.
    first_ = true;
  }
  void close(char bracket) {
    // The depth drops before the line break, so that the closing bracket lines up with the line
    // that opened it. With nothing written since open, no line break is made, and an empty list
    // comes out as [].
    --depth_;
    if (!first_) {
      line();
    }
    out_ += bracket;
    first_ = false;
  }
  // Starts an element or a member (with its key).
  void next(std::optional<std::string_view> key = std::nullopt) {
    if (!first_) {
      out_ += ',';
    }
    // In the file's layout a second member at depth 2 begins with a comma, a line break and four
    // spaces, then its key and ": ". In the compact form it is just the comma, the key and ":".
    line();
    first_ = false;
    if (key) {
      append_text(out_, *key);
      out_ += pretty_ ? ": " : ":";
    }
  }
  // For values written directly, such as numbers. Call next first, since it places the comma, the
  // line break and the key that belong before the value.
  std::string& out() { return out_; }

  // The member order here is part of the signed bytes and also the order ListedFile::from_json
  // reads by place. Changing, adding or dropping a member makes the MAC of every list already on
  // disk fail.
  void file(const ListedFile& file) {
    open('{');
    next("sha256");
    append_text(out_, file.sha256);
    next("role");
    append_text(out_, file.role);
    next("size");
    out_ += fmt::format("{}", file.size);
    next("filename");
    append_text(out_, file.filename);
    next("mime");
    append_optional(out_, file.mime);
    close('}');
  }

  // As with a file's members, this order is covered by the MAC and must stay in step with the
  // places used in ListedRemoval::from_json.
  void item(const ListedRemoval& item) {
    open('{');
    next("asset_key");
    append_text(out_, item.asset_key);
    next("device_id");
    append_text(out_, item.device_id);
    next("local_id");
    append_text(out_, item.local_id);
    next("media_type");
    append_text(out_, item.media_type);
    next("captured_at");
    append_optional(out_, item.captured_at);
    next("removed_at");
    append_text(out_, item.removed_at);
    next("delete_after");
    append_text(out_, item.delete_after);
    next("purged_at");
    append_optional(out_, item.purged_at);
    next("files");
    open('[');
    for (const auto& file : item.files) {
      next();
      // The loop variable has the same name as the method, so the method has to be reached through
      // this.
      this->file(file);
    }
    close(']');
    close('}');
  }

  void items(std::span<const ListedRemoval> list) {
    open('[');
    for (const auto& entry : list) {
      next();
      item(entry);
    }
    close(']');
  }

 private:
  // Does nothing in the compact form, which keeps the MAC input free of line breaks and
  // indentation.
  void line() {
    if (pretty_) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(depth_) * kIndent, ' ');
    }
  }

  bool pretty_;
  int depth_ = 0;
  // True while the innermost open bracket holds nothing yet; next and close both decide by it.
  bool first_ = true;
  std::string out_;
};

// The suffix is added to the file name itself with +=; the / operator would make it a path
// component below the list file.
fs::path temporary_list_path(const store::Store& store) {
  auto path = layout::removed_items_path(store.layout());
  path += kTempSuffix;
  return path;
}

ApiError io_error(const platform::OsError& error) {
  return ApiError::from_store_error(io_error_at(error.path, error.error));
}

// What reading the file gave: none when it is absent, the problem when it isn't trusted.
struct ListRead {
  // Empty both for an absent file and for one that isn't trusted, so a caller that only walks the
  // items applies nothing in either case.
  std::vector<ListedRemoval> items;
  std::optional<std::string> problem;
};

ListRead read_removed_list(const store::Store& store) {
  const auto path = layout::removed_items_path(store.layout());
  const auto not_trusted = [](std::string reason) { return ListRead{{}, std::move(reason)}; };
  auto text = platform::read_file(path, kRemovedItemsMaxBytes);
  if (!text) {
    // A missing list is a normal state, not a problem: it gives no items and no reason to log. Any
    // other read error makes the list untrusted.
    if (text.error().error == std::errc::no_such_file_or_directory) {
      return {};
    }
    return not_trusted(
        fmt::format("can't read {}: {}", path_text(path), text.error().error.message()));
  }
  auto file = json::parse_as<RemovedItemsFile>(*text);
  if (!file) {
    return not_trusted(fmt::format("{} isn't valid: {}", path_text(path), file.error()));
  }
  // The MAC is checked over the entries in the order they have in the file, before any sorting, so
  // moving entries around breaks it while changing only whitespace doesn't. The format number
  // isn't among the signed bytes and is compared on its own.
  if (file->format != kRemovedItemsFormat ||
      !identity::mac_checks(store.mac_key(), removed_list_mac(file->items), file->mac)) {
    return not_trusted(fmt::format("{} was changed outside Glimmerbox", path_text(path)));
  }
  // Sorted only after the check, so that reconciling can compare it directly with the sorted list
  // gathered from the index.
  return ListRead{sort_removed_list(std::move(file->items)), std::nullopt};
}

// Brings the index in line with one listed item, in a transaction of its own. True when its row
// was put back (its files are then handed back from recovered items).
ApiResult<bool> apply_listed(store::Store& store, const ListedRemoval& item,
                             std::uint64_t& removed_again) {
  sqlite::Connection& conn = store.conn();
  return sql::in_transaction(conn, [&]() -> ApiResult<bool> {
    std::optional<sqlite::Statement> row = GX_TRY(sql::query_row(
        conn, "SELECT state, delete_after, purged_at FROM assets WHERE asset_key = ?1",
        {item.asset_key}));
    // The index has no row for the item. It is rebuilt as removed with the listed deadline, and
    // removed_at also serves as its created_at and updated_at. The listed purged_at isn't carried
    // over, so the item counts as not yet purged.
    if (!row) {
      GX_TRY(sql::execute(
          conn,
          "INSERT INTO assets (asset_key, device_id, local_id, media_type, captured_at, state,\n"
          "created_at, updated_at, removed_at, delete_after)\n"
          "VALUES (?1, ?2, ?3, ?4, ?5, 'removed', ?6, ?6, ?6, ?7)",
          {item.asset_key, item.device_id, item.local_id, item.media_type, item.captured_at,
           item.removed_at, item.delete_after}));
      for (const auto& file : item.files) {
        // OR IGNORE skips a file that clashes with a resources row already present, instead of
        // failing the whole item.
        GX_TRY(sql::execute(
            conn,
            "INSERT OR IGNORE INTO resources (asset_key, sha256, role, size, filename, mime, "
            "added_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            {item.asset_key, file.sha256, file.role, file.size, file.filename, file.mime,
             item.removed_at}));
      }
      // A new change number is taken, so that the removal stands as a new change for whoever reads
      // removed_assets by number; REPLACE drops an older entry for the same key.
      const std::int64_t seq = GX_TRY(index::next_seq(conn));
      GX_TRY(sql::execute(
          conn,
          "INSERT OR REPLACE INTO removed_assets (asset_key, seq, removed_at) VALUES (?1, ?2, ?3)",
          {item.asset_key, seq, item.removed_at}));
      ++removed_again;
      log::warn(kLogTarget, "a removed item's row put back: the index had lost it",
                {{"asset_key", item.asset_key}});
      return true;
    }
    const std::string state = GX_TRY(row->column_text_checked(0));
    const std::optional<std::string> delete_after = row->column_text(1);
    const bool purged = !row->is_null(2);
    // The values were copied out above. Releasing the statement here ends the read of assets
    // before the same table is changed and the transaction commits.
    row.reset();
    if (state != "removed") {
      // The listed times are used, not new ones, so the item doesn't get another 30 days of
      // waiting.
      GX_TRY(mark_removed(conn, item.asset_key, item.removed_at, item.delete_after));
      const std::vector<std::string> albums = GX_TRY(sql::texts(
          conn, "SELECT album_id FROM album_items WHERE asset_key = ?1", {item.asset_key}));
      // The item's albums get new change numbers too, as what they show has changed. The set gives
      // touch_albums each id once, in ascending order.
      GX_TRY(touch_albums(conn, std::set<std::string>(albums.begin(), albums.end())));
      ++removed_again;
      log::warn(kLogTarget, "item removed again: the index had lost its removal",
                {{"asset_key", item.asset_key}});
      return false;
    }
    // The earlier deadline wins: with day 12 in the index and day 10 in the list it becomes day
    // 10, while the reverse stays as it is. The times are compared as text, which orders them
    // correctly only while both are written in the same form. A purged row or one without a
    // deadline is left alone.
    if (!purged && delete_after && *delete_after > item.delete_after) {
      GX_TRY(sql::execute(conn, "UPDATE assets SET delete_after = ?2 WHERE asset_key = ?1",
                          {item.asset_key, item.delete_after}));
    }
    return false;
  });
}

}  // namespace

// ---- Records ----

json::Read<ListedFile> ListedFile::from_json(const json::Json& value) {
  // The number of members, needed for the array form. It and the places below must change together
  // with ListWriter::file.
  constexpr std::size_t n = 5;
  std::string sha256 = GX_TRY(part<std::string>(value, 0, n, "sha256"));
  std::string role = GX_TRY(part<std::string>(value, 1, n, "role"));
  const auto size = GX_TRY(part<std::int64_t>(value, 2, n, "size"));
  std::string filename = GX_TRY(part<std::string>(value, 3, n, "filename"));
  std::optional<std::string> mime = GX_TRY(part<std::optional<std::string>>(value, 4, n, "mime"));
  return ListedFile{std::move(sha256), std::move(role), size, std::move(filename), std::move(mime)};
}

// Members are read in the writer's order, and the first one that fails ends the read. One bad
// entry thus makes the whole list invalid; no part of it is applied.
json::Read<ListedRemoval> ListedRemoval::from_json(const json::Json& value) {
  constexpr std::size_t n = 9;
  ListedRemoval item;
  item.asset_key = GX_TRY(part<std::string>(value, 0, n, "asset_key"));
  item.device_id = GX_TRY(part<std::string>(value, 1, n, "device_id"));
  item.local_id = GX_TRY(part<std::string>(value, 2, n, "local_id"));
  item.media_type = GX_TRY(part<std::string>(value, 3, n, "media_type"));
  item.captured_at = GX_TRY(part<std::optional<std::string>>(value, 4, n, "captured_at"));
  item.removed_at = GX_TRY(part<std::string>(value, 5, n, "removed_at"));
  item.delete_after = GX_TRY(part<std::string>(value, 6, n, "delete_after"));
  item.purged_at = GX_TRY(part<std::optional<std::string>>(value, 7, n, "purged_at"));
  item.files = GX_TRY(part<std::vector<ListedFile>>(value, 8, n, "files"));
  return item;
}

// Only the shape is checked here. Whether the format number is known and the MAC matches is
// decided in read_removed_list.
json::Read<RemovedItemsFile> RemovedItemsFile::from_json(const json::Json& value) {
  constexpr std::size_t n = 3;
  const auto format = GX_TRY(part<std::uint32_t>(value, 0, n, "format"));
  std::vector<ListedRemoval> items = GX_TRY(part<std::vector<ListedRemoval>>(value, 1, n, "items"));
  std::string mac = GX_TRY(part<std::string>(value, 2, n, "mac"));
  return RemovedItemsFile{format, std::move(items), std::move(mac)};
}

// ---- The list file ----

std::vector<ListedRemoval> sort_removed_list(std::vector<ListedRemoval> list) {
  // Sorting the files inside each entry matters as much as sorting the entries: their order is
  // part of the signed bytes and of the comparison with the index.
  for (auto& item : list) {
    std::stable_sort(item.files.begin(), item.files.end(),
                     [](const ListedFile& a, const ListedFile& b) {
                       return std::tie(a.sha256, a.role) < std::tie(b.sha256, b.role);
                     });
  }
  std::stable_sort(list.begin(), list.end(), [](const ListedRemoval& a, const ListedRemoval& b) {
    return a.asset_key < b.asset_key;
  });
  return list;
}

// For an empty list the result is the label followed by an empty array, inside one outer array.
// The label ties the MAC to this kind of list, so a MAC made over other data under the same key
// doesn't fit here.
std::string removed_list_mac(std::span<const ListedRemoval> list) {
  ListWriter writer(/*pretty=*/false);
  writer.open('[');
  writer.next();
  append_text(writer.out(), identity::kRemovedItemsMacLabel);
  writer.next();
  writer.items(list);
  writer.close(']');
  return std::move(writer.out());
}

std::string removed_list_file(const identity::IndexMacKey& key, std::vector<ListedRemoval> list) {
  // Must come before the MAC: the reader checks the entries as they stand in the file, so the
  // signed order and the written order have to be the same.
  list = sort_removed_list(std::move(list));
  const std::string mac = identity::mac_hex(key, removed_list_mac(list));
  ListWriter writer(/*pretty=*/true);
  writer.open('{');
  writer.next("format");
  writer.out() += fmt::format("{}", kRemovedItemsFormat);
  writer.next("items");
  writer.items(list);
  writer.next("mac");
  append_text(writer.out(), mac);
  writer.close('}');
  return std::move(writer.out());
}

// Reads the items first, then all their files in a second query, and joins the two in memory,
// which avoids one query for each item.
ApiResult<std::vector<ListedRemoval>> gather_removed_list(sqlite::Connection& conn) {
  std::vector<ListedRemoval> list;
  sqlite::Statement items =
      GX_TRY(sql::prepare(conn,
                          "SELECT asset_key, device_id, local_id, media_type, captured_at,\n"
                          "removed_at, delete_after, purged_at\n"
                          "FROM assets WHERE state = 'removed' ORDER BY asset_key"));
  while (GX_TRY(sql::step(items))) {
    list.push_back(ListedRemoval{
        .asset_key = GX_TRY(items.column_text_checked(0)),
        .device_id = items.column_text(1).value_or(""),
        .local_id = items.column_text(2).value_or(""),
        .media_type = items.column_text(3).value_or(""),
        .captured_at = items.column_text(4),
        .removed_at = items.column_text(5).value_or(""),
        .delete_after = items.column_text(6).value_or(""),
        .purged_at = items.column_text(7),
        .files = {},
    });
  }
  sqlite::Statement files =
      GX_TRY(sql::prepare(conn,
                          "SELECT r.asset_key, r.sha256, r.role, r.size, r.filename, r.mime\n"
                          "FROM resources r JOIN assets a ON a.asset_key = r.asset_key\n"
                          "WHERE a.state = 'removed'"));
  while (GX_TRY(sql::step(files))) {
    const std::string key = GX_TRY(files.column_text_checked(0));
    // The binary search relies on the first query's ORDER BY giving the same byte order as
    // std::string's comparison. If the two differed, owners would be missed and their files left
    // out of the list.
    const auto owner = std::lower_bound(
        list.begin(), list.end(), key,
        [](const ListedRemoval& item, const std::string& k) { return item.asset_key < k; });
    if (owner == list.end() || owner->asset_key != key) {
      continue;
    }
    owner->files.push_back(ListedFile{
        .sha256 = files.column_text(1).value_or(""),
        .role = files.column_text(2).value_or(""),
        .size = files.column_int64(3),
        .filename = files.column_text(4).value_or(""),
        .mime = files.column_text(5),
    });
  }
  return sort_removed_list(std::move(list));
}

ApiResult<void> write_removed_list_temporary(store::Store& store, const identity::IndexMacKey& key,
                                             std::vector<ListedRemoval> list) {
  // Comes before anything is written, so that a folder that fails the identity check gets no file
  // from here.
  GX_TRY(layout::check_library_identity(store.layout()));
  const std::string bytes = removed_list_file(key, std::move(list));
  // The bytes are flushed before the file is moved over the old list, so that a crash after the
  // move doesn't leave a half-written list under the real name.
  GX_TRY(layout::write_file_synced(temporary_list_path(store), bytes));
  return {};
}

ApiResult<void> move_removed_list_into_place(store::Store& store) {
  // Replacing on purpose: the list is rewritten whole each time it changes.
  if (auto replaced = platform::replace_file(temporary_list_path(store),
                                             layout::removed_items_path(store.layout()));
      !replaced) {
    return std::unexpected(io_error(replaced.error()));
  }
  return {};
}

// Call it only once the rollback is done: gathering sees an open transaction, so an earlier call
// would write the undone change into the list again.
void list_not_committed(store::Store& store, bool moved) {
  if (!moved) {
    // The old list still matches the rolled-back index; the temporary file is only overwritten by
    // the next write anyway.
    (void)platform::remove_file(temporary_list_path(store));
    return;
  }
  // The new list may already be in place for a change the index no longer has: written again
  // from the rolled-back index, it agrees; if even that fails, no list is better than a wrong
  // one (an absent list applies nothing, and the next write or opening makes it afresh).
  auto list = gather_removed_list(store.conn());
  // Either failure, in gathering or in writing, ends up in the same result, so both lead to the
  // deletion below.
  ApiResult<void> rewritten = list ? write_removed_list(store, store.mac_key(), *std::move(list))
                                   : ApiResult<void>(std::unexpected(list.error()));
  if (rewritten) {
    return;
  }
  log::warn(kLogTarget, "couldn't put back the list of removed items",
            {{"error", rewritten.error().message()}});
  const auto old_list = layout::removed_items_path(store.layout());
  // The last resort. If the deletion fails too, nothing is returned to the caller and only the log
  // tells of it.
  if (auto removed = platform::remove_file(old_list); !removed) {
    log::warn(kLogTarget, "couldn't delete the outdated list of removed items",
              {{"path", old_list}, {"error", io_error(removed.error()).message()}});
  }
}

ApiResult<void> write_removed_list(store::Store& store, const identity::IndexMacKey& key,
                                   std::vector<ListedRemoval> list) {
  GX_TRY(write_removed_list_temporary(store, key, std::move(list)));
  return move_removed_list_into_place(store);
}

// The list is gathered anew instead of taken from the old file, so it works even when the old
// file's MAC no longer fits the current key.
ApiResult<void> rewrite_removed_list(store::Store& store) {
  std::vector<ListedRemoval> list = GX_TRY(gather_removed_list(store.conn()));
  return write_removed_list(store, store.mac_key(), std::move(list));
}

// ---- Reconciling ----

ApiResult<ReconcileReport> reconcile_removed_list(store::Store& store) {
  ReconcileReport report;
  ListRead read = read_removed_list(store);
  if (read.problem) {
    log::warn(kLogTarget, "the list of removed items can't be trusted; using the index's own",
              {{"reason", *read.problem}});
    // Not an end to the work: there are no items to apply now, but the steps below still replace
    // the untrusted file with one made from the index.
    report.problem = read.problem;
  }

  std::vector<std::string> put_back;
  for (const auto& item : read.items) {
    // An index failure returns at once. Items handled before it stay applied, since each was
    // committed in its own transaction.
    if (GX_TRY(apply_listed(store, item, report.items_removed_again))) {
      put_back.push_back(item.asset_key);
    }
  }
  // Runs after the transactions above have committed, so the rows that the recovered files belong
  // to are already in the index.
  for (const auto& key : put_back) {
    GX_TRY(store::hand_back_recovered_files(store, key));
  }

  // Gathered again after the changes above, so that the new file holds what the index really has
  // now, including removals the old list lacked.
  std::vector<ListedRemoval> in_index = GX_TRY(gather_removed_list(store.conn()));
  std::error_code error;
  const bool file_exists = fs::exists(layout::removed_items_path(store.layout()), error);
  // The second condition covers an untrusted file beside an index without removals: both lists are
  // empty and equal, yet the file must be replaced. With no file and no removals nothing is
  // written. An error while looking for the file counts as no file.
  if (in_index != read.items || (report.problem && file_exists)) {
    // A failed write doesn't stop the store from opening, because the index already holds the
    // result; the next opening compares the two again.
    if (auto written = write_removed_list(store, store.mac_key(), std::move(in_index)); !written) {
      log::warn(kLogTarget, "couldn't update the list of removed items",
                {{"error", written.error().message()}});
    }
  }
  return report;
}

}  // namespace glimmerbox_core::server::removal
