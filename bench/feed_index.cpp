/*
 * Fills an existing library's index directly through SQL, without media files behind the rows.
 * Names, sizes, dates and roles follow from an item's number by remainders, so two runs of the
 * same size get the same mix of items, while the ids of albums and added phones are new each time.
 * One loop writes stored and removed items with their files and derived images; albums,
 * memberships and deleted albums follow, and a single run of change numbers goes through them all.
 */
#include "bench/feed_index.h"

#include <sqlite3.h>

#include <vector>

#include <fmt/format.h>

#include "bench/bench_library.h"
#include "bench/gx_serve_child.h"
#include "core/src/hash.h"
#include "core/src/layout.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"

namespace glimmerbox_bench {

namespace fs = std::filesystem;
namespace hash = glimmerbox_core::hash;
namespace layout = glimmerbox_core::layout;
namespace sqlite = glimmerbox_core::sqlite;

void fill_feed_index(std::string_view benchmark, const fs::path& root,
                     const std::string& paired_device, std::uint64_t items) {
  const auto fail = [&](const std::string& message) { glimmerbox_bench::fail(benchmark, message); };
  const auto exec = [&](sqlite::Connection& conn, const std::string& sql) {
    if (auto done = conn.execute(sql); !done) {
      fail(sql + ": " + done.error().message);
    }
  };
  auto library = layout::open_library(root);
  if (!library) {
    fail("couldn't open the library: " + library.error().display());
  }
  auto opened = sqlite::Connection::open(layout::index_path(*library), SQLITE_OPEN_READWRITE);
  if (!opened) {
    fail("couldn't open the index: " + opened.error().message);
  }
  sqlite::Connection& conn = *opened;
  // One transaction spares a commit per row, and since fail() exits the process, a run that breaks
  // off before COMMIT leaves none of these rows behind.
  exec(conn, "BEGIN");
  const std::string at = "2026-01-01T00:00:00.000Z";
  // phones[0] is the paired device, which gets no row here; the loop adds the other nine.
  std::vector<std::string> phones = {paired_device};
  for (std::uint64_t p = 1; p < kPhones; ++p) {
    phones.push_back(glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid()));
    exec(conn,
         fmt::format("INSERT INTO devices (device_id, name, desktop_name, created_at)"
                     " VALUES ('{}', 'Phone {}', {}, '{}')",
                     phones.back(), p, p % 2 == 0 ? fmt::format("'Desk {}'", p) : "NULL", at));
  }
  // The runners are declared after the connection, so they are destroyed before it. A repeated
  // number such as ?5 gives one value to several columns, here the five times of an item.
  Insert asset(benchmark, conn,
               "INSERT INTO assets (asset_key, device_id, local_id, media_type, captured_at,"
               " modified_at, state, created_at, updated_at, stored_at, seq, pixel_width,"
               " pixel_height, platform_json)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?5, ?5, ?5, ?7, 4032, 3024, ?8)");
  Insert resource(benchmark, conn,
                  "INSERT INTO resources (asset_key, sha256, role, size, filename, mime, added_at)"
                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  Insert blob(benchmark, conn,
              "INSERT INTO blobs (sha256, size, state, path, verified_at, stored_at)"
              " VALUES (?1, ?2, 'stored', ?3, ?4, ?4)");
  Insert derived(benchmark, conn,
                 "INSERT INTO derived (asset_key, kind, modified_at, source_sha256, sha256, size,"
                 " width, height, path, updated_at) VALUES (?1, ?2, ?3, ?4, ?4, 1, 1, 1, ?5, ?3)");
  Insert removed(benchmark, conn,
                 "INSERT INTO removed_assets (asset_key, seq, removed_at) VALUES (?1, ?2, ?3)");
  Insert album(benchmark, conn,
               "INSERT INTO albums (album_id, name, cover, seq, created_at, updated_at)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
  Insert member(benchmark, conn,
                "INSERT INTO album_items (album_id, asset_key, added_at) VALUES (?1, ?2, ?3)");
  Insert deleted(benchmark, conn,
                 "INSERT INTO removed_albums (album_id, seq, removed_at) VALUES (?1, ?2, ?3)");

  // A key follows from the item's number, so albums can name their members without a list of keys
  // being kept.
  const auto key_of = [](std::uint64_t n) { return hash::sha256_hex(fmt::format("feed {}", n)); };
  const std::uint64_t total = items + kRemovedItems;
  for (std::uint64_t n = 0; n < total; ++n) {
    const std::string key = key_of(n);
    const bool stored = n < items;
    // The remainders keep each part of the date valid, with no day past 28: n = 100 gives
    // 2025-05-17T04:40:00Z.
    const std::string captured =
        fmt::format("2025-{:02}-{:02}T{:02}:{:02}:00Z", n % 12 + 1, n % 28 + 1, n % 24, n % 60);
    // A removed item keeps its row here with seq 0; its change number goes into removed_assets
    // below.
    asset.run(key, phones[n % kPhones], fmt::format("local-{}", n), n % 7 == 0 ? "video" : "photo",
              captured, stored ? "stored" : "removed", stored ? n + 1 : 0,
              n % 50 == 0 ? R"({"android":{"relative_path":"DCIM/Screenshots/"}})" : "{}");
    // n = 8 gets all four roles (8 % 3 = 2 and 8 % 4 = 0), n = 3 the original alone.
    std::vector<std::string_view> roles = {"original"};
    if (n % 3 == 1) {
      roles.push_back("edited");
    }
    if (n % 3 == 2) {
      roles.push_back("edited");
      roles.push_back("live_video");
    }
    if (n % 4 == 0) {
      roles.push_back("adjustment_data");
    }
    for (const std::string_view role : roles) {
      const std::string sha256 = hash::sha256_hex(fmt::format("feed file {} {}", n, role));
      const std::string name = fmt::format("IMG_{}_{}.JPG", n, role);
      const std::uint64_t size = 2 * 1024 * 1024 + n;
      resource.run(key, sha256, std::string(role), size, name,
                   role == "live_video" ? "video/quicktime" : "image/jpeg", at);
      blob.run(sha256, size, fmt::format("2025/01/{}", name), at);
    }
    if (n % kWithoutDerivedEvery != 0) {
      for (const char* kind : {"thumb", "preview"}) {
        derived.run(key, kind, at, hash::sha256_hex(fmt::format("feed {} {}", kind, n)),
                    fmt::format(".glimmerbox/thumbs/{}/{}.{}.jpg", key.substr(0, 2), key, kind));
      }
    }
    if (!stored) {
      removed.run(key, n + 1, at);
    }
  }
  // With 100,000 items the removed ones took 100,001 to 102,000, so albums get 102,001 to 102,200
  // and deleted albums 102,201 to 102,250.
  std::uint64_t seq = total;
  for (std::uint64_t a = 0; a < kAlbums; ++a) {
    const std::string id = glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid());
    const std::uint64_t per_album = kMemberships / kAlbums;
    album.run(id, fmt::format("Album {}", a), key_of(a * per_album), ++seq, at);
    for (std::uint64_t m = 0; m < per_album; ++m) {
      // Steps of 37 put an album's 100 members at offsets 0 to 3,663, so none repeats within an
      // album while there are more than 3,663 items. The remainder keeps members among the stored
      // items: with 20,000 items, the last of album 199 is 23,563 % 20,000 = 3,563.
      member.run(id, key_of((a * per_album + m * 37) % items), at);
    }
  }
  for (std::uint64_t d = 0; d < kDeletedAlbums; ++d) {
    deleted.run(glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid()), ++seq, at);
  }
  // Brings the stored counter up to the last number used above, 102,250 in the same example.
  exec(conn, fmt::format("UPDATE counters SET value = {} WHERE name = 'seq'", seq));
  exec(conn, "COMMIT");
}

}  // namespace glimmerbox_bench
