/*
 * Builds one page of a change feed, listing assets and albums by change number after a given one,
 * and turns it into JSON. changes() collects the lowest numbers from four tables, merges and cuts
 * them, then has StoredEntries fill the stored items in bulk and AlbumReader fill the albums one
 * by one. The returned next is the since of the following page. to_json builds a JSON tree and
 * to_json_text writes the text directly; both emit the same keys in the same order, so a member
 * added to one belongs in the other too.
 */
#include "core/src/server/library/changes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "core/src/index.h"
#include "core/src/json_writer.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/sql.h"

namespace glimmerbox_core::server::viewing {
namespace {

// The four sources of the feed, in the order in which equal numbers are listed.
enum class ChangeKind { StoredAsset, RemovedAsset, Album, DeletedAlbum };

// One collected change before its details are read. The kind tells whether key holds an asset key
// or an album id, and so which reader may be given it.
struct ChangeRef {
  std::int64_t seq = 0;
  ChangeKind kind = ChangeKind::StoredAsset;
  std::string key;
};

// All four statements take the same two parameters, since and a row limit, and give the number and
// the key, so one loop can run them. Their order here decides ties: the sort in changes() is
// stable, so a stored asset numbered 12 comes before an album numbered 12.
constexpr std::array<std::pair<std::string_view, ChangeKind>, 4> kCollectSql = {{
    {"SELECT seq, asset_key FROM assets WHERE state = 'stored' AND seq > ?1 ORDER BY seq LIMIT ?2",
     ChangeKind::StoredAsset},
    {"SELECT seq, asset_key FROM removed_assets WHERE seq > ?1 ORDER BY seq LIMIT ?2",
     ChangeKind::RemovedAsset},
    {"SELECT seq, album_id FROM albums WHERE seq > ?1 ORDER BY seq LIMIT ?2", ChangeKind::Album},
    {"SELECT seq, album_id FROM removed_albums WHERE seq > ?1 ORDER BY seq LIMIT ?2",
     ChangeKind::DeletedAlbum},
}};

// The stored items of a page are read together, by the range of their change numbers (the
// collecting query's own index), rather than with a row, files and two derived checks per item.
// A row in the range that isn't one of the page's entries (only a number shared with an entry
// cut off the page could be) is skipped by key.
constexpr std::string_view kAssetRowsSql =
    "SELECT a.asset_key, a.media_type, a.captured_at, a.modified_at, a.stored_at, a.pixel_width,\n"
    "       a.pixel_height, a.duration_s, a.device_id, COALESCE(d.desktop_name, d.name),\n"
    "       a.platform_json, a.freed_at IS NOT NULL\n"
    "FROM assets a LEFT JOIN devices d ON d.device_id = a.device_id\n"
    "WHERE a.state = 'stored' AND a.seq > ?1 AND a.seq <= ?2";

// The items' files in the order they were recorded; CROSS JOIN keeps the range of numbers as
// the outer loop.
constexpr std::string_view kFileRowsSql =
    "SELECT r.asset_key, r.role, r.sha256, r.size, r.filename, r.mime\n"
    "FROM assets a CROSS JOIN resources r ON r.asset_key = a.asset_key\n"
    "WHERE a.state = 'stored' AND a.seq > ?1 AND a.seq <= ?2\n"
    "  AND r.role IN ('original','alternate','edited','live_video','edited_live_video')\n"
    "ORDER BY r.rowid";

// One row per derived kind of an item. The presence of a row is all that counts, and each row sets
// its own flag, so no order is needed.
constexpr std::string_view kDerivedRowsSql =
    "SELECT dv.asset_key, dv.kind\n"
    "FROM assets a CROSS JOIN derived dv ON dv.asset_key = a.asset_key\n"
    "WHERE a.state = 'stored' AND a.seq > ?1 AND a.seq <= ?2";

constexpr std::string_view kAlbumRowSql = "SELECT name, cover FROM albums WHERE album_id = ?1";

// Members that aren't stored drop out in the join, so a live album can come back with no items.
// There is no ORDER BY because the order rests on browse::sort_ts_of, which is applied to the rows
// after reading.
constexpr std::string_view kAlbumMembersSql =
    "SELECT a.asset_key, a.captured_at, a.stored_at\n"
    "FROM album_items ai JOIN assets a ON a.asset_key = ai.asset_key AND a.state = 'stored'\n"
    "WHERE ai.album_id = ?1";

// A column's text without a copy; none for SQL NULL.
std::optional<std::string_view> optional_view(const sqlite::Statement& row, int column) {
  // SQLite owns the bytes behind the view, and they last only until the statement steps or is
  // reset, so use the result while still on the same row.
  return row.is_null(column) ? std::nullopt : std::optional(row.column_view(column));
}

// The stored entries of the page's items, by the index of their change in `found`.
class StoredEntries {
 public:
  // Needs `found` sorted by number, so that last_ ends as the highest number of a stored item.
  // With a stored item at 11, an album at 12, a stored item at 15 and an album at 16, last_ is 15.
  explicit StoredEntries(const std::vector<ChangeRef>& found) : entries_(found.size()) {
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i].kind == ChangeKind::StoredAsset) {
        at_.emplace(found[i].key, i);
        last_ = found[i].seq;
      }
    }
  }

  // Reads every entry in three statements over (since, the last stored item's number].
  ApiResult<void> read(sqlite::Connection& conn, std::int64_t since) {
    // Without stored items last_ is still 0 and there is no range to read, so the three statements
    // are skipped.
    if (at_.empty()) {
      return {};
    }
    // This statement must run before the other two: it creates the entries, and the files and
    // derived rows attach only to entries that already exist.
    sqlite::Statement rows = GX_TRY(store::sql::prepare(conn, kAssetRowsSql, {since, last_}));
    while (GX_TRY(store::sql::step(rows))) {
      const std::optional<std::size_t> i = find(rows.column_view(0));
      if (!i) {
        continue;
      }
      StoredAsset entry;
      entry.media_type = GX_TRY(rows.column_text_checked(1));
      entry.captured_at = rows.column_text(2);
      entry.modified_at = rows.column_text(3);
      // The time to sort by is the capture time only if it parses; otherwise it is the time of
      // storing. An item whose captured_at is the text "unknown" still reports that text, but gets
      // stored_at as its sort_at.
      entry.sort_at = entry.captured_at && parse_rfc3339(*entry.captured_at) ? entry.captured_at
                                                                             : rows.column_text(4);
      entry.pixel_width = rows.optional_int64(5);
      entry.pixel_height = rows.optional_int64(6);
      if (!rows.is_null(7)) {
        entry.duration_s = rows.column_double(7);
      }
      std::string device_id = GX_TRY(rows.column_text_checked(8));
      // Other device ids leave the device empty, which is written as null. The name in column 9 is
      // the desktop name if there is one, else the device's own, and is absent when the LEFT JOIN
      // found no device.
      if (browse::phone_device_id(device_id)) {
        entry.device = ChangedDevice{std::move(device_id), rows.column_text(9)};
      }
      entry.screenshot = browse::is_screenshot(rows.column_text(10));
      entry.freed = rows.column_int64(11) != 0;
      entries_[*i] = std::move(entry);
    }

    sqlite::Statement files = GX_TRY(store::sql::prepare(conn, kFileRowsSql, {since, last_}));
    while (GX_TRY(store::sql::step(files))) {
      StoredAsset* entry = entry_of(files.column_view(0));
      if (entry == nullptr) {
        continue;
      }
      ChangedFile file;
      // The file's position among the item's files, from 0, taken before the push. It depends on
      // the query's rowid order and on its role filter: a resource with a role outside that list
      // takes no number, so changing either would renumber files.
      file.n = entry->files.size();
      file.role = GX_TRY(files.column_text_checked(1));
      file.sha256 = GX_TRY(files.column_text_checked(2));
      file.size = files.column_int64(3);
      file.filename = GX_TRY(files.column_text_checked(4));
      file.mime = files.column_text(5);
      entry->files.push_back(std::move(file));
    }

    sqlite::Statement derived = GX_TRY(store::sql::prepare(conn, kDerivedRowsSql, {since, last_}));
    while (GX_TRY(store::sql::step(derived))) {
      StoredAsset* entry = entry_of(derived.column_view(0));
      if (entry == nullptr) {
        continue;
      }
      const std::string_view kind = derived.column_view(1);
      // Other kinds are passed over without an error.
      if (kind == "thumb") {
        entry->thumb = true;
      } else if (kind == "preview") {
        entry->preview = true;
      }
    }
    return {};
  }

  // The entry of found[i]; none when its item no longer answers as stored.
  std::optional<StoredAsset> take(std::size_t i) { return std::move(entries_[i]); }

 private:
  std::optional<std::size_t> find(std::string_view key) const {
    const auto found = at_.find(key);
    return found == at_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }
  // Gives null in two cases: the key isn't on this page, or it is but the first statement found no
  // stored row for it. The pointer stays good because entries_ gets its full size in the
  // constructor and never grows.
  StoredAsset* entry_of(std::string_view key) {
    const std::optional<std::size_t> i = find(key);
    return i && entries_[*i] ? &*entries_[*i] : nullptr;
  }

  // One slot per change of the page, whatever its kind, so that an index in `found` is also an
  // index here. Slots of albums and removals stay empty. take() moves a slot's contents out, so
  // take each index only once.
  std::vector<std::optional<StoredAsset>> entries_;
  // Views of the keys in `found`, which outlives this and doesn't change while it is read.
  std::unordered_map<std::string_view, std::size_t> at_;
  std::int64_t last_ = 0;
};

// The albums of a page, their two statements prepared once.
class AlbumReader {
 public:
  // The album id isn't known yet, so nullopt is passed for it here, and album() binds the real id
  // on each call.
  static ApiResult<AlbumReader> prepare(sqlite::Connection& conn) {
    return AlbumReader(GX_TRY(store::sql::prepare(conn, kAlbumRowSql, {std::nullopt})),
                       GX_TRY(store::sql::prepare(conn, kAlbumMembersSql, {std::nullopt})));
  }

  // Reads one album with its stored members, and may be called again and again on the same two
  // statements. An id without a row gives not_found, which changes() passes on as the failure of
  // the whole page.
  ApiResult<LiveAlbum> album(std::string_view album_id) {
    // SQLite refuses to bind to a statement that is in the middle of its rows. An earlier call may
    // have returned early and left it there, so the reset comes first as well as after reading.
    row_.reset();
    GX_TRY(row_.bind(1, album_id));
    if (!GX_TRY(store::sql::step(row_))) {
      return std::unexpected(ApiError::not_found("no such album"));
    }
    LiveAlbum entry;
    entry.name = GX_TRY(row_.column_text_checked(0));
    const std::optional<std::string> chosen = row_.column_text(1);
    // The name and the chosen cover are already copied out, so the row can be let go; resetting
    // also ends this statement's read.
    row_.reset();

    members_.reset();
    GX_TRY(members_.bind(1, album_id));
    std::vector<std::pair<std::int64_t, std::string>> members;
    while (GX_TRY(store::sql::step(members_))) {
      members.emplace_back(
          browse::sort_ts_of(optional_view(members_, 1), optional_view(members_, 2)),
          GX_TRY(members_.column_text_checked(0)));
    }
    members_.reset();
    // Newest first, equal times by key: each pair's key is unique, so no two compare equal.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      // Members (50, b), (70, c) and (50, a) come out as c, a, b.
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    entry.items.reserve(members.size());
    for (auto& member : members) {
      // The cover is reported only if it is among the stored members; a chosen cover that has left
      // the album or is no longer stored comes out as null. The comparison has to come before the
      // move below, which empties the key.
      if (chosen && member.second == *chosen) {
        entry.cover = chosen;
      }
      entry.items.push_back(std::move(member.second));
    }
    return entry;
  }

 private:
  AlbumReader(sqlite::Statement row, sqlite::Statement members)
      : row_(std::move(row)), members_(std::move(members)) {}

  sqlite::Statement row_;
  sqlite::Statement members_;
};

// About the bytes an entry takes in the page's text: its texts and a margin for its keys and
// punctuation. Only a bound for the page, not its exact length.
std::size_t entry_bytes(const ChangedAsset& asset) {
  // A removed asset with a key of 36 characters counts as 64 + 36 = 100 bytes. The same estimate
  // serves the page budget in changes() and the expected size in to_json_text, so a new text
  // member should be counted here as well.
  std::size_t bytes = 64 + asset.asset_key.size();
  if (!asset.stored) {
    return bytes;
  }
  const StoredAsset& stored = *asset.stored;
  const auto length = [](const std::optional<std::string>& text) {
    return text ? text->size() : 0;
  };
  bytes += 320 + stored.media_type.size() + length(stored.captured_at) +
           length(stored.modified_at) + length(stored.sort_at);
  if (stored.device) {
    bytes += stored.device->device_id.size() + length(stored.device->name);
  }
  for (const ChangedFile& file : stored.files) {
    bytes += 96 + file.role.size() + file.sha256.size() + file.filename.size() + length(file.mime);
  }
  return bytes;
}

std::size_t entry_bytes(const ChangedAlbum& album) {
  std::size_t bytes = 64 + album.album_id.size();
  if (!album.live) {
    return bytes;
  }
  bytes += album.live->name.size() + (album.live->cover ? album.live->cover->size() : 0);
  for (const std::string& item : album.live->items) {
    // The 3 covers two quotes and a comma, so a key of 20 characters counts as 23.
    bytes += item.size() + 3;
  }
  return bytes;
}

// An object whose members are appended in order, each key once: a page holds thousands of them,
// and appending skips the search for an existing key that operator[] makes for every member.
class Members {
 public:
  // The count only reserves room; a wrong one costs a reallocation or some memory, not
  // correctness.
  explicit Members(std::size_t count) { object().reserve(count); }
  template <typename T>
  Members& add(std::string_view key, T&& value) {
    // Nothing looks for the key first, so adding one twice would leave it in the object twice.
    object().emplace_back(std::string(key), json::OrderedJson(std::forward<T>(value)));
    return *this;
  }
  json::OrderedJson take() { return std::move(value_); }

 private:
  json::OrderedJson::object_t& object() { return value_.get_ref<json::OrderedJson::object_t&>(); }
  json::OrderedJson value_ = json::OrderedJson::object();
};

json::OrderedJson asset_value(const ChangedAsset& asset) {
  // A removed asset is just its key, its number and a flag. Assets say "removed" where albums say
  // "deleted".
  if (!asset.stored) {
    return Members(3)
        .add("asset_key", asset.asset_key)
        .add("seq", asset.seq)
        .add("removed", true)
        .take();
  }
  const StoredAsset& stored = *asset.stored;
  json::OrderedJson device = nullptr;
  if (stored.device) {
    device = Members(2)
                 .add("device_id", stored.device->device_id)
                 .add("name", json::or_null(stored.device->name))
                 .take();
  }
  json::OrderedJson files = json::OrderedJson::array();
  // The JSON type has no reserve of its own, so the room is reserved on the array inside it.
  files.get_ref<json::OrderedJson::array_t&>().reserve(stored.files.size());
  for (const ChangedFile& file : stored.files) {
    files.push_back(Members(6)
                        .add("n", file.n)
                        .add("role", file.role)
                        .add("sha256", file.sha256)
                        .add("size", file.size)
                        .add("filename", file.filename)
                        .add("mime", json::or_null(file.mime))
                        .take());
  }
  return Members(14)
      .add("asset_key", asset.asset_key)
      .add("seq", asset.seq)
      .add("media_type", stored.media_type)
      .add("captured_at", json::or_null(stored.captured_at))
      .add("modified_at", json::or_null(stored.modified_at))
      .add("sort_at", json::or_null(stored.sort_at))
      .add("pixel_width", json::or_null(stored.pixel_width))
      .add("pixel_height", json::or_null(stored.pixel_height))
      .add("duration_s", stored.duration_s && std::isfinite(*stored.duration_s)
                             ? json::OrderedJson(*stored.duration_s)
                             : json::OrderedJson(nullptr))
      .add("device", std::move(device))
      .add("files", std::move(files))
      .add("derived", Members(2).add("thumb", stored.thumb).add("preview", stored.preview).take())
      .add("screenshot", stored.screenshot)
      .add("freed", stored.freed)
      .take();
}

json::OrderedJson album_value(const ChangedAlbum& album) {
  if (!album.live) {
    return Members(3)
        .add("album_id", album.album_id)
        .add("seq", album.seq)
        .add("deleted", true)
        .take();
  }
  return Members(5)
      .add("album_id", album.album_id)
      .add("seq", album.seq)
      .add("name", album.live->name)
      .add("cover", json::or_null(album.live->cover))
      .add("items", album.live->items)
      .take();
}

constexpr std::array<std::string_view, 2> kChangesFields = {"since", "limit"};

}  // namespace

// Only the shape is read here: since is required and limit may be absent. The range of limit is
// checked in changes().
json::Read<ChangesRequest> ChangesRequest::from_json(const json::Json& value) {
  const json::RecordMembers members =
      GX_TRY(json::record_object(value, "ChangesRequest", kChangesFields));
  ChangesRequest request;
  request.since = GX_TRY(members.field<std::int64_t>("since"));
  request.limit = GX_TRY(members.field<std::optional<std::uint64_t>>("limit"));
  return request;
}

json::OrderedJson to_json(const ChangesPage& page) {
  json::OrderedJson assets = json::OrderedJson::array();
  assets.get_ref<json::OrderedJson::array_t&>().reserve(page.assets.size());
  for (const ChangedAsset& asset : page.assets) {
    assets.push_back(asset_value(asset));
  }
  json::OrderedJson albums = json::OrderedJson::array();
  albums.get_ref<json::OrderedJson::array_t&>().reserve(page.albums.size());
  for (const ChangedAlbum& album : page.albums) {
    albums.push_back(album_value(album));
  }
  json::OrderedJson out = json::OrderedJson::object();
  out["assets"] = std::move(assets);
  out["albums"] = std::move(albums);
  out["next"] = page.next;
  out["more"] = page.more;
  out["epoch"] = page.epoch;
  return out;
}

namespace {

void write_asset(json::Writer& out, const ChangedAsset& asset) {
  out.begin_object().key("asset_key").string(asset.asset_key).key("seq").integer(asset.seq);
  // Both ways out of this function must close the object opened above, or the rest of the page's
  // text would nest inside it.
  if (!asset.stored) {
    out.key("removed").boolean(true).end_object();
    return;
  }
  const StoredAsset& stored = *asset.stored;
  out.key("media_type").string(stored.media_type);
  out.key("captured_at").string_or_null(stored.captured_at);
  out.key("modified_at").string_or_null(stored.modified_at);
  out.key("sort_at").string_or_null(stored.sort_at);
  out.key("pixel_width").integer_or_null(stored.pixel_width);
  out.key("pixel_height").integer_or_null(stored.pixel_height);
  // The key is already written, so each branch must write exactly one value after it; the same
  // holds for the device below.
  out.key("duration_s");
  if (stored.duration_s) {
    out.number(*stored.duration_s);
  } else {
    out.null();
  }
  out.key("device");
  if (stored.device) {
    out.begin_object()
        .key("device_id")
        .string(stored.device->device_id)
        .key("name")
        .string_or_null(stored.device->name)
        .end_object();
  } else {
    out.null();
  }
  out.key("files").begin_array();
  for (const ChangedFile& file : stored.files) {
    out.begin_object()
        .key("n")
        .unsigned_integer(file.n)
        .key("role")
        .string(file.role)
        .key("sha256")
        .string(file.sha256)
        .key("size")
        .integer(file.size)
        .key("filename")
        .string(file.filename)
        .key("mime")
        .string_or_null(file.mime)
        .end_object();
  }
  out.end_array();
  out.key("derived")
      .begin_object()
      .key("thumb")
      .boolean(stored.thumb)
      .key("preview")
      .boolean(stored.preview)
      .end_object();
  out.key("screenshot").boolean(stored.screenshot);
  out.key("freed").boolean(stored.freed);
  out.end_object();
}

void write_album(json::Writer& out, const ChangedAlbum& album) {
  out.begin_object().key("album_id").string(album.album_id).key("seq").integer(album.seq);
  if (!album.live) {
    out.key("deleted").boolean(true).end_object();
    return;
  }
  out.key("name").string(album.live->name);
  out.key("cover").string_or_null(album.live->cover);
  out.key("items").begin_array();
  for (const std::string& item : album.live->items) {
    out.string(item);
  }
  out.end_array().end_object();
}

}  // namespace

std::string to_json_text(const ChangesPage& page) {
  std::size_t expected = 128;
  for (const ChangedAsset& asset : page.assets) {
    expected += entry_bytes(asset);
  }
  for (const ChangedAlbum& album : page.albums) {
    expected += entry_bytes(album);
  }
  json::Writer out(expected);
  out.begin_object().key("assets").begin_array();
  for (const ChangedAsset& asset : page.assets) {
    write_asset(out, asset);
  }
  out.end_array().key("albums").begin_array();
  for (const ChangedAlbum& album : page.albums) {
    write_album(out, album);
  }
  out.end_array();
  out.key("next").integer(page.next).key("more").boolean(page.more);
  out.key("epoch").string(page.epoch).end_object();
  return out.take();
}

std::string epoch_hex(std::int64_t epoch) {
  // The cast makes a negative epoch print as its two's complement bits instead of with a minus
  // sign, so the text has 16 digits for any value: 255 gives 00000000000000ff and -1 gives
  // ffffffffffffffff.
  return fmt::format("{:016x}", static_cast<std::uint64_t>(epoch));
}

ApiResult<ChangesPage> changes(sqlite::Connection& conn, std::int64_t since,
                               std::optional<std::uint64_t> limit) {
  const std::uint64_t wanted = limit.value_or(kChangesDefaultLimit);
  // A limit of 0 has to be refused: with changes waiting, the page would be empty, report more and
  // return next equal to since, so a client following it would never advance.
  if (wanted < 1 || wanted > kChangesMaxLimit) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("limit must be between 1 and {}", kChangesMaxLimit)));
  }
  const auto page_size = static_cast<std::int64_t>(wanted);

  // Each source's L + 1 lowest numbers above `since`: merged, the first L of them are the L
  // lowest over all sources, and an entry beyond them means more follow.
  std::vector<ChangeRef> found;
  for (const auto& [sql, kind] : kCollectSql) {
    // With since 10 and a limit of 2, each source is asked for up to 3 rows. If assets give 11, 14
    // and 15 and albums give 12, the merged list is 11, 12, 14, 15; the page keeps 11 and 12, sets
    // more, and next is 12.
    sqlite::Statement rows = GX_TRY(store::sql::prepare(conn, sql, {since, page_size + 1}));
    while (GX_TRY(store::sql::step(rows))) {
      found.push_back({rows.column_int64(0), kind, GX_TRY(rows.column_text_checked(1))});
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const ChangeRef& a, const ChangeRef& b) { return a.seq < b.seq; });
  ChangesPage page;
  page.more = found.size() > wanted;
  if (page.more) {
    found.resize(wanted);
  }
  // With no changes the cursor stays where it was, so the same request can be repeated later. The
  // budget check below may still lower this value.
  page.next = found.empty() ? since : found.back().seq;
  page.epoch = epoch_hex(GX_TRY(index::read_epoch_value(conn)));

  // Holds views of the keys in `found`, so from here the vector must not be sorted or resized. The
  // loop below moves keys out, which is fine only because read() has finished by then and take()
  // goes by index.
  StoredEntries stored(found);
  GX_TRY(stored.read(conn, since));
  AlbumReader albums = GX_TRY(AlbumReader::prepare(conn));
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Only the key is moved out of a change; its number stays readable, as the next turn compares
    // with found[i - 1].seq.
    ChangeRef& change = found[i];
    std::optional<ChangedAsset> asset;
    std::optional<ChangedAlbum> album;
    switch (change.kind) {
      case ChangeKind::RemovedAsset:
        asset = ChangedAsset{std::move(change.key), change.seq, std::nullopt};
        break;
      case ChangeKind::DeletedAlbum:
        album = ChangedAlbum{std::move(change.key), change.seq, std::nullopt};
        break;
      case ChangeKind::StoredAsset:
        // An item that no longer answers as stored still counts for `more` and `next`.
        if (std::optional<StoredAsset> entry = stored.take(i)) {
          asset = ChangedAsset{std::move(change.key), change.seq, std::move(entry)};
        }
        break;
      case ChangeKind::Album: {
        // The key is still needed for this lookup, so it is moved only on the next line.
        LiveAlbum live = GX_TRY(albums.album(change.key));
        album = ChangedAlbum{std::move(change.key), change.seq, std::move(live)};
        break;
      }
    }
    // An item that gave no entry costs nothing.
    const std::size_t cost = asset ? entry_bytes(*asset) : album ? entry_bytes(*album) : 0;
    // A page past its budget ends before this entry, as a page at its limit would, unless the
    // entry is its first (every page makes progress) or shares its number with the entry before
    // it (a cursor between the two would skip this one).
    if (i > 0 && bytes + cost > kChangesPageBudget && change.seq != found[i - 1].seq) {
      // Replaces the values set from the full list, since the entries from here on are left for
      // the next page. With numbers 11, 12, 12, 13 and the budget passed at the second 12, that
      // entry is still added; the page ends at 13, with next 12.
      page.more = true;
      page.next = found[i - 1].seq;
      break;
    }
    bytes += cost;
    // Neither is set for an item that no longer answers as stored, so it adds nothing to the page
    // while the cursor still moves past it.
    if (asset) {
      page.assets.push_back(*std::move(asset));
    } else if (album) {
      page.albums.push_back(*std::move(album));
    }
  }
  return page;
}

}  // namespace glimmerbox_core::server::viewing
