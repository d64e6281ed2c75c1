#pragma once
// The server's tests of browsing and albums: items stored in a served library through the store's
// own steps (seal, chunk, check, manifest), as a phone's upload would leave them, and a look at
// every album row. For tests only (the desktop commands' tests use it too).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/src/hash.h"
#include "core/src/server/state.h"
#include "core/src/server/store/manifests.h"
#include "core/src/server/store/uploads.h"
#include "core/src/server/store/verification.h"

namespace glimmerbox_core::server {

// Stores an item of `phone` whose one file holds `content` (its name too, unless `filename` is
// given), captured at `captured_at`; gives its asset key. Takes the store lock.
inline std::string stored_item(const ServerState& state, const Uuid& phone,
                               std::string_view local_id, std::string_view content,
                               std::optional<std::string> captured_at,
                               std::optional<std::string> filename = std::nullopt) {
  auto guard = lock_store(state);
  EXPECT_TRUE(guard);
  if (!guard) {
    return {};
  }
  store::Store& store = store_of(*guard);
  const Uuid upload = *new_uuid();
  const std::uint64_t chunk_size = state.config->chunk_size_default;
  const std::string sha256 = hash::sha256_hex(content);
  auto sealed = store::seal_upload(store, phone, upload, {content.size(), chunk_size, 1, sha256});
  EXPECT_TRUE(sealed) << sealed.error().message();
  auto chunk =
      store::receive_chunk(store, phone, upload, 0, chunk_size, sha256, hash::bytes_of(content));
  EXPECT_TRUE(chunk && chunk->check) << (chunk ? "no check" : chunk.error().message());
  if (chunk && chunk->check) {
    auto verified = store::verify_upload(store, *chunk->check,
                                         store::hash_staging_file(*chunk->check, nullptr));
    EXPECT_TRUE(verified) << verified.error().message();
  }
  store::Manifest manifest;
  manifest.manifest_version = 1;
  manifest.device_id = phone;
  manifest.local_id = std::string(local_id);
  manifest.captured_at = std::move(captured_at);
  manifest.resources = {{store::ResourceRole::Original, sha256, content.size(),
                         filename.value_or(std::string(content)), std::nullopt}};
  const std::string key = store::asset_key(phone, local_id);
  auto answer = store::ingest_manifest(store, phone, key, manifest);
  EXPECT_TRUE(answer && answer->state == store::AssetState::Stored)
      << (answer ? "not stored" : answer.error().message());
  return key;
}

// Runs SQL on the served store's connection, as a hand edit of the index would.
inline void run_sql(const ServerState& state, std::string_view sql) {
  auto guard = lock_store(state);
  ASSERT_TRUE(guard);
  auto ran = store_of(*guard).conn().execute(sql);
  ASSERT_TRUE(ran) << ran.error().message;
}

inline std::int64_t query_int(const ServerState& state, std::string_view sql) {
  auto guard = lock_store(state);
  EXPECT_TRUE(guard);
  if (!guard) {
    return -1;
  }
  auto value = store_of(*guard).conn().query_int64(sql);
  EXPECT_TRUE(value) << sql;
  return value.value_or(-1);
}

// Every row of the three album tables and the change counter, as one text.
inline std::string album_rows(const ServerState& state) {
  auto guard = lock_store(state);
  EXPECT_TRUE(guard);
  if (!guard) {
    return {};
  }
  auto rows = store_of(*guard).select_texts(
      "SELECT 'album ' || album_id || ' ' || name || ' ' || coalesce(cover, '-') || ' ' || seq || "
      "' ' || created_at || ' ' || updated_at FROM albums "
      "UNION ALL SELECT 'item ' || album_id || ' ' || asset_key || ' ' || added_at "
      "FROM album_items "
      "UNION ALL SELECT 'removed ' || album_id || ' ' || seq || ' ' || removed_at "
      "FROM removed_albums "
      "UNION ALL SELECT 'seq ' || value FROM counters WHERE name = 'seq' ORDER BY 1");
  EXPECT_TRUE(rows);
  std::string text;
  for (const auto& row : rows.value_or(std::vector<std::string>{})) {
    text += row + "\n";
  }
  return text;
}

}  // namespace glimmerbox_core::server
