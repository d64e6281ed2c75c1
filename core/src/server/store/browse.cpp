/*
 * Reads the index for the timeline, item details, files and albums, writes those results as JSON,
 * and edits albums. Reads go through queries that mostly keep to items in the state 'stored', and
 * derive each item's sort time and version tags from the columns. Paths from the index pass
 * through resolve_index_path before they are handed out. Album edits check their input first, then
 * write, and take a new change number from the shared counter when something changed, which is the
 * number timeline and phones compare. They open no transaction, so a failure midway leaves earlier
 * writes to the caller.
 */
#include "core/src/server/store/browse.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/core.h>

#include "core/src/index.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/assets.h"
#include "core/src/server/store/placement.h"
#include "core/src/server/store/sql.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::browse {

namespace fs = std::filesystem;

namespace {

// The tag is the start of the file's hash, so it changes when the content does. A missing hash
// gives no tag.
std::optional<std::string> version_tag(const std::optional<std::string>& sha256) {
  if (!sha256) {
    return std::nullopt;
  }
  return sha256->substr(0, kVersionTagChars);
}

// Folds A to Z and nothing else: 'S' is 83 and becomes 115, 's'. Other bytes, those of UTF-8
// sequences among them, have to match exactly. The sizes are compared first, which keeps
// std::equal from reading past the end of b.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Lets a map keyed by text be searched with a view of a column, without a copy.
struct TextHash {
  using is_transparent = void;
  // The standard library gives a string and a view of the same text the same hash, so a view finds
  // the entry stored under a string.
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// A column's text without a copy; none for SQL NULL.
std::optional<std::string_view> optional_view(const sqlite::Statement& row, int column) {
  // The view points into the statement's current row, so it has to be used or copied before the
  // next step.
  return row.is_null(column) ? std::nullopt : std::optional(row.column_view(column));
}

// The member `name` of an object, or nothing.
const json::Json* member_of(const json::Json* object, std::string_view name) {
  // Null passes through, so calls can be nested: a missing outer member, or one that is no object,
  // makes the inner lookup give null too.
  if (object == nullptr || !object->is_object()) {
    return nullptr;
  }
  const auto found = object->find(name);
  return found == object->end() ? nullptr : &*found;
}

constexpr std::string_view kAlbumExistsSql =
    "SELECT EXISTS (SELECT 1 FROM albums WHERE album_id = ?1)";
// The inner join drops members whose item isn't stored. The left join keeps a member without a
// thumbnail, with a NULL hash.
constexpr std::string_view kAlbumItemsSql =
    "SELECT a.asset_key, a.captured_at, a.stored_at, d.sha256\n"
    "         FROM album_items ai\n"
    "         JOIN assets a ON a.asset_key = ai.asset_key AND a.state = 'stored'\n"
    "         LEFT JOIN derived d ON d.asset_key = a.asset_key AND d.kind = 'thumb'\n"
    "         WHERE ai.album_id = ?1";

// The rows of kAlbumItemsSql, newest first (equal times by asset key).
ApiResult<std::vector<AlbumItem>> collect_album_items(sqlite::Statement& rows) {
  std::vector<AlbumItem> items;
  while (GX_TRY(store::sql::step(rows))) {
    AlbumItem item;
    item.asset_key = GX_TRY(rows.column_text_checked(0));
    item.sort_ts = sort_time_and_day(rows.column_text(1), rows.column_text(2)).sort_ts;
    item.thumb = version_tag(rows.column_text(3));
    items.push_back(std::move(item));
  }
  // Sorted here and not in SQL, because the times are texts that can carry an offset: 10:00 at
  // +02:00 is 08:00 UTC and so is older than 09:00 UTC, although its text sorts later.
  std::stable_sort(items.begin(), items.end(), [](const AlbumItem& a, const AlbumItem& b) {
    return a.sort_ts != b.sort_ts ? a.sort_ts > b.sort_ts : a.asset_key < b.asset_key;
  });
  return items;
}

// The path is written as a JSON string, so quotes, control characters and a NUL show up escaped in
// the message.
ApiError unsafe_path(std::string_view path) {
  return ApiError::internal(fmt::format("unsafe path in the index: {}",
                                        json::dump_compact(json::Json(std::string(path)))));
}

ApiError too_many_keys() {
  return ApiError::bad_request(fmt::format("at most {} items at a time", kMaxAlbumEditKeys));
}

ApiError favorites_built_in() {
  return ApiError::bad_request("Favorites is built in: it can't be renamed or deleted");
}

// Runs `sql` once per key, with ?1 and the other values bound once and the key as ?2; gives the
// rows changed in all. One prepared statement serves every key.
ApiResult<std::uint64_t> run_per_key(sqlite::Connection& conn, std::string_view sql,
                                     store::sql::Params params,
                                     const std::vector<std::string>& asset_keys) {
  std::uint64_t changed = 0;
  if (asset_keys.empty()) {
    return changed;
  }
  sqlite::Statement statement = GX_TRY(store::sql::prepare(conn, sql, params));
  for (const auto& key : asset_keys) {
    // Readies the statement for another run. The values bound at the start stay, so the key is all
    // that has to be bound again.
    statement.reset();
    GX_TRY(statement.bind(2, key));
    GX_TRY(statement.run());
    // Read straight after the run, as it tells of the latest statement. A row skipped by OR IGNORE
    // adds 0.
    changed += static_cast<std::uint64_t>(conn.changes());
  }
  return changed;
}

// The INSERT of a new album; the number and the time are taken by the caller.
ApiResult<void> insert_album(sqlite::Connection& conn, std::string_view album_id,
                             std::string_view name, std::int64_t seq, std::string_view now) {
  // A new album has no chosen cover, and its creation and update times are the same value.
  GX_TRY(store::sql::execute(conn,
                             "INSERT INTO albums (album_id, name, cover, seq, created_at, "
                             "updated_at)\n         VALUES (?1, ?2, NULL, ?3, ?4, ?4)",
                             {album_id, name, seq, now}));
  return {};
}

}  // namespace

// ---- Shared rules ----

ApiResult<fs::path> resolve_index_path(const fs::path& root, std::string_view path) {
  // A leading "/" would make the path absolute; an empty text names nothing.
  if (path.empty() || path.front() == '/') {
    return std::unexpected(unsafe_path(path));
  }
  fs::path relative;
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    // With no further "/", find gives npos and the minimum makes it the end of the text. For "a/b"
    // the parts are 0 to 1 and 2 to 3; start then becomes 4, past the size of 3, and the loop
    // ends.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    // A NUL would cut the path short where the system reads it.
    if (part == ".." || (first && part == ".") ||
        part.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
      // Reached for a ".." anywhere, a "." in first place, and a backslash, colon or NUL in any
      // part. The set of characters is given its length of 3, because a view of the plain literal
      // would end before the NUL.
      return std::unexpected(unsafe_path(path));
    }
    first = false;
    // Doubled slashes and later dots add nothing: "a//./b" becomes "a/b".
    if (part.empty() || part == ".") {
      continue;
    }
    relative /= std::string(part);
  }
  // The first part is neither empty nor ".", so the path has at least one part here. The joined
  // result still has to pass the rule that placement uses for relative paths.
  if (!store::is_plain_relative_path(relative)) {
    return std::unexpected(unsafe_path(path));
  }
  return root / relative;
}

// Gives the instant to sort by and the calendar day to show. The capture time is preferred; if it
// is missing or can't be parsed, the storing time gives the instant and no day, since it doesn't
// tell when the picture was taken.
SortTime sort_time_and_day(const std::optional<std::string>& captured_at,
                           const std::optional<std::string>& stored_at) {
  using namespace std::chrono;
  if (const auto captured = captured_at ? parse_rfc3339(*captured_at) : std::nullopt) {
    // The parsed seconds are UTC, and adding the offset gives back the clock time as written.
    // 00:30 at +02:00 is 22:30 UTC the day before; plus 120 minutes it is 00:30 again, and the day
    // is the one the phone showed.
    const sys_seconds as_written = captured->seconds + minutes(captured->offset_minutes);
    // floor rounds down before 1970 as well: one second before the epoch falls on the last day of
    // 1969, where plain truncation would give the first day of 1970.
    const year_month_day date{floor<days>(as_written)};
    return {captured->seconds.time_since_epoch().count(),
            fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()))};
  }
  if (const auto stored = stored_at ? parse_rfc3339(*stored_at) : std::nullopt) {
    return {stored->seconds.time_since_epoch().count(), std::nullopt};
  }
  return {};
}

// The sort time alone, without formatting a day or copying a text. It has to choose between the
// two times just as sort_time_and_day does, or an album's newest and oldest times would disagree
// with those of its items.
std::int64_t sort_ts_of(std::optional<std::string_view> captured_at,
                        std::optional<std::string_view> stored_at) {
  for (const std::optional<std::string_view>& text : {captured_at, stored_at}) {
    if (const auto time = text ? parse_rfc3339(*text) : std::nullopt) {
      return time->seconds.time_since_epoch().count();
    }
  }
  return 0;
}

// True if either platform's data says so. Missing or malformed JSON, and members of an unexpected
// type, count as no screenshot and raise no error, so one odd record can't fail a whole timeline.
bool is_screenshot(const std::optional<std::string>& platform_json) {
  if (!platform_json) {
    return false;
  }
  const auto parsed = json::parse(*platform_json);
  if (!parsed) {
    return false;
  }
  bool ios = false;
  if (const json::Json* subtypes = member_of(member_of(&*parsed, "ios"), "media_subtypes");
      subtypes != nullptr && subtypes->is_array()) {
    ios = std::any_of(subtypes->begin(), subtypes->end(), [](const json::Json& subtype) {
      // The type is tested first, because get_ref throws for a value that isn't a string.
      return subtype.is_string() && subtype.get_ref<const std::string&>() == "screenshot";
    });
  }
  bool android = false;
  if (const json::Json* relative = member_of(member_of(&*parsed, "android"), "relative_path");
      relative != nullptr && relative->is_string()) {
    const std::string_view text = relative->get_ref<const std::string&>();
    std::size_t start = 0;
    // Compares whole folder names: "Pictures/Screenshots/" gives "Pictures", "Screenshots" and an
    // empty part, and matches at the second. "MyScreenshots" doesn't match. The search stops at
    // the first hit.
    while (!android && start <= text.size()) {
      const std::size_t end = std::min(text.find('/', start), text.size());
      android = equals_ignoring_ascii_case(text.substr(start, end - start), "screenshots");
      start = end + 1;
    }
  }
  return ios || android;
}

std::optional<std::string> phone_device_id(std::string_view device_id) {
  // Recovered items carry a placeholder in place of a phone's id, which is shown as no device.
  if (device_id == store::kRecoveredDeviceId) {
    return std::nullopt;
  }
  return std::string(device_id);
}

// ---- Writers ----

json::OrderedJson to_json(const TimelineItem& item) {
  // Members are written in the order they are set here. An absent value is written as null, so its
  // key is there for every item; the name is the exception.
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
  out["screenshot"] = item.screenshot;
  out["freed"] = item.freed;
  // Left out altogether when there is none. The timeline query gives a name just for items without
  // a thumbnail.
  if (item.name) {
    out["name"] = *item.name;
  }
  return out;
}

json::OrderedJson to_json(const TimelinePage& page) {
  json::OrderedJson items = json::OrderedJson::array();
  for (const auto& item : page.items) {
    items.push_back(to_json(item));
  }
  json::OrderedJson out = json::OrderedJson::object();
  out["items"] = std::move(items);
  out["removed"] = page.removed;
  out["next"] = page.next;
  return out;
}

json::OrderedJson to_json(const MediaFile& file) {
  json::OrderedJson out = json::OrderedJson::object();
  out["n"] = file.n;
  out["role"] = file.role;
  out["filename"] = file.filename;
  out["size"] = file.size;
  out["mime"] = json::or_null(file.mime);
  return out;
}

json::OrderedJson to_json(const AlbumRef& album) {
  json::OrderedJson out = json::OrderedJson::object();
  out["album_id"] = album.album_id;
  out["name"] = album.name;
  return out;
}

json::OrderedJson to_json(const ItemDetails& details) {
  json::OrderedJson files = json::OrderedJson::array();
  for (const auto& file : details.files) {
    files.push_back(to_json(file));
  }
  json::OrderedJson albums = json::OrderedJson::array();
  for (const auto& album : details.albums) {
    albums.push_back(to_json(album));
  }
  json::OrderedJson out = json::OrderedJson::object();
  out["asset_key"] = details.asset_key;
  out["media_type"] = details.media_type;
  out["captured_at"] = json::or_null(details.captured_at);
  out["stored_at"] = json::or_null(details.stored_at);
  out["sort_ts"] = details.sort_ts;
  out["day"] = json::or_null(details.day);
  out["width"] = json::or_null(details.width);
  out["height"] = json::or_null(details.height);
  out["duration_s"] = json::or_null(details.duration_s);
  out["device_id"] = json::or_null(details.device_id);
  out["files"] = std::move(files);
  out["albums"] = std::move(albums);
  out["thumb"] = json::or_null(details.thumb);
  out["preview"] = json::or_null(details.preview);
  return out;
}

json::OrderedJson to_json(const AlbumSummary& album) {
  json::OrderedJson out = json::OrderedJson::object();
  out["album_id"] = album.album_id;
  out["name"] = album.name;
  out["count"] = album.count;
  out["cover"] = json::or_null(album.cover);
  out["cover_thumb"] = json::or_null(album.cover_thumb);
  // Tells a chosen cover from the newest item standing in for one; the cover field looks the same
  // in both cases.
  out["cover_chosen"] = album.cover_chosen;
  out["oldest_ts"] = json::or_null(album.oldest_ts);
  out["newest_ts"] = json::or_null(album.newest_ts);
  out["created_at"] = album.created_at;
  return out;
}

// ---- Timeline and items ----

ApiResult<std::int64_t> current_seq(sqlite::Connection& conn) {
  const std::optional<sqlite::Statement> row =
      GX_TRY(store::sql::query_row(conn, "SELECT value FROM counters WHERE name = 'seq'"));
  // An index without the counter's row reads as 0, the state before any change.
  return row ? row->column_int64(0) : 0;
}

// Gives the changes after `since`, oldest first, and the number to pass as `since` next time. With
// stored items at 5, 8 and 9, the counter at 9 and a limit of 2, the first call from 0 gives 5 and
// 8 with next 8, and the second gives 9 with next 9. No limit, a limit of 0 and one beyond the
// signed range all mean everything at once.
ApiResult<TimelinePage> timeline(sqlite::Connection& conn, std::int64_t since,
                                 std::optional<std::uint64_t> limit) {
  TimelinePage page;
  // SQLite's LIMIT is signed; -1 is none, and no library holds more rows than the signed range.
  const std::int64_t most = limit && *limit > 0 && *limit <= static_cast<std::uint64_t>(INT64_MAX)
                                ? static_cast<std::int64_t>(*limit)
                                : -1;
  // Read before the queries, so that it is never below the seq of an item they return.
  page.next = GX_TRY(current_seq(conn));
  // The file name is looked up just for items without a thumbnail. Each comparison in its ORDER BY
  // is 1 or 0, so DESC puts an edited file first, then the original, then the one inserted
  // earliest. The roles are formatted in from a constant; `since` and the limit are bound.
  sqlite::Statement items = GX_TRY(store::sql::prepare(
      conn,
      fmt::format("SELECT a.asset_key, a.media_type, a.captured_at, a.stored_at,\n"
                  "                a.pixel_width, a.pixel_height, a.duration_s, a.device_id, "
                  "d.sha256,\n"
                  "                a.platform_json, a.freed_at IS NOT NULL,\n"
                  "                CASE WHEN d.sha256 IS NULL THEN\n"
                  "                  (SELECT r.filename FROM resources r\n"
                  "                   WHERE r.asset_key = a.asset_key AND r.role IN {}\n"
                  "                   ORDER BY r.role = 'edited' DESC, r.role = 'original' "
                  "DESC, r.rowid\n"
                  "                   LIMIT 1)\n"
                  "                END,\n"
                  "                a.seq\n"
                  "         FROM assets a\n"
                  "         LEFT JOIN derived d ON d.asset_key = a.asset_key AND d.kind = "
                  "'thumb'\n"
                  "         WHERE a.state = 'stored' AND a.seq > ?1\n"
                  "         ORDER BY a.seq\n"
                  "         LIMIT ?2",
                  kMediaRolesSql),
      {since, most}));
  std::int64_t last_seq = since;
  while (GX_TRY(store::sql::step(items))) {
    TimelineItem item;
    item.asset_key = GX_TRY(items.column_text_checked(0));
    item.media_type = GX_TRY(items.column_text_checked(1));
    SortTime sort = sort_time_and_day(items.column_text(2), items.column_text(3));
    item.sort_ts = sort.sort_ts;
    item.day = std::move(sort.day);
    item.width = items.optional_int64(4);
    item.height = items.optional_int64(5);
    item.duration_s = items.optional_double(6);
    item.device_id = phone_device_id(GX_TRY(items.column_text_checked(7)));
    item.thumb = version_tag(items.column_text(8));
    item.screenshot = is_screenshot(items.column_text(9));
    item.freed = items.column_int64(10) != 0;
    item.name = items.column_text(11);
    last_seq = items.column_int64(12);
    page.items.push_back(std::move(item));
  }
  // A full page may have left items behind, so next goes back to the last item given and the
  // following call continues there. Otherwise next stays at the counter, which also passes over
  // numbers used by albums or removals.
  if (most > 0 && page.items.size() == static_cast<std::uint64_t>(most) && last_seq < page.next) {
    page.next = last_seq;
  }
  // Bounded by next as well as by `since`: a removal beyond next is left for the following page,
  // which would otherwise report it a second time.
  page.removed = GX_TRY(store::sql::texts(
      conn, "SELECT asset_key FROM removed_assets WHERE seq > ?1 AND seq <= ?2 ORDER BY seq",
      {since, page.next}));
  return page;
}

// A file's n is its position in this list, and item_file uses the same list to find it again. The
// filter by role and the order by rowid therefore decide what an n means. A file whose blob isn't
// stored keeps its place, with no path, so the numbers after it don't shift.
ApiResult<std::vector<ItemFile>> item_files(sqlite::Connection& conn, std::string_view asset_key) {
  sqlite::Statement rows = GX_TRY(store::sql::prepare(
      conn,
      fmt::format("SELECT r.role, r.filename, r.size, r.mime, b.path\n"
                  "         FROM resources r\n"
                  "         LEFT JOIN blobs b ON b.sha256 = r.sha256 AND b.state = 'stored'\n"
                  "         WHERE r.asset_key = ?1 AND r.role IN {}\n"
                  "         ORDER BY r.rowid",
                  kMediaRolesSql),
      {asset_key}));
  std::vector<ItemFile> files;
  while (GX_TRY(store::sql::step(rows))) {
    ItemFile file;
    file.n = files.size();
    file.role = GX_TRY(rows.column_text_checked(0));
    file.filename = GX_TRY(rows.column_text_checked(1));
    file.size = rows.column_int64(2);
    file.mime = rows.column_text(3);
    file.path = rows.column_text(4);
    files.push_back(std::move(file));
  }
  return files;
}

ApiResult<std::optional<std::string>> derived_sha256(sqlite::Connection& conn,
                                                     std::string_view asset_key,
                                                     std::string_view kind) {
  return store::sql::query_optional_text(
      conn, "SELECT sha256 FROM derived WHERE asset_key = ?1 AND kind = ?2", {asset_key, kind});
}

ApiResult<bool> is_stored(sqlite::Connection& conn, std::string_view asset_key) {
  // EXISTS gives one row holding 0 or 1 whatever the key, so an unknown key is simply false.
  return GX_TRY(store::sql::query_int64(
             conn, "SELECT EXISTS (SELECT 1 FROM assets WHERE asset_key = ?1 AND state = 'stored')",
             {asset_key})) != 0;
}

ApiResult<std::optional<ItemDetails>> item_details(sqlite::Connection& conn,
                                                   std::string_view asset_key) {
  const std::optional<sqlite::Statement> row = GX_TRY(store::sql::query_row(
      conn,
      "SELECT media_type, captured_at, stored_at, pixel_width, pixel_height, duration_s, "
      "device_id\n             FROM assets WHERE asset_key = ?1 AND state = 'stored'",
      {asset_key}));
  // An unknown key and an item in another state look the same to the caller: none, and no error.
  if (!row) {
    return std::optional<ItemDetails>{};
  }
  ItemDetails details;
  details.asset_key = std::string(asset_key);
  details.media_type = GX_TRY(row->column_text_checked(0));
  details.captured_at = row->column_text(1);
  details.stored_at = row->column_text(2);
  SortTime sort = sort_time_and_day(details.captured_at, details.stored_at);
  details.sort_ts = sort.sort_ts;
  details.day = std::move(sort.day);
  details.width = row->optional_int64(3);
  details.height = row->optional_int64(4);
  details.duration_s = row->optional_double(5);
  const std::string device_id = GX_TRY(row->column_text_checked(6));

  for (auto& file : GX_TRY(item_files(conn, asset_key))) {
    // The path in the library is left behind here; the details carry the number by which the file
    // can be asked for.
    details.files.push_back(
        {file.n, std::move(file.role), std::move(file.filename), file.size, std::move(file.mime)});
  }
  // NOCASE folds ASCII letters alone, so "beach" and "Beach" sort together, while accented letters
  // keep their byte order.
  sqlite::Statement albums =
      GX_TRY(store::sql::prepare(conn,
                                 "SELECT al.album_id, al.name FROM album_items ai\n"
                                 "         JOIN albums al ON al.album_id = ai.album_id\n"
                                 "         WHERE ai.asset_key = ?1 ORDER BY al.name COLLATE NOCASE",
                                 {asset_key}));
  while (GX_TRY(store::sql::step(albums))) {
    details.albums.push_back(
        {GX_TRY(albums.column_text_checked(0)), GX_TRY(albums.column_text_checked(1))});
  }
  details.device_id = phone_device_id(device_id);
  details.thumb = version_tag(GX_TRY(derived_sha256(conn, asset_key, "thumb")));
  details.preview = version_tag(GX_TRY(derived_sha256(conn, asset_key, "preview")));
  return std::optional<ItemDetails>(std::move(details));
}

// None means that there is nothing to serve: the item isn't stored, n is past the last file, or
// that file's blob isn't stored. A path that breaks the rules is an error instead, as it points to
// a damaged index.
ApiResult<std::optional<ServedFile>> item_file(sqlite::Connection& conn, const fs::path& root,
                                               std::string_view asset_key, std::uint64_t n) {
  if (!GX_TRY(is_stored(conn, asset_key))) {
    return std::optional<ServedFile>{};
  }
  std::vector<ItemFile> files = GX_TRY(item_files(conn, asset_key));
  // The range is tested first, so files[n] is read only when it exists. An n equal to the count is
  // already out of range.
  if (n >= files.size() || !files[n].path) {
    return std::optional<ServedFile>{};
  }
  fs::path path = GX_TRY(resolve_index_path(root, *files[n].path));
  return std::optional<ServedFile>(ServedFile{std::move(path), std::move(files[n].mime)});
}

ApiResult<std::optional<ServedFile>> derived_path(sqlite::Connection& conn, const fs::path& root,
                                                  std::string_view asset_key,
                                                  std::string_view kind) {
  // Asked first because a derived row can't tell the item's state: without this, a thumbnail could
  // be served for an item that isn't stored.
  if (!GX_TRY(is_stored(conn, asset_key))) {
    return std::optional<ServedFile>{};
  }
  const std::optional<std::string> relative = GX_TRY(store::sql::query_optional_text(
      conn, "SELECT path FROM derived WHERE asset_key = ?1 AND kind = ?2", {asset_key, kind}));
  if (!relative) {
    return std::optional<ServedFile>{};
  }
  fs::path path = GX_TRY(resolve_index_path(root, *relative));
  return std::optional<ServedFile>(ServedFile{std::move(path), std::string(kJpegMime)});
}

// ---- Albums ----

ApiResult<void> album_exists(sqlite::Connection& conn, std::string_view album_id) {
  if (GX_TRY(store::sql::query_int64(conn, kAlbumExistsSql, {album_id})) == 0) {
    return std::unexpected(ApiError::not_found("no such album"));
  }
  return {};
}

// An id that no album has gives an empty list, the same as an album without stored items; a caller
// that needs to tell them apart calls album_exists.
ApiResult<std::vector<AlbumItem>> album_items(sqlite::Connection& conn, std::string_view album_id) {
  sqlite::Statement rows = GX_TRY(store::sql::prepare(conn, kAlbumItemsSql, {album_id}));
  return collect_album_items(rows);
}

// Builds the album cards in steps: read the albums, run over all memberships to fill in counts,
// times and covers, fetch the thumbnails of the chosen covers, then sort the cards.
ApiResult<std::vector<AlbumSummary>> albums(sqlite::Connection& conn) {
  sqlite::Statement rows = GX_TRY(store::sql::prepare(
      conn, "SELECT album_id, name, cover, created_at FROM albums ORDER BY album_id"));
  struct Listed {
    AlbumSummary summary;
    std::optional<std::string> cover;
    // The card's item so far: the chosen cover once met, else the newest member.
    std::optional<AlbumItem> shown;
  };
  std::vector<Listed> listed;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> by_id;
  while (GX_TRY(store::sql::step(rows))) {
    Listed album;
    album.summary.album_id = GX_TRY(rows.column_text_checked(0));
    album.summary.name = GX_TRY(rows.column_text_checked(1));
    album.cover = rows.column_text(2);
    album.summary.created_at = GX_TRY(rows.column_text_checked(3));
    // Keeps the position and not a pointer, since the vector is still growing and can move its
    // elements.
    by_id.emplace(album.summary.album_id, listed.size());
    listed.push_back(std::move(album));
  }

  // Every album's stored members in one pass, in the order of their asset keys, so that the
  // items' lookups walk the items' index in its own order rather than jump about it: each album
  // keeps only its count, its times and its card's item, so nothing is held per member and no
  // member is sorted. Thumbnails are looked up for the cards' items alone.
  sqlite::Statement members = GX_TRY(store::sql::prepare(
      conn,
      "SELECT ai.album_id, a.asset_key, a.captured_at, a.stored_at\n"
      "         FROM album_items ai INDEXED BY album_items_by_asset\n"
      "         CROSS JOIN assets a ON a.asset_key = ai.asset_key AND a.state = 'stored'"));
  // From here on `listed` no longer changes size, so pointers into it stay valid to the end. The
  // last album is remembered to save a lookup when the next row belongs to it too.
  Listed* album = nullptr;
  while (GX_TRY(store::sql::step(members))) {
    const std::string_view album_id = members.column_view(0);
    if (album == nullptr || album->summary.album_id != album_id) {
      const auto found = by_id.find(album_id);
      // A membership of an album without its row belongs to no card.
      album = found == by_id.end() ? nullptr : &listed[found->second];
      if (album == nullptr) {
        continue;
      }
    }
    const std::string_view key = members.column_view(1);
    const std::int64_t sort_ts = sort_ts_of(optional_view(members, 2), optional_view(members, 3));
    AlbumSummary& summary = album->summary;
    ++summary.count;
    // The first member stands in for both missing values. Times of 5, 9 and 3 give 5 and 5, then 9
    // and 5, then 9 and 3.
    summary.newest_ts = std::max(summary.newest_ts.value_or(sort_ts), sort_ts);
    summary.oldest_ts = std::min(summary.oldest_ts.value_or(sort_ts), sort_ts);
    // Rows here are stored items, so a cover that isn't stored at the moment isn't met, and the
    // newest member is shown in its place.
    const bool chosen = album->cover && key == *album->cover;
    // Newest first, equal times by key: the member that a list of them sorted so would start
    // with, unless the chosen cover was met.
    const bool newer =
        !album->shown || (!summary.cover_chosen &&
                          (sort_ts > album->shown->sort_ts ||
                           (sort_ts == album->shown->sort_ts && key < album->shown->asset_key)));
    // The chosen cover takes the place of whatever was shown, even a newer item, and once it is
    // set `newer` stays false for the rest. The key is copied here because its view ends with the
    // next step.
    if (chosen || newer) {
      album->shown = AlbumItem{std::string(key), std::nullopt, sort_ts};
      summary.cover_chosen = chosen;
    }
  }

  // The thumbnails of the cards' items only, in one statement over their keys.
  json::Json shown_keys = json::Json::array();
  // One item can be the card of several albums, so each key leads to a list of them, and one
  // thumbnail row fills them all.
  std::unordered_map<std::string, std::vector<Listed*>> shown_by_key;
  for (Listed& album : listed) {
    if (album.shown) {
      shown_keys.push_back(album.shown->asset_key);
      shown_by_key[album.shown->asset_key].push_back(&album);
    }
  }
  // The keys travel as one JSON text in a single bound value, so their number isn't held to
  // SQLite's limit on parameters. Without a card to fill, the query is skipped.
  if (!shown_by_key.empty()) {
    sqlite::Statement thumbs = GX_TRY(store::sql::prepare(
        conn,
        "SELECT asset_key, sha256 FROM derived\n"
        "         WHERE kind = 'thumb' AND asset_key IN (SELECT value FROM json_each(?1))",
        {json::dump_compact(shown_keys)}));
    while (GX_TRY(store::sql::step(thumbs))) {
      const auto found = shown_by_key.find(std::string(thumbs.column_view(0)));
      if (found == shown_by_key.end()) {
        continue;
      }
      for (Listed* album : found->second) {
        album->shown->thumb = version_tag(thumbs.column_text(1));
      }
    }
  }

  // Pairs each card with its sort time: the newest item's, or for an album with no stored items
  // the time it was created. An empty album whose creation time can't be parsed sorts at 0.
  std::vector<std::pair<std::int64_t, AlbumSummary>> keyed;
  keyed.reserve(listed.size());
  for (auto& [summary, cover, shown] : listed) {
    std::int64_t order = 0;
    if (shown) {
      summary.cover = std::move(shown->asset_key);
      summary.cover_thumb = std::move(shown->thumb);
      // Set whenever an item is shown, since the row that first sets `shown` sets the newest time
      // before it. It has to be read before the summary is moved away below.
      order = *summary.newest_ts;
    } else if (const auto created = parse_rfc3339(summary.created_at)) {
      order = created->seconds.time_since_epoch().count();
    }
    keyed.emplace_back(order, std::move(summary));
  }
  // Newest first. The albums came in the order of their ids, and the stable sort keeps that order
  // for equal times, so the list doesn't change between calls.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<AlbumSummary> out;
  out.reserve(keyed.size());
  for (auto& [order, summary] : keyed) {
    out.push_back(std::move(summary));
  }
  return out;
}

ApiResult<std::string> create_album(sqlite::Connection& conn, std::string_view name) {
  // The name is checked and the id made before the counter is touched, so a refused name uses up
  // no change number.
  const std::string checked = GX_TRY(check_name(name, kAlbumNameMaxChars, kAlbumNameSubject));
  const auto id = new_uuid();
  if (!id) {
    return std::unexpected(ApiError::from_store_error(CoreError::crypto(id.error())));
  }
  std::string album_id = uuid_text(*id);
  const std::string now = now_rfc3339();
  const std::int64_t seq = GX_TRY(index::next_seq(conn));
  GX_TRY(insert_album(conn, album_id, checked, seq, now));
  return album_id;
}

ApiResult<void> rename_album(sqlite::Connection& conn, std::string_view album_id,
                             std::string_view name) {
  // Refused before the name or the album is looked at, so Favorites gives this message whatever
  // else is wrong with the request.
  if (album_id == kFavoritesId) {
    return std::unexpected(favorites_built_in());
  }
  const std::string checked = GX_TRY(check_name(name, kAlbumNameMaxChars, kAlbumNameSubject));
  GX_TRY(album_exists(conn, album_id));
  GX_TRY(store::sql::execute(conn, "UPDATE albums SET name = ?2 WHERE album_id = ?1",
                             {album_id, checked}));
  return touch_album(conn, album_id);
}

ApiResult<void> delete_album(sqlite::Connection& conn, std::string_view album_id) {
  if (album_id == kFavoritesId) {
    return std::unexpected(favorites_built_in());
  }
  GX_TRY(album_exists(conn, album_id));
  const std::int64_t seq = GX_TRY(index::next_seq(conn));
  const std::string now = now_rfc3339();
  // Leaves a record of the deletion under a new change number. create_album_with_id looks for it
  // and refuses to bring the album back under the same id. OR REPLACE gives an id already recorded
  // the newer number and time.
  GX_TRY(store::sql::execute(
      conn, "INSERT OR REPLACE INTO removed_albums (album_id, seq, removed_at) VALUES (?1, ?2, ?3)",
      {album_id, seq, now}));
  // Members go before the album's row, so no step leaves a membership whose album is gone.
  GX_TRY(store::sql::execute(conn, "DELETE FROM album_items WHERE album_id = ?1", {album_id}));
  GX_TRY(store::sql::execute(conn, "DELETE FROM albums WHERE album_id = ?1", {album_id}));
  return {};
}

ApiResult<std::uint64_t> add_to_album(sqlite::Connection& conn, std::string_view album_id,
                                      const std::vector<std::string>& asset_keys) {
  GX_TRY(album_exists(conn, album_id));
  if (asset_keys.size() > kMaxAlbumEditKeys) {
    return std::unexpected(too_many_keys());
  }
  const std::string now = now_rfc3339();
  // Selecting from the stored items makes an unknown key, or an item in another state, insert
  // nothing. The second value is left empty here because run_per_key binds each key in its place.
  // For a new key given twice and an unknown one, the result is 1.
  const std::uint64_t added = GX_TRY(
      run_per_key(conn,
                  "INSERT OR IGNORE INTO album_items (album_id, asset_key, added_at)\n"
                  "             SELECT ?1, asset_key, ?3 FROM assets WHERE asset_key = ?2 AND "
                  "state = 'stored'",
                  {album_id, std::nullopt, now}, asset_keys));
  // Keys that were all there already change nothing, so phones needn't fetch the album again.
  if (added > 0) {
    GX_TRY(touch_album(conn, album_id));
  }
  return added;
}

ApiResult<std::uint64_t> remove_from_album(sqlite::Connection& conn, std::string_view album_id,
                                           const std::vector<std::string>& asset_keys) {
  GX_TRY(album_exists(conn, album_id));
  if (asset_keys.size() > kMaxAlbumEditKeys) {
    return std::unexpected(too_many_keys());
  }
  // Returns before either statement is prepared. The album was checked above, so an unknown id is
  // an error even with no keys.
  if (asset_keys.empty()) {
    return std::uint64_t{0};
  }
  // Two statements run for each key, each prepared once. The album's id stays bound through the
  // loop, and the key is bound anew on each round.
  sqlite::Statement remove = GX_TRY(
      store::sql::prepare(conn, "DELETE FROM album_items WHERE album_id = ?1 AND asset_key = ?2",
                          {album_id, std::nullopt}));
  sqlite::Statement uncover = GX_TRY(
      store::sql::prepare(conn, "UPDATE albums SET cover = NULL WHERE album_id = ?1 AND cover = ?2",
                          {album_id, std::nullopt}));
  std::uint64_t removed = 0;
  for (const auto& key : asset_keys) {
    remove.reset();
    GX_TRY(remove.bind(2, key));
    GX_TRY(remove.run());
    // Has to be read before the next statement runs, as its UPDATE would replace the number and
    // the count would be of covers, not of members.
    removed += static_cast<std::uint64_t>(conn.changes());
    // A chosen cover that leaves the album falls back to the newest item.
    uncover.reset();
    GX_TRY(uncover.bind(2, key));
    GX_TRY(uncover.run());
  }
  // Touched once for the whole call, however many items left, so an edit of many items uses one
  // change number.
  if (removed > 0) {
    GX_TRY(touch_album(conn, album_id));
  }
  return removed;
}

ApiResult<void> set_album_cover(sqlite::Connection& conn, std::string_view album_id,
                                std::optional<std::string_view> asset_key) {
  GX_TRY(album_exists(conn, album_id));
  // Only membership counts: a member waiting in recently removed may be chosen, and the list
  // shows the newest stored item while it is away.
  if (asset_key &&
      GX_TRY(store::sql::query_int64(
          conn, "SELECT EXISTS (SELECT 1 FROM album_items WHERE album_id = ?1 AND asset_key = ?2)",
          {album_id, *asset_key})) == 0) {
    return std::unexpected(ApiError::bad_request("the cover must be one of the album's items"));
  }
  // With no key this binds NULL, which gives up the choice and lets the newest item be shown
  // again.
  GX_TRY(store::sql::execute(conn, "UPDATE albums SET cover = ?2 WHERE album_id = ?1",
                             {album_id, asset_key}));
  return touch_album(conn, album_id);
}

ApiResult<void> ensure_favorites(sqlite::Connection& conn) {
  // Favorites can't be deleted in the window; a row of its id here would only block it.
  GX_TRY(
      store::sql::execute(conn, "DELETE FROM removed_albums WHERE album_id = ?1", {kFavoritesId}));
  // False means that Favorites is there already, which is no failure: a repeated call leaves the
  // album as it is and draws no change number.
  GX_TRY(create_album_with_id(conn, kFavoritesId, kFavoritesName));
  return {};
}

// True for a new album and false for one that already has this id, whose name then stays as it is
// even if another was given. This lets the same request be repeated without harm. A name that
// breaks the rule is refused in either case, since it is checked first.
ApiResult<bool> create_album_with_id(sqlite::Connection& conn, std::string_view album_id,
                                     std::string_view name) {
  const std::string checked = GX_TRY(check_name(name, kAlbumNameMaxChars, kAlbumNameSubject));
  if (GX_TRY(store::sql::query_int64(
          conn, "SELECT EXISTS (SELECT 1 FROM albums WHERE album_id = ?1)", {album_id})) != 0) {
    return false;
  }
  // Without this test, a phone that still knows a deleted album could create it again under its
  // old id.
  if (GX_TRY(store::sql::query_int64(
          conn, "SELECT EXISTS (SELECT 1 FROM removed_albums WHERE album_id = ?1)", {album_id})) !=
      0) {
    return std::unexpected(ApiError::conflict("that album was deleted on the PC"));
  }
  const std::string now = now_rfc3339();
  // Drawn after the tests, so neither a repeated request nor a refused one moves the counter.
  const std::int64_t seq = GX_TRY(index::next_seq(conn));
  GX_TRY(insert_album(conn, album_id, checked, seq, now));
  return true;
}

}  // namespace glimmerbox_core::server::browse
