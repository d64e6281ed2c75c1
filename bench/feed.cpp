// How the changes feed and the timeline hold up on a large index: 100,000 stored items of ten
// phones (one to three media files each, an adjustment file on some, a thumbnail and a preview on
// nine in ten), 200 albums holding 20,000 memberships, 2,000 removed items and 50 deleted albums,
// written in SQL in one transaction into a fresh library. Then, on one thread:
//
//   - the whole changes feed read from 0, with limit 1000 and again with limit 5000: the time of
//     each page with its JSON text written (median, 95th percentile, worst) and its bytes;
//   - browse::timeline from 0 (its time and the bytes of its JSON), and from a `since` after
//     which 1,000 items follow;
//   - one page of 1,000 asked for by a paired phone through gx-serve on 127.0.0.1, sealed, from
//     the request until its answer is open;
//   - in a second library, 1,000 albums that each hold the same 1,000 items, read as a feed from
//     0: its pages, the worst page's bytes and times, and the peak memory the reading took.
//
// Everything lies in a temporary folder that is removed afterwards, with per-user folders of its
// own and the relay off.
//
//   feed [--rounds N] [--items N]

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_library.h"
#include "bench/feed_index.h"
#include "bench/figures.h"
#include "bench/gx_serve_child.h"
#include "core/src/hash.h"
#include "core/src/identity.h"
#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/server/common/config.h"
#include "core/src/server/library/changes.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/store.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_bench {
namespace {

namespace fs = std::filesystem;
namespace hash = glimmerbox_core::hash;
namespace json = glimmerbox_core::json;
namespace layout = glimmerbox_core::layout;
namespace store = glimmerbox_core::server::store;
namespace sqlite = glimmerbox_core::sqlite;
namespace viewing = glimmerbox_core::server::viewing;
namespace browse = glimmerbox_core::server::browse;

constexpr std::string_view kBenchmark = "feed benchmark";
// The timeline's second read: from a `since` after which this many items follow.
constexpr std::uint64_t kTimelineTail = 1'000;
constexpr std::uint64_t kPhonePage = 1'000;
constexpr auto kPatience = std::chrono::seconds(60);
// The feed of large albums: this many albums that each hold the same this many items.
constexpr std::uint64_t kLargeAlbums = 1'000;
constexpr std::uint64_t kLargeAlbumItems = 1'000;

[[noreturn]] void fail(const std::string& message) {
  glimmerbox_bench::fail(kBenchmark, message);
}

// The whole feed from 0, page by page, each page's JSON text written.
void whole_feed(sqlite::Connection& conn, std::uint64_t limit, int rounds) {
  std::vector<double> ms;
  std::vector<double> built_ms;
  std::vector<double> bytes;
  std::size_t pages = 0;
  for (int round = 0; round < rounds; ++round) {
    std::int64_t since = 0;
    pages = 0;
    while (true) {
      const Clock::time_point start = Clock::now();
      auto page = viewing::changes(conn, since, limit);
      if (!page) {
        fail("a feed page failed: " + page.error().message());
      }
      built_ms.push_back(ms_since(start));
      const std::string text = viewing::to_json_text(*page);
      ms.push_back(ms_since(start));
      bytes.push_back(static_cast<double>(text.size()));
      ++pages;
      since = page->next;
      if (!page->more) {
        break;
      }
    }
  }
  const Spread time = spread(ms);
  const Spread size = spread(bytes);
  std::printf(
      "feed, limit %-5llu %5zu pages   median %7.1f ms   p95 %7.1f   worst %7.1f   "
      "bytes per page median %9.0f  worst %9.0f\n",
      static_cast<unsigned long long>(limit), pages, time.median, time.p95, time.worst, size.median,
      size.worst);
  const Spread built = spread(built_ms);
  std::printf("  of which the index reads     median %7.1f ms   p95 %7.1f   worst %7.1f\n",
              built.median, built.p95, built.worst);
}

void timelines(sqlite::Connection& conn, std::uint64_t items, int rounds) {
  std::vector<double> whole_ms;
  std::vector<double> tail_ms;
  std::size_t whole_bytes = 0;
  std::size_t tail_bytes = 0;
  const auto since = static_cast<std::int64_t>(items - kTimelineTail);
  for (int round = 0; round < rounds; ++round) {
    for (const bool tail : {false, true}) {
      const Clock::time_point start = Clock::now();
      auto page = browse::timeline(conn, tail ? since : 0);
      if (!page) {
        fail("the timeline failed: " + page.error().message());
      }
      const std::string text = json::dump_compact(browse::to_json(*page));
      (tail ? tail_ms : whole_ms).push_back(ms_since(start));
      (tail ? tail_bytes : whole_bytes) = text.size();
      if (tail && page->items.size() != kTimelineTail) {
        fail(fmt::format("the timeline's tail held {} items", page->items.size()));
      }
    }
  }
  const Spread whole = spread(whole_ms);
  const Spread tail = spread(tail_ms);
  std::printf("timeline from 0             median %7.1f ms   worst %7.1f   bytes %zu\n",
              whole.median, whole.worst, whole_bytes);
  std::printf("timeline, 1000 items after  median %7.1f ms   worst %7.1f   bytes %zu\n",
              tail.median, tail.worst, tail_bytes);
}

// The window's album list as its command reads it from the store, with its JSON text.
void album_list(sqlite::Connection& conn, int rounds) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int call = 0; call < rounds * 10; ++call) {
    const Clock::time_point start = Clock::now();
    auto listed = browse::albums(conn);
    if (!listed) {
      fail("the album list failed: " + listed.error().message());
    }
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& album : *listed) {
      list.push_back(browse::to_json(album));
    }
    bytes = json::dump_compact(list).size();
    ms.push_back(ms_since(start));
  }
  const Spread time = spread(ms);
  std::printf("album list, %d calls           median %7.1f ms   worst %7.1f   bytes %zu\n",
              rounds * 10, time.median, time.worst, bytes);
}

void in_process(const fs::path& library, std::uint64_t items, int rounds) {
  auto opened = layout::open_library(library);
  if (!opened) {
    fail("couldn't open the library: " + opened.error().display());
  }
  auto identity = glimmerbox_core::identity::ensure_identity_key(*opened);
  if (!identity) {
    fail("no identity key");
  }
  auto mac_key = glimmerbox_core::identity::index_mac_key(
      *identity, glimmerbox_core::uuid_text(opened->library_id));
  auto opened_store = store::Store::open(*opened, glimmerbox_core::server::server_config_defaults(),
                                         std::move(mac_key));
  if (!opened_store) {
    fail("Store::open failed: " + opened_store.error().message());
  }
  sqlite::Connection& conn = opened_store->conn();
  whole_feed(conn, viewing::kChangesDefaultLimit, rounds);
  whole_feed(conn, viewing::kChangesMaxLimit, rounds);
  timelines(conn, items, rounds);
  album_list(conn, rounds);
}

void through_gx_serve(const fs::path& library, const fs::path& log, const PhoneIdentity& identity,
                      int rounds) {
  GxServe server(kBenchmark, library, log, /*create=*/false);
  const json::Json hello = server.line();
  glimmerbox_test::SimulatedPhone phone =
      phone_on(kBenchmark, identity, hello.value("port", std::uint16_t{0}));
  const Clock::time_point started = Clock::now();
  while (true) {
    auto answer = phone.request("GET", "/v2/info");
    if (answer && answer->status() == 200) {
      break;
    }
    if (Clock::now() - started > kPatience) {
      fail("gx-serve didn't answer");
    }
  }
  const std::string body = fmt::format(R"({{"since": 0, "limit": {}}})", kPhonePage);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int round = 0; round < rounds * 5; ++round) {
    const Clock::time_point start = Clock::now();
    auto answer = phone.request("POST", "/v2/library/changes", body);
    ms.push_back(ms_since(start));
    if (!answer || answer->status() != 200) {
      fail("the feed was refused: " + (answer ? answer->body : answer.error()));
    }
    bytes = answer->body.size();
  }
  const Spread time = spread(ms);
  std::printf("a page of 1000 through gx-serve  median %7.1f ms   worst %7.1f   bytes %zu\n",
              time.median, time.worst, bytes);
}

// The bytes the allocator has handed out and not had back.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A value of /proc/self/status in kB.
std::uint64_t proc_status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) {
      return std::stoull(line.substr(key.size()));
    }
  }
  return 0;
}

// A feed of large albums: `albums` albums that each hold the same `per_album` items. Albums make
// a page's size grow with their memberships, so the feed ends a page at its byte budget: the
// pages' count, the worst page's bytes and time in the store (under the lock) and writing its
// text (after it), and the peak resident memory above its level before.
void large_albums(const fs::path& folder, std::uint64_t albums, std::uint64_t per_album) {
  const fs::path library = folder / "albums-library";
  const PhoneIdentity identity = make_library(kBenchmark, library, folder / "albums-gx-serve.log");
  (void)identity;
  {
    auto opened = layout::open_library(library);
    if (!opened) {
      fail("couldn't open the library: " + opened.error().display());
    }
    auto conn = sqlite::Connection::open(layout::index_path(*opened), SQLITE_OPEN_READWRITE);
    if (!conn) {
      fail("couldn't open the index: " + conn.error().message);
    }
    const std::string sql = fmt::format(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
        " INSERT INTO assets (asset_key, device_id, local_id, media_type, captured_at, state,"
        " created_at, updated_at, stored_at, seq)"
        " SELECT printf('%064x', i), 'recovered', 'l' || i, 'photo',"
        " printf('2025-01-01T00:%02d:%02dZ', i / 60 % 60, i % 60), 'stored', 'z', 'z', 'z', i"
        " FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1})"
        " INSERT INTO albums (album_id, name, cover, seq, created_at, updated_at)"
        " SELECT printf('%08x-0000-4000-8000-%012x', i, i), 'Album ' || i, NULL, {0} + i,"
        " '2025-01-01T00:00:00Z', 'z' FROM n;"
        "INSERT INTO album_items (album_id, asset_key, added_at)"
        " SELECT al.album_id, a.asset_key, 'z' FROM albums al, assets a;"
        "UPDATE counters SET value = {0} + {1} WHERE name = 'seq';"
        "COMMIT",
        per_album, albums);
    if (auto done = conn->execute(sql); !done) {
      fail("couldn't fill the albums: " + done.error().message);
    }
  }
  auto opened = layout::open_library(library);
  auto key = glimmerbox_core::identity::ensure_identity_key(*opened);
  if (!key) {
    fail("no identity key");
  }
  auto mac_key = glimmerbox_core::identity::index_mac_key(
      *key, glimmerbox_core::uuid_text(opened->library_id));
  auto opened_store = store::Store::open(*opened, glimmerbox_core::server::server_config_defaults(),
                                         std::move(mac_key));
  if (!opened_store) {
    fail("Store::open failed: " + opened_store.error().message());
  }
  // The peak so far is forgotten, so that the figure is this case's alone.
  std::ofstream("/proc/self/clear_refs") << "5";
  const double rss_before = static_cast<double>(proc_status_kb("VmRSS:"));
  const std::size_t heap_before = heap_in_use();
  std::size_t heap_peak = heap_before;
  std::vector<double> built_ms;
  std::vector<double> written_ms;
  std::vector<double> bytes;
  std::int64_t since = 0;
  std::uint64_t listed_albums = 0;
  while (true) {
    const Clock::time_point start = Clock::now();
    auto page = viewing::changes(opened_store->conn(), since, viewing::kChangesDefaultLimit);
    if (!page) {
      fail("a feed page failed: " + page.error().message());
    }
    built_ms.push_back(ms_since(start));
    const Clock::time_point writing = Clock::now();
    const std::string text = viewing::to_json_text(*page);
    written_ms.push_back(ms_since(writing));
    bytes.push_back(static_cast<double>(text.size()));
    // The heap in use while the page and its text both live: the index's pages that SQLite maps
    // in count as resident too, and freed heap is kept by the allocator.
    heap_peak = std::max(heap_peak, heap_in_use());
    listed_albums += page->albums.size();
    since = page->next;
    if (!page->more) {
      break;
    }
  }
  if (listed_albums != albums) {
    fail(fmt::format("the feed listed {} of {} albums", listed_albums, albums));
  }
  const double peak_mib = (static_cast<double>(proc_status_kb("VmHWM:")) - rss_before) / 1024.0;
  std::printf(
      "%llu albums of the same %llu items, limit %llu: %zu pages, bytes worst %.0f; in the store "
      "worst %.1f ms, written worst %.1f ms; peak memory +%.1f MiB, of which the heap at most "
      "+%.1f MiB in use\n",
      static_cast<unsigned long long>(albums), static_cast<unsigned long long>(per_album),
      static_cast<unsigned long long>(viewing::kChangesDefaultLimit), bytes.size(),
      spread(bytes).worst, spread(built_ms).worst, spread(written_ms).worst, peak_mib,
      static_cast<double>(heap_peak - heap_before) / (1024.0 * 1024.0));
}

int run(int argc, char** argv) {
  const auto [rounds, items] = read_run_size(kBenchmark, "feed", argc, argv, kMemberships);
  const OwnSurroundings surroundings;

  glimmerbox_test::TempDir folder;
  const fs::path library = folder / "library";
  const fs::path log = folder / "gx-serve.log";
  const PhoneIdentity identity = make_library(kBenchmark, library, log);
  const Clock::time_point start = Clock::now();
  fill_feed_index(kBenchmark, library, identity.device_id, items);
  std::printf("%llu items, %llu removed, %llu albums filled in %.1f s; %d rounds\n",
              static_cast<unsigned long long>(items),
              static_cast<unsigned long long>(kRemovedItems),
              static_cast<unsigned long long>(kAlbums), ms_since(start) / 1000.0, rounds);
  std::fflush(stdout);
  in_process(library, items, rounds);
  through_gx_serve(library, log, identity, rounds);
  large_albums(folder.path(), kLargeAlbums, kLargeAlbumItems);
  return 0;
}

}  // namespace
}  // namespace glimmerbox_bench

int main(int argc, char** argv) {
  return glimmerbox_bench::run(argc, argv);
}
