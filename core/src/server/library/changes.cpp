#include "core/src/server/library/changes.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/src/index.h"
#include "core/src/rfc3339.h"
#include "core/src/server/library/downloads.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/sql.h"

namespace glimmerbox_core::server::viewing {
namespace {

// The four sources of the feed, in the order in which equal numbers are listed.
enum class ChangeKind { StoredAsset, RemovedAsset, Album, DeletedAlbum };

struct ChangeRef {
  std::int64_t seq = 0;
  ChangeKind kind = ChangeKind::StoredAsset;
  std::string key;
};

constexpr std::array<std::pair<std::string_view, ChangeKind>, 4> kCollectSql = {{
    {"SELECT seq, asset_key FROM assets WHERE state = 'stored' AND seq > ?1 ORDER BY seq LIMIT ?2",
     ChangeKind::StoredAsset},
    {"SELECT seq, asset_key FROM removed_assets WHERE seq > ?1 ORDER BY seq LIMIT ?2",
     ChangeKind::RemovedAsset},
    {"SELECT seq, album_id FROM albums WHERE seq > ?1 ORDER BY seq LIMIT ?2", ChangeKind::Album},
    {"SELECT seq, album_id FROM removed_albums WHERE seq > ?1 ORDER BY seq LIMIT ?2",
     ChangeKind::DeletedAlbum},
}};

constexpr std::string_view kAssetRowSql =
    "SELECT a.media_type, a.captured_at, a.modified_at, a.stored_at, a.pixel_width,\n"
    "                    a.pixel_height, a.duration_s, a.device_id, COALESCE(d.desktop_name, "
    "d.name),\n"
    "                    a.platform_json, a.freed_at IS NOT NULL\n"
    "             FROM assets a LEFT JOIN devices d ON d.device_id = a.device_id\n"
    "             WHERE a.asset_key = ?1 AND a.state = 'stored'";

constexpr std::string_view kFilesSql =
    "SELECT role, sha256, size, filename, mime FROM resources\n"
    "         WHERE asset_key = ?1 AND role IN "
    "('original','alternate','edited','live_video','edited_live_video') ORDER BY rowid";

constexpr std::string_view kAlbumRowSql = "SELECT name, cover FROM albums WHERE album_id = ?1";

// The statements of one page, each prepared once and bound again for every entry.
class PageReader {
 public:
  static ApiResult<PageReader> prepare(sqlite::Connection& conn) {
    return PageReader(
        GX_TRY(store::sql::prepare(conn, kAssetRowSql, {std::nullopt})),
        GX_TRY(store::sql::prepare(conn, kFilesSql, {std::nullopt})),
        GX_TRY(store::sql::prepare(conn, kHasDerivedSql, {std::nullopt, std::nullopt})),
        GX_TRY(store::sql::prepare(conn, kAlbumRowSql, {std::nullopt})),
        GX_TRY(browse::AlbumQueries::prepare(conn)));
  }

  // The stored entry of the item; none when it no longer answers as stored.
  ApiResult<std::optional<StoredAsset>> stored_asset(std::string_view key) {
    asset_.reset();
    GX_TRY(asset_.bind(1, key));
    if (!GX_TRY(store::sql::step(asset_))) {
      return std::optional<StoredAsset>{};
    }
    StoredAsset entry;
    entry.media_type = GX_TRY(asset_.column_text_checked(0));
    entry.captured_at = asset_.column_text(1);
    entry.modified_at = asset_.column_text(2);
    const std::optional<std::string> stored_at = asset_.column_text(3);
    entry.sort_at =
        entry.captured_at && parse_rfc3339(*entry.captured_at) ? entry.captured_at : stored_at;
    entry.pixel_width = asset_.optional_int64(4);
    entry.pixel_height = asset_.optional_int64(5);
    if (!asset_.is_null(6)) {
      entry.duration_s = asset_.column_double(6);
    }
    std::string device_id = GX_TRY(asset_.column_text_checked(7));
    if (browse::phone_device_id(device_id)) {
      entry.device = ChangedDevice{std::move(device_id), asset_.column_text(8)};
    }
    entry.screenshot = browse::is_screenshot(asset_.column_text(9));
    entry.freed = asset_.column_int64(10) != 0;
    asset_.reset();

    files_.reset();
    GX_TRY(files_.bind(1, key));
    while (GX_TRY(store::sql::step(files_))) {
      ChangedFile file;
      file.n = entry.files.size();
      file.role = GX_TRY(files_.column_text_checked(0));
      file.sha256 = GX_TRY(files_.column_text_checked(1));
      file.size = files_.column_int64(2);
      file.filename = GX_TRY(files_.column_text_checked(3));
      file.mime = files_.column_text(4);
      entry.files.push_back(std::move(file));
    }
    entry.thumb = GX_TRY(has(key, "thumb"));
    entry.preview = GX_TRY(has(key, "preview"));
    return std::optional<StoredAsset>(std::move(entry));
  }

  ApiResult<LiveAlbum> album(std::string_view album_id) {
    album_.reset();
    GX_TRY(album_.bind(1, album_id));
    if (!GX_TRY(store::sql::step(album_))) {
      return std::unexpected(ApiError::not_found("no such album"));
    }
    LiveAlbum entry;
    entry.name = GX_TRY(album_.column_text_checked(0));
    const std::optional<std::string> chosen = album_.column_text(1);
    album_.reset();
    GX_TRY(albums_.exists(album_id));
    for (auto& item : GX_TRY(albums_.items(album_id))) {
      entry.items.push_back(std::move(item.asset_key));
    }
    if (chosen && std::find(entry.items.begin(), entry.items.end(), *chosen) != entry.items.end()) {
      entry.cover = chosen;
    }
    return entry;
  }

 private:
  PageReader(sqlite::Statement asset, sqlite::Statement files, sqlite::Statement derived,
             sqlite::Statement album, browse::AlbumQueries albums)
      : asset_(std::move(asset)),
        files_(std::move(files)),
        derived_(std::move(derived)),
        album_(std::move(album)),
        albums_(std::move(albums)) {}

  ApiResult<bool> has(std::string_view key, std::string_view kind) {
    derived_.reset();
    GX_TRY(derived_.bind(1, key));
    GX_TRY(derived_.bind(2, kind));
    const bool found = GX_TRY(store::sql::step(derived_)) && derived_.column_int64(0) != 0;
    derived_.reset();
    return found;
  }

  sqlite::Statement asset_;
  sqlite::Statement files_;
  sqlite::Statement derived_;
  sqlite::Statement album_;
  browse::AlbumQueries albums_;
};

// An object whose members are appended in order, each key once: a page holds thousands of them,
// and appending skips the search for an existing key that operator[] makes for every member.
class Members {
 public:
  explicit Members(std::size_t count) { object().reserve(count); }
  template <typename T>
  Members& add(std::string_view key, T&& value) {
    object().emplace_back(std::string(key), json::OrderedJson(std::forward<T>(value)));
    return *this;
  }
  json::OrderedJson take() { return std::move(value_); }

 private:
  json::OrderedJson::object_t& object() { return value_.get_ref<json::OrderedJson::object_t&>(); }
  json::OrderedJson value_ = json::OrderedJson::object();
};

json::OrderedJson asset_value(const ChangedAsset& asset) {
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

std::string epoch_hex(std::int64_t epoch) {
  return fmt::format("{:016x}", static_cast<std::uint64_t>(epoch));
}

ApiResult<ChangesPage> changes(sqlite::Connection& conn, std::int64_t since,
                               std::optional<std::uint64_t> limit) {
  const std::uint64_t wanted = limit.value_or(kChangesDefaultLimit);
  if (wanted < 1 || wanted > kChangesMaxLimit) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("limit must be between 1 and {}", kChangesMaxLimit)));
  }
  const auto page_size = static_cast<std::int64_t>(wanted);

  // Each source's L + 1 lowest numbers above `since`: merged, the first L of them are the L
  // lowest over all sources, and an entry beyond them means more follow.
  std::vector<ChangeRef> found;
  for (const auto& [sql, kind] : kCollectSql) {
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
  page.next = found.empty() ? since : found.back().seq;
  page.epoch = epoch_hex(GX_TRY(index::read_epoch_value(conn)));

  PageReader reader = GX_TRY(PageReader::prepare(conn));
  for (ChangeRef& change : found) {
    switch (change.kind) {
      case ChangeKind::RemovedAsset:
        page.assets.push_back({std::move(change.key), change.seq, std::nullopt});
        break;
      case ChangeKind::DeletedAlbum:
        page.albums.push_back({std::move(change.key), change.seq, std::nullopt});
        break;
      case ChangeKind::StoredAsset:
        // An item that no longer answers as stored still counted for `more` and `next`.
        if (std::optional<StoredAsset> stored = GX_TRY(reader.stored_asset(change.key))) {
          page.assets.push_back({std::move(change.key), change.seq, std::move(stored)});
        }
        break;
      case ChangeKind::Album: {
        LiveAlbum album = GX_TRY(reader.album(change.key));
        page.albums.push_back({std::move(change.key), change.seq, std::move(album)});
        break;
      }
    }
  }
  return page;
}

}  // namespace glimmerbox_core::server::viewing
