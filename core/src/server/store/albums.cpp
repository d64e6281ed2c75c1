/*
 * Checks display names and keeps the albums' change numbers, covers and memberships in step in the
 * index. check_name trims before it tests anything, so its limits apply to the text that will be
 * stored. touch_album draws a number from the index's counter and writes it to the album's row.
 * move_album_memberships calls it for each affected album once the rows have moved. A failing step
 * returns at once and leaves the earlier writes for the caller to roll back.
 */
#include "core/src/server/store/albums.h"

#include <fmt/core.h>

#include "core/src/base/utf8.h"
#include "core/src/index.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/sql.h"

namespace glimmerbox_core::server::browse {

namespace {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool holds_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto scalar = utf8::next_scalar(text, pos);
    if (!scalar) {
      // Names arrive as JSON text, which is valid UTF-8; a stray byte is no control character.
      ++pos;
      continue;
    }
    if (is_control(*scalar)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ApiResult<std::string> check_name(std::string_view name, std::size_t max_chars,
                                  std::string_view subject) {
  const auto trimmed = utf8::trim_white_space(name);
  if (trimmed.empty()) {
    return std::unexpected(ApiError::bad_request(fmt::format("{} needs a name", subject)));
  }
  if (utf8::count_scalars(trimmed) > max_chars) {
    return std::unexpected(ApiError::bad_request(
        fmt::format("{}'s name can be at most {} characters", subject, max_chars)));
  }
  // A tab or line break at either end is gone by now, so one found here lies inside the name.
  // U+007F is no white space, so it is refused even at the end.
  if (holds_control(trimmed)) {
    return std::unexpected(
        ApiError::bad_request(fmt::format("{}'s name can't hold line breaks or tabs", subject)));
  }
  return std::string(trimmed);
}

ApiResult<void> touch_album(sqlite::Connection& conn, std::string_view album_id) {
  const std::int64_t seq = GX_TRY(index::next_seq(conn));
  const auto now = now_rfc3339();
  GX_TRY(store::sql::execute(conn,
                             "UPDATE albums SET seq = ?2, updated_at = ?3 WHERE album_id = ?1",
                             {album_id, seq, now}));
  return {};
}

ApiResult<void> move_album_memberships(sqlite::Connection& conn, std::string_view from,
                                       std::string_view to) {
  // Collected before any row changes: once memberships and covers name the new item, a search for
  // the old key would find none of these albums.
  const std::vector<std::string> albums =
      GX_TRY(store::sql::texts(conn,
                               "SELECT album_id FROM album_items WHERE asset_key = ?1\n"
                               "             UNION SELECT album_id FROM albums WHERE cover = ?1",
                               {from}));
  // The copy has to run before the DELETE, which removes the rows that it reads.
  GX_TRY(store::sql::execute(
      conn,
      "INSERT OR IGNORE INTO album_items (album_id, asset_key, added_at)\n"
      "         SELECT album_id, ?2, added_at FROM album_items WHERE asset_key = ?1",
      {from, to}));
  GX_TRY(store::sql::execute(conn, "DELETE FROM album_items WHERE asset_key = ?1", {from}));
  GX_TRY(store::sql::execute(conn, "UPDATE albums SET cover = ?2 WHERE cover = ?1", {from, to}));
  // The UNION gives each album once; they are touched in the order it gives them.
  for (const auto& album : albums) {
    GX_TRY(touch_album(conn, album));
  }
  return {};
}

}  // namespace glimmerbox_core::server::browse
